/*
 * Builds the agent's fixed-size window. Each control is created under the parent its place is
 * measured in and given its fixed look, then positioned from kPlaces through an array indexed by
 * Control, so that array must list the controls in the enum's order. The window opens centred on
 * the primary screen. Closing is handed to the host, which decides whether the window really
 * closes. Minimising is reported to the host and, while the tray icon shows, hides the window.
 */
#include "shell/gui/MainWindow.hpp"

#include "shell/gui/GuiAgent.hpp"
#include "shell/WindowLayout.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace linkhub::gui {

namespace {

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

MainWindow::MainWindow(GuiAgent& agent)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      agent_(agent)
{
    setObjectName("TMainW");
    setLayoutDirection(Qt::RightToLeft);
    // "MS Sans Serif" at height -11 has no Arabic; DejaVu Sans does.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(kFontPixels);
    setFont(font);
    setFixedSize(kWindowWidth, kWindowHeight);

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setAutoFillBackground(true);
    QPalette white = Panel1->palette();
    white.setColor(QPalette::Window, Qt::white);
    Panel1->setPalette(white);

    List = new QListWidget(Panel1);
    List->setObjectName("List");
    List->setLayoutDirection(Qt::LeftToRight);

    edSizeFilter = new QLineEdit(Panel1);
    edSizeFilter->setObjectName("edSizeFilter");
    edSizeFilter->setReadOnly(true);
    // A path reads left to right, from the left edge (see ShowFolderPath).
    edSizeFilter->setLayoutDirection(Qt::LeftToRight);

    ShellList = new QTreeWidget(Panel1);
    ShellList->setObjectName("ShellList");
    ShellList->setRootIsDecorated(false);
    ShellList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ShellList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Header captions, widths and alignment come from the same table ShowFolderRows follows for
    // its cells.
    ShellList->setColumnCount(static_cast<int>(std::size(kShellListColumns)));
    for (int c = 0; c < ShellList->columnCount(); ++c) {
        const Column& column = kShellListColumns[c];
        ShellList->headerItem()->setText(c, QString::fromUtf8(column.caption));
        ShellList->setColumnWidth(c, column.width);
        if (column.alignRight)
            ShellList->headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }

    Memo2 = MakeMemo(Panel1);
    Memo2->setObjectName("Memo2");

    Memo1 = MakeMemo(this);
    Memo1->setObjectName("Memo1");
    // Past 10000 lines the oldest are dropped, which bounds the log's memory.
    Memo1->setMaximumBlockCount(10000);

    DBGrid1 = new QTableWidget(this);
    DBGrid1->setObjectName("DBGrid1");
    DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);

    JfPanel14 = new QFrame(this);
    JfPanel14->setObjectName("JfPanel14");
    JfPanel14->setFrameStyle(QFrame::Panel | QFrame::Raised);

    LStatus = new QLabel(JfPanel14);
    LStatus->setObjectName("LStatus");
    LStatus->setIndent(kStatusIndent);

    Progress = new QProgressBar(JfPanel14);
    Progress->setObjectName("Progress");
    Progress->setTextVisible(false);
    Progress->setRange(0, 100);
    Progress->setValue(0);

    // Must follow Control's order, as kPlaces does. Each setGeometry is relative to the parent
    // chosen above.
    QWidget* const controls[] = {Panel1, List,    edSizeFilter, ShellList, Memo2,
                                 Memo1,  DBGrid1, JfPanel14,    LStatus,   Progress};
    for (const Place& p : kPlaces)
        controls[static_cast<std::size_t>(p.control)]->setGeometry(p.x, p.y, p.width, p.height);

    // Without a primary screen the window keeps its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing never sends the agent back to the tray: it ends it.
    agent_.host().CloseRequested();
    // The close is accepted only if the host's handling left the core closed; otherwise the window
    // stays open.
    if (agent_.core().closed())
        event->accept();
    else
        event->ignore();
}

void MainWindow::changeEvent(QEvent* event)
{
    // The base class runs first, so the state change is applied before isMinimized is read.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        agent_.host().Minimised();
        // With an icon to come back through, the minimised window leaves the task bar.
        if (agent_.trayShown())
            QTimer::singleShot(0, this, [this] {
                if (isMinimized())
                    hide();
            });
    }
}

} // namespace linkhub::gui
