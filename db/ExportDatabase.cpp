#include "shell/TMainW.hpp"

// Placeholder until the export lands.
namespace linkhub {
void TMainW::ExportDatabase() { throw Error("export not built yet"); }
} // namespace linkhub
