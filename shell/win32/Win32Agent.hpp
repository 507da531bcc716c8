#pragma once
// The agent with its native Windows face: the main window, the tray icon with
// its menu and the timer that drives the countdown. As in the Qt face, the
// controls only show what the host (shell/AgentHost) asks and pass the
// operator's actions back to it.
#include "shell/AgentHost.hpp"
#include "shell/App.hpp"
#include "shell/win32/MainWindow.hpp"

#include <memory>
#include <string>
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

    // The host is made after the window and goes before it.
    bool hasHost() const { return host_ != nullptr; }
    AgentHost& host() { return *host_; }
    MainWindow& window() { return *window_; }

private:
    Win32View view_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AgentHost> host_;
};

} // namespace linkhub::win
