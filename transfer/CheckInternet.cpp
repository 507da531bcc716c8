#include "shell/TMainW.hpp"

// Placeholder until the FTP stages land.
namespace linkhub {
void TMainW::CheckInternet() { throw Error("FTP check not built yet"); }
void TMainW::UploadArchive() { throw Error("upload not built yet"); }
} // namespace linkhub
