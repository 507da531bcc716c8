// The Qt face on a virtual display: tray icon and menu, window transitions,
// the close path and its lock, the countdown driven by the Qt timer.
// Run through with-xvfb-tray.sh (ctest does), which gives a private display,
// trayer as the tray host (not for NoTray.*) and a private XDG_RUNTIME_DIR.
#include "shell/gui/GuiAgent.hpp"
#include "shell/RunRecord.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QToolTip>

#include <chrono>
#include <functional>
#include <thread>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using gui::GuiAgent;
using gui::MainWindow;
using test::TempDir;

const char* const kCaption = "برنامج Orvo ربط الفروع";

// Lets the event loop run until `done` holds or `ms` pass.
bool WaitFor(const std::function<bool()>& done, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

fs::path Programs()
{
    if (const char* dir = std::getenv("LINKHUB_BUILD_DIR"); dir && *dir)
        return test::BuildDir();
    return fs::read_symlink("/proc/self/exe").parent_path();
}

Options AgentOptions(const fs::path& home)
{
    Options o;
    o.home = home;
    o.timeScale = 0.01;
    return o;
}

// Arms the countdown as start-up does with SyncData.Dat switched on.
void Arm(TMainW& w, int minutes)
{
    w.tickCount = 0;
    w.intervalMinutes = minutes;
    w.Progress.SetMax(minutes * 60);
    w.Progress.SetPosition(w.Progress.max);
    w.Timer1.SetEnabled(true);
}

// A second copy, started as an operator would start it.
int SecondCopyStatus(const fs::path& home, bool headless)
{
    std::vector<std::string> argv = {(Programs() / "linkhub").string(), "--home", home.string()};
    if (headless) {
        argv.push_back("--headless");
        argv.push_back("--run-once");
    }
    return test::Run(argv, {}, 60).status;
}

// xdotool on the docked icon, as an operator's mouse would do it. The icon is
// Qt's own small top-level window, reparented into the tray host; until the
// host has docked it a click can go astray, so a click is repeated a few
// times until `effect` shows.
bool ClickTray(const std::string& clicks, const std::function<bool()>& effect)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        QWidget* icon = nullptr;
        WaitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible())
                    icon = w;
            return icon != nullptr;
        });
        if (!icon)
            return false;
        const std::string cmd = "xdotool mousemove --window " + std::to_string(icon->winId()) + " " +
                                std::to_string(icon->width() / 2) + " " + std::to_string(icon->height() / 2) + " " +
                                clicks;
        if (std::system(cmd.c_str()) != 0)
            return false;
        if (WaitFor(effect, 1000))
            return true;
    }
    return false;
}

// Answers the next message boxes with OK and keeps their texts.
class BoxCatcher {
public:
    BoxCatcher()
    {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text());
                box->button(QMessageBox::Ok)->click();
            }
        });
        poll_.start(20);
    }
    std::vector<QString> texts;

private:
    QTimer poll_;
};

class Gui : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run through tests/gui/with-xvfb-tray.sh";
        ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
            << "no tray host: trayer did not start";
        test::WriteLocalUp(home.path(), "ACC", "2");
        test::WriteSyncData(home.path(), "0");
        agent = std::make_unique<GuiAgent>(AgentOptions(home.path()));
        ASSERT_TRUE(agent->Start());
    }
    void TearDown() override { agent.reset(); }

    TempDir home;
    std::unique_ptr<GuiAgent> agent;
};

TEST_F(Gui, StartsHiddenBehindTheTrayIcon)
{
    EXPECT_TRUE(agent->tray().isVisible());
    EXPECT_FALSE(agent->window().isVisible());
    const QIcon icon = agent->tray().icon();
    ASSERT_FALSE(icon.isNull());
    // The third of our three images.
    const auto images = gui::MakeTrayImages();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(icon.pixmap(32, 32).toImage(), images[2].pixmap(32, 32).toImage());
    EXPECT_NE(images[1].pixmap(32, 32).toImage(), images[2].pixmap(32, 32).toImage());
    EXPECT_EQ(images[2].availableSizes().value(0), QSize(32, 32));
}

