#include "shell/gui/GuiAgent.hpp"

#include "shell/gui/QtText.hpp"
#include "shell/gui/TrayImages.hpp"
#include "shell/LogFile.hpp"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

namespace linkhub::gui {

bool QtFrontEnd::HasSystemTray()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtFrontEnd::ShowMessage(const std::string& text)
{
    QWidget* parent = agent_.window_->isVisible() ? agent_.window_.get() : nullptr;
    QMessageBox box(QMessageBox::Information, agent_.window_->windowTitle(), Q(text), QMessageBox::Ok, parent);
    box.exec();
}

void QtFrontEnd::ProcessMessages()
{
    QCoreApplication::processEvents();
}

void QtFrontEnd::ShowMainWindow()
{
    MainWindow& w = *agent_.window_;
    w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    w.show();
    w.raise();
    w.activateWindow();
}

void QtFrontEnd::HideMainWindow()
{
    agent_.window_->hide();
}

void QtFrontEnd::Terminate()
{
    agent_.terminated_ = true;
    agent_.timer_.stop();
    if (agent_.tray_)
        agent_.tray_->hide();
    agent_.window_->hide();
    QCoreApplication::quit();
}

GuiAgent::GuiAgent(const Options& options)
    : clock_(options.timeScale), ui_(*this)
{
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    window_ = std::make_unique<MainWindow>(*this);
    core_ = std::make_unique<TMainW>(options.home, Config{}, clock_, ui_);
    PrepareCore(*core_, options);
    ImageList1 = MakeTrayImages();
    warningImage_ = MakeStateTrayImage(1);
    failureImage_ = MakeStateTrayImage(2);

    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("PopupMenu1");
    menu_->setLayoutDirection(Qt::RightToLeft);
    menu_->setFont(window_->font());
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    tray_->setToolTip(window_->windowTitle());

    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { OnTimer(); });
    Bind();
}

GuiAgent::~GuiAgent()
{
    timer_.stop();
    for (const auto& undo : unbind_)
        undo();
}

QAction* GuiAgent::action(const MenuItem& item)
{
    for (const auto& [m, a] : actions_)
        if (m == &item)
            return a;
    return nullptr;
}

void GuiAgent::Bind()
{
    TMainW& w = *core_;
    MainWindow& win = *window_;
    win.setWindowTitle(Q(w.Caption));
    tray_->setToolTip(win.windowTitle());

    // Text boxes: appends go straight through; anything else (clear, load)
    // rebuilds the widget from the model.
    auto memo = [this](TextLines& model, QPlainTextEdit* view, bool& added) {
        model.onAdd = [view, &added](const std::string& line) {
            view->appendPlainText(Q(line));
            added = true;
        };
        model.changed = [view, &model, &added] {
            if (added) {
                added = false;
                return;
            }
            view->setPlainText(Joined(model));
        };
        view->setPlainText(Joined(model));
        unbind_.push_back([&model] {
            model.onAdd = nullptr;
            model.changed = nullptr;
        });
    };
    memo(w.Memo1, win.Memo1, memo1Added_);
    w.Memo1.onAdd = [this, shown = w.Memo1.onAdd](const std::string& line) {
        shown(line);
        if (core_->logFile)
            core_->logFile->Append(line, clock_.NowSeconds());
    };
    memo(w.Memo2, win.Memo2, memo2Added_);

    w.List.onAdd = [this](const std::string& line) {
        window_->List->addItem(Q(line));
        listAdded_ = true;
    };
    unbind_.push_back([&w] { w.List.onAdd = nullptr; });

    // Every other component: the model's change hook and what it does to the
    // widget. Each is applied once at binding, then on every change.
    struct Binding {
        std::function<void()>& hook;
        std::function<void()> update;
    };
    const Binding bindings[] = {
        {w.List.changed,
         [this] {
             if (listAdded_) {
                 listAdded_ = false;
                 return;
             }
             window_->List->clear();
             for (const auto& l : core_->List.Lines())
                 window_->List->addItem(Q(l));
         }},
        {w.LStatus.changed,
         [this] {
             window_->LStatus->setText(Q(core_->LStatus.caption));
             window_->LStatus->setVisible(core_->LStatus.visible);
         }},
        {w.Progress.changed,
         [this] {
             const ProgressBar& p = core_->Progress;
             window_->Progress->setRange(p.min, p.max);
             window_->Progress->setValue(p.position);
         }},
        {w.Timer1.changed,
         [this] {
             if (core_->Timer1.enabled && !terminated_)
                 timer_.start(clock_.ScaledMs(core_->Timer1.interval));
             else
                 timer_.stop();
         }},
        {w.edSizeFilter.changed, [this] { window_->edSizeFilter->setText(Q(core_->edSizeFilter.text)); }},
        {w.ShellList.changed, [this] { ShowShellList(); }},
        {w.DBGrid1.changed, [this] { ShowGrid(); }},
        {w.Tray.changed,
         [this] {
             const TrayModel& t = core_->Tray;
             if (t.level == 1)
                 tray_->setIcon(warningImage_);
             else if (t.level >= 2)
                 tray_->setIcon(failureImage_);
             else if (t.iconIndex >= 0 && static_cast<std::size_t>(t.iconIndex) < ImageList1.size())
                 tray_->setIcon(ImageList1[static_cast<std::size_t>(t.iconIndex)]);
             tray_->setToolTip(t.tooltip.empty() ? window_->windowTitle() : Q(t.tooltip));
             tray_->setVisible(t.visible && !terminated_);
         }},
    };
    for (const Binding& b : bindings) {
        b.hook = b.update;
        b.update();
        unbind_.push_back([&hook = b.hook] { hook = nullptr; });
    }

    // PopupMenu1, in the designed order; the default item is drawn bold.
    struct Entry {
        MenuItem* item;
        void (TMainW::*handler)();
    };
    const Entry entries[] = {
        {&w.TesseraAccountingSystem1, &TMainW::TesseraAccountingSystem1Click},
        {&w.N1, nullptr},
        {&w.Show1, &TMainW::Show1Click},
        {&w.N2, nullptr},
        {&w.Exit1, &TMainW::Exit1Click},
    };
    for (const Entry& e : entries) {
        QAction* a = e.item->separator ? menu_->addSeparator() : menu_->addAction(Q(e.item->caption));
        actions_.emplace_back(e.item, a);
        if (e.item->separator)
            continue;
        if (e.item->isDefault) {
            QFont bold = menu_->font();
            bold.setBold(true);
            a->setFont(bold);
            menu_->setDefaultAction(a);
        }
        a->setEnabled(e.item->enabled);
        MenuItem* item = e.item;
        e.item->changed = [a, item] { a->setEnabled(item->enabled); };
        unbind_.push_back([item] { item->changed = nullptr; });
        const auto handler = e.handler;
        QObject::connect(a, &QAction::triggered, [this, handler] { ((*core_).*handler)(); });
    }

    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            core_->TrayRestore();
    });
}

