/*
 * Connects the core (TMainW) to a face through AgentView. The constructors build the core with a
 * clock and this host as its FrontEnd, and Bind installs hooks on the core's models so each change
 * is pushed to the view. Each hook also records an undo in unbind_, which the destructor runs. The
 * face reports timer ticks and operator actions to the host, which filters them on terminated_ and
 * inTick_ before calling the core. A refusal in StartUp, or Terminate reached from the core, sets
 * terminated_; after that, ticks, menu choices and tray restores are ignored.
 */
#include "shell/AgentHost.hpp"

#include "platform/CalendarTime.hpp"
#include "platform/Paths.hpp"
#include "shell/LogFile.hpp"
#include "shell/WindowLayout.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

namespace linkhub {

namespace fs = std::filesystem;

namespace {

// Turns a TextBox into an index into boxes_; the enumerators Memo1, Memo2 and List are 0, 1 and 2,
// so the index stays below three.
std::size_t BoxIndex(TextBox box) { return static_cast<std::size_t>(box); }

// The options every face shares: the settings file and the log file (which
// stays open for the life of the core).
void PrepareCore(TMainW& w, const Options& options)
{
    w.configFile = options.configFile;
    // With no log path, logFile is left as the core made it; Bind's Memo1 hook appends only when
    // logFile is set.
    if (!options.logFile.empty())
        w.logFile = std::make_shared<LogFile>(options.logFile, 1024 * 1024);
}

} // namespace

// Builds one row per name, in the order given, even for names not on disk; the filesystem calls
// take an error_code, so a failed lookup leaves its field empty instead of throwing.
std::vector<FolderRow> FolderRows(const std::string& folder, const std::vector<std::string>& items)
{
    std::vector<FolderRow> rows;
    rows.reserve(items.size());
    const fs::path dir = PathFromUtf8(folder);
    for (const auto& name : items) {
        FolderRow row;
        row.name = name;
        const fs::path entry = dir / PathFromUtf8(name);
        std::error_code ec;
        const fs::file_status st = fs::status(entry, ec);
        // A missing or unreadable entry keeps only its name.
        if (!ec && fs::exists(st)) {
            if (fs::is_directory(st)) {
                row.type = "File folder";
            } else {
                const auto size = fs::file_size(entry, ec);
                if (!ec)
                    row.size = std::to_string(size);
                // The type is the text after the last dot: "report.tar.gz" gives "gz" and "README"
                // gives none, while a folder is "File folder" whatever its name.
                const auto dot = name.rfind('.');
                if (dot != std::string::npos)
                    row.type = name.substr(dot + 1);
            }
            const auto written = fs::last_write_time(entry, ec);
            if (!ec) {
                // The file_clock time is converted to system time and cut to whole seconds for
                // LocalCalendar.
                const auto sys = std::chrono::file_clock::to_sys(written);
                const std::tm tm = LocalCalendar(
                    std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
                char text[64];
                // tm_year counts from 1900 and tm_mon from 0, so tm_year 125, tm_mon 2, tm_mday 7
                // at 09:05 prints "2025_03_07 09:05".
                std::snprintf(text, sizeof text, "%04d_%02d_%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min);
                row.modified = text;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// ownClock_ is declared before clock_, so it exists when clock_ is bound to it; the host owns this
// clock for its whole life.
AgentHost::AgentHost(const Options& options, AgentView& view)
    : ownClock_(std::make_unique<RealClock>(options.timeScale)), clock_(*ownClock_), view_(view)
{
    // The core starts with an empty Config and this host as its FrontEnd; the cast picks the
    // private base, which only the class itself can reach.
    core_ = std::make_unique<TMainW>(options.home, Config{}, clock_, static_cast<FrontEnd&>(*this));
    PrepareCore(*core_, options);
    Bind();
}

// Here ownClock_ stays null and clock_ refers to the caller's clock, which must outlive the host.
AgentHost::AgentHost(const Options& options, AgentView& view, Clock& clock) : clock_(clock), view_(view)
{
    core_ = std::make_unique<TMainW>(options.home, Config{}, clock_, static_cast<FrontEnd&>(*this));
    PrepareCore(*core_, options);
    Bind();
}

// Clears every hook so no model calls into this host once it is gone; the core is still alive
// here, since members are destroyed after this body.
AgentHost::~AgentHost()
{
    for (const auto& undo : unbind_)
        undo();
}

void AgentHost::BindBox(TextLines& model, TextBox box)
{
    // boxes_ is a fixed array, so the reference to state captured below stays valid for the host's
    // life.
    BoxState& state = boxes_[BoxIndex(box)];
    // Appends go straight through; anything else (clear, load, the bound
    // dropping old lines for long enough) rebuilds the box from the model.
    model.onAdd = [this, &model, &state, box](const std::string& line) {
        view_.AppendLine(box, line);
        ++state.shown;
        // added stays true while the view holds at most kBoxSlack lines beyond the model, and the
        // next changed call then skips the rebuild. Example: with a 500-line model and shown at
        // 1500, the next append makes shown 1501, so added is false and the rebuild resets shown
        // to 500.
        state.added = state.shown <= model.Count() + kBoxSlack;
    };
    model.changed = [this, &model, &state, box] {
        // Consumes the flag set by an append, so only that one change is skipped.
        if (state.added) {
            state.added = false;
            return;
        }
        view_.ReplaceLines(box, model.Lines());
        state.shown = model.Count();
    };
    // Fills the view once now, so it matches the model before any hook fires.
    view_.ReplaceLines(box, model.Lines());
    state.shown = model.Count();
    unbind_.push_back([&model] {
        model.onAdd = nullptr;
        model.changed = nullptr;
    });
}

void AgentHost::Bind()
{
    TMainW& w = *core_;
    view_.SetCaption(w.Caption);

    BindBox(w.Memo1, TextBox::Memo1);
    // The log file hears every line of the activity log, whatever the face.
    w.Memo1.onAdd = [this, shown = w.Memo1.onAdd](const std::string& line) {
        shown(line);
        if (core_->logFile)
            core_->logFile->Append(line, clock_.NowSeconds());
    };
    BindBox(w.Memo2, TextBox::Memo2);
    BindBox(w.List, TextBox::List);

    // Every other component: the model's change hook and what it does to the
    // view. Each is applied once at binding, then on every change.
    struct Binding {
        // A reference to the model's own hook, so assigning through it installs the update.
        std::function<void()>& hook;
        std::function<void()> update;
    };
    const Binding bindings[] = {
        {w.LStatus.changed, [this] { view_.ShowStatus(core_->LStatus.caption, core_->LStatus.visible); }},
        {w.Progress.changed,
         [this] {
             const ProgressBar& p = core_->Progress;
             view_.ShowProgress(p.min, p.max, p.position);
         }},
        {w.Timer1.changed,
         [this] {
             // After Terminate the timer is not restarted, whatever the model says; the interval
             // goes through the clock's scaling.
             if (core_->Timer1.enabled && !terminated_)
                 view_.StartTimer(clock_.ScaledMs(core_->Timer1.interval));
             else
                 view_.StopTimer();
         }},
        {w.edSizeFilter.changed, [this] { view_.ShowFolderPath(core_->edSizeFilter.text); }},
        {w.ShellList.changed, [this] { ShowFolderRows(); }},
        {w.DBGrid1.changed, [this] { view_.ShowGrid(core_->DBGrid1.columns, core_->DBGrid1.rows); }},
        {w.Tray.changed, [this] { ShowTray(); }},
    };
    for (const Binding& b : bindings) {
        // Installs the update, then runs it once so the view starts in step with the model.
        b.hook = b.update;
        b.update();
        // The undo captures the hook by reference and clears it in the destructor.
        unbind_.push_back([&hook = b.hook] { hook = nullptr; });
    }

    std::vector<MenuEntry> entries;
    for (std::size_t i = 0; i < std::size(kPopupMenu1); ++i) {
        // kPopupMenu1 holds pointers to MenuItem members of the core; i is the position that
        // SetMenu and EnableMenuItem use and that MenuChosen receives back.
        MenuItem& item = w.*(kPopupMenu1[i].item);
        entries.push_back(MenuEntry{item.caption, item.separator, item.isDefault, item.enabled});
        // Separators still take a slot in entries, keeping the indexes aligned, but get no change
        // hook.
        if (item.separator)
            continue;
        item.changed = [this, &item, i] { view_.EnableMenuItem(i, item.enabled); };
        unbind_.push_back([&item] { item.changed = nullptr; });
    }
    view_.SetMenu(entries);
}

void AgentHost::ShowFolderRows() { view_.ShowFolderRows(FolderRows(core_->ShellList.folder, core_->ShellList.items)); }

void AgentHost::ShowTray()
{
    const TrayModel& t = core_->Tray;
    TrayPicture picture;
    // Level 1, and level 2 or more, each have a fixed picture; otherwise iconIndex is kept when it
    // is 0 to 2, else 2 is used, with 0 as the second value. Example: level 0 with iconIndex 5
    // gives {2, 0}.
    if (t.level == 1)
        picture = {2, 1};
    else if (t.level >= 2)
        picture = {2, 2};
    else
        picture = {t.iconIndex >= 0 && t.iconIndex < 3 ? t.iconIndex : 2, 0};
    // Once terminated, the icon is hidden; an empty tooltip falls back to the core's caption.
    view_.ShowTray(t.visible && !terminated_, picture, t.tooltip.empty() ? core_->Caption : t.tooltip);
}

AgentHost::Start AgentHost::StartUp()
{
    try {
        // A false OnCreate means another copy: directoryBusy chooses the refusal, and terminated_
        // makes the face's loop end.
        if (!core_->OnCreate()) {
            refusal_ = core_->directoryBusy() ? Refusal::DirectoryInUse : Refusal::AnotherCopyInSession;
            terminated_ = true;
            view_.ShowRefusal(RefusalText());
            return Start::Refused;
        }
    } catch (const std::exception& e) {
        // Start-up ends here; the agent stays resident and idle with the lock
        // held, and the state says why.
        core_->Memo1.Add("start-up failed: " + std::string(e.what()));
        // The line added to Memo1 also reaches the log file through Bind's wrapper; terminated_
        // stays false, so the host keeps running.
        core_->RecordStartupFailure(e.what());
        view_.ShowError(e.what());
        return Start::Failed;
    }
    return Start::Started;
}

std::string AgentHost::RefusalText() const
{
    // Refusal::None yields an empty string.
    switch (refusal_) {
    case Refusal::DirectoryInUse: return "another copy is already running on " + core_->root() + "; this one ends";
    case Refusal::AnotherCopyInSession: return "another copy is already running in this session; this one ends";
    case Refusal::None: break;
    }
    return {};
}

template <class F>
AgentHost::Tick AgentHost::Guarded(F&& run)
{
    // inTick_ is set for the whole run, so a tick arriving from a nested message loop is skipped
    // instead of entering the core twice.
    inTick_ = true;
    Tick result = Tick::Ran;
    try {
        run();
    } catch (const std::exception& e) {
        // The run left with an error: the timer is off, the countdown stays
        // stopped, and the agent stays resident (headless ends with status 1).
        core_->LogRunError(e.what());
        view_.ShowError(e.what());
        result = Tick::Failed;
    }
    inTick_ = false;
    return result;
}

AgentHost::Tick AgentHost::TimerFired()
{
    // TimerFired also skips when the core's timer is off, a check RunOnce does not make.
    if (inTick_ || terminated_ || !core_->Timer1.enabled)
        return Tick::Skipped;
    return Guarded([this] { core_->Timer1Timer(); });
}

AgentHost::Tick AgentHost::RunOnce()
{
    if (inTick_ || terminated_)
        return Tick::Skipped;
    return Guarded([this] { core_->RunOnce(); });
}

void AgentHost::MenuChosen(std::size_t index)
{
    // Out-of-range indexes and choices after Terminate are ignored; an entry without a handler
    // does nothing.
    if (index >= std::size(kPopupMenu1) || terminated_)
        return;
    if (const auto handler = kPopupMenu1[index].handler)
        ((*core_).*handler)();
}

std::size_t AgentHost::MenuIndexOf(const MenuItem& item) const
{
    // Matches by address against the core's members, so only the core's own items are found;
    // size_t(-1) is returned as npos.
    for (std::size_t i = 0; i < std::size(kPopupMenu1); ++i)
        if (&((*core_).*(kPopupMenu1[i].item)) == &item)
            return i;
    return static_cast<std::size_t>(-1);
}

void AgentHost::TrayDoubleClicked()
{
    if (!terminated_)
        core_->TrayRestore();
}

// Minimising and closing reach the core even after Terminate.
void AgentHost::Minimised() { core_->TrayMinimize(); }

void AgentHost::CloseRequested() { core_->Close(); }

bool AgentHost::HasSystemTray() { return view_.HasSystemTray(); }

void AgentHost::ShowMessage(const std::string& text) { view_.ShowMessage(text); }

void AgentHost::ProcessMessages() { view_.ProcessMessages(); }

void AgentHost::ShowMainWindow() { view_.ShowWindow(); }

void AgentHost::HideMainWindow() { view_.HideWindow(); }

void AgentHost::Terminate()
{
    // terminated_ is set first so ShowTray hides the icon and the timer hook cannot restart the
    // timer; the face is told to quit only after the timer is stopped and the window hidden.
    terminated_ = true;
    view_.StopTimer();
    ShowTray();
    view_.HideWindow();
    view_.Quit();
}

} // namespace linkhub
