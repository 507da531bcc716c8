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

// What the host asks of this face (defined beside the face's code).
class QtView;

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
    std::unique_ptr<QtView> view_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QTimer timer_;
    std::vector<QAction*> actions_; // the menu's, in the host's order
    std::unique_ptr<AgentHost> host_;
};

} // namespace linkhub::gui
