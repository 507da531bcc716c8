#pragma once
// Writes the ZIP archive with libzip into a file descriptor we own (never to a
// name of libzip's choosing), taking each entry's data already deflated from
// the scratch file; libzip adds the AES-256 encryption and the directory.
#include "ParallelDeflate.hpp"

#include <string>
#include <vector>

namespace linkhub::pack {

// Writes the whole archive to `outFd` (from offset 0). Throws PackError.
void WriteZip(int outFd, int scratchFd, const std::vector<CompressedEntry>& entries, const std::string& password);

} // namespace linkhub::pack
