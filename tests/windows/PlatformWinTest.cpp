// The Windows twins of the platform layer, run under Wine: names outside the
// ANSI code page, files other programs hold open, read-only files, the
// single-copy mapping, the lock on a file, file identity, and starting the
// archiver without a console, plain or under a supervising helper.
// windows.h first: shellapi.h (which other headers may pull in) needs it.
#include <windows.h>

#include <shellapi.h>

#include "platform/AtomicFile.hpp"
#include "platform/CommandLine.hpp"
#include "platform/Error.hpp"
#include "platform/FileIdentity.hpp"
#include "platform/FileOps.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/ProgramInput.hpp"
#include "platform/WinText.hpp"

#define LINKHUB_POSIX_ON_WINDOWS_NO_RENAMES
#include "PosixOnWindows.hpp"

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
const std::string kArabicPassword = "P@ss word\"q \xD8\xB3\xD8\xB1";               // ... سر
const wchar_t* const kChildOutVar = L"LINKHUB_WIN_TEST_CHILD_OUT";
const char* const kArchiverDirVar = "LINKHUB_WIN_TEST_ARCHIVER_DIR";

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

std::wstring SelfPath()
{
    std::wstring self(MAX_PATH * 4, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return self;
}

// Starts this test program with `args` (its own process, no console); the caller closes the handle.
HANDLE StartSelf(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {win::Utf8(SelfPath())};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = win::Wide(WindowsCommandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(SelfPath().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi))
        return nullptr;
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Waits (in short steps, at most ~20 s) until `done` holds.
template <typename F>
bool WaitUntil(F done)
{
    for (int i = 0; i < 400; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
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

TEST(WinFileLock, OneHolderAtATimeAndTheFileStaysReadable)
{
    TempDir d;
    const std::string path = d / "linkhub.lock";
    EXPECT_FALSE(InstanceLock::IsHeld(path)); // no file yet
    auto first = InstanceLock::TryClaimFile(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(InstanceLock::IsHeld(path));
    EXPECT_FALSE(InstanceLock::TryClaimFile(path).has_value());
    // Probing disturbs no holder.
    EXPECT_TRUE(InstanceLock::IsHeld(path));
    EXPECT_FALSE(InstanceLock::TryClaimFile(path).has_value());
    // Windows enforces locks on reads and writes: the locked range lies beyond any content.
    Put(d / "other", "x");
    EXPECT_EQ(Get(path), "");
    InstanceLock moved = std::move(*first);
    EXPECT_TRUE(InstanceLock::IsHeld(path));
    moved.Release();
    EXPECT_FALSE(InstanceLock::IsHeld(path));
    EXPECT_TRUE(InstanceLock::TryClaimFile(path).has_value());
}

TEST(WinFileLock, AHolderKilledFreesTheLockAtOnce)
{
    TempDir d;
    const std::string path = d / "linkhub.lock";
    HANDLE holder = StartSelf({"--hold-lock", path, d / "holding"});
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Get(d / "holding") == "yes"; }));
    EXPECT_TRUE(InstanceLock::IsHeld(path));
    EXPECT_FALSE(InstanceLock::TryClaimFile(path).has_value());
    ::TerminateProcess(holder, 9);
    ::WaitForSingleObject(holder, INFINITE);
    ::CloseHandle(holder);
    EXPECT_FALSE(InstanceLock::IsHeld(path));
    EXPECT_TRUE(InstanceLock::TryClaimFile(path).has_value());
}

TEST(WinFileIdentity, VolumeSerialFileIndexAndTheTimeInWholeSecondsAsTheArchiverSeesIt)
{
    TempDir d;
    const std::string path = d / kArabicBlank;
    Put(path, "12345");
    // 2025-12-13 04:26:40.7 UTC: the tenths are not part of the identity.
    const unsigned long long t = (1765600000ull * 10000000ull + 7000000ull) + 116444736000000000ull;
    {
        HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const FILETIME ft{static_cast<DWORD>(t & 0xffffffffu), static_cast<DWORD>(t >> 32)};
        ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
        ::CloseHandle(h);
    }
    const FileIdentity id = IdentityOf(path, "test");
    EXPECT_EQ(id.size, 5u);
    EXPECT_EQ(id.mtimeNs, 1765600000LL * 1000000000LL);
    EXPECT_EQ(id.MtimeSeconds(), 1765600000);
    BY_HANDLE_FILE_INFORMATION info{};
    {
        HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(::GetFileInformationByHandle(h, &info));
        ::CloseHandle(h);
    }
    EXPECT_EQ(id.volume, info.dwVolumeSerialNumber);
    EXPECT_EQ(id.file, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    // What linkhub-pack's stat reads for the archive's time field.
    struct linkhub_stat st {};
    ASSERT_EQ(linkhub_stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::int64_t>(st.st_mtime), id.MtimeSeconds());
    EXPECT_EQ(st.st_ino, id.file);

    // The same file by another spelling of its path, and as an entry of its own.
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(IdentityOf(slashed, "test"), id);
    ASSERT_TRUE(IdentityOfEntry(path).has_value());
    EXPECT_EQ(*IdentityOfEntry(path), id);
    EXPECT_FALSE(IdentityOfEntry(d / "missing").has_value());
    EXPECT_THROW(IdentityOf(d / "missing", "test"), FileError);
    // A file written anew and renamed into place is another file.
    WriteFileAtomically(PathFromUtf8(path), "12345");
    EXPECT_NE(IdentityOf(path, "test").file, id.file);
}

TEST(WinKindOf, TellsFilesDirectoriesAndNothing)
{
    TempDir d;
    Put(d / kArabic, "x");
    ASSERT_TRUE(MakeDirectory(d / "sub"));
    EXPECT_EQ(KindOf(d / kArabic), EntryKind::File);
    EXPECT_EQ(KindOf(d / "sub"), EntryKind::Directory);
    EXPECT_EQ(KindOf(d / "missing"), EntryKind::None);
    EXPECT_EQ(KindOf(""), EntryKind::None);
}

TEST(WinStartSupervised, TheHelperOutlivesItsStarterHoldsTheLockAndRecordsHowTheProgramEnded)
{
    TempDir d;
    const std::string lock = d / "archiver.lock", log = d / "archiver.log", result = d / "archiver.result";
    Put(result, "{\"exit\": 99}\n"); // an old run's record goes once the new one starts
    // A program that starts the archiver and ends at once, as the agent may.
    HANDLE starter = StartSelf({"--start-supervised", d.str()});
    ASSERT_NE(starter, nullptr);
    ::WaitForSingleObject(starter, INFINITE);
    DWORD starterExit = 1;
    ::GetExitCodeProcess(starter, &starterExit);
    ::CloseHandle(starter);
    ASSERT_EQ(starterExit, 0u) << Get(d / "start.txt");

    ASSERT_TRUE(WaitUntil([&] { return Get(d / "running") == "yes"; }));
    EXPECT_TRUE(InstanceLock::IsHeld(lock));
    EXPECT_EQ(Get(result), "<missing>");
    const OpResult second = StartSupervised({win::Utf8(SelfPath())}, {lock, d / "other.log", d / "other.result"});
    EXPECT_FALSE(second);
    EXPECT_NE(second.why.find("the archiver is still running"), std::string::npos) << second.why;

    Put(d / "go", "");
    ASSERT_TRUE(WaitUntil([&] { return Get(result) != "<missing>" && !InstanceLock::IsHeld(lock); }));
    const std::string text = Get(result);
    EXPECT_EQ(text.rfind("{\"exit\": 7, \"started\": \"20", 0), 0u) << text;
    EXPECT_NE(text.find("Z\", \"ended\": \"20"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // Standard error, the first 64 KiB of it.
    const std::string err = Get(log);
    EXPECT_EQ(err.size(), static_cast<std::size_t>(kSupervisedLogLimit));
    // (The C runtime's standard error is in text mode: the line ends in "\r\n".)
    EXPECT_EQ(err.rfind("archiver: cannot read 'x'\r\n", 0), 0u) << err.substr(0, 40);
    // Its arguments intact, the added variable in its environment.
    EXPECT_EQ(Get(d / "args.txt"), "[a]\n[-p]\n[" + d / kArabicBlank + "]\n[C:\\dir with space\\]\npassword=" + kArabicPassword + "\n");
    EXPECT_TRUE(InstanceLock::TryClaimFile(lock).has_value());
    EXPECT_EQ(Get(d / "other.result"), "<missing>");
}

TEST(WinStartSupervised, ALowPriorityProgramRunsInTheBelowNormalClassANormalOneInTheStartersOwn)
{
    for (const auto& [priority, expected] : {std::pair{Priority::Low, DWORD{BELOW_NORMAL_PRIORITY_CLASS}},
                                             std::pair{Priority::Normal, ::GetPriorityClass(::GetCurrentProcess())}}) {
        SCOPED_TRACE(priority == Priority::Low ? "low" : "normal");
        TempDir d;
        const std::string lock = d / "archiver.lock", result = d / "archiver.result";
        const OpResult r = StartSupervised({win::Utf8(SelfPath()), "a"}, {lock, d / "archiver.log", result},
                                           {std::string(kArchiverDirVar) + "=" + d.str()}, priority);
        ASSERT_TRUE(r) << r.why;
        ASSERT_TRUE(WaitUntil([&] { return Get(d / "running") == "yes"; }));
        EXPECT_EQ(Get(d / "priority.txt"), std::to_string(expected));
        Put(d / "go", "");
        ASSERT_TRUE(WaitUntil([&] { return Get(result) != "<missing>" && !InstanceLock::IsHeld(lock); }));
    }
}

TEST(WinStartSupervised, AProgramThatCannotStartIsAnErrorAndLeavesNoLock)
{
    TempDir d;
    const std::string lock = d / "archiver.lock";
    const OpResult r = StartSupervised({d / "nowhere\\rar.exe", "a"}, {lock, d / "archiver.log", d / "archiver.result"});
    EXPECT_FALSE(r);
    EXPECT_NE(r.why.find("cannot start"), std::string::npos) << r.why;
    EXPECT_FALSE(InstanceLock::IsHeld(lock));
    EXPECT_EQ(Get(d / "archiver.result"), "<missing>");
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

TEST(WinEnvironmentVariable, GivesTheValueAsUtf8AndTellsUnsetFromEmpty)
{
    const char* const name = "LINKHUB_WIN_TEST_VALUE";
    const std::string longArabic = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "\xD8\xB3"; // longer than a first guess at the size
        return s;
    }();
    const std::optional<std::string> cases[] = {std::nullopt, "", "plain", kArabicPassword, longArabic};
    for (const auto& value : cases) {
        ::SetEnvironmentVariableW(win::Wide(name).c_str(), value ? win::Wide(*value).c_str() : nullptr);
        EXPECT_EQ(EnvironmentVariable(name), value) << (value ? *value : "<unset>");
    }
    RemoveEnvironmentVariable(name);
    EXPECT_EQ(EnvironmentVariable(name), std::nullopt);
    EXPECT_EQ(std::getenv(name), nullptr);
}

// Started by WinStartDetached: writes the arguments it got, one per line.
int RunAsChild(const std::wstring& outFile)
{
    const std::vector<std::string> args = ProgramArguments(0, nullptr);
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i)
        text += "[" + args[i] + "]\n";
    text += std::string("console=") + (::GetConsoleWindow() != nullptr ? "yes" : "no") + "\nend\n";
    Put(win::Utf8(outFile), text);
    return 7;
}

// Started through StartSupervised: stands in for the archiver. Records its
// arguments and password, says on standard error why it fails (and more than
// is kept), then waits for the test's word and ends with 7.
int RunAsArchiver(const std::string& dir)
{
    const std::vector<std::string> args = ProgramArguments(0, nullptr);
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i)
        text += "[" + args[i] + "]\n";
    text += "password=" + EnvironmentVariable("LINKHUB_ARCHIVE_PASSWORD").value_or("<none>") + "\n";
    Put(dir + "\\args.txt", text);
    Put(dir + "\\priority.txt", std::to_string(::GetPriorityClass(::GetCurrentProcess())));
    std::fputs("archiver: cannot read 'x'\n", stderr);
    const std::string more(kSupervisedLogLimit, 'e');
    std::fwrite(more.data(), 1, more.size(), stderr);
    std::fflush(stderr);
    Put(dir + "\\running", "yes");
    WaitUntil([&] { return Get(dir + "\\go") != "<missing>"; });
    return 7;
}

// Starts the stand-in archiver under supervision in `dir` and ends at once.
int StartArchiverAndEnd(const std::string& dir)
{
    const SupervisionFiles files{dir + "\\archiver.lock", dir + "\\archiver.log", dir + "\\archiver.result"};
    const OpResult r = StartSupervised({win::Utf8(SelfPath()), "a", "-p", dir + "\\" + kArabicBlank, "C:\\dir with space\\"},
                                       files, {std::string(kArchiverDirVar) + "=" + dir, "LINKHUB_ARCHIVE_PASSWORD=" + kArabicPassword});
    Put(dir + "\\start.txt", r ? "started" : r.why);
    return r ? 0 : 1;
}

// Holds the lock on `path` until killed; `marker` says so.
int HoldLock(const std::string& path, const std::string& marker)
{
    auto lock = InstanceLock::TryClaimFile(path);
    if (!lock)
        return 1;
    Put(marker, "yes");
    ::Sleep(INFINITE);
    return 0;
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
    {
        // The paths as UTF-16, whatever the code page.
        int n = 0;
        LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
        auto arg = [&](int i) { return linkhub::win::Utf8(wargv[i]); };
        if (n == 4 && arg(1) == "--hold-lock")
            return linkhub::HoldLock(arg(2), arg(3));
        if (n == 3 && arg(1) == "--start-supervised")
            return linkhub::StartArchiverAndEnd(arg(2));
    }
    if (const char* dir = std::getenv(linkhub::kArchiverDirVar); dir != nullptr && *dir != '\0')
        return linkhub::RunAsArchiver(dir);
    std::wstring out(1024, L'\0');
    out.resize(::GetEnvironmentVariableW(linkhub::kChildOutVar, out.data(), static_cast<DWORD>(out.size())));
    if (!out.empty())
        return linkhub::RunAsChild(out);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
