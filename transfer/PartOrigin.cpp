#include "transfer/PartOrigin.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace linkhub::transfer {

std::string ArchiveFingerprint(const std::string& archive)
{
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw MakeFileError("cannot read the archive to upload", archive, errno);
    std::uint64_t hash = 1469598103934665603ULL;
    std::uint64_t size = 0;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            throw MakeFileError("cannot read the archive to upload", archive, err);
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            hash ^= buf[static_cast<std::size_t>(i)];
            hash *= 1099511628211ULL;
        }
        size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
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
