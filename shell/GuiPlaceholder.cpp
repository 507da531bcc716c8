#include "shell/App.hpp"

// Placeholder until the Qt window lands: the agent runs headless.
namespace linkhub {
int RunGui(const Options& options, int&, char**) { return RunHeadless(options); }
} // namespace linkhub
