/*
 * Remembers which "host:port" servers did TLS. Reading looks at no more than kMaxLines lines, and
 * remembering rewrites the file as the lines read plus the new one.
 */
#include "transfer/TlsMemory.hpp"
#include "platform/Paths.hpp"

#include "platform/AtomicFile.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

namespace linkhub::transfer {

namespace {

// Only as much as a list of a few servers needs: a file grown large is not ours.
constexpr std::size_t kMaxLines = 1000;

} // namespace

bool TlsSeenBefore(const std::string& file, const std::string& hostPort)
{
    std::ifstream in(PathFromUtf8(file));
    std::string line;
    // Entries past the first kMaxLines lines are never matched.
    for (std::size_t n = 0; n < kMaxLines && std::getline(in, line); ++n)
        if (line == hostPort)
            return true;
    return false;
}

void RememberTls(const std::string& file, const std::string& hostPort)
{
    if (TlsSeenBefore(file, hostPort))
        return;
    try {
        std::string content;
        {
            std::ifstream in(PathFromUtf8(file));
            std::string line;
            // Copies only the first kMaxLines lines, so rewriting cuts a longer file down to those
            // lines plus the new entry.
            for (std::size_t n = 0; n < kMaxLines && std::getline(in, line); ++n)
                content += line + "\n";
        }
        WriteFileAtomically(PathFromUtf8(file), content + hostPort + "\n");
    } catch (const std::exception& e) {
        // The failure is only reported, so a later TLS login tries again.
        std::fprintf(stderr, "linkhub: cannot remember that %s did TLS: %s\n", hostPort.c_str(), e.what());
    }
}

} // namespace linkhub::transfer