void GuiAgent::ShowShellList()
{
    QTreeWidget* view = window_->ShellList;
    view->clear();
    const QString folder = Q(core_->ShellList.folder);
    for (const auto& name : core_->ShellList.items) {
        const QFileInfo info(folder + QLatin1Char('/') + Q(name));
        auto* item = new QTreeWidgetItem(view);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        item->setText(0, Q(name));
        if (info.exists()) {
            item->setText(1, info.isDir() ? QString() : QString::number(info.size()));
            item->setText(2, info.isDir() ? QStringLiteral("File folder") : info.suffix());
            const QString modified = info.lastModified().toString(QStringLiteral("yyyy_MM_dd hh:mm"));
            item->setText(3, modified);
            item->setText(4, modified);
        }
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    }
}

void GuiAgent::ShowGrid()
{
    const GridModel& g = core_->DBGrid1;
    QTableWidget* view = window_->DBGrid1;
    view->clear();
    view->setColumnCount(static_cast<int>(g.columns.size()));
    view->setRowCount(static_cast<int>(g.rows.size()));
    QStringList headers;
    for (const auto& c : g.columns)
        headers << Q(c);
    view->setHorizontalHeaderLabels(headers);
    for (std::size_t r = 0; r < g.rows.size(); ++r)
        for (std::size_t c = 0; c < g.rows[r].size() && c < g.columns.size(); ++c)
            view->setItem(static_cast<int>(r), static_cast<int>(c), new QTableWidgetItem(Q(g.rows[r][c])));
}

bool GuiAgent::Start()
{
    try {
        if (!core_->OnCreate()) {
            terminated_ = true;
            return false;
        }
    } catch (const std::exception& e) {
        // Start-up ends here; the agent stays resident with the lock held.
        core_->RecordStartupFailure(e.what());
        ShowError(e);
    }
    return true;
}

void GuiAgent::OnTimer()
{
    // A message box shown during a tick runs its own event loop: no second
    // tick may start inside it.
    if (inTick_ || terminated_ || !core_->Timer1.enabled)
        return;
    inTick_ = true;
    try {
        core_->Timer1Timer();
    } catch (const std::exception& e) {
        // The run left with an error: the timer is off, the countdown stays
        // stopped, and the agent stays resident.
        core_->LogRunError(e.what());
        ShowError(e);
    }
    inTick_ = false;
}

void GuiAgent::ShowError(const std::exception& e)
{
    QWidget* parent = window_->isVisible() ? window_.get() : nullptr;
    QMessageBox box(QMessageBox::Critical, window_->windowTitle(), QString::fromUtf8(e.what()), QMessageBox::Ok,
                    parent);
    box.setObjectName("ErrorBox");
    box.exec();
}

} // namespace linkhub::gui
