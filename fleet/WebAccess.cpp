/*
 * Decides who may reach the fleet page and whether a listener may start. WebUsers::Parse turns
 * users-file lines into name, role and Argon2id hash entries, and Load adds an existence and
 * permission check before it. Check verifies a Basic login against those entries and caches each
 * success under a per-process keyed digest; SetWebUser rewrites the same file. LoginLimiter keeps
 * per-address failure times behind one mutex, so Blocked only reflects what Failed and Succeeded
 * have been told. ParseListen and IsLoopback feed ListenProblem.
 */
#include "fleet/WebAccess.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/IniFile.hpp"

#include <sodium.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <sstream>

namespace linkhub::fleet {

namespace {

// Load and SetWebUser both hand this to CheckSettingsFilePermissions before reading the users
// file.
const SettingsFileOwner kOwner{"linkhub-fleet", "the collector's user",
                               "give themselves an admin's login to the page and download archives"};

void InitSodium()
{
    // The function-local static runs sodium_init once, even across threads; a failed start stays
    // recorded, so every later call throws again rather than retrying.
    static const int ready = sodium_init();
    if (ready < 0)
        throw std::runtime_error("libsodium cannot start");
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // getline splits on '\n' only, so the '\r' of a CRLF file is dropped here to keep it out of
    // names and hashes; a last line without a newline is still returned.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

} // namespace

const char* RoleName(Role role) { return role == Role::Admin ? "admin" : "viewer"; }

std::optional<Role> RoleFromName(const std::string& name)
{
    if (name == "admin")
        return Role::Admin;
    if (name == "viewer")
        return Role::Viewer;
    return std::nullopt;
}

bool UsableUserName(const std::string& name)
{
    // Lengths are in bytes, so a UTF-8 name may have fewer than 64 characters; bytes above 0x7f
    // are accepted.
    if (name.empty() || name.size() > 64)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == ':' || u < 0x20 || u == 0x7f;
    });
}

std::string HashPassword(const std::string& password)
{
    InitSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("not enough memory to hash the password");
    return out;
}

WebUsers WebUsers::Parse(const std::string& text, const std::string& source)
{
    WebUsers users;
    // Blank and '#' lines still advance the count, so messages point at the file's real line
    // numbers.
    int number = 0;
    for (const std::string& line : Lines(text)) {
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        const auto where = source + ":" + std::to_string(number) + ": ";
        const auto first = line.find(':');
        // The role lies between the first two colons and the hash is everything after the second,
        // so "ann:admin:$argon2id$..." gives name ann and role admin.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            throw ConfigError(where + "a line is user:role:hash (made by linkhub-fleet passwd USER)");
        WebUser u;
        u.name = line.substr(0, first);
        const auto role = RoleFromName(line.substr(first + 1, second - first - 1));
        u.hash = line.substr(second + 1);
        if (!UsableUserName(u.name))
            throw ConfigError(where + "'" + u.name + "' cannot be a user's name");
        if (!role)
            throw ConfigError(where + "the role of " + u.name + " is viewer or admin");
        if (!u.hash.starts_with("$argon2id$"))
            throw ConfigError(where + "the hash of " + u.name +
                              " is not an Argon2id string (linkhub-fleet passwd makes one; it is not shown)");
        u.role = *role;
        // A linear scan of the users so far: a repeated name fails on its second line rather than
        // overriding the first.
        if (std::any_of(users.users_.begin(), users.users_.end(), [&](const WebUser& o) { return o.name == u.name; }))
            throw ConfigError(where + u.name + " is listed twice");
        users.users_.push_back(std::move(u));
    }
    return users;
}

WebUsers WebUsers::Load(const std::filesystem::path& file)
{
    if (!std::filesystem::exists(file))
        throw ConfigError("the users_file " + file.string() + " does not exist (linkhub-fleet passwd USER makes it)");
    CheckSettingsFilePermissions(file, kOwner);
    return Parse(ReadSettingsText(file), file.string());
}

std::optional<Role> WebUsers::Check(const std::string& user, const std::string& password) const
{
    InitSodium();
    const auto it = std::find_if(users_.begin(), users_.end(), [&](const WebUser& u) { return u.name == user; });
    // An unknown name pays one verify against a decoy built on the first such call; the result is
    // ignored and nothing is cached.
    if (it == users_.end()) {
        // As long as a real check, so that the time does not tell which names exist.
        static const std::string decoy = HashPassword("not a password of anyone");
        [[maybe_unused]] const int same = crypto_pwhash_str_verify(decoy.c_str(), password.data(), password.size());
        return std::nullopt;
    }
    // The key lives in this process only: the digests are worthless elsewhere.
    static unsigned char key[crypto_generichash_KEYBYTES];
    static std::once_flag keyMade;
    std::call_once(keyMade, [] { randombytes_buf(key, sizeof key); });
    // The NUL separators keep "ab"+"c" apart from "a"+"bc", and because the stored hash is part of
    // the input, a changed hash no longer matches earlier digests.
    const std::string material = user + '\0' + password + '\0' + it->hash;
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(material.data()), material.size(),
                       key, sizeof key);
    const std::string id(reinterpret_cast<const char*>(digest), sizeof digest);
    {
        // The lock covers only the lookup and is released during the slow verify; two threads
        // checking the same new login may both verify and store the same role.
        std::lock_guard lock(known_->mutex);
        if (const auto known = known_->roles.find(id); known != known_->roles.end())
            return known->second;
    }
    // Wrong passwords are never cached, so each failed attempt costs a full verify.
    if (crypto_pwhash_str_verify(it->hash.c_str(), password.data(), password.size()) != 0)
        return std::nullopt;
    std::lock_guard lock(known_->mutex);
    known_->roles[id] = it->role;
    return it->role;
}

