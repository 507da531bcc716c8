/*
 * Setters of the window's model objects: each stores its new value first and then calls the
 * object's `changed` callback, if one is bound, so an observer always reads a consistent model.
 * TextLines also counts every line ever added and trims itself to its bound. It reads text split
 * on CR LF, LF or CR, and writes lines back with CR LF through an atomic file write.
 */
#include "shell/Model.hpp"
#include "platform/Paths.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace linkhub {

namespace {
// An observer is called only when one is bound; a model with no host attached just stores its
// value.
template <class F>
void Notify(const F& f)
{
    if (f)
        f();
}
} // namespace

void TextLines::Add(const std::string& line)
{
    lines_.push_back(line);
    ++added_;
    // Drops the oldest lines so that at most maxLines_ remain, after added_ was counted. E.g. with
    // bound 3, a fourth line erases the first: Count() is 3 and Added() is 4.
    if (maxLines_ != 0 && lines_.size() > maxLines_)
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - maxLines_));
    if (onAdd)
        onAdd(line);
    Notify(changed);
}

void TextLines::Clear()
{
    lines_.clear();
    Notify(changed);
}

void TextLines::LoadFromFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw MakeFileError("cannot open file", Utf8FromPath(file), errno);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        throw MakeFileError("cannot read file", Utf8FromPath(file), errno);
    LoadFromText(buf.str());
}

void TextLines::LoadFromText(std::string_view text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            cur += c;
        }
    }
    // A final line without a terminator is kept, and a trailing newline adds no empty line:
    // "a\nb\n" and "a\nb" both give two lines, while "a\n\n" gives "a" and "".
    if (!cur.empty())
        lines.push_back(cur);
    // The lines are replaced wholesale: onAdd is not called and Added() does not change.
    lines_ = std::move(lines);
    Notify(changed);
}

void TextLines::SaveToFile(const std::filesystem::path& file) const
{
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += "\r\n";
    }
    WriteFileAtomically(file, out);
}

void Label::SetCaption(std::string text)
{
    caption = std::move(text);
    Notify(changed);
}

void Label::SetVisible(bool v)
{
    visible = v;
    Notify(changed);
}

void ProgressBar::SetMax(int v)
{
    max = v;
    // A smaller max pulls the position down with it; min is not looked at here.
    if (position > max)
        position = max;
    Notify(changed);
}

void ProgressBar::SetPosition(int v)
{
    // The upper bound is never below min, so std::clamp's precondition holds even when max < min:
    // min 0 and max -5 clamp into [0, 0].
    position = std::clamp(v, min, std::max(min, max));
    Notify(changed);
}

void TimerModel::SetEnabled(bool v)
{
    enabled = v;
    Notify(changed);
}

void Edit::SetText(std::string t)
{
    text = std::move(t);
    Notify(changed);
}

void GridModel::Clear()
{
    columns.clear();
    rows.clear();
    totalRows = 0;
    Notify(changed);
}

void GridModel::Show(std::vector<std::string> names, std::vector<std::vector<std::string>> firstRows, std::size_t total)
{
    columns = std::move(names);
    rows = std::move(firstRows);
    totalRows = total;
    Notify(changed);
}

void MenuItem::SetEnabled(bool v)
{
    enabled = v;
    Notify(changed);
}

void TrayModel::SetVisible(bool v)
{
    visible = v;
    Notify(changed);
}

void TrayModel::SetState(int newLevel, std::string newTooltip)
{
    // An unchanged state notifies nobody, so saving the same record again does not redraw the
    // tray.
    if (level == newLevel && tooltip == newTooltip)
        return;
    level = newLevel;
    tooltip = std::move(newTooltip);
    Notify(changed);
}

} // namespace linkhub
