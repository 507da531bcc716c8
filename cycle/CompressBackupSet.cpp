#include "shell/TMainW.hpp"

// Placeholder until compression lands.
namespace linkhub {
void TMainW::CompressBackupSet() { throw Error("compression not built yet"); }
} // namespace linkhub
