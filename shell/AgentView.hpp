#pragma once
// What a face of the agent does for its host (shell/AgentHost): toolkit code
// only. The Qt window, the Win32 window and the headless loop each implement
// it; the host decides what is shown and when, the face only shows it.
#include "shell/TrayPicture.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace linkhub {

// The components that hold lines of text.
enum class TextBox { Memo1, Memo2, List };

// One row of the folder listing (ShellList): a name and, when the entry is
// there, its size (empty for a folder), type and local modification time.
struct FolderRow {
    std::string name;
    std::string size;
    std::string type;
    std::string modified;
    bool operator==(const FolderRow&) const = default;
};

// One item of the tray menu as the face draws it.
struct MenuEntry {
    std::string caption;
    bool separator = false;
    bool isDefault = false;
    bool enabled = true;
};

class AgentView {
public:
    virtual ~AgentView() = default;

    // A system tray (desktop shell) is there to hold the icon.
    virtual bool HasSystemTray() = 0;
    // Handles pending window events once (staging and clean-up list folders
    // in the middle of a tick).
    virtual void ProcessMessages() = 0;

    virtual void SetCaption(const std::string& caption) = 0;
    virtual void ShowWindow() = 0;
    virtual void HideWindow() = 0;
    // The agent ended: the timer is stopped and the tray icon gone; the face
    // leaves its message loop.
    virtual void Quit() = 0;

    // A message to the operator; an error that left start-up or a run; why
    // this copy does not start (nothing else was shown then).
    virtual void ShowMessage(const std::string& text) = 0;
    virtual void ShowError(const std::string& text) = 0;
    virtual void ShowRefusal(const std::string& text) = 0;

    // Lines of a text box: one appended, or all of them anew.
    virtual void AppendLine(TextBox box, const std::string& line) = 0;
    virtual void ReplaceLines(TextBox box, const std::vector<std::string>& lines) = 0;
    virtual void ShowStatus(const std::string& caption, bool visible) = 0;
    virtual void ShowProgress(int min, int max, int position) = 0;
    // The folder box (edSizeFilter): a path.
    virtual void ShowFolderPath(const std::string& path) = 0;
    virtual void ShowFolderRows(const std::vector<FolderRow>& rows) = 0;
    virtual void ShowGrid(const std::vector<std::string>& columns,
                          const std::vector<std::vector<std::string>>& rows) = 0;
    virtual void ShowTray(bool visible, TrayPicture picture, const std::string& tooltip) = 0;

    // The countdown's timer: a tick every `ms` wall-clock milliseconds, each
    // handed to AgentHost::Tick.
    virtual void StartTimer(int ms) = 0;
    virtual void StopTimer() = 0;

    // The tray menu: its items in order, then changes of one item.
    virtual void SetMenu(const std::vector<MenuEntry>& items) = 0;
    virtual void EnableMenuItem(std::size_t index, bool enabled) = 0;
};

} // namespace linkhub
