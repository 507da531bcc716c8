#include "shell/TMainW.hpp"

// Placeholder until staging lands.
namespace linkhub {
void TMainW::StageLocalFiles() { throw Error("staging not built yet"); }
void TMainW::CleanUpBackupSet() { throw Error("clean-up not built yet"); }
} // namespace linkhub