void SetWebUser(const std::filesystem::path& file, const WebUser& user)
{
    std::string out;
    bool replaced = false;
    if (std::filesystem::exists(file)) {
        CheckSettingsFilePermissions(file, kOwner);
        for (const std::string& line : Lines(ReadSettingsText(file))) {
            // The first line with this name prefix is replaced in place and later ones are
            // dropped; comments and other lines are kept, with CRLF endings written as LF.
            if (line.starts_with(user.name + ":")) {
                if (replaced)
                    continue;
                out += user.name + ":" + RoleName(user.role) + ":" + user.hash + "\n";
                replaced = true;
            } else {
                out += line + "\n";
            }
        }
    }
    if (!replaced)
        out += user.name + ":" + RoleName(user.role) + ":" + user.hash + "\n";
    AtomicFile f(file);
    // The mode is set on the temporary file before anything is written into it, so the hash never
    // sits in a file with wider permissions.
    std::filesystem::permissions(f.tempPath(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    f.Write(out);
    f.Commit();
}

std::int64_t LoginLimiter::Blocked(const std::string& address, std::int64_t now)
{
    std::lock_guard lock(mutex_);
    const auto it = records_.find(address);
    if (it == records_.end() || it->second.blockedUntil <= now)
        return 0;
    return it->second.blockedUntil - now;
}

void LoginLimiter::Failed(const std::string& address, std::int64_t now)
{
    std::lock_guard lock(mutex_);
    // Old records go, so that many addresses trying once do not pile up.
    if (records_.size() > 10000)
        std::erase_if(records_, [&](const auto& r) {
            // Pruning starts only past 10000 records; it drops addresses that are not blocked and
            // whose newest failure has left the window.
            return r.second.blockedUntil <= now &&
                   (r.second.failures.empty() || r.second.failures.back() <= now - window_);
        });
    Record& r = records_[address];
    std::erase_if(r.failures, [&](std::int64_t at) { return at <= now - window_; });
    r.failures.push_back(now);
    // With the defaults, failures at 100, 110, 120, 130 and 140 reach five, so the address is
    // blocked until 440 and its count starts afresh.
    if (static_cast<int>(r.failures.size()) >= maxFailures_) {
        r.blockedUntil = now + block_;
        r.failures.clear();
    }
}

void LoginLimiter::Succeeded(const std::string& address)
{
    std::lock_guard lock(mutex_);
    records_.erase(address);
}

std::optional<ListenAddress> ParseListen(const std::string& text)
{
    ListenAddress a;
    std::string port;
    if (text.starts_with("[")) {
        // For "[::1]:8470", close is 4, giving host "::1" and port "8470".
        const auto close = text.find("]:");
        if (close == std::string::npos)
            return std::nullopt;
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Exactly one colon is required, so an unbracketed IPv6 address is refused rather than
        // split.
        if (colon == std::string::npos || text.find(':') != colon)
            return std::nullopt;
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits keeps stoi from overflowing; "99999" passes here and fails the range
    // check below.
    if (a.host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    a.port = std::stoi(port);
    if (a.port > 65535) // 0: any free port (the address is logged)
        return std::nullopt;
    return a;
}

bool IsLoopback(const std::string& host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string ListenProblem(const WebConfig& web)
{
    const auto where = ParseListen(web.listen);
    if (!where)
        return "[web] listen = " + web.listen + " is not host:port (e.g. 127.0.0.1:8470 or [::1]:8470)";
    // A malformed address or half a TLS pair is refused even on loopback; loopback skips only the
    // rules below.
    if (web.tlsCert.empty() != web.tlsKey.empty())
        return "[web] needs both tls_cert and tls_key, or neither";
    if (IsLoopback(where->host))
        return {};
    if (web.usersFile.empty())
        return "[web] listen = " + web.listen +
               " is not a loopback address: set [web] users_file (made by linkhub-fleet passwd USER) so that "
               "only known users see the fleet, or listen on 127.0.0.1";
    if (web.tlsCert.empty() && !web.allowPlainHttp)
        return "[web] listen = " + web.listen +
               " is not a loopback address: set [web] tls_cert and tls_key, so that passwords do not cross the "
               "network in the clear (or allow_plain_http = yes behind a proxy that adds TLS)";
    return {};
}

} // namespace linkhub::fleet
