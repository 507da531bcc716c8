// The resident agent, headless and sped up: it counts down, runs, re-arms and
// obeys the close request that another program leaves in client/apptr.txt.
#include "support/SettingsFiles.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Where linkhub is: every program of the build, this test
// included, lands in the build directory itself.
fs::path Programs()
{
    if (const char* dir = std::getenv("LINKHUB_BUILD_DIR"); dir && *dir)
        return test::BuildDir();
    return fs::read_symlink("/proc/self/exe").parent_path();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

TEST(HeadlessCountdown, RunsReArmsAndEndsOnCloseRequest)
{
    TempDir home;
    TempDir runtime; // a single-copy lock of our own, apart from any other agent
    fs::create_directories(home / "client");
    test::WriteLocalUp(home.path(), "ACC", "2");
    test::WriteSyncData(home.path(), "1");
    // Read only at re-arm, so it is obeyed after the first run.
    WriteFile(home / "client" / "apptr.txt", "close\r\n");

    const auto start = std::chrono::steady_clock::now();
    const auto r = test::Run({(Programs() / "linkhub").string(), "--headless", "--home", home.path().string(),
                              "--time-scale", "0.01"},
                             {"XDG_RUNTIME_DIR=" + runtime.path().string()}, 60);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    ASSERT_LT(at("open syncdata"), static_cast<long>(lines.size())) << r.out;
    ASSERT_LT(at("start timer"), static_cast<long>(lines.size())) << r.out;
    EXPECT_LT(at("open syncdata"), at("start timer"));
    EXPECT_EQ(lines[at("start timer") + 1], "");
    // The run itself followed (its first line), and only one run happened.
    EXPECT_EQ(lines[at("start timer") + 2], "start slide show") << r.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start timer"), 1) << r.out;
    EXPECT_EQ(ReadFile(home / "client" / "apptr.txt"), "open\r\n");
    // 300 ticks of 5 ms; generous for a loaded machine, yet far below the real 150 s.
    EXPECT_LT(seconds, 30.0);
}

} // namespace
} // namespace linkhub
