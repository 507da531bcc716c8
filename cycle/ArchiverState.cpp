/*
 * Reports how the last archiver run went by reading the files its supervising helper leaves in the
 * agent's directory. If the lock is held, the run counts as Running and nothing else is read.
 * Otherwise a readable result file makes it Finished, with the last non-empty log line as its
 * error. Log lines are trimmed and capped before they are kept.
 */
#include "cycle/ArchiverState.hpp"

#include "platform/InstanceLock.hpp"
#include "shell/RunRecord.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace linkhub {

namespace {

// Strips trailing CR and spaces, so CRLF logs read like LF ones, then cuts the line to 200 bytes.
// A line of only spaces becomes empty, and callers skip it.
std::string TrimmedLine(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.size() > 200)
        line.resize(200);
    return line;
}

} // namespace

std::optional<SupervisedResult> ReadSupervisedResult(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing without exceptions turns malformed or truncated text into a discarded value, so it
    // reads as no result instead of throwing.
    const nlohmann::json o = nlohmann::json::parse(text, nullptr, false);
    if (o.is_discarded() || !o.is_object() || !o.contains("exit") || !o["exit"].is_number_integer())
        return std::nullopt;
    SupervisedResult r;
    r.exit = o["exit"].get<int>();
    // An absent key, another JSON type or an unparseable ISO string gives 0. For example,
    // "started": 42 gives 42.
    auto when = [&](const char* key) -> std::int64_t {
        if (!o.contains(key))
            return 0;
        if (o[key].is_number_integer())
            return o[key].get<std::int64_t>();
        if (o[key].is_string())
            return ParseIsoTime(o[key].get<std::string>()).value_or(0);
        return 0;
    };
    r.started = when("started");
    r.ended = when("ended");
    return r;
}

std::string LastLogLine(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string last;
    for (std::string line; std::getline(in, line);)
        if (line = TrimmedLine(std::move(line)); !line.empty())
            last = line;
    return last;
}

std::vector<std::string> FirstLogLines(const std::filesystem::path& file, std::size_t most)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    // The size test comes before getline, so nothing more is read once `most` lines are held; with
    // most = 0 nothing is read at all.
    for (std::string line; lines.size() < most && std::getline(in, line);)
        if (line = TrimmedLine(std::move(line)); !line.empty())
            lines.push_back(line);
    return lines;
}

ArchiverState CollectArchiverState(const std::filesystem::path& agentDir)
{
    ArchiverState s;
    // The lock is checked first, so while it is held any result file from an earlier run is not
    // read.
    if (InstanceLock::IsHeld(agentDir / kArchiverLock)) {
        s.kind = ArchiverState::Kind::Running;
        return s;
    }
    const std::optional<SupervisedResult> result = ReadSupervisedResult(agentDir / kArchiverResult);
    if (!result)
        return s;
    s.kind = ArchiverState::Kind::Finished;
    s.result = *result;
    s.error = LastLogLine(agentDir / kArchiverLog);
    return s;
}

} // namespace linkhub
