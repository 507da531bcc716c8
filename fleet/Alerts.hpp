#pragma once
// Telling people when the fleet changes: after every poll the branches'
// states are compared with the ones last told (kept in the catalog, so a
// restart tells nothing twice), and every change of that poll goes out in
// one call — a JSON POST to [alerts] url and/or [alerts] command with
// environment variables. Once a day, at digest_at, a summary goes the same
// way. The customer directory holding more than max_waiting archives (the
// collector falling behind) is a change too, and so is its return below.
//
// Every branch uploads every day: a move into `uploading` is not news by
// itself, and is neither sent nor remembered. What the upload ends in is:
// collected ("late -> ok") or stuck ("ok -> stuck upload").
//
// The collector's own silence is noticed by a monitor: heartbeat_url gets
// /start before each poll, the URL itself after a good poll and /fail after
// a failed one.
//
// A call that fails is not lost: the states are remembered only once every
// call was made, so the next poll sends the changes again (with any new).
#include "fleet/Catalog.hpp"
#include "fleet/FleetConfig.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace linkhub::fleet {

class Alerts {
public:
    using Log = std::function<void(const std::string& line)>;
    Alerts(AlertsConfig alerts, ExpectConfig expect, Catalog& catalog, Log log);

    // Before a poll: the heartbeat's start.
    void PollStarting();
    // After a poll. `failed`: a step of it failed (the listing, a download,
    // the disk); `waiting`: the archives its listing showed (-1: none made).
    void PollEnded(bool failed, int waiting, std::int64_t now);
    // Outside a poll (restore tests run by hand): the changes only, no
    // heartbeat and no summary.
    void TellChanges(std::int64_t now);

private:
    void SendChanges(std::int64_t now, int waiting);
    void SendDigest(std::int64_t now, int waiting);
    // Every configured way; true when each one was taken.
    bool Deliver(const std::string& body, const std::vector<std::string>& env);
    void Ping(const std::string& suffix);

    AlertsConfig alerts_;
    ExpectConfig expect_;
    Catalog& catalog_;
    Log log_;
};

// `url` with `/suffix` added to its path (the query and fragment kept where
// they are); `url` itself for an empty suffix.
std::string HeartbeatUrl(const std::string& url, const std::string& suffix);

} // namespace linkhub::fleet
