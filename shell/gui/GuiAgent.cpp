#include "shell/gui/GuiAgent.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <cstdio>

namespace linkhub::gui {

namespace {

QString Q(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

QString Joined(const TextLines& lines)
{
    QStringList out;
    for (const auto& l : lines.Lines())
        out << Q(l);
    return out.join(QLatin1Char('\n'));
}

// A plain text box as the window designer made them: Latin text left to
// right, both scroll bars, no wrapping, read-only for the operator.
QPlainTextEdit* MakeMemo(QWidget* parent)
{
    auto* m = new QPlainTextEdit(parent);
    m->setLayoutDirection(Qt::LeftToRight);
    m->setReadOnly(true);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return m;
}

} // namespace

// ---- tray images

std::vector<QIcon> MakeTrayImages()
{
    // Two linked nodes (the branch and the server) on three backgrounds.
    const QColor backgrounds[] = {QColor(0x5a, 0x6b, 0x7d), QColor(0x2e, 0x7d, 0x32), QColor(0x15, 0x65, 0xc0)};
    std::vector<QIcon> images;
    for (const QColor& bg : backgrounds) {
        QPixmap pm(32, 32);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, 22), QPointF(22, 10));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(9, 23), 5, 5);
        p.drawEllipse(QPointF(23, 9), 5, 5);
        p.end();
        images.emplace_back(pm);
    }
    return images;
}

// ---- front end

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

// ---- window

MainWindow::MainWindow(GuiAgent& agent)
    : QWidget(nullptr,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      agent_(agent)
{
    setObjectName("TMainW");
    setLayoutDirection(Qt::RightToLeft);
    // "MS Sans Serif" at height -11 has no Arabic; DejaVu Sans does.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(570, 484);

    // The designer's absolute places; Memo2 sits almost wholly outside Panel1.
    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(0, 0, 570, 261);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setAutoFillBackground(true);
    QPalette white = Panel1->palette();
    white.setColor(QPalette::Window, Qt::white);
    Panel1->setPalette(white);

    List = new QListWidget(Panel1);
    List->setObjectName("List");
    List->setLayoutDirection(Qt::LeftToRight);
    List->setGeometry(5, 5, 265, 251);

    edSizeFilter = new QLineEdit(Panel1);
    edSizeFilter->setObjectName("edSizeFilter");
    edSizeFilter->setReadOnly(true);
    edSizeFilter->setGeometry(276, 6, 286, 21);

    ShellList = new QTreeWidget(Panel1);
    ShellList->setObjectName("ShellList");
    ShellList->setGeometry(275, 32, 254, 227);
    ShellList->setRootIsDecorated(false);
    ShellList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ShellList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ShellList->setHeaderLabels({"Name", "Size", "Type", "Date Modified", "Date Modified"});
    const int widths[] = {180, 150, 96, 80, 120};
    for (int c = 0; c < 5; ++c)
        ShellList->setColumnWidth(c, widths[c]);
    ShellList->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    ShellList->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);

    Memo2 = MakeMemo(Panel1);
    Memo2->setObjectName("Memo2");
    Memo2->setGeometry(560, 48, 178, 115);

    Memo1 = MakeMemo(this);
    Memo1->setObjectName("Memo1");
    Memo1->setGeometry(0, 261, 273, 180);
    Memo1->setMaximumBlockCount(10000);

    DBGrid1 = new QTableWidget(this);
    DBGrid1->setObjectName("DBGrid1");
    DBGrid1->setGeometry(273, 261, 297, 180);
    DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);

    JfPanel14 = new QFrame(this);
    JfPanel14->setObjectName("JfPanel14");
    JfPanel14->setGeometry(0, 441, 570, 43);
    JfPanel14->setFrameStyle(QFrame::Panel | QFrame::Raised);

    LStatus = new QLabel(JfPanel14);
    LStatus->setObjectName("LStatus");
    LStatus->setGeometry(0, 2, 570, 23);
    LStatus->setIndent(6); // keeps the first letter clear of the panel's edge

    Progress = new QProgressBar(JfPanel14);
    Progress->setObjectName("Progress");
    Progress->setGeometry(0, 25, 570, 18);
    Progress->setTextVisible(false);
    Progress->setRange(0, 100);
    Progress->setValue(0);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing never sends the agent back to the tray: it ends it.
    agent_.core().Close();
    if (agent_.core().closed())
        event->accept();
    else
        event->ignore();
}

void MainWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        agent_.core().TrayMinimize();
        // With an icon to come back through, the minimised window leaves the task bar.
        if (agent_.tray_ && agent_.tray_->isVisible())
            QTimer::singleShot(0, this, [this] {
                if (isMinimized())
                    hide();
            });
    }
}

// ---- agent

GuiAgent::GuiAgent(const Options& options)
    : clock_(options.timeScale), ui_(*this)
{
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    window_ = std::make_unique<MainWindow>(*this);
    core_ = std::make_unique<TMainW>(options.home, Config{}, clock_, ui_);
    ImageList1 = MakeTrayImages();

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
    // The model outlives no widget: cut the bindings before either goes.
    TMainW& w = *core_;
    w.Memo1.onAdd = nullptr;
    w.Memo1.changed = nullptr;
    w.Memo2.onAdd = nullptr;
    w.Memo2.changed = nullptr;
    w.List.onAdd = nullptr;
    w.List.changed = nullptr;
    w.LStatus.changed = nullptr;
    w.Progress.changed = nullptr;
    w.Timer1.changed = nullptr;
    w.edSizeFilter.changed = nullptr;
    w.ShellList.changed = nullptr;
    w.DBGrid1.changed = nullptr;
    w.Tray.changed = nullptr;
    for (MenuItem* m : {&w.TesseraAccountingSystem1, &w.N1, &w.Show1, &w.N2, &w.Exit1})
        m->changed = nullptr;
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
    auto memo = [](TextLines& model, QPlainTextEdit* view, bool& added) {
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
    };
    memo(w.Memo1, win.Memo1, memo1Added_);
    memo(w.Memo2, win.Memo2, memo2Added_);

    w.List.onAdd = [this](const std::string& line) {
        window_->List->addItem(Q(line));
        listAdded_ = true;
    };
    w.List.changed = [this] {
        if (listAdded_) {
            listAdded_ = false;
            return;
        }
        window_->List->clear();
        for (const auto& l : core_->List.Lines())
            window_->List->addItem(Q(l));
    };
    w.List.changed();

    w.LStatus.changed = [this] {
        window_->LStatus->setText(Q(core_->LStatus.caption));
        window_->LStatus->setVisible(core_->LStatus.visible);
    };
    w.LStatus.changed();

    w.Progress.changed = [this] {
        const ProgressBar& p = core_->Progress;
        window_->Progress->setRange(p.min, p.max);
        window_->Progress->setValue(p.position);
    };
    w.Progress.changed();

    w.Timer1.changed = [this] {
        if (core_->Timer1.enabled && !terminated_)
            timer_.start(clock_.ScaledMs(core_->Timer1.interval));
        else
            timer_.stop();
    };
    w.Timer1.changed();

    w.edSizeFilter.changed = [this] { window_->edSizeFilter->setText(Q(core_->edSizeFilter.text)); };
    w.edSizeFilter.changed();

    w.ShellList.changed = [this] {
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
    };
    w.ShellList.changed();

    w.DBGrid1.changed = [this] {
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
    };
    w.DBGrid1.changed();

    w.Tray.changed = [this] {
        const TrayModel& t = core_->Tray;
        if (t.iconIndex >= 0 && static_cast<std::size_t>(t.iconIndex) < ImageList1.size())
            tray_->setIcon(ImageList1[static_cast<std::size_t>(t.iconIndex)]);
        tray_->setVisible(t.visible && !terminated_);
    };
    w.Tray.changed();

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
        const auto handler = e.handler;
        QObject::connect(a, &QAction::triggered, [this, handler] { ((*core_).*handler)(); });
    }

    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            core_->TrayRestore();
    });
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