TEST_F(Gui, PopupMenuHasItsItemsCaptionsAndDefault)
{
    QMenu& menu = agent->menu();
    const auto actions = menu.actions();
    // The designed items keep their order and texts; "back up now" sits
    // beside "Show", a plain item as they are.
    ASSERT_EQ(actions.size(), 6);
    EXPECT_EQ(actions[0]->text(), "Tessera Accounting System Shared Server");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Show");
    EXPECT_EQ(actions[3]->text(), QString::fromUtf8("نسخ احتياطي الآن"));
    EXPECT_TRUE(actions[4]->isSeparator());
    EXPECT_EQ(actions[5]->text(), "Exit");
    EXPECT_EQ(menu.defaultAction(), actions[0]);
    EXPECT_TRUE(actions[0]->font().bold());
    for (int i : {2, 3, 5})
        EXPECT_FALSE(actions[i]->font().bold()) << i;
    EXPECT_EQ(actions[3]->font(), actions[2]->font());
    for (int i : {0, 2, 3, 5})
        EXPECT_TRUE(actions[i]->isEnabled()) << i;
    EXPECT_EQ(agent->action(agent->core().BackupNow1), actions[3]);
    EXPECT_EQ(menu.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(agent->tray().contextMenu(), &menu);
    EXPECT_EQ(agent->action(agent->core().Show1), actions[2]);

    // A right click on the docked icon opens it.
    EXPECT_TRUE(ClickTray("click 3", [&] { return menu.isVisible(); })) << "the menu did not open on a right click";
    menu.hide();
}

TEST_F(Gui, ShowAndMinimiseMoveTheShowItem)
{
    TMainW& w = agent->core();
    QAction* show = agent->action(w.Show1);
    QAction* def = agent->action(w.TesseraAccountingSystem1);
    MainWindow& win = agent->window();

    // The default item shows the window and leaves "Show" as it was.
    def->trigger();
    EXPECT_TRUE(WaitFor([&] { return win.isVisible(); }));
    EXPECT_TRUE(show->isEnabled());

    // A double click on the icon restores and greys out "Show".
    win.hide();
    EXPECT_TRUE(ClickTray("click --repeat 2 --delay 80 1", [&] { return win.isVisible(); }))
        << "a double click did not restore";
    EXPECT_FALSE(show->isEnabled());
    EXPECT_FALSE(w.Show1.enabled);

    // Minimising makes "Show" available again and leaves the window to the tray.
    win.showMinimized();
    EXPECT_TRUE(WaitFor([&] { return show->isEnabled(); }));
    EXPECT_TRUE(WaitFor([&] { return !win.isVisible(); }));

    show->trigger();
    EXPECT_TRUE(WaitFor([&] { return win.isVisible() && !win.isMinimized(); }));
    EXPECT_FALSE(show->isEnabled());
    EXPECT_FALSE(w.closed());
}

TEST_F(Gui, ClosingTheWindowEndsTheAgentAndReleasesTheLock)
{
    TempDir other;
    // While this copy holds the lock, others end at once: headless or with a window.
    EXPECT_EQ(SecondCopyStatus(other.path(), true), kExitAlreadyRunning);
    EXPECT_EQ(SecondCopyStatus(other.path(), false), kExitAlreadyRunning);
    EXPECT_TRUE(fs::is_empty(other.path())) << "a second copy touched its home";

    agent->core().TesseraAccountingSystem1Click();
    ASSERT_TRUE(WaitFor([&] { return agent->window().isVisible(); }));
    agent->window().close(); // the title bar's close button
    EXPECT_TRUE(agent->core().closed());
    EXPECT_TRUE(agent->terminated());
    EXPECT_FALSE(agent->window().isVisible());
    EXPECT_FALSE(agent->tray().isVisible());
    EXPECT_FALSE(agent->timer().isActive());

    EXPECT_NE(SecondCopyStatus(other.path(), true), kExitAlreadyRunning);
}

// A second copy with a window says which lock refused it, as headless does:
// this session's, or the agent directory's held from another session.
TEST_F(Gui, SecondCopiesWithAWindowSayWhichLockRefusedThem)
{
    TempDir other, otherSession;
    const std::string exe = (Programs() / "linkhub").string();
    const auto inSession = test::Run({exe, "--home", other.path().string()}, {}, 60);
    EXPECT_EQ(inSession.status, kExitAlreadyRunning);
    EXPECT_NE(inSession.err.find("linkhub: another copy is already running in this session; this one ends"),
              std::string::npos)
        << inSession.err;
    const auto onDirectory = test::Run({exe, "--home", home.path().string()},
                                       {"XDG_RUNTIME_DIR=" + otherSession.path().string()}, 60);
    EXPECT_EQ(onDirectory.status, kExitAlreadyRunning);
    EXPECT_NE(onDirectory.err.find("linkhub: another copy is already running on " + home.path().string() +
                                   "; this one ends"),
              std::string::npos)
        << onDirectory.err;
    EXPECT_TRUE(fs::is_empty(other.path())) << "a second copy touched its home";
}

TEST_F(Gui, ExitItemTakesTheClosePath)
{
    TempDir other;
    Arm(agent->core(), 5);
    EXPECT_TRUE(agent->timer().isActive());
    agent->action(agent->core().Exit1)->trigger();
    EXPECT_TRUE(agent->core().closed());
    EXPECT_FALSE(agent->timer().isActive());
    EXPECT_NE(SecondCopyStatus(other.path(), true), kExitAlreadyRunning);
}

TEST_F(Gui, FailedRunShowsTheErrorAndStopsTheCountdown)
{
    TMainW& w = agent->core();
    int runs = 0;
    w.runBackupCycleHook = [&] {
        ++runs;
        throw Error("the archive could not be built");
    };
    BoxCatcher boxes;
    Arm(w, 1); // 60 ticks of 5 ms
    ASSERT_TRUE(WaitFor([&] { return !boxes.texts.empty(); }, 10000));
    EXPECT_EQ(boxes.texts.front(), "the archive could not be built");
    // Long enough for many more ticks, had the timer run on.
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_FALSE(w.Timer1.enabled);
    EXPECT_FALSE(agent->timer().isActive());
    EXPECT_EQ(agent->window().Progress->value(), 0);
    EXPECT_TRUE(agent->window().LStatus->isVisibleTo(&agent->window()));
    EXPECT_FALSE(w.closed());
    EXPECT_FALSE(agent->terminated());
}

TEST_F(Gui, CountdownRunsAndReArmsThroughTheQtTimer)
{
    TMainW& w = agent->core();
    int runs = 0;
    w.runBackupCycleHook = [&] {
        ++runs;
        // No tick is delivered while the run holds the thread.
        EXPECT_FALSE(agent->timer().isActive());
        w.Memo1.Add("run " + std::to_string(runs));
    };
    Arm(w, 1);
    EXPECT_EQ(agent->timer().interval(), 5); // 500 ms at a scale of 0.01
    ASSERT_TRUE(WaitFor([&] { return runs >= 2; }, 15000));
    EXPECT_TRUE(agent->timer().isActive());
    const QString log = agent->window().Memo1->toPlainText();
    EXPECT_TRUE(log.contains("start timer\n\nrun 1\n")) << log.toStdString();
    EXPECT_EQ(agent->window().Progress->maximum(), 60);
}

TEST_F(Gui, ScreenshotOfTheShownWindow)
{
    TMainW& w = agent->core();
    MainWindow& win = agent->window();
    EXPECT_EQ(win.windowTitle(), QString::fromUtf8(kCaption));
    EXPECT_EQ(win.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(win.Memo1->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(win.List->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(win.size(), QSize(570, 484));
    EXPECT_EQ(win.minimumSize(), win.maximumSize());
    EXPECT_EQ(win.Panel1->geometry(), QRect(0, 0, 570, 261));
    EXPECT_EQ(win.List->geometry(), QRect(5, 5, 265, 251));
    EXPECT_EQ(win.edSizeFilter->geometry(), QRect(276, 6, 286, 21));
    EXPECT_EQ(win.ShellList->geometry(), QRect(275, 32, 254, 227));
    EXPECT_EQ(win.Memo2->geometry(), QRect(560, 48, 178, 115));
    EXPECT_EQ(win.Memo1->geometry(), QRect(0, 261, 273, 180));
    EXPECT_EQ(win.DBGrid1->geometry(), QRect(273, 261, 297, 180));
    EXPECT_EQ(win.JfPanel14->geometry(), QRect(0, 441, 570, 43));
    EXPECT_EQ(win.ShellList->columnCount(), 5);
    EXPECT_EQ(win.ShellList->headerItem()->text(3), "Date Modified");
    EXPECT_EQ(win.ShellList->columnWidth(1), 150);

    // Some activity: log lines, a remote listing, an exported table.
    for (const char* line :
         {"ACC", "mysql", "/srv/agent/ACCmysql", "/srv/agent/ACCmysql/backup/ACC.r", "open syncdata"})
        w.Memo1.Add(line);
    w.List.Add("first start");
    w.edSizeFilter.SetText(home.path().string());
    for (const char* name : {"gnledger.cds", "items.cds", "LocalUp.Dat"})
        test::WriteFile(home / name, std::string(1234, 'x'));
    w.ShellList.folder = home.path().string();
    w.ShellList.items = {"gnledger.cds", "items.cds", "LocalUp.Dat"};
    w.ShellList.changed();
    ASSERT_EQ(win.ShellList->topLevelItemCount(), 3);
    EXPECT_EQ(win.ShellList->topLevelItem(1)->text(0), "items.cds");
    EXPECT_EQ(win.ShellList->topLevelItem(1)->text(1), "1234");
    w.DBGrid1.columns = {"id", "name", "amount"};
    w.DBGrid1.rows = {{"1", "Khalid", "120.50"}, {"2", "Sara", "75.00"}};
    w.DBGrid1.totalRows = 2;
    w.DBGrid1.changed();
    EXPECT_EQ(win.DBGrid1->rowCount(), 2);
    EXPECT_EQ(win.DBGrid1->item(1, 1)->text(), "Sara");

    Arm(w, 5);
    w.TesseraAccountingSystem1Click();
    ASSERT_TRUE(WaitFor([&] { return win.isVisible() && w.tickCount >= 40; }));
    w.Timer1.SetEnabled(false); // hold the text still for the picture
    const QString status = win.LStatus->text();
    EXPECT_TRUE(status.startsWith(QString::fromUtf8("باقي من الوقت : 4 دقيقة: "))) << status.toStdString();
    EXPECT_TRUE(win.LStatus->isVisible());
    EXPECT_EQ(win.Memo1->toPlainText().split('\n').last(), "open syncdata");

    // Xvfb has no window manager, so no title bar: draw the caption above the grab.
    const QPixmap body = win.grab();
    QImage shot(body.width(), body.height() + 24, QImage::Format_RGB32);
    shot.fill(QColor(0x1f, 0x3a, 0x5f));
    QPainter p(&shot);
    p.setPen(Qt::white);
    p.setFont(win.font());
    p.setLayoutDirection(Qt::RightToLeft);
    p.drawText(QRect(8, 0, body.width() - 16, 24), Qt::AlignVCenter | Qt::AlignRight | Qt::AlignAbsolute,
               win.windowTitle());
    p.drawPixmap(0, 24, body);
    p.end();

    const fs::path dir = Programs() / "screenshots";
    fs::create_directories(dir);
    const fs::path file = dir / "main-window.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    EXPECT_GT(fs::file_size(file), 5000u);
    std::printf("screenshot: %s\n", file.c_str());
}

// A path reads left to right in the folder box, even in the right-to-left
// window and with an Arabic folder in it ("ACCmysql/linkhub\:C" was shown).
TEST_F(Gui, FolderBoxShowsPathsLeftToRight)
{
    TMainW& w = agent->core();
    MainWindow& win = agent->window();
    QLineEdit& box = *win.edSizeFilter;
    w.TesseraAccountingSystem1Click();
    ASSERT_TRUE(WaitFor([&] { return win.isVisible(); }));
    // The first path's first letter is Arabic: a box that takes its direction
    // from the text turns it around.
    for (const std::string path : {"/فرع جدة/ACCmysql", "/srv/فرع جدة/ACCmysql", "C:\\linkhub\\ACCmysql"}) {
        w.edSizeFilter.SetText(path);
        ASSERT_EQ(QString(box.text()).remove(QChar(0x200E)).toStdString(), path);
        box.setCursorPosition(0);
        const int first = box.inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        box.setCursorPosition(static_cast<int>(box.text().size()));
        const int last = box.inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        // The first character at the left, the last at the right.
        EXPECT_LT(first, last) << path;
        EXPECT_LT(first, box.width() / 4) << path;
    }

    // The box as the operator sees it, with an Arabic folder in the path.
    w.edSizeFilter.SetText("/فرع جدة/ACCmysql");
    box.setCursorPosition(0);
    WaitFor([] { return false; }, 200);
    const QPixmap panel = win.Panel1->grab(QRect(0, 0, win.Panel1->width(), 60));
    QImage shot(panel.width() * 2, panel.height() * 2, QImage::Format_RGB32);
    QPainter p(&shot);
    p.drawPixmap(QRect(0, 0, shot.width(), shot.height()), panel);
    p.end();
    const fs::path dir = Programs() / "screenshots";
    fs::create_directories(dir);
    const fs::path file = dir / "folder-box.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    std::printf("screenshot: %s\n", file.c_str());
}

// The docked icon with its tooltip, as an operator sees it: the strip of the
// screen, and the docked icon four times as large beside it.
void ShootTrayTooltip(QSystemTrayIcon& tray, const char* name)
{
    QWidget* icon = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible())
                icon = w;
        return icon != nullptr;
    }));
    WaitFor([] { return false; }, 500); // let the tray host draw the docked icon
    const QPoint at = icon->mapToGlobal(QPoint(icon->width() / 2, icon->height()));
    QToolTip::showText(at, tray.toolTip());
    ASSERT_TRUE(WaitFor([] { return QToolTip::isVisible(); }));
    WaitFor([] { return false; }, 300);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    const QRect area(screen.width() - 620, 0, 620, 90);
    const QRect docked(icon->mapToGlobal(QPoint(0, 0)), icon->size());
    QImage shot(area.width(), area.height() + docked.height() * 4 + 8, QImage::Format_RGB32);
    shot.fill(Qt::darkGray);
    QPainter p(&shot);
    p.drawPixmap(0, 0, screen.copy(area));
    p.drawPixmap(QRect(8, area.height() + 4, docked.width() * 4, docked.height() * 4), screen.copy(docked));
    p.end();
    const fs::path dir = Programs() / "screenshots";
    fs::create_directories(dir);
    const fs::path file = dir / name;
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    std::printf("screenshot: %s\n", file.c_str());
    QToolTip::hideText();
    WaitFor([] { return !QToolTip::isVisible(); }, 1000);
}

