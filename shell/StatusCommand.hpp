#pragma once
// linkhub --status: what the agent's state file says, for an operator (text),
// a monitoring check (its exit status) or a script (JSON).
#include <cstdint>
#include <filesystem>
#include <string>

namespace linkhub {

// Prints the state of the agent in `home` and returns the
// monitoring-plugin status (0 ok, 1 warning, 2 failing, 3 no state yet or the
// state cannot be read). `history`: the recorded runs instead, a table or
// (with `json`) a JSON array.
struct StatusRequest {
    std::filesystem::path home;
    std::filesystem::path configFile;
    bool text = false;
    bool history = false;
    bool json = false;
    // Said when the settings file is missing: where the package keeps it.
    std::string packagedConfig;
};
int PrintStatus(const StatusRequest& request, std::int64_t now);

} // namespace linkhub
