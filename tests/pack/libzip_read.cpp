// The host's libzip reading an archive, for tests in other languages (the
// Windows archiver's, under Wine): each entry's data into DIR under its name,
// and a line "METHOD NAME" per entry on standard output.
//
//   LINKHUB_ARCHIVE_PASSWORD=... libzip_read [--compressed] ARCHIVE DIR
#include "LibzipRead.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    int at = 1;
    const bool compressed = argc > 1 && std::string(argv[1]) == "--compressed";
    at += compressed ? 1 : 0;
    const char* password = std::getenv("LINKHUB_ARCHIVE_PASSWORD");
    if (argc != at + 2 || password == nullptr) {
        std::fputs("usage: LINKHUB_ARCHIVE_PASSWORD=... libzip_read [--compressed] ARCHIVE DIR\n", stderr);
        return 2;
    }
    std::string error;
    const auto entries = linkhub::test::ReadWithLibzip(argv[at], password, compressed, error);
    if (!error.empty()) {
        std::fprintf(stderr, "libzip_read: %s\n", error.c_str());
        return 1;
    }
    for (const auto& [name, entry] : entries) {
        // linkhub-pack stores base names; anything else stays out of DIR.
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
            std::fprintf(stderr, "libzip_read: '%s' is not a file name\n", name.c_str());
            return 1;
        }
        std::ofstream out(std::string(argv[at + 1]) + "/" + name, std::ios::binary);
        out.write(entry.data.data(), static_cast<std::streamsize>(entry.data.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "libzip_read: cannot write %s\n", name.c_str());
            return 1;
        }
        std::printf("%d %s\n", entry.method, name.c_str());
    }
    return 0;
}
