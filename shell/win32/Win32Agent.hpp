#pragma once
// The agent with its native Windows face: the main window, the tray icon with
// its menu and the timer that drives the countdown. As in the Qt face, the
// controls only mirror the core's model objects and pass the operator's
// actions to TMainW's handlers.
#include "platform/Clock.hpp"
#include "shell/App.hpp"
#include "shell/TMainW.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace linkhub::win {

class Win32Agent;

// What the core asks of the Windows face.
class Win32FrontEnd final : public FrontEnd {
public:
    explicit Win32FrontEnd(Win32Agent& agent) : agent_(agent) {}
    bool HasSystemTray() override;
    void ShowMessage(const std::string& text) override;
    void ProcessMessages() override;
    void ShowMainWindow() override;
    void HideMainWindow() override;
    void Terminate() override;

private:
    Win32Agent& agent_;
};

// The desktop shell's task bar, which holds the notification area, is there.
bool HaveDesktopTray();
// Per-monitor DPI awareness where Windows offers it (looked up at run time:
// older systems lack the call), else system awareness.
void BecomeDpiAware();

class Win32Agent {
public:
    explicit Win32Agent(const Options& options);
    ~Win32Agent();
    Win32Agent(const Win32Agent&) = delete;
    Win32Agent& operator=(const Win32Agent&) = delete;

    // Start-up (TMainW::OnCreate). Returns false when another copy runs: then
    // nothing was shown and the process should end with kExitAlreadyRunning.
    bool Start();
    bool terminated() const { return terminated_; }
    HWND window() const { return hwnd_; }

private:
    friend class Win32FrontEnd;
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
    void CreateControls();
    void Layout();
    void Bind();
    void ShowShellList();
    void ShowGrid();
    void ShowTray();
    void RemoveTrayIcon();
    void ShowPopupMenu();
    void OnTimer();
    void ShowError(const std::string& what);
    int S(int designPixels) const { return MulDiv(designPixels, static_cast<int>(dpi_), 96); }

    RealClock clock_;
    Win32FrontEnd ui_;
    std::unique_ptr<TMainW> core_;
    UINT dpi_ = 96;
    HWND hwnd_ = nullptr;
    HWND Panel1 = nullptr;
    HWND List = nullptr;
    HWND edSizeFilter = nullptr;
    HWND ShellList = nullptr;
    HWND Memo2 = nullptr;
    HWND Memo1 = nullptr;
    HWND DBGrid1 = nullptr;
    HWND JfPanel14 = nullptr;
    HWND LStatus = nullptr;
    HWND Progress = nullptr;
    HFONT font_ = nullptr;
    HMENU PopupMenu1 = nullptr;
    std::vector<HICON> ImageList1;
    HICON warningImage_ = nullptr;
    HICON failureImage_ = nullptr;
    bool trayAdded_ = false;
    UINT taskbarCreated_ = 0;
    std::vector<std::pair<MenuItem*, void (TMainW::*)()>> menuItems_;
    bool inTick_ = false;
    bool terminated_ = false;
    bool memo1Added_ = false;
    bool memo2Added_ = false;
    bool listAdded_ = false;
    std::vector<std::function<void()>> unbind_;
};

} // namespace linkhub::win
