#pragma once
// The agent with its Qt face: the main window, the tray icon with its menu and
// the timer that drives the countdown. The widgets only show what the host
// (shell/AgentHost) asks and pass the operator's actions back to it.
#include "shell/AgentHost.hpp"
#include "shell/App.hpp"
#include "shell/gui/MainWindow.hpp"
#include "shell/gui/TrayImages.hpp"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>
#include <vector>

namespace linkhub::gui {

class GuiAgent;

// What the host asks of the Qt face.
class QtView final : public AgentView {
public:
    explicit QtView(GuiAgent& agent) : agent_(agent) {}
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
    GuiAgent& agent_;
};

class GuiAgent {
public:
    // A QApplication must exist.
    explicit GuiAgent(const Options& options);
    ~GuiAgent();
    GuiAgent(const GuiAgent&) = delete;
    GuiAgent& operator=(const GuiAgent&) = delete;

    // Start-up. Returns false when another copy runs: then nothing was shown
    // and the process should end with kExitAlreadyRunning. An error in
    // start-up is shown to the operator; the agent stays resident.
    bool Start();

    AgentHost& host() { return *host_; }
    TMainW& core() { return host_->core(); }
    MainWindow& window() { return *window_; }
    QSystemTrayIcon& tray() { return *tray_; }
    QMenu& menu() { return *menu_; }
    QTimer& timer() { return timer_; }
    QAction* action(const MenuItem& item);
    bool trayShown() const { return tray_ && tray_->isVisible(); }
    // The application was asked to end (the close path ran, or a second copy).
    bool terminated() const { return host_->terminated(); }

private:
    friend class QtView;
    QtView view_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QTimer timer_;
    std::vector<QAction*> actions_; // the menu's, in the host's order
    std::unique_ptr<AgentHost> host_;
};

} // namespace linkhub::gui
