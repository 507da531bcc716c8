#pragma once
// The agent with its Qt face: the main window, the tray icon with its menu and
// the timer that drives the countdown. The widgets only mirror the core's model
// objects and pass the operator's actions to TMainW's handlers.
#include "platform/Clock.hpp"
#include "shell/App.hpp"
#include "shell/TMainW.hpp"
#include "shell/gui/MainWindow.hpp"
#include "shell/gui/TrayImages.hpp"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace linkhub::gui {

class GuiAgent;

// What the core asks of the Qt face.
class QtFrontEnd final : public FrontEnd {
public:
    explicit QtFrontEnd(GuiAgent& agent) : agent_(agent) {}
    bool HasSystemTray() override;
    void ShowMessage(const std::string& text) override;
    void ProcessMessages() override;
    void ShowMainWindow() override;
    void HideMainWindow() override;
    void Terminate() override;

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

    // Start-up (TMainW::OnCreate). Returns false when another copy runs: then
    // nothing was shown and the process should end with kExitAlreadyRunning.
    // An error in start-up is shown to the operator; the agent stays resident.
    bool Start();

    TMainW& core() { return *core_; }
    MainWindow& window() { return *window_; }
    QSystemTrayIcon& tray() { return *tray_; }
    QMenu& menu() { return *menu_; }
    QTimer& timer() { return timer_; }
    QAction* action(const MenuItem& item);
    // The application was asked to end (the close path ran, or a second copy).
    bool terminated() const { return terminated_; }

private:
    friend class QtFrontEnd;
    friend class MainWindow;
    void Bind();
    void ShowShellList();
    void ShowGrid();
    void OnTimer();
    void ShowError(const std::exception& e);

    RealClock clock_;
    QtFrontEnd ui_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TMainW> core_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::vector<QIcon> ImageList1;
    QIcon warningImage_;
    QIcon failureImage_;
    std::vector<std::pair<const MenuItem*, QAction*>> actions_;
    QTimer timer_;
    bool inTick_ = false;
    bool terminated_ = false;
    bool memo1Added_ = false;
    bool memo2Added_ = false;
    bool listAdded_ = false;
    // Undoes each binding of a model object to its widget: the model outlives
    // no widget.
    std::vector<std::function<void()>> unbind_;
};

} // namespace linkhub::gui
