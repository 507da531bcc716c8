// The fleet's archive check: any bytes, as a branch's archive, give an
// outcome (ok, or a reason), never a crash, a hang or memory without bound.
// The password is "fuzz"; the seeds are archives made with it.
#include "fleet/ArchiveVerify.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The file each input is written to, removed when the run ends.
struct Scratch {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("linkhub-fuzz-archive-" + std::to_string(::getpid()) + ".r");
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Scratch scratch;
    const std::filesystem::path& file = scratch.path;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    // Small limits, so that a bomb the fuzzer finds costs little.
    const auto v = linkhub::fleet::VerifyArchive(file, "fuzz", linkhub::fleet::VerifyLimits{200, 8u << 20});
    if (v.ok == v.reason.empty())
        return 0;
    std::abort(); // an outcome must be ok without a reason, or not ok with one
}
