/*
 * Reports what the agent's state file says, in one of three forms: the run history, the state
 * JSON, or a text summary for operators and monitoring checks. The settings file is read only for
 * the overdue-hours limit that Judge needs; if it is missing or fails to load, the default is
 * used. The state file is then read with ReadStateFile and judged once. The judgement's level (0,
 * 1 or 2) becomes the exit status, and 3 is returned when the state is missing or unreadable.
 */
#include "shell/StatusCommand.hpp"

#include "platform/Error.hpp"
#include "platform/Paths.hpp"
#include "shell/Config.hpp"
#include "shell/RunRecord.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace linkhub {

using json = nlohmann::ordered_json;

namespace {

// The JSON form is whatever HistoryJson gives. The table walks the history backwards so the newest
// run comes first, because history is stored oldest first. A start of 0 prints "-", and the
// seconds column is shown only when the end is not before the start: started 100, ended 160 gives
// 60.
void PrintHistory(const RunState& s, bool asJson)
{
    if (asJson) {
        std::fputs(HistoryJson(s).c_str(), stdout);
        return;
    }
    if (s.history.empty()) {
        std::printf("no run recorded yet\n");
        return;
    }
    std::printf("%-25s  %8s  %-8s  %-22s  %-12s  %s\n", "started", "seconds", "state", "outcome", "stage", "bytes");
    for (auto it = s.history.rbegin(); it != s.history.rend(); ++it) {
        const std::string started = it->started ? IsoTime(it->started) : "-";
        const std::string took = it->started && it->ended >= it->started ? std::to_string(it->ended - it->started)
                                                                         : "-";
        std::printf("%-25s  %8s  %-8s  %-22s  %-12s  %llu\n", started.c_str(), took.c_str(),
                    it->state.empty() ? "-" : it->state.c_str(), it->outcome.c_str(),
                    it->stage.empty() ? "-" : it->stage.c_str(), static_cast<unsigned long long>(it->bytes));
    }
}

} // namespace

int PrintStatus(const StatusRequest& request, std::int64_t now)
{
    // The built-in default stays in force when the file is absent or when Config::Load throws.
    int overdue = NotifyConfig{}.overdueHours;
    std::error_code cec;
    const auto confStatus = std::filesystem::status(request.configFile, cec);
    // Only a confirmed not_found prints the note. Any other status, including an error in cec,
    // still goes on to try Load.
    if (confStatus.type() == std::filesystem::file_type::not_found) {
        std::fprintf(stderr, "linkhub: no settings file %s (the defaults are used)%s\n",
                     Utf8FromPath(request.configFile).c_str(),
                     request.packagedConfig.empty()
                         ? ""
                         : ("; the package keeps it in " + request.packagedConfig + ": --config FILE").c_str());
    } else {
        try {
            overdue = Config::Load(request.configFile).notify.overdueHours;
        } catch (const std::exception&) {
            // The settings are the agent's business; the status still answers with the default.
        }
    }
    const std::filesystem::path stateFile = request.home / "linkhub.state";
    std::optional<RunState> s;
    try {
        s = ReadStateFile(stateFile);
    } catch (const Error& e) {
        std::string why = e.what();
        std::error_code ec;
        // The hint about the agent's user is added when the lookup itself was denied, or when the
        // file exists but cannot be opened for reading.
        const bool there = std::filesystem::status(stateFile, ec).type() != std::filesystem::file_type::not_found;
        if (ec == std::errc::permission_denied || (there && !std::ifstream(stateFile)))
            why +=
                " (it is the agent's: run this as the agent's user or as root, e.g. sudo -u linkhub linkhub "
                "--status)";
        std::fprintf(stderr, "linkhub: %s\n", why.c_str());
        // Text mode gives a plugin-style UNKNOWN line. JSON is dumped with
        // error_handler_t::replace so that invalid UTF-8 in the error text cannot make dump throw.
        if (request.text)
            std::printf("UNKNOWN: the state file %s\n", why.c_str());
        else
            std::printf("%s\n", json({{"state", "unknown"}, {"reason", "the state file " + why}})
                                    .dump(-1, ' ', false, json::error_handler_t::replace)
                                    .c_str());
        return 3;
    }
    // With no state yet, --history with --json still prints a valid empty array for scripts. Text
    // mode and the history table get an UNKNOWN line instead.
    if (!s) {
        const std::string where = Utf8FromPath(request.home);
        if (request.history && request.json)
            std::printf("[]\n");
        else if (request.text || request.history)
            std::printf("UNKNOWN: no run recorded yet in %s\n", where.c_str());
        else
            std::printf("%s\n", json({{"state", "unknown"}, {"reason", "no run recorded yet"}, {"home", where}})
                                    .dump(-1, ' ', false, json::error_handler_t::replace)
                                    .c_str());
        return 3;
    }
    const Judgement j = Judge(*s, now, overdue);
    if (request.history) {
        PrintHistory(*s, request.json);
        return static_cast<int>(j.level);
    }
    if (!request.text) {
        std::fputs(StateJson(*s, j).c_str(), stdout);
        return static_cast<int>(j.level);
    }
    std::string upper = j.Word();
    // Uppercases ASCII only, by subtracting 32 from lowercase letters: "warning" becomes
    // "WARNING".
    for (char& c : upper)
        c = static_cast<char>(c - ('a' <= c && c <= 'z' ? 32 : 0));
    std::printf("%s%s%s\n", upper.c_str(), j.reason.empty() ? "" : ": ", j.reason.c_str());
    // An end time of 0 prints "-". The stage and the detail are appended only when non-empty, for
    // example "failed in upload: why".
    std::printf("last run:     %s, %s%s%s\n", s->ended ? IsoTime(s->ended).c_str() : "-", s->outcome.c_str(),
                s->stage.empty() ? "" : (" in " + s->stage).c_str(),
                s->detail.empty() ? "" : (": " + s->detail).c_str());
    if (s->lastUpload)
        std::printf("last upload:  %s, %s, %llu bytes\n", IsoTime(s->lastUpload->at).c_str(),
                    s->lastUpload->archive.c_str(), static_cast<unsigned long long>(s->lastUpload->bytes));
    else
        std::printf("last upload:  none yet\n");
    if (s->lastArchive)
        std::printf("last archive: %s, %llu bytes, %llu files\n", IsoTime(s->lastArchive->at).c_str(),
                    static_cast<unsigned long long>(s->lastArchive->bytes),
                    static_cast<unsigned long long>(s->lastArchive->files));
    else
        std::printf("last archive: none yet\n");
    // A nextRunAt of 0 or less means no run is scheduled in the record, so this line is left out.
    if (s->nextRunAt > 0)
        std::printf("next run:     %s\n", IsoTime(s->nextRunAt).c_str());
    return static_cast<int>(j.level);
}

} // namespace linkhub
