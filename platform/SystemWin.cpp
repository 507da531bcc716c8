// Windows twin of the process-wide calls.
#include "platform/System.hpp"

#include "platform/Error.hpp"
#include "platform/WinText.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <vector>
#include <windows.h>

namespace linkhub {

namespace {

std::atomic<bool>* g_stopFlag = nullptr;

extern "C" void OnStopSignal(int)
{
    if (g_stopFlag)
        g_stopFlag->store(true);
}

// Ctrl+C, Ctrl+Break, closing the console, logoff and shutdown: the same clean
// end as a termination signal on Linux. Windows calls this on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD)
{
    if (g_stopFlag)
        g_stopFlag->store(true);
    return TRUE;
}

} // namespace

std::filesystem::path ExecutableDir()
{
    std::wstring exe(32768, L'\0');
    exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    if (exe.empty())
        return std::filesystem::current_path();
    return std::filesystem::path(exe).parent_path();
}

bool ChangeDirectory(const std::filesystem::path& dir) { return ::SetCurrentDirectoryW(dir.c_str()) != 0; }

void InstallStopHandler(std::atomic<bool>& flag)
{
    g_stopFlag = &flag;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    std::signal(SIGTERM, OnStopSignal);
    // Log lines are UTF-8 with "\n" endings, as on Linux, whatever reads them.
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

void SleepMilliseconds(int ms)
{
    if (ms > 0)
        ::Sleep(static_cast<DWORD>(ms));
}

bool StandardErrorIsTerminal() { return ::_isatty(_fileno(stderr)) != 0; }
bool StandardInputIsTerminal() { return ::_isatty(_fileno(stdin)) != 0; }

std::optional<std::string> ReadSecretLine(const std::string& prompt)
{
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(in, &mode) != 0;
    if (console) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::string line;
    int ch = 0;
    bool got = false;
    while ((ch = std::fgetc(stdin)) != EOF) {
        got = true;
        if (ch == '\n')
            break;
        line += static_cast<char>(ch);
    }
    if (console) {
        ::SetConsoleMode(in, mode);
        std::fputs("\n", stderr);
    }
    if (!got)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool HaveDesktop() { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

std::optional<InstalledLayout> PackageLayout() { return std::nullopt; }

} // namespace linkhub
