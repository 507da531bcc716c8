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

// What the host asks of this face (defined beside the face's code).
class Win32View;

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
    std::unique_ptr<Win32View> view_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AgentHost> host_;
};

} // namespace linkhub::win
