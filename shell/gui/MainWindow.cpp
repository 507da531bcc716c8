#include "shell/gui/MainWindow.hpp"

#include "shell/gui/GuiAgent.hpp"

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

} // namespace linkhub::gui