// The tray shows the state the last run left: a failure variant of the icon
// and the reason as its tooltip; back to the normal image when all is well.
// The tooltip speaks the window's language.
TEST(GuiTrayState, ShowsTheRecordedFailureAndItsReason)
{
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    TempDir home;
    test::WriteLocalUp(home.path(), "ACC", "2");
    test::WriteSyncData(home.path(), "0");
    RunState failed;
    failed.started = failed.ended = 1'800'000'000;
    failed.outcome = "failed";
    failed.stage = "compression";
    failed.detail = "the archiver failed: exit status 2: cannot open gnledger.cds";
    WriteStateFile(home / "linkhub.state", failed, Judge(failed, failed.ended, 48));

    GuiAgent agent(AgentOptions(home.path()));
    ASSERT_TRUE(agent.Start());
    const QString reason = QString::fromUtf8(
        "فشل آخر تشغيل\ncompression: the archiver failed: exit status 2: cannot open gnledger.cds");
    EXPECT_EQ(agent.tray().toolTip(), reason);
    const QImage normal = gui::MakeTrayImages()[2].pixmap(32, 32).toImage();
    const QImage warning = gui::MakeStateTrayImage(1).pixmap(32, 32).toImage();
    const QImage failure = gui::MakeStateTrayImage(2).pixmap(32, 32).toImage();
    EXPECT_EQ(agent.tray().icon().pixmap(32, 32).toImage(), failure);
    EXPECT_NE(failure, normal);
    EXPECT_NE(warning, normal);
    EXPECT_NE(warning, failure);
    EXPECT_EQ(agent.window().windowTitle(), QString::fromUtf8(kCaption));
    ShootTrayTooltip(agent.tray(), "tray-failure.png");

    // A run that ends well brings the normal image and the upload back: a
    // small archive in kilobytes, in Arabic.
    RunState ok;
    ok.started = ok.ended = 1'800'000'000;
    ok.outcome = "uploaded";
    ok.lastUpload = UploadRecord{ok.ended, "ACC.r", 1'019};
    ok.nextRunAt = ok.ended + 110;
    const std::string tip = TrayTooltip(ok, Judge(ok, ok.ended, 48), ok.ended);
    EXPECT_NE(tip.find("(1.0 كيلوبايت)"), std::string::npos) << tip;
    EXPECT_NE(tip.find("آخر رفع "), std::string::npos) << tip;
    agent.core().Tray.SetState(0, tip);
    EXPECT_EQ(agent.tray().icon().pixmap(32, 32).toImage(), normal);
    EXPECT_EQ(agent.tray().toolTip(), QString::fromStdString(tip));
    ShootTrayTooltip(agent.tray(), "tray-tooltip.png");
    agent.core().Tray.SetState(1, "no upload for 50 hours while an archive waits");
    EXPECT_EQ(agent.tray().icon().pixmap(32, 32).toImage(), warning);
}

TEST(GuiStartUp, SettingsErrorIsShownAndTheAgentStaysResident)
{
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    TempDir home;
    test::WriteLocalUp(home.path(), "ACC", "2");
    test::WriteSyncData(home.path(), "1.0");
    BoxCatcher boxes;
    GuiAgent agent(AgentOptions(home.path()));
    EXPECT_TRUE(agent.Start());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_TRUE(boxes.texts[0].contains("1.0")) << boxes.texts[0].toStdString();
    EXPECT_FALSE(agent.terminated());
    EXPECT_TRUE(agent.tray().isVisible());
    EXPECT_FALSE(agent.core().Timer1.enabled);
    EXPECT_FALSE(agent.timer().isActive());
    TempDir other;
    EXPECT_EQ(SecondCopyStatus(other.path(), true), kExitAlreadyRunning) << "the lock is still held";
}

TEST(GuiProgram, CountsDownRunsAndEndsOnCloseRequest)
{
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    TempDir home;
    test::WriteLocalUp(home.path(), "ACC", "2");
    test::WriteSyncData(home.path(), "1");
    test::WriteFile(home / "client" / "apptr.txt", "close\r\n");
    // The real program with its window and tray icon; it must end by itself.
    const auto r = test::Run({(Programs() / "linkhub").string(), "--home", home.path().string(), "--time-scale",
                              "0.01"},
                             {}, 60);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(test::ReadFile(home / "client" / "apptr.txt"), "open\r\n");
}

TEST(NoTray, AgentStaysHiddenAndStillCountsDown)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run through tests/gui/with-xvfb-tray.sh --no-tray";
    // Give a tray host the time it would need to appear; none may.
    WaitFor([] { return false; }, 500);
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());

    TempDir home;
    test::WriteLocalUp(home.path(), "ACC", "2");
    test::WriteSyncData(home.path(), "0");
    GuiAgent agent(AgentOptions(home.path()));
    ASSERT_TRUE(agent.Start());
    EXPECT_FALSE(agent.core().Tray.visible);
    EXPECT_FALSE(agent.tray().isVisible());
    EXPECT_FALSE(agent.window().isVisible());

    Arm(agent.core(), 5);
    EXPECT_TRUE(WaitFor([&] { return agent.core().tickCount >= 20; }));
    EXPECT_EQ(agent.window().Progress->value(), 300 - agent.core().tickCount);
    EXPECT_FALSE(agent.window().isVisible());
}

} // namespace
} // namespace linkhub

namespace {
// Start-up moves the process into the agent's home, a temporary directory that
// goes with its test: come back after every test.
class RestoreDirectory : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override { std::filesystem::current_path(start_); }

private:
    std::filesystem::path start_ = std::filesystem::current_path();
};
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreDirectory);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
