#pragma once
// Helpers shared by the tests: temporary directories, paths of the shared
// material and of built programs, running a program and capturing its output.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace linkhub::test {

// A fresh directory under $TMPDIR, removed (with everything in it) at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::filesystem::path SharedDir();  // ../shared (LINKHUB_SHARED_DIR)
std::filesystem::path SourceDir();  // the project's source tree
std::filesystem::path BuildDir();   // where the programs are built
std::filesystem::path FixtureDir(); // SharedDir()/fixtures/dataset-packets

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& content);

// What the platform tests set up alike on both systems, each the system's own way.
// The file's modification time, in seconds and nanoseconds since 1970 (UTC);
// Windows keeps it in steps of 100 ns.
void SetModificationTime(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds = 0);
// Marks a file read-only (POSIX: no write permission for anybody; Windows: the
// read-only attribute), or tells whether it is.
void MakeReadOnly(const std::filesystem::path& file);
bool IsReadOnly(const std::filesystem::path& file);
// A file in `dir` that the program search takes for the program `name`
// (POSIX: `name`, executable; Windows: `name`.exe); its path.
std::filesystem::path MakeProgramFile(const std::filesystem::path& dir, const std::string& name);
// What separates the directories of PATH.
extern const char kPathListSeparator;

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peakRssKib = 0; // the program's peak resident memory
};
// Runs argv (no shell) with extra environment entries "K=V" (none on Windows); waits at
// most timeoutSeconds. peakRssKib is measured on Linux only.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, int timeoutSeconds = 120);

// An environment variable that the test services set, or "" when absent. When
// LINKHUB_REQUIRE_SERVICES=1 (scripts/test sets it) a missing one fails the test;
// otherwise the test is skipped.
std::string ServiceEnv(const char* name);

} // namespace linkhub::test

#define LINKHUB_REQUIRE_SERVICE(var, name)                                                                             \
    const std::string var = ::linkhub::test::ServiceEnv(name);                                                         \
    if (var.empty()) {                                                                                                 \
        if (::linkhub::test::ServicesRequired())                                                                       \
            FAIL() << name << " is not set: start the test services (scripts/test does)";                              \
        else                                                                                                           \
            GTEST_SKIP() << name << " is not set: start the test services (scripts/test does)";                        \
    }

namespace linkhub::test {
bool ServicesRequired();
}
