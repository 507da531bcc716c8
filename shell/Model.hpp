#pragma once
// The window's components as plain model objects carrying their designed
// names. The core reads and writes these; the host (shell/AgentHost) observes
// them through `changed` / `onAdd` and shows them through its face.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace linkhub {

// Lines of a text box or list box (Memo1, Memo2, List). UTF-8.
class TextLines {
public:
    explicit TextLines(std::size_t maxLines = 0) : maxLines_(maxLines) {}

    void Add(const std::string& line);
    void Clear();
    std::size_t Count() const { return lines_.size(); }
    bool Empty() const { return lines_.empty(); }
    const std::string& operator[](std::size_t i) const { return lines_[i]; }
    const std::vector<std::string>& Lines() const { return lines_; }
    // Lines added since creation, whatever Clear and the bound dropped since:
    // the lines added after a moment are the last (Added() - then) still held.
    std::uint64_t Added() const { return added_; }
    // The first line, or empty text when there is none.
    std::string FirstLine() const { return lines_.empty() ? std::string() : lines_.front(); }

    // Replaces the text with the file's lines (CR LF, LF or CR separated).
    // Throws FileError when the file cannot be opened or read.
    void LoadFromFile(const std::filesystem::path& file);
    // The lines of `text` as LoadFromFile takes them from a file.
    void LoadFromText(std::string_view text);
    // Writes every line followed by CR LF, atomically.
    void SaveToFile(const std::filesystem::path& file) const;

    std::function<void(const std::string&)> onAdd; // after a line was appended
    std::function<void()> changed;                 // after any change

private:
    std::vector<std::string> lines_;
    std::size_t maxLines_; // 0: unbounded; otherwise the oldest lines go first
    std::uint64_t added_ = 0;
};

struct Label {
    std::string caption;
    bool visible = true;
    std::function<void()> changed;
    void SetCaption(std::string text);
    void SetVisible(bool v);
};

struct ProgressBar {
    int min = 0;
    int max = 100;
    int position = 0;
    std::function<void()> changed;
    void SetMax(int v);
    void SetPosition(int v); // kept within [min, max], as a bar does
};

struct TimerModel {
    int interval = 500;
    bool enabled = false;
    std::function<void()> changed;
    void SetEnabled(bool v);
};

struct Edit {
    std::string text;
    std::function<void()> changed;
    void SetText(std::string t);
};

// The file list that staging and clean-up enumerate through.
struct ShellListModel {
    std::string folder;             // the directory listed last
    std::vector<std::string> items; // entry names in list order
    std::function<void()> changed;
};

// Preview of the last exported table.
struct GridModel {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    std::size_t totalRows = 0;
    std::function<void()> changed;
    void Clear();
    void Show(std::vector<std::string> names, std::vector<std::vector<std::string>> firstRows, std::size_t total);
};

struct MenuItem {
    std::string caption;
    bool enabled = true;
    bool isDefault = false;
    bool separator = false;
    std::function<void()> changed;
    void SetEnabled(bool v);
    static MenuItem Item(std::string caption, bool isDefault = false)
    {
        MenuItem m;
        m.caption = std::move(caption);
        m.isDefault = isDefault;
        return m;
    }
    static MenuItem Separator()
    {
        MenuItem m;
        m.caption = "-";
        m.separator = true;
        return m;
    }
};

struct TrayModel {
    bool visible = false;
    int iconIndex = 2;
    int level = 0;       // of the recorded state: 0 ok, 1 warning, 2 failing
    std::string tooltip; // empty: the window's caption
    std::function<void()> changed;
    void SetVisible(bool v);
    void SetState(int newLevel, std::string newTooltip);
};

} // namespace linkhub
