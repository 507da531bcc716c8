#pragma once
// The page, the JSON API and /metrics over HTTP(S), on a thread of its own
// beside the collector (or alone: `linkhub-fleet serve`). It reads the
// catalog through a connection of its own; an admin's mute is its only write.
#include "fleet/FleetConfig.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace linkhub::fleet {

class WebServer {
public:
    using Log = std::function<void(const std::string& line)>;
    WebServer(const FleetConfig& config, Log log);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Checks the access rules (ConfigError: the listener may not start, and
    // why), reads the users file and the TLS files, opens the catalog and
    // binds the address (std::runtime_error when it cannot). Nothing is
    // bound when a rule is not met.
    void Bind();
    // Serves on a thread of its own until Stop.
    void Start();
    void Stop();
    // http(s)://host:port/ as bound (the port chosen when [web] listen gave 0).
    std::string Address() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace linkhub::fleet
