// Windows twin of starting the archiver: CreateProcessW with a command line
// quoted by the Windows rules, no console window, standard handles not
// inherited, not waited for.
//
// Supervised starts have no fork to make the watching helper from: the
// running program starts itself again, hidden, with kSuperviseFlag first. That
// copy never reaches main(): a static initializer of this file sees the flag,
// supervises and ends the process. So every program that can start a
// supervised one (the agent, its tests) is its own helper, and the helper
// outlives whoever started it.
#include "platform/Process.hpp"
#include "platform/ProgramInput.hpp"

#include "platform/CommandLine.hpp"
#include "platform/Error.hpp"
#include "platform/WinText.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <shellapi.h>

namespace linkhub {

namespace {

bool IsProgramFile(const std::string& path)
{
    const DWORD a = ::GetFileAttributesW(win::Wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsAbsolute(const std::string& p)
{
    return (p.size() >= 2 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}

bool HasExtension(const std::string& name)
{
    const std::size_t slash = name.find_last_of("\\/");
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// `base` itself, or with ".exe" when it has no extension of its own.
std::optional<std::string> Existing(const std::string& base)
{
    if (IsProgramFile(base))
        return base;
    if (!HasExtension(base) && IsProgramFile(base + ".exe"))
        return base + ".exe";
    return std::nullopt;
}

std::string Join(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    const char last = dir.back();
    return (last == '\\' || last == '/') ? dir + name : dir + "\\" + name;
}

} // namespace

std::optional<std::string> FindProgram(const std::string& name, const std::string& firstDir)
{
    if (name.empty())
        return std::nullopt;
    if (name.find_first_of("\\/:") != std::string::npos)
        return Existing(IsAbsolute(name) || firstDir.empty() ? name : Join(firstDir, name));
    if (!firstDir.empty())
        if (auto found = Existing(Join(firstDir, name)))
            return found;
    const std::string path = EnvironmentVariable("PATH").value_or("");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(';', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
            dir = dir.substr(1, dir.size() - 2);
        // Only absolute entries: a relative one would depend on the current directory.
        if (!dir.empty() && IsAbsolute(dir))
            if (auto found = Existing(Join(dir, name)))
                return found;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

constexpr wchar_t kSuperviseFlag[] = L"--linkhub-supervise";

// This process's environment with `env` ("NAME=value") added, replacing a
// variable of the same name (names compare without case, as Windows does);
// a block for CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentBlock(const std::vector<std::string>& env)
{
    std::vector<std::wstring> added;
    for (const auto& x : env)
        added.push_back(win::Wide(x));
    auto nameOf = [](const std::wstring& entry) {
        // "=C:=C:\dir": the drive entries start with '=', their name runs to the second.
        return entry.substr(0, entry.find(L'=', 1));
    };
    std::wstring block;
    if (wchar_t* all = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = all; *e != L'\0'; e += std::wcslen(e) + 1) {
            const std::wstring entry(e);
            const std::wstring name = nameOf(entry);
            bool replaced = false;
            for (const auto& x : added)
                replaced = replaced ||
                           ::CompareStringOrdinal(nameOf(x).c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
            if (!replaced)
                block.append(entry).push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(all);
    }
    for (const auto& x : added)
        block.append(x).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

std::wstring ModulePath()
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

OpResult StartFailed(const std::string& program, int code)
{
    if (code == EBUSY)
        return OpResult::Fail("cannot start " + program + ": the archiver is still running", code);
    return OpResult::Fail("cannot start " + program + ": " + std::strerror(code), code);
}

// "YYYY-MM-DDTHH:MM:SSZ" now.
std::string UtcNow()
{
    SYSTEMTIME t{};
    ::GetSystemTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

void WriteAll(HANDLE h, const char* data, DWORD n)
{
    DWORD done = 0;
    while (n > 0 && ::WriteFile(h, data, n, &done, nullptr) && done > 0) {
        data += done;
        n -= done;
    }
}

constexpr wchar_t kLowPriority[] = L"low";

// Disk time for `process` only when the disk is otherwise idle: the
// background I/O priority that PROCESS_MODE_BACKGROUND_BEGIN gives a process
// that asks for it itself, set from outside (an archiver does not ask). The
// system call is ntdll's; lowering a process's own claim needs no privilege.
// Where it is missing or refused, the program keeps normal I/O priority.
void LowerIoPriority(HANDLE process)
{
    using SetInformation = LONG(WINAPI*)(HANDLE, int, void*, ULONG);
    constexpr int kProcessIoPriority = 33;
    ULONG veryLow = 0;
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return;
    const auto set = reinterpret_cast<SetInformation>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSetInformationProcess")));
    if (set != nullptr)
        set(process, kProcessIoPriority, &veryLow, sizeof veryLow);
}

// The helper: argv is {self, kSuperviseFlag, ready event, lock, log, result,
// priority ("low" or "normal"), program, its arguments...}. Its exit code is 0
// once the program ran, or the errno of why it could not be started (EBUSY:
// the lock is held).
[[noreturn]] void Supervise(int argc, wchar_t** argv)
{
    if (argc < 8)
        ::ExitProcess(EINVAL);
    const bool low = std::wcscmp(argv[6], kLowPriority) == 0;
    const std::wstring lockPath = argv[3], logPath = argv[4], resultPath = argv[5];
    const std::wstring resultTemp = resultPath + L".tmp";
    // Not inheritable: the program must not keep the lock alive past the helper.
    HANDLE lock = ::CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (lock == INVALID_HANDLE_VALUE)
        ::ExitProcess(static_cast<UINT>(win::ErrnoOf(::GetLastError())));
    // The same range InstanceLock locks, so IsHeld sees this holder.
    OVERLAPPED at{};
    at.OffsetHigh = 0x7fffffff;
    if (!::LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD e = ::GetLastError();
        ::ExitProcess(static_cast<UINT>(e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EBUSY : win::ErrnoOf(e)));
    }
    ::DeleteFileW(resultPath.c_str());
    const std::string started = UtcNow();

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errRead = nullptr, errWrite = nullptr;
    if (!::CreatePipe(&errRead, &errWrite, &inherit, 0))
        ::ExitProcess(static_cast<UINT>(win::ErrnoOf(::GetLastError())));
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);

    std::vector<std::string> programArgs;
    for (int i = 7; i < argc; ++i)
        programArgs.push_back(win::Utf8(argv[i]));
    std::wstring line = win::Wide(WindowsCommandLine(programArgs));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = null;
    si.hStdOutput = null;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    // A low one starts suspended, so that not one of its reads runs at normal I/O priority.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                        (low ? static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED) : 0u);
    if (!::CreateProcessW(argv[7], line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi))
        ::ExitProcess(static_cast<UINT>(win::ErrnoOf(::GetLastError())));
    if (low) {
        // The class is in the creation flags already; set once more, where a
        // system (Wine) does not take it from them.
        ::SetPriorityClass(pi.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
        LowerIoPriority(pi.hProcess);
        ::ResumeThread(pi.hThread);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(errWrite);
    if (null != INVALID_HANDLE_VALUE)
        ::CloseHandle(null);
    // The program runs: whoever started us may go on.
    if (HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2])) {
        ::SetEvent(ready);
        ::CloseHandle(ready);
    }

    HANDLE log = ::CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    long kept = 0;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(errRead, buf, sizeof buf, &n, nullptr) && n > 0) {
        // Beyond the limit the output is read and dropped, so the program never blocks on it.
        const long room = kSupervisedLogLimit - kept;
        const long take = static_cast<long>(n) < room ? static_cast<long>(n) : room;
        if (log != INVALID_HANDLE_VALUE && take > 0)
            WriteAll(log, buf, static_cast<DWORD>(take));
        kept += take > 0 ? take : 0;
    }
    ::CloseHandle(errRead);
    if (log != INVALID_HANDLE_VALUE)
        ::CloseHandle(log);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);

    // A crash's NTSTATUS reads as the negative number Windows' own tools show.
    const std::string text = "{\"exit\": " + std::to_string(static_cast<int>(code)) + ", \"started\": \"" + started +
                             "\", \"ended\": \"" + UtcNow() + "\"}\n";
    HANDLE out = ::CreateFileW(resultTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        WriteAll(out, text.data(), static_cast<DWORD>(text.size()));
        ::FlushFileBuffers(out);
        ::CloseHandle(out);
        ::MoveFileExW(resultTemp.c_str(), resultPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    ::ExitProcess(0);
}

// Runs before main(): a helper started by StartSupervised supervises and ends here.
const bool kSupervisorChecked = [] {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv != nullptr && argc >= 2 && std::wcscmp(argv[1], kSuperviseFlag) == 0)
        Supervise(argc, argv);
    if (argv != nullptr)
        ::LocalFree(argv);
    return true;
}();

// Starts argv[0] with the arguments quoted by the Windows rules, no window,
// and a process group and a hidden console of its own: neither Ctrl+C nor
// closing the agent's console reaches it. 0 or the failure's errno.
int CreateHidden(const std::vector<std::string>& argv, const std::vector<std::string>& env, PROCESS_INFORMATION& pi)
{
    const std::wstring program = win::Wide(argv[0]);
    std::wstring line = win::Wide(WindowsCommandLine(argv));
    std::wstring block = EnvironmentBlock(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    pi = PROCESS_INFORMATION{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, block.data(),
                          nullptr, &si, &pi))
        return win::ErrnoOf(::GetLastError());
    return 0;
}

} // namespace

OpResult StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    if (argv.empty())
        return OpResult::Fail("nothing to start");
    PROCESS_INFORMATION pi;
    if (const int code = CreateHidden(argv, env, pi))
        return OpResult::Fail("cannot start " + argv[0] + ": " + std::strerror(code), code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

OpResult StartSupervised(const std::vector<std::string>& argv, const SupervisionFiles& files,
                         const std::vector<std::string>& env, Priority priority)
{
    if (argv.empty())
        return OpResult::Fail("nothing to start");
    (void)kSupervisorChecked;
    static LONG counter = 0;
    const std::wstring eventName = L"Local\\linkhub-supervise-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(::InterlockedIncrement(&counter)) + L"-" +
                                   std::to_wstring(::GetTickCount64());
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (ready == nullptr) {
        const int code = win::ErrnoOf(::GetLastError());
        return StartFailed(argv[0], code);
    }
    std::vector<std::string> helperArgs = {win::Utf8(ModulePath()),
                                           win::Utf8(kSuperviseFlag),
                                           win::Utf8(eventName),
                                           files.lock,
                                           files.log,
                                           files.result,
                                           priority == Priority::Low ? win::Utf8(kLowPriority) : "normal"};
    helperArgs.insert(helperArgs.end(), argv.begin(), argv.end());
    PROCESS_INFORMATION pi;
    if (const int code = CreateHidden(helperArgs, env, pi)) {
        ::CloseHandle(ready);
        return StartFailed(argv[0], code);
    }
    ::CloseHandle(pi.hThread);
    const HANDLE waitFor[2] = {ready, pi.hProcess};
    const DWORD which = ::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
    OpResult result;
    if (which != WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        result = StartFailed(argv[0], code > 0 && code < 200 ? static_cast<int>(code) : EIO);
    }
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(ready);
    return result;
}

} // namespace linkhub
