#pragma once
// The half of every face that is not drawing: the core with its clock, the
// log file, start-up and its failures, the re-entry guard of the tick, errors
// that leave a run, the model bound to the view (one table) and the tray
// menu. A face (Qt window, Win32 window, headless loop) implements AgentView
// and hands the operator's actions to the host.
#include "platform/Clock.hpp"
#include "shell/AgentView.hpp"
#include "shell/App.hpp"
#include "shell/FrontEnd.hpp"
#include "shell/TMainW.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace linkhub {

class AgentHost final : private FrontEnd {
public:
    // The host's own clock, scaled by --time-scale.
    AgentHost(const Options& options, AgentView& view);
    // Tests give the clock.
    AgentHost(const Options& options, AgentView& view, Clock& clock);
    ~AgentHost() override;
    AgentHost(const AgentHost&) = delete;
    AgentHost& operator=(const AgentHost&) = delete;

    enum class Start {
        Started,
        Failed,  // an error ended start-up: shown and recorded; the agent stays resident, idle
        Refused, // another copy: nothing was touched; the process ends with kExitAlreadyRunning
    };
    enum class Refusal { None, AnotherCopyInSession, DirectoryInUse };
    Start StartUp();
    Refusal refusal() const { return refusal_; }
    // What a refused copy says (without the program's name).
    std::string RefusalText() const;

    enum class Tick { Skipped, Ran, Failed };
    // The timer fired. No tick starts inside another (a message box shown
    // during a tick runs its own event loop); an error that leaves the run is
    // logged and shown, and the countdown stays stopped.
    Tick TimerFired();
    // One run now (--run-once), with the same error handling.
    Tick RunOnce();

    // The operator's actions.
    void MenuChosen(std::size_t index);
    void TrayDoubleClicked();
    void Minimised();
    // Closing the window (or a close request) ends the agent.
    void CloseRequested();

    // The index of `item` in the menu the view was given, or npos.
    std::size_t MenuIndexOf(const MenuItem& item) const;
    TMainW& core() { return *core_; }
    Clock& clock() { return clock_; }
    // The close path ran (or this copy was refused): the face's loop ends.
    bool terminated() const { return terminated_; }

    // Lines a text box may hold beyond its (bounded) model before it is
    // rebuilt from the model: the activity log keeps its last 10,000 lines on
    // screen too.
    static constexpr std::size_t kBoxSlack = 1000;

private:
    // What the core asks of its front end, passed on to the view.
    bool HasSystemTray() override;
    void ShowMessage(const std::string& text) override;
    void ProcessMessages() override;
    void ShowMainWindow() override;
    void HideMainWindow() override;
    void Terminate() override;

    void Bind();
    void BindBox(TextLines& model, TextBox box);
    void ShowFolderRows();
    void ShowTray();
    template <class F>
    Tick Guarded(F&& run);

    std::unique_ptr<Clock> ownClock_;
    Clock& clock_;
    AgentView& view_;
    std::unique_ptr<TMainW> core_;
    std::vector<std::size_t> menuIndex_; // kPopupMenu1's entries, in order
    Refusal refusal_ = Refusal::None;
    bool inTick_ = false;
    bool terminated_ = false;
    struct BoxState {
        bool added = false;    // the last change was an append the view has
        std::size_t shown = 0; // lines the view holds
    };
    BoxState boxes_[3];
    std::vector<std::function<void()>> unbind_;
};

// The rows of the folder listing for `items` in `folder`: size, type and the
// local modification time ("2026_12_05 14:30") of each entry that is there.
std::vector<FolderRow> FolderRows(const std::string& folder, const std::vector<std::string>& items);

} // namespace linkhub
