#include "cycle/ArchiverState.hpp"
#include "platform/Paths.hpp"

#include "platform/InstanceLock.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace linkhub {

ArchiverState CollectArchiverState(const std::string& agentDir)
{
    ArchiverState s;
    if (InstanceLock::IsHeld(PathFromUtf8(agentDir + "/" + kArchiverLock))) {
        s.kind = ArchiverState::Kind::Running;
        return s;
    }
    std::ifstream in(PathFromUtf8(agentDir + "/" + kArchiverResult));
    if (!in)
        return s;
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        s.exit = j.at("exit").get<int>();
        s.started = j.value("started", "");
        s.ended = j.value("ended", "");
    } catch (const std::exception&) {
        return s;
    }
    s.kind = ArchiverState::Kind::Finished;
    std::ifstream log(PathFromUtf8(agentDir + "/" + kArchiverLog));
    std::getline(log, s.error);
    if (!s.error.empty() && s.error.back() == '\r')
        s.error.pop_back();
    return s;
}

} // namespace linkhub
