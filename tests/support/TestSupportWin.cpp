// The Windows twin of the test support's temporary directory and program runner.
#include "support/TestSupport.hpp"

#include "platform/CommandLine.hpp"
#include "platform/WinText.hpp"

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <windows.h>

namespace linkhub::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // No mkdtemp: a random name, taken only if nobody has it.
    std::random_device seed;
    // Candidate names come from a 64-bit generator seeded once; create_directory returns false
    // when the name already exists, so a clash just draws again, up to 100 times.
    std::mt19937_64 pick(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("linkhub-test-" + std::to_string(pick()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory could be made");
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSeconds)
{
    if (!env.empty())
        throw std::logic_error("test::Run: extra environment entries are not supported on Windows");
    // The output goes to files: two pipes would each need a reader thread to never block the program.
    TempDir dir;
    // A TRUE bInheritHandle lets the three handles opened below pass to the child through
    // STARTF_USESTDHANDLES.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto open = [&](const std::wstring& name, DWORD access, DWORD how) {
        HANDLE h = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, how,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            throw std::runtime_error("test::Run: cannot open " + win::Utf8(name));
        return h;
    };
    const fs::path outFile = dir / "out", errFile = dir / "err";
    // stdin reads NUL, and the out and err files are emptied by CREATE_ALWAYS; the share modes let
    // other handles read and write them while they are open.
    HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = open(outFile.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open(errFile.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring line = win::Wide(WindowsCommandLine(argv));
    // Handles are inherited and no console window is made; the parent's copies are closed right
    // after the call, whether the start succeeded or not.
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                          nullptr, &si, &pi);
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    RunResult r;
    // A failed start mirrors the POSIX exit status 127, with the Windows error code in r.err.
    if (!started) {
        r.status = 127;
        r.err = "cannot run " + argv.at(0) + ": error " + std::to_string(::GetLastError());
        return r;
    }
    ::CloseHandle(pi.hThread);
    // The wait is in milliseconds. When it expires, the process is terminated with 137, the POSIX
    // 128 + SIGKILL, and waited for so that its exit code is final.
    if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) != WAIT_OBJECT_0) {
        ::TerminateProcess(pi.hProcess, 128 + 9);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    // The exit code is taken as it is; peakRssKib stays 0 here.
    r.status = static_cast<int>(code);
    // The files are read before returning, while dir still exists.
    r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    return r;
}

const char kPathListSeparator = ';';

void SetModificationTime(const fs::path& file, std::int64_t seconds, long nanoseconds)
{
    // FILETIME: 100 ns steps since 1601.
    const auto ticks = static_cast<std::uint64_t>(seconds * 10000000 + nanoseconds / 100 + 116444736000000000LL);
    // ticks counts 100 ns steps from 1601, with the offset from 1601 to 1970 added. For example,
    // seconds 1 and nanoseconds 250 give 10000002 plus that offset, since anything below 100 ns is
    // dropped. The 64-bit count is then split into a low and a high DWORD.
    const FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too; only the last-write time is set,
    // and the creation and access times stay as they are.
    HANDLE h = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool done = h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, nullptr, &ft);
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    if (!done)
        throw std::runtime_error("cannot set the time of " + win::Utf8(file.wstring()));
}

void MakeReadOnly(const fs::path& file)
{
    const DWORD a = ::GetFileAttributesW(file.c_str());
    // The read-only bit is added to the existing attributes rather than replacing them.
    if (a == INVALID_FILE_ATTRIBUTES || !::SetFileAttributesW(file.c_str(), a | FILE_ATTRIBUTE_READONLY))
        throw std::runtime_error("cannot mark read-only: " + win::Utf8(file.wstring()));
}

bool IsReadOnly(const fs::path& file)
{
    const DWORD a = ::GetFileAttributesW(file.c_str());
    // A missing or unreadable file counts as not read-only.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

fs::path MakeProgramFile(const fs::path& dir, const std::string& name)
{
    // Only the .exe name and the file's existence matter to the program search; the two bytes just
    // make the file non-empty.
    const fs::path program = dir / (name + ".exe");
    WriteFile(program, "MZ");
    return program;
}

} // namespace linkhub::test
