#include "fleet/Report.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <sstream>

namespace linkhub::fleet {

namespace {

using nlohmann::json;

json Rows(const std::optional<std::int64_t>& rows) { return rows ? json(*rows) : json(nullptr); }

std::string Human(std::int64_t bytes) {
    std::ostringstream out;
    if (bytes >= 1 << 20)
        out << (bytes + (1 << 19)) / (1 << 20) << " MiB";
    else if (bytes >= 1024)
        out << (bytes + 512) / 1024 << " KiB";
    else
        out << bytes << " B";
    return out.str();
}

} // namespace

std::string IsoUtc(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string BranchesJson(Catalog& catalog, std::int64_t now) {
    json out = json::array();
    for (const auto& b : catalog.Branches()) {
        json j;
        j["branch"] = b.branch;
        j["state"] = b.State();
        if (b.lastGood) {
            const auto& a = *b.lastGood;
            j["last_good"] = {{"at", IsoUtc(a.receivedAt)},
                              {"bytes", a.bytes},
                              {"sha256", a.sha256},
                              {"rows", {{"gnledger", Rows(a.gnledgerRows)}, {"items", Rows(a.itemsRows)}}},
                              {"path", a.path}};
        } else {
            j["last_good"] = nullptr;
        }
        if (b.lastFailureAt)
            j["last_failure"] = {{"at", IsoUtc(*b.lastFailureAt)}, {"reason", b.lastFailureReason}};
        else
            j["last_failure"] = nullptr;
        j["versions"] = b.versions;
        if (b.uploadingSince)
            j["uploading"] = {{"since", IsoUtc(*b.uploadingSince)}, {"age_seconds", now - *b.uploadingSince}};
        else
            j["uploading"] = nullptr;
        out.push_back(std::move(j));
    }
    return out.dump(2) + "\n";
}

std::string BranchesText(Catalog& catalog, std::int64_t now) {
    std::ostringstream out;
    for (const auto& b : catalog.Branches()) {
        out << b.branch << ": " << b.State();
        if (b.lastGood) {
            const auto& a = *b.lastGood;
            out << ", last good " << IsoUtc(a.receivedAt) << " (" << Human(a.bytes) << ", gnledger "
                << (a.gnledgerRows ? std::to_string(*a.gnledgerRows) : "-") << " rows, items "
                << (a.itemsRows ? std::to_string(*a.itemsRows) : "-") << " rows, verified " << IsoUtc(a.verifiedAt)
                << ")";
        }
        out << ", " << b.versions << (b.versions == 1 ? " version" : " versions");
        if (b.State() == "failing")
            out << "; failing since " << IsoUtc(*b.lastFailureAt) << ": " << b.lastFailureReason;
        if (b.uploadingSince)
            out << "; uploading for " << (now - *b.uploadingSince) << " s";
        out << "\n";
    }
    return out.str();
}

FleetStatus StatusOf(Catalog& catalog) {
    FleetStatus s;
    for (const auto& b : catalog.Branches()) {
        ++s.branches;
        const std::string state = b.State();
        if (state == "ok")
            ++s.ok;
        else if (state == "failing")
            ++s.failing;
        else
            ++s.neverCollected;
        if (b.lastGood && b.lastGood->receivedAt > s.lastCollected)
            s.lastCollected = b.lastGood->receivedAt;
    }
    s.waitingClaims = static_cast<int>(catalog.OpenJournal().size());
    if (s.failing > 0) {
        s.code = 2;
        s.state = "failing";
    } else if (s.ok == 0) {
        s.code = 3;
        s.state = "no data yet";
    } else if (s.neverCollected > 0 || s.waitingClaims > 0) {
        s.code = 1;
        s.state = "warning";
    } else {
        s.code = 0;
        s.state = "ok";
    }
    return s;
}

std::string StatusJson(const FleetStatus& s) {
    json j = {{"state", s.state},       {"branches", s.branches},        {"ok", s.ok},
              {"failing", s.failing},   {"never_collected", s.neverCollected},
              {"waiting_claims", s.waitingClaims}};
    j["last_collected"] = s.lastCollected ? json(IsoUtc(s.lastCollected)) : json(nullptr);
    return j.dump(2) + "\n";
}

std::string StatusText(const FleetStatus& s) {
    std::ostringstream out;
    out << "fleet: " << s.state << " - " << s.branches << " branches: " << s.ok << " ok, " << s.failing
        << " failing, " << s.neverCollected << " never collected; " << s.waitingClaims << " claims in progress";
    if (s.lastCollected)
        out << "; last archive collected " << IsoUtc(s.lastCollected);
    out << "\n";
    return out.str();
}

} // namespace linkhub::fleet
