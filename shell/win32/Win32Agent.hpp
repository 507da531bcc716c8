#pragma once
// The agent with its native Windows face: the main window, the tray icon with
// its menu and the timer that drives the countdown. As in the Qt face, the
// controls only show what the host (shell/AgentHost) asks and pass the
// operator's actions back to it.
#include "shell/AgentHost.hpp"
#include "shell/App.hpp"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace linkhub::win {

class Win32Agent;

// What the host asks of the Windows face.
class Win32View final : public AgentView {
public:
    explicit Win32View(Win32Agent& agent) : agent_(agent) {}
    bool HasSystemTray() override;
    void ProcessMessages() override;
    void SetCaption(const std::string& caption) override;
    void ShowWindow() override;
    void HideWindow() override;
    void Quit() override;
    void ShowMessage(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowRefusal(const std::string& text) override;
    void AppendLine(TextBox box, const std::string& line) override;
    void ReplaceLines(TextBox box, const std::vector<std::string>& lines) override;
    void ShowStatus(const std::string& caption, bool visible) override;
    void ShowProgress(int min, int max, int position) override;
    void ShowFolderPath(const std::string& path) override;
    void ShowFolderRows(const std::vector<FolderRow>& rows) override;
    void ShowGrid(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) override;
    void ShowTray(bool visible, TrayPicture picture, const std::string& tooltip) override;
    void StartTimer(int ms) override;
    void StopTimer() override;
    void SetMenu(const std::vector<MenuEntry>& items) override;
    void EnableMenuItem(std::size_t index, bool enabled) override;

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

    // Start-up. Returns false when another copy runs: then nothing was shown
    // and the process should end with kExitAlreadyRunning.
    bool Start();
    bool terminated() const { return host_->terminated(); }
    HWND window() const { return hwnd_; }

private:
    friend class Win32View;
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
    void CreateControls();
    void Layout();
    HWND Box(TextBox box) const;
    HICON Icon(TrayPicture picture);
    void AddTrayIcon();
    void RemoveTrayIcon();
    void ShowPopupMenu();
    int S(int designPixels) const { return MulDiv(designPixels, static_cast<int>(dpi_), 96); }

    Win32View view_;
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
    std::vector<std::pair<TrayPicture, HICON>> icons_; // drawn once each
    // The icon as last shown, for adding it again when Explorer restarts.
    bool trayWanted_ = false;
    bool trayAdded_ = false;
    TrayPicture trayPicture_;
    std::wstring trayTip_;
    UINT taskbarCreated_ = 0;
    std::size_t menuItems_ = 0;
    std::unique_ptr<AgentHost> host_;
};

} // namespace linkhub::win
