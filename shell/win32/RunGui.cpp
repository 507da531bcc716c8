#include "shell/App.hpp"
#include "shell/win32/Win32Agent.hpp"

namespace linkhub {

int RunGui(const Options& options, int&, char**)
{
    // Started from the Startup folder, the agent would otherwise keep a
    // console window of its own beside the tray icon.
    DWORD processes[2];
    if (GetConsoleWindow() && GetConsoleProcessList(processes, 2) == 1)
        FreeConsole();
    win::BecomeDpiAware();
    win::Win32Agent agent(options);
    if (!agent.Start())
        return kExitAlreadyRunning; // the host said why
    if (agent.terminated())
        return kExitOk;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return kExitOk;
}

} // namespace linkhub
