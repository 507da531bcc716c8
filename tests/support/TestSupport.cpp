/*
 * Holds the platform-neutral halves of the test helpers: removal of temporary directories, lookup
 * of project directories with environment overrides, whole-file reading and writing, and the
 * switches for test services.
 */
#include "support/TestSupport.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace linkhub::test {

namespace fs = std::filesystem;

TempDir::~TempDir()
{
    // Every call takes an error_code, so the destructor never throws; whatever cannot be fixed or
    // removed stays behind.
    std::error_code ec;
    // Tests make read-only directories on purpose; give write access back first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked directories are skipped, so permissions never change on what they point to.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

static fs::path EnvPath(const char* name, const fs::path& fallback)
{
    const char* v = std::getenv(name);
    // An unset or empty variable falls back to the path fixed at build time.
    return v && *v ? fs::path(v) : fallback;
}

fs::path SourceDir() { return EnvPath("LINKHUB_SOURCE_DIR", LINKHUB_TEST_SOURCE_DIR); }
fs::path SharedDir() { return EnvPath("LINKHUB_SHARED_DIR", LINKHUB_TEST_SHARED_DIR); }
fs::path BuildDir() { return EnvPath("LINKHUB_BUILD_DIR", LINKHUB_TEST_BUILD_DIR); }
fs::path FixtureDir() { return SharedDir() / "fixtures" / "dataset-packets"; }

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& file, const std::string& content)
{
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream is checked after writing, so both a failed open and a failed write throw.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

bool ServicesRequired()
{
    const char* v = std::getenv("LINKHUB_REQUIRE_SERVICES");
    // Only exactly "1" counts; any other value leaves services optional.
    return v && std::string(v) == "1";
}

std::string ServiceEnv(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace linkhub::test
