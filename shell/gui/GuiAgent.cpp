/*
 * Connects the toolkit-neutral AgentHost to Qt. QtView answers each AgentView request by acting on
 * the widgets GuiAgent owns: window, menu, tray and timer. GuiAgent's constructor wires the timer,
 * a tray double click and each menu action back to the host. The host is created last and
 * destroyed first, so the widgets exist whenever it drives the view. actions_ mirrors the host's
 * menu entries one for one, so indices mean the same on both sides.
 */
#include "shell/gui/GuiAgent.hpp"

#include "shell/WindowLayout.hpp"
#include "shell/gui/QtText.hpp"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace linkhub::gui {

// What the host asks of the Qt face.
class QtView final : public AgentView {
public:
    explicit QtView(GuiAgent& agent) : agent_(agent) {}

    bool HasSystemTray() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    void ProcessMessages() override { QCoreApplication::processEvents(); }

    void SetCaption(const std::string& caption) override { agent_.window_->setWindowTitle(Q(caption)); }

    void ShowWindow() override
    {
        MainWindow& w = *agent_.window_;
        // Clears only the minimised bit and keeps the rest of the state, so a window that was
        // minimised and hidden to the tray comes back at its normal size before it is raised and
        // focused.
        w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
        w.show();
        w.raise();
        w.activateWindow();
    }

    void HideWindow() override { agent_.window_->hide(); }

    void Quit() override { QCoreApplication::quit(); }

    void ShowMessage(const std::string& text) override
    {
        // The window is the box's parent only while it is visible; otherwise the box opens on its
        // own. exec blocks in a local event loop until Ok is pressed.
        QWidget* parent = agent_.window_->isVisible() ? agent_.window_.get() : nullptr;
        QMessageBox box(QMessageBox::Information, agent_.window_->windowTitle(), Q(text), QMessageBox::Ok, parent);
        box.exec();
    }

    void ShowError(const std::string& text) override
    {
        QWidget* parent = agent_.window_->isVisible() ? agent_.window_.get() : nullptr;
        QMessageBox box(QMessageBox::Critical, agent_.window_->windowTitle(), Q(text), QMessageBox::Ok, parent);
        box.setObjectName("ErrorBox");
        box.exec();
    }

    void ShowRefusal(const std::string& text) override
    {
        // Nothing was shown yet: whoever started this copy reads why it ends.
        std::fprintf(stderr, "linkhub: %s\n", text.c_str());
        // Flushed at once because the process ends right after a refusal.
        std::fflush(stderr);
    }

    void AppendLine(TextBox box, const std::string& line) override
    {
        MainWindow& w = *agent_.window_;
        switch (box) {
        case TextBox::Memo1: w.Memo1->appendPlainText(Q(line)); break;
        case TextBox::Memo2: w.Memo2->appendPlainText(Q(line)); break;
        case TextBox::List: w.List->addItem(Q(line)); break;
        }
    }

    void ReplaceLines(TextBox box, const std::vector<std::string>& lines) override
    {
        MainWindow& w = *agent_.window_;
        switch (box) {
        case TextBox::Memo1: w.Memo1->setPlainText(Joined(lines)); break;
        case TextBox::Memo2: w.Memo2->setPlainText(Joined(lines)); break;
        // The list is rebuilt item by item, while the memos get all lines joined by newlines in
        // one replacement.
        case TextBox::List:
            w.List->clear();
            for (const auto& l : lines)
                w.List->addItem(Q(l));
            break;
        }
    }

    void ShowStatus(const std::string& caption, bool visible) override
    {
        agent_.window_->LStatus->setText(Q(caption));
        agent_.window_->LStatus->setVisible(visible);
    }

    void ShowProgress(int min, int max, int position) override
    {
        agent_.window_->Progress->setRange(min, max);
        agent_.window_->Progress->setValue(position);
    }

    void ShowFolderPath(const std::string& path) override
    {
        // A line edit takes the text's direction from its first letter, whatever
        // its own: a left-to-right mark first keeps "/فرع جدة/ACCmysql" from
        // being turned around.
        agent_.window_->edSizeFilter->setText(QChar(0x200E) + Q(path));
    }

