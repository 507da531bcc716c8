// The Windows test program of the platform layer: the helpers its Windows-only
// tests share, and its own entry, which also plays the other programs those
// tests (and the Windows end-to-end tests) need: the archiver under
// supervision, a program started detached, the holder of a lock or of an open file.
#include "PlatformWinTest.hpp"

#include <shellapi.h>

#include "platform/CommandLine.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/Process.hpp"
#include "platform/ProgramInput.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace linkhub::win_test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::mt19937_64 rng{std::random_device{}()};
    path_ = fs::temp_directory_path() / (L"linkhub-wintest-" + std::to_wstring(rng() % 1000000000));
    fs::create_directories(path_);
}

TempDir::~TempDir()
{
    // Read-only marks would stop remove_all.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(path_, ec))
        ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(path_, ec);
}

void Put(const std::string& path, const std::string& content)
{
    HANDLE h = ::CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot write " << path;
        return;
    }
    DWORD w = 0;
    ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &w, nullptr);
    ::CloseHandle(h);
}

std::string Get(const std::string& path)
{
    HANDLE h = ::CreateFileW(win::Wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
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

HANDLE StartSelf(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {win::Utf8(SelfPath())};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = win::Wide(WindowsCommandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(SelfPath().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &si, &pi))
        return nullptr;
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
}

namespace {

// Started by ProcessWin's StartDetached test: writes the arguments it got, one per line.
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
    const OpResult r =
        StartSupervised({win::Utf8(SelfPath()), "a", "-p", dir + "\\" + kArabicBlank, "C:\\dir with space\\"}, files,
                        {std::string(kArchiverDirVar) + "=" + dir, "LINKHUB_ARCHIVE_PASSWORD=" + kArabicPassword});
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
} // namespace linkhub::win_test

int main(int argc, char** argv)
{
    // For the end-to-end tests: hold a file open as another Windows program
    // would (others may read it, not delete or rename it) until killed.
    if (argc == 3 && std::string(argv[1]) == "--hold") {
        HANDLE h = ::CreateFileW(linkhub::win::Wide(argv[2]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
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
            return linkhub::win_test::HoldLock(arg(2), arg(3));
        if (n == 3 && arg(1) == "--start-supervised")
            return linkhub::win_test::StartArchiverAndEnd(arg(2));
    }
    if (const char* dir = std::getenv(linkhub::win_test::kArchiverDirVar); dir != nullptr && *dir != '\0')
        return linkhub::win_test::RunAsArchiver(dir);
    std::wstring out(1024, L'\0');
    out.resize(::GetEnvironmentVariableW(linkhub::win_test::kChildOutVar, out.data(), static_cast<DWORD>(out.size())));
    if (!out.empty())
        return linkhub::win_test::RunAsChild(out);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
