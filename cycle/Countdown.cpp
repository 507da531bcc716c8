#include "shell/TMainW.hpp"

// Placeholder until the countdown lands.
namespace linkhub {
void TMainW::Timer1Timer() { throw Error("countdown not built yet"); }
void TMainW::RearmCountdown() { throw Error("countdown not built yet"); }
void TMainW::RunOnce() { throw Error("countdown not built yet"); }
} // namespace linkhub