    void ShowFolderRows(const std::vector<FolderRow>& rows) override
    {
        QTreeWidget* view = agent_.window_->ShellList;
        // Each refresh starts over, so check marks the operator set do not survive it. Each item
        // is created with the view as parent, and the view owns it.
        view->clear();
        for (const FolderRow& row : rows) {
            auto* item = new QTreeWidgetItem(view);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(0, Qt::Unchecked);
            // Both date columns show the same modified text. The order must follow
            // kShellListColumns, whose alignRight is applied cell by cell.
            const std::string* texts[] = {&row.name, &row.size, &row.type, &row.modified, &row.modified};
            for (int c = 0; c < 5; ++c) {
                item->setText(c, Q(*texts[c]));
                if (kShellListColumns[c].alignRight)
                    item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
            }
        }
    }

    void ShowGrid(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) override
    {
        QTableWidget* view = agent_.window_->DBGrid1;
        view->clear();
        // Cells past the column count are dropped, and short rows leave empty cells. clear also
        // removes the old headers, so they are set again.
        view->setColumnCount(static_cast<int>(columns.size()));
        view->setRowCount(static_cast<int>(rows.size()));
        QStringList headers;
        for (const auto& c : columns)
            headers << Q(c);
        view->setHorizontalHeaderLabels(headers);
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t c = 0; c < rows[r].size() && c < columns.size(); ++c)
                view->setItem(static_cast<int>(r), static_cast<int>(c), new QTableWidgetItem(Q(rows[r][c])));
    }

    void ShowTray(bool visible, TrayPicture picture, const std::string& tooltip) override
    {
        QSystemTrayIcon& tray = *agent_.tray_;
        tray.setIcon(TrayIcon(picture));
        tray.setToolTip(Q(tooltip));
        tray.setVisible(visible);
    }

    void StartTimer(int ms) override { agent_.timer_.start(ms); }

    void StopTimer() override { agent_.timer_.stop(); }

    void SetMenu(const std::vector<MenuEntry>& items) override
    {
        QMenu& menu = *agent_.menu_;
        menu.clear();
        // Separators get a slot in actions_ too, so slot i always matches the host's entry i.
        // Clearing the menu drops the old actions together with their connections.
        agent_.actions_.clear();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const MenuEntry& e = items[i];
            QAction* a = e.separator ? menu.addSeparator() : menu.addAction(Q(e.caption));
            agent_.actions_.push_back(a);
            if (e.separator)
                continue;
            if (e.isDefault) {
                QFont bold = menu.font();
                bold.setBold(true);
                a->setFont(bold);
                menu.setDefaultAction(a);
            }
            a->setEnabled(e.enabled);
            // i is captured by value, so choosing the item reports the host's own index back.
            QObject::connect(a, &QAction::triggered, [this, i] { agent_.host_->MenuChosen(i); });
        }
    }

    void EnableMenuItem(std::size_t index, bool enabled) override
    {
        // An index beyond the current menu is ignored.
        if (index < agent_.actions_.size())
            agent_.actions_[index]->setEnabled(enabled);
    }

private:
    GuiAgent& agent_;
};

GuiAgent::GuiAgent(const Options& options) : view_(std::make_unique<QtView>(*this))
{
    // Set before any widget is made, so the window and its children inherit right-to-left layout.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    window_ = std::make_unique<MainWindow>(*this);

    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("PopupMenu1");
    menu_->setLayoutDirection(Qt::RightToLeft);
    menu_->setFont(window_->font());
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());

    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { host_->TimerFired(); });
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            host_->TrayDoubleClicked();
    });
    host_ = std::make_unique<AgentHost>(options, *view_);
}

GuiAgent::~GuiAgent()
{
    // Stopping the timer first keeps a timeout from reaching a host that is being torn down. The
    // host then goes before the widgets it reaches through the view.
    timer_.stop();
    host_.reset();
}

QAction* GuiAgent::action(const MenuItem& item)
{
    // Returns nullptr when the host's index has no action yet, for example before SetMenu has run.
    const std::size_t i = host_->MenuIndexOf(item);
    return i < actions_.size() ? actions_[i] : nullptr;
}

// Only AgentHost::Start::Refused gives false; every other outcome of StartUp returns true.
bool GuiAgent::Start() { return host_->StartUp() != AgentHost::Start::Refused; }

} // namespace linkhub::gui
