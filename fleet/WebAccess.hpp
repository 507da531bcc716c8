#pragma once
// Who may see the page: the users file (`user:role:hash` lines, the hash
// libsodium's Argon2id string), HTTP Basic logins checked against it, the
// brake on guessing, and the rule that a listener beyond loopback needs
// users and TLS.
#include "fleet/FleetConfig.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

enum class Role { Viewer, Admin };
const char* RoleName(Role role); // "viewer", "admin"
std::optional<Role> RoleFromName(const std::string& name);

struct WebUser {
    std::string name;
    Role role = Role::Viewer;
    std::string hash;
};

// A name that fits a users file line and a Basic login: no ':', no control
// characters, 1 to 64 bytes.
bool UsableUserName(const std::string& name);

// Argon2id (crypto_pwhash_str, interactive limits).
std::string HashPassword(const std::string& password);

class WebUsers {
public:
    // The file's permissions are checked as the settings file's are; a bad
    // line is a ConfigError naming it (never showing a hash).
    static WebUsers Load(const std::filesystem::path& file);
    static WebUsers Parse(const std::string& text, const std::string& source);

    // The user's role when the password is theirs. A login once checked is
    // remembered (as a keyed digest, never the password) so that each page
    // does not cost a memory-hard hash.
    std::optional<Role> Check(const std::string& user, const std::string& password) const;
    const std::vector<WebUser>& Users() const { return users_; }

private:
    struct Known {
        std::mutex mutex;
        std::map<std::string, Role> roles;
    };
    std::vector<WebUser> users_;
    std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

// Adds `user` to the users file or replaces its line, keeping the others;
// the file is written whole (mode 0600) and replaces the old one.
void SetWebUser(const std::filesystem::path& file, const WebUser& user);

// Failed logins per client address: after `maxFailures` within `window`,
// the address is refused for `block`, whatever it sends.
class LoginLimiter {
public:
    LoginLimiter(int maxFailures = 5, std::int64_t windowSeconds = 60, std::int64_t blockSeconds = 300)
        : maxFailures_(maxFailures), window_(windowSeconds), block_(blockSeconds)
    {
    }
    // Seconds the address must still wait (0: it may try).
    std::int64_t Blocked(const std::string& address, std::int64_t now);
    void Failed(const std::string& address, std::int64_t now);
    void Succeeded(const std::string& address);

private:
    struct Record {
        std::vector<std::int64_t> failures;
        std::int64_t blockedUntil = 0;
    };
    int maxFailures_;
    std::int64_t window_, block_;
    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

struct ListenAddress {
    std::string host; // without brackets
    int port = 0;
};
// host:port or [v6]:port; nothing when it is neither.
std::optional<ListenAddress> ParseListen(const std::string& text);
bool IsLoopback(const std::string& host);

// Empty when the [web] settings may start a listener; else why not and what
// to set. Checked before any socket is made.
std::string ListenProblem(const WebConfig& web);

} // namespace linkhub::fleet
