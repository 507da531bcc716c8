// The Windows twins of the platform layer, run under Wine: names outside the
// ANSI code page, files other programs hold open, read-only files, the
// single-copy mapping and starting the archiver without a console.
// windows.h first: shellapi.h (which other headers may pull in) needs it.
#include <windows.h>

#include <shellapi.h>

#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"
#include "platform/FileOps.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/WinText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace linkhub {
namespace {

namespace fs = std::filesystem;

const std::string kArabic = "\xD9\x85\xD9\x84\xD8\xAE\xD8\xB5.cds";               // ملخص.cds
const std::string kArabicBlank = "\xD9\x82\xD9\x8A\xD8\xAF 12 \xD8\xA3.txt";     // قيد 12 أ.txt
const wchar_t* const kChildOutVar = L"LINKHUB_WIN_TEST_CHILD_OUT";

class TempDir {
public:
    TempDir()
    {
        std::mt19937_64 rng{std::random_device{}()};
        path_ = fs::temp_directory_path() / (L"linkhub-wintest-" + std::to_wstring(rng() % 1000000000));
        fs::create_directories(path_);
    }
    ~TempDir()
    {
        // Read-only marks would stop remove_all.
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(path_, ec))
            ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return Utf8FromPath(path_ / PathFromUtf8(name)); }
    std::string str() const { return Utf8FromPath(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void Put(const std::string& path, const std::string& content)
{
    HANDLE h = ::CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD w = 0;
    ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &w, nullptr);
    ::CloseHandle(h);
}

std::string Get(const std::string& path)
{
    HANDLE h = ::CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string out;
    char buf[1 << 16];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        out.append(buf, n);
    ::CloseHandle(h);
    return out;
}

// Opens `path` the way an editor or a virus scanner may: others may read, not delete or rename.
HANDLE HoldOpen(const std::string& path)
{
    return ::CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(WinListDirectory, GivesUtf8NamesHiddenOnesIncludedInFolderOrder)
{
    TempDir d;
    const std::vector<std::string> names = {"b.txt", "A.txt", kArabic, kArabicBlank, ".hidden", "report 12.txt"};
    for (const auto& n : names)
        Put(d / n, n);
    ::SetFileAttributesW(win::Wide(d / ".hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(MakeDirectory(d / "sub"));

    std::vector<std::string> want = names;
    want.push_back("sub");
    std::sort(want.begin(), want.end(), FolderOrderLess);
    EXPECT_EQ(ListDirectory(d.str()), want);
    // The names on disk are the Arabic letters, not their UTF-8 bytes taken as code page characters.
    EXPECT_TRUE(fs::exists(d.path() / L"\x0645\x0644\x062E\x0635.cds"));
    EXPECT_THROW(ListDirectory(d / "missing"), FileError);
}

TEST(WinMoveEntry, MovesArabicBlankAndReadOnlyFilesIntact)
{
    TempDir d;
    ASSERT_TRUE(MakeDirectory(d / "backup"));
    for (const auto& n : {kArabic, kArabicBlank, std::string("locked.txt")})
        Put(d / n, "content of " + n);
    ::SetFileAttributesW(win::Wide(d / "locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);

    for (const auto& n : {kArabic, kArabicBlank, std::string("locked.txt")}) {
        const OpResult r = MoveEntry(d / n, d / ("backup/" + n));
        EXPECT_TRUE(r) << n << ": " << r.why;
        EXPECT_EQ(Get(d / ("backup/" + n)), "content of " + n);
        EXPECT_FALSE(IsRegularFile(d / n));
    }
    EXPECT_TRUE(::GetFileAttributesW(win::Wide(d / "backup/locked.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(RemoveFile(d / "backup/locked.txt")) << "a read-only mark does not keep a file from deletion";
    EXPECT_FALSE(IsRegularFile(d / "backup/locked.txt"));
    EXPECT_FALSE(RemoveFile(d / "backup"));
    EXPECT_TRUE(IsDirectory(d / "backup"));
}

TEST(WinMoveEntry, AFileAnotherProgramHoldsOpenStaysWhereItWas)
{
    TempDir d;
    Put(d / "open.dat", "held");
    HANDLE h = HoldOpen(d / "open.dat");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const OpResult r = MoveEntry(d / "open.dat", d / "moved.dat");
    ::CloseHandle(h);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.why.empty());
    EXPECT_EQ(Get(d / "open.dat"), "held");
    EXPECT_FALSE(IsRegularFile(d / "moved.dat"));
    // Released: the next run moves it.
    EXPECT_TRUE(MoveEntry(d / "open.dat", d / "moved.dat"));
    EXPECT_EQ(Get(d / "moved.dat"), "held");
}

TEST(WinCopyFileReplacing, CopiesCompletelyAndKeepsTheTime)
{
    TempDir d;
    Put(d / kArabic, std::string(3 << 20, 'x'));
    HANDLE h = ::CreateFileW(win::Wide(d / kArabic).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME old{};
    old.dwHighDateTime = 30000000; // some day in 2014
    ::SetFileTime(h, nullptr, nullptr, &old);
    ::CloseHandle(h);
    Put(d / "target.cds", "old");

    ASSERT_TRUE(CopyFileReplacing(d / kArabic, d / "target.cds"));
    EXPECT_EQ(Get(d / "target.cds").size(), std::size_t(3) << 20);
    WIN32_FILE_ATTRIBUTE_DATA a{};
    ::GetFileAttributesExW(win::Wide(d / "target.cds").c_str(), GetFileExInfoStandard, &a);
    EXPECT_EQ(a.ftLastWriteTime.dwHighDateTime, old.dwHighDateTime);
    EXPECT_EQ(ListDirectory(d.str()), (std::vector<std::string>{"target.cds", kArabic}));
}

TEST(WinAtomicFile, ReplacesTheTargetAndAnAbortLeavesItAsItWas)
{
    TempDir d;
    const fs::path target = PathFromUtf8(d / kArabic);
    WriteFileAtomically(target, "first");
    EXPECT_EQ(Get(d / kArabic), "first");
    {
        AtomicFile f(target);
        f.Write("second, longer");
        f.WriteAt(0, "S", 1);
        f.Write("!");
        f.Commit();
    }
    EXPECT_EQ(Get(d / kArabic), "Second, longer!");
    {
        AtomicFile f(target);
        f.Write("never");
    }
    EXPECT_EQ(Get(d / kArabic), "Second, longer!");
    EXPECT_EQ(ListDirectory(d.str()), std::vector<std::string>{kArabic}) << "no temporary file left";
}

TEST(WinAtomicFile, WaitsForAReaderThatHoldsTheTargetThenReplacesIt)
{
    TempDir d;
    Put(d / "zfilnm.txt", "old");
    HANDLE h = HoldOpen(d / "zfilnm.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(h);
    });
    EXPECT_NO_THROW(WriteFileAtomically(PathFromUtf8(d / "zfilnm.txt"), "new"));
    release.join();
    EXPECT_EQ(Get(d / "zfilnm.txt"), "new");
}

TEST(WinInstanceLock, OneHolderPerSessionAndFreeAgainOnRelease)
{
    const std::string name = "linkhub-test-" + std::to_string(::GetCurrentProcessId());
    auto first = InstanceLock::TryClaim(name);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(InstanceLock::TryClaim(name).has_value());
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(InstanceLock::TryClaim(name).has_value());
    moved.Release();
    EXPECT_TRUE(InstanceLock::TryClaim(name).has_value());
}

TEST(WinFindProgram, LooksInTheAgentDirectoryThenOnPathWithExe)
{
    TempDir agent, onPath;
    Put(agent / "rar.exe", "MZ");
    Put(onPath / "other.exe", "MZ");
    Put(onPath / "rar.exe", "MZ");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::SetEnvironmentVariableW(L"PATH", win::Wide("relative;\"" + onPath.str() + "\";C:\\nowhere").c_str());

    EXPECT_EQ(FindProgram("rar.exe", agent.str()), agent / "rar.exe");
    EXPECT_EQ(FindProgram("rar", agent.str()), agent / "rar.exe");
    EXPECT_EQ(FindProgram("other", agent.str()), onPath / "other.exe");
    EXPECT_EQ(FindProgram("missing", agent.str()), std::nullopt);
    EXPECT_EQ(FindProgram(agent / "rar.exe", ""), agent / "rar.exe");
    ::SetEnvironmentVariableW(L"PATH", win::Wide(oldPath).c_str());
}

TEST(WinStartDetached, ArgumentsArriveIntactAndNoConsoleIsOpened)
{
    TempDir d;
    const std::string out = d / "child.txt";
    std::wstring self(MAX_PATH * 4, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    const std::vector<std::string> args = {win::Utf8(self), "a", "-pP@ss word\"q", "C:\\dir with space\\",
                                           kArabic, "*.cds", ""};
    ::SetEnvironmentVariableW(kChildOutVar, win::Wide(out).c_str());
    const OpResult r = StartDetached(args);
    ::SetEnvironmentVariableW(kChildOutVar, nullptr);
    ASSERT_TRUE(r) << r.why;

    std::string got;
    for (int i = 0; i < 200 && (got = Get(out)).find("end\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string want;
    for (std::size_t i = 1; i < args.size(); ++i)
        want += "[" + args[i] + "]\n";
    want += "console=no\nend\n";
    EXPECT_EQ(got, want);

    const OpResult missing = StartDetached({d / "nowhere\\rar.exe", "a"});
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.why.find("cannot start"), std::string::npos) << missing.why;
}

// Started by the test above: writes the arguments it got, one per line.
int RunAsChild(const std::wstring& outFile)
{
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += "[" + win::Utf8(argv[i]) + "]\n";
    text += std::string("console=") + (::GetConsoleWindow() != nullptr ? "yes" : "no") + "\nend\n";
    Put(win::Utf8(outFile), text);
    return 7;
}

} // namespace
} // namespace linkhub

int main(int argc, char** argv)
{
    // For the end-to-end tests: hold a file open as another Windows program
    // would (others may read it, not delete or rename it) until killed.
    if (argc == 3 && std::string(argv[1]) == "--hold") {
        HANDLE h = ::CreateFileW(linkhub::win::Wide(argv[2]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        std::printf("holding\n");
        std::fflush(stdout);
        ::Sleep(INFINITE);
    }
    std::wstring out(1024, L'\0');
    out.resize(::GetEnvironmentVariableW(linkhub::kChildOutVar, out.data(), static_cast<DWORD>(out.size())));
    if (!out.empty())
        return linkhub::RunAsChild(out);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
