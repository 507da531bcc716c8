#pragma once
// What the core asks of whoever shows it: the agent's host (shell/AgentHost),
// which passes it on to its face. Tests of the core use a recording front end.
#include <string>
#include <vector>

namespace linkhub {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // A system tray (desktop shell) is there to hold the icon.
    virtual bool HasSystemTray() = 0;
    // A modal message to the operator; headless: a line on standard error.
    virtual void ShowMessage(const std::string& text) = 0;
    // Handle pending window events once (directory listing of staging/clean-up).
    virtual void ProcessMessages() = 0;
    virtual void ShowMainWindow() = 0;
    virtual void HideMainWindow() = 0;
    // The application is asked to end; the close path follows.
    virtual void Terminate() = 0;
};

// Does nothing; what it is asked is recorded for tests.
class NullFrontEnd : public FrontEnd {
public:
    bool HasSystemTray() override { return tray; }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void ProcessMessages() override { ++processed; }
    void ShowMainWindow() override { shown = true; }
    void HideMainWindow() override { shown = false; }
    void Terminate() override { terminated = true; }

    bool tray = false;
    bool shown = false;
    bool terminated = false;
    int processed = 0;
    std::vector<std::string> messages;
};

} // namespace linkhub
