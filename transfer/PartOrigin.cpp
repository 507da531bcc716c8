#include "transfer/PartOrigin.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"
#include "platform/System.hpp"

#include <cinttypes>
#include <cstdio>
#include <fstream>

namespace linkhub::transfer {

std::string ArchiveFingerprint(const std::string& archive)
{
    std::uint64_t hash = 1469598103934665603ULL;
    std::uint64_t size = 0;
    ReadFileInPieces(archive, "cannot read the archive to upload", [&](const unsigned char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            hash ^= data[i];
            hash *= 1099511628211ULL;
        }
        size += n;
    });
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 ":%016" PRIx64, size, hash);
    return text;
}

void RecordPartOrigin(const std::string& stateFile, const std::string& fingerprint)
{
    WriteFileAtomically(stateFile, fingerprint + "\n");
}

bool PartIsFrom(const std::string& stateFile, const std::string& fingerprint)
{
    std::ifstream in(stateFile);
    std::string recorded;
    return in && std::getline(in, recorded) && recorded == fingerprint;
}

} // namespace linkhub::transfer
