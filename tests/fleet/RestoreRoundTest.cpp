// Restore tests against the test MariaDB: archives made by the real archiver,
// stored and catalogued as the intake leaves them, restored into a scratch
// database of the test server. A good branch passes and its time is kept; an
// archive damaged in the store, or one whose rows are not those the catalog
// recorded, fails, makes its branch failing and is told to the alert
// receiver; the scratch database is left as it was found, after a failure too.
#include "db/DbFixture.hpp"
#include "fleet/Alerts.hpp"
#include "fleet/BranchState.hpp"
#include "fleet/Report.hpp"
#include "fleet/RestoreRound.hpp"
#include "Packets.hpp"
#include "HttpReceiver.hpp"
#include "support/FtpServers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace linkhub::test {
namespace {

namespace fs = std::filesystem;
using namespace linkhub::fleet;
using nlohmann::json;

const std::string kArchivePassword = "branch-pass 9";
constexpr std::int64_t H = 3600;

class RestoreRound : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        if (!admin)
            return;
        home = tmp / "fleet";
        fs::create_directories(home);
        catalog = OpenSqliteCatalog(home / "catalog.sqlite");
        clock.now = 1'800'000'000;
    }

    // An archive of `gnledger` and `items` rows, stored for `branch` and
    // committed with the rows the catalog is to believe it holds.
    std::int64_t Store(const std::string& branch, std::size_t gnledger, std::size_t items,
                       std::optional<std::int64_t> catalogGnledger = std::nullopt)
    {
        const fs::path in = tmp / ("in-" + branch + std::to_string(++made));
        fs::create_directories(in);
        WritePacket(gnledger, in / "gnledger.cds");
        WritePacket(items, in / "items.cds");
        const std::string path = "store/" + branch + "/" + std::to_string(made) + ".r";
        fs::create_directories((home / path).parent_path());
        const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-p" + kArchivePassword, (home / path).string(),
                                  (in / "gnledger.cds").string(), (in / "items.cds").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::int64_t at = clock.now - 2 * H;
        JournalRow j;
        j.branch = branch;
        j.remotePath = j.claimedPath = "/c/" + branch + ".r";
        j.createdAt = j.updatedAt = at;
        j.id = catalog->BeginClaim(j);
        j.stage = Stage::Done; // taken and deleted remotely long ago
        ArchiveRow a;
        a.branch = branch;
        a.path = path;
        a.receivedAt = a.verifiedAt = at;
        a.bytes = static_cast<std::int64_t>(fs::file_size(home / path));
        a.sha256 = branch + std::to_string(made);
        a.gnledgerRows = catalogGnledger ? *catalogGnledger : static_cast<std::int64_t>(gnledger);
        a.itemsRows = static_cast<std::int64_t>(items);
        return catalog->CommitArchive(a, j);
    }

    // A few bytes in the middle of a stored archive changed: bit rot.
    void Damage(std::int64_t archive)
    {
        const fs::path file = home / catalog->Archive(archive)->path;
        std::string bytes = ReadFile(file);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8; ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        WriteFile(file, bytes);
    }

    std::string Url() const
    {
        return "mysql://" + server.user + "@" + server.host + ":" + std::to_string(server.port) + "/" + database;
    }

    RestoreTestSettings Settings() const
    {
        RestoreTestSettings s;
        s.scratch = ParseMysqlUrl(Url());
        s.scratch.password = server.password;
        s.home = home;
        s.passwordOf = [](const std::string&) { return std::optional<std::string>(kArchivePassword); };
        return s;
    }

    std::vector<std::string> ScratchTables()
    {
        std::vector<std::string> names;
        for (const auto& row : sql->Query("SHOW TABLES"))
            names.push_back(*row[0]);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::map<std::string, std::string> States()
    {
        std::map<std::string, std::string> out;
        for (const auto& b : catalog->Branches())
            out[b.branch] = BranchStateName(JudgeBranch(b, ExpectConfig{}, clock.now).state);
        return out;
    }

    fs::path home;
    std::unique_ptr<Catalog> catalog;
    int made = 0;
    std::vector<std::string> log;
    RestoreTester::Log logTo = [this](const std::string& line) { log.push_back(line); };
};

std::vector<std::string> Changes(const json& post)
{
    std::vector<std::string> out;
    for (const auto& c : post["changes"])
        out.push_back(c["branch"].get<std::string>() + ": " + c["from"].get<std::string>() + " -> " +
                      c["to"].get<std::string>());
    return out;
}

TEST_F(RestoreRound, AGoodBranchPassesADamagedOrMiscountedOneFailsIsFailingAndAlertsNoTableStays)
{
    Store("sales", 1200, 30);
    Damage(Store("depot", 700, 20));
    Store("north", 12, 3, 13); // the catalog recorded 13 rows of gnledger: the restore gives 12
    HttpReceiver http;
    AlertsConfig alertsConfig;
    alertsConfig.url = http.Url("/alerts");
    alertsConfig.digestMinute = -1;
    alertsConfig.timeoutSeconds = 5;
    Alerts alerts(alertsConfig, ExpectConfig{}, *catalog, [](const std::string&) {});
    alerts.PollEnded(false, 0, clock.now); // every branch told as ok
    http.Take();
    ASSERT_EQ(States(), (std::map<std::string, std::string>{{"depot", "ok"}, {"north", "ok"}, {"sales", "ok"}}));

    RestoreTester tester(Settings(), *catalog, clock, logTo);
    const auto report = tester.RunIfDue();
    EXPECT_TRUE(report.ran);
    EXPECT_EQ(report.passed, 1);
    EXPECT_EQ(report.failed, 2);
    EXPECT_EQ(report.problem, "");
    EXPECT_EQ(ScratchTables(), std::vector<std::string>{}) << "the tables of every test dropped, failed or not";

    const auto sales = catalog->RestoreTestsOf("sales", 10);
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_TRUE(sales[0].ok) << sales[0].detail;
    EXPECT_EQ(sales[0].at, clock.now);
    ASSERT_TRUE(sales[0].durationMs);
    EXPECT_GT(*sales[0].durationMs, 0);
    EXPECT_EQ(sales[0].detail, "gnledger 1200 rows, items 30 rows (the catalog: 1200, 30)");

    const auto depot = catalog->RestoreTestsOf("depot", 10);
    ASSERT_EQ(depot.size(), 1u);
    EXPECT_FALSE(depot[0].ok);
    EXPECT_TRUE(depot[0].durationMs);
    const auto north = catalog->RestoreTestsOf("north", 10);
    ASSERT_EQ(north.size(), 1u);
    EXPECT_FALSE(north[0].ok);
    EXPECT_EQ(north[0].detail, "gnledger 12 rows, items 3 rows (the catalog: 13, 3)");
    EXPECT_EQ(States(),
              (std::map<std::string, std::string>{{"depot", "failing"}, {"north", "failing"}, {"sales", "ok"}}));

    // The next poll tells both, in one call.
    alerts.PollEnded(false, 0, clock.now + 60);
    std::vector<json> posts;
    for (const auto& r : http.Take())
        if (r.method == "POST")
            posts.push_back(json::parse(r.body));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Changes(posts[0]), (std::vector<std::string>{"depot: ok -> failing", "north: ok -> failing"}));
    EXPECT_NE(posts[0]["changes"][1]["detail"].get<std::string>().find("restore test failed: gnledger 12 rows"),
              std::string::npos)
        << posts[0].dump();

    // branches --json and status --json carry the tests.
    const json branches = json::parse(BranchesJson(*catalog, ExpectConfig{}, clock.now));
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[2]["branch"], "sales");
    EXPECT_EQ(branches[2]["last_restore_test"]["ok"], true);
    EXPECT_EQ(branches[2]["last_restore_test"]["duration_ms"], *sales[0].durationMs);
    EXPECT_EQ(branches[2]["last_restore_test"]["at"], IsoUtc(clock.now));
    const json status = json::parse(StatusJson(StatusOf(*catalog, ExpectConfig{}, clock.now)));
    EXPECT_EQ(status["restore_tests"],
              (json{{"passed", 1}, {"failed", 2}, {"untested", 0}, {"last_at", IsoUtc(clock.now)}}));

    // Not due again for a day; then the failed ones go first.
    clock.now += 23 * H;
    EXPECT_FALSE(tester.RunIfDue().ran);
    clock.now += H;
    log.clear();
    EXPECT_EQ(tester.RunIfDue().failed, 2);
    std::vector<std::string> order;
    for (const auto& line : log)
        if (line.starts_with("restore test of "))
            order.push_back(line.substr(16, 5));
    EXPECT_EQ(order, (std::vector<std::string>{"depot", "north", "sales"}));
}

TEST_F(RestoreRound, TablesInTheScratchDatabaseAreDroppedOnlyWhenATestOfOursLeftThem)
{
    Store("sales", 50, 5);
    sql->Exec("CREATE TABLE items (x INT)");
    sql->Exec("INSERT INTO items VALUES (7)");

    // Someone else's: the round stops, nothing is touched, no branch marked.
    RestoreTester tester(Settings(), *catalog, clock, logTo);
    auto report = tester.RunRound({});
    EXPECT_NE(report.problem.find("already has items, not made by a restore test"), std::string::npos)
        << report.problem;
    EXPECT_EQ(report.passed + report.failed, 0);
    EXPECT_EQ(sql->Query("SELECT x FROM items")[0][0], "7");
    EXPECT_TRUE(catalog->RestoreTestsOf("sales", 10).empty());
    EXPECT_EQ(States()["sales"], "ok");

    // A test of ours cut short (killed while it loaded): its tables go, and
    // the test is made.
    catalog->SetFact("restore_test_tables", "sales, archive 1");
    report = tester.RunRound({"sales"});
    EXPECT_EQ(report.problem, "");
    EXPECT_EQ(report.passed, 1);
    EXPECT_EQ(ScratchTables(), std::vector<std::string>{});
    EXPECT_EQ(catalog->Fact("restore_test_tables"), std::optional<std::string>(""));

    // A scratch database that refuses the password: the round stops, the
    // password is in no line and no event.
    RestoreTestSettings wrong = Settings();
    wrong.scratch.password = "not-the-password-7741";
    log.clear();
    RestoreTester refused(wrong, *catalog, clock, logTo);
    report = refused.RunRound({"sales"});
    EXPECT_NE(report.problem.find("cannot connect"), std::string::npos) << report.problem;
    EXPECT_EQ(catalog->RestoreTestsOf("sales", 10).size(), 1u) << "the database's trouble is not the branch's";
    for (const auto& line : log)
        EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
    for (const auto& e : catalog->Events(10))
        EXPECT_EQ(e.text.find("not-the-password"), std::string::npos) << e.text;
}

// The one-shot command as the vendor runs it: the scratch database's password
// from the environment, the alert to the receiver, the results in branches
// and status.
TEST_F(RestoreRound, TheRestoreTestCommandTestsTellsAndNeverShowsThePassword)
{
    Store("sales", 300, 10);
    Damage(Store("depot", 300, 10));
    HttpReceiver http;
    auto conf = [&](const std::string& url) {
        WriteFile(tmp / "fleet.conf", "[archive]\npassword = " + kArchivePassword + "\n[store]\npath = " +
                                          home.string() + "\n[alerts]\nurl = " + http.Url("/alerts") +
                                          "\ndigest_at = off\n[restore_test]\ndatabase = " + url + "\n");
        ::chmod((tmp / "fleet.conf").c_str(), 0600);
    };
    auto fleet = [&](std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), {LINKHUB_FLEET_PROGRAM, "--config", (tmp / "fleet.conf").string()});
        return test::Run(args, env);
    };
    const std::string passwordEnv = "LINKHUB_FLEET_DB_PASSWORD=" + server.password;
    conf(Url());
    // Tell the alerts the branches are ok first (a restore test run by hand tells only changes).
    AlertsConfig told;
    told.url = http.Url("/alerts");
    Alerts(told, ExpectConfig{}, *catalog, [](const std::string&) {}).TellChanges(clock.NowSeconds());
    http.Take();

    auto r = fleet({"restore-test"}, {passwordEnv});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("restore tests: 1 passed, 1 failed"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(server.password), std::string::npos) << "the password was shown";
    std::vector<json> posts;
    for (const auto& q : http.Take())
        if (q.method == "POST")
            posts.push_back(json::parse(q.body));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Changes(posts[0]), std::vector<std::string>{"depot: ok -> failing"});
    EXPECT_EQ(ScratchTables(), std::vector<std::string>{});

    const json branches = json::parse(fleet({"branches", "--json"}).out);
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(branches[0]["state"], "failing");
    EXPECT_EQ(branches[0]["last_restore_test"]["ok"], false);
    EXPECT_TRUE(branches[1]["last_restore_test"]["duration_ms"].is_number()) << branches[1].dump();
    const auto status = fleet({"status", "--json"});
    EXPECT_EQ(status.status, 2);
    EXPECT_EQ(json::parse(status.out)["restore_tests"]["failed"], 1);
    EXPECT_NE(fleet({"status"}).out.find("restore tests: 1 passed, 1 failed, 0 not yet"), std::string::npos);

    // One branch by name; an unknown one; no password for the database.
    EXPECT_EQ(fleet({"restore-test", "sales"}, {passwordEnv}).status, 0);
    EXPECT_EQ(catalog->RestoreTestsOf("sales", 10).size(), 2u);
    EXPECT_EQ(fleet({"restore-test", "nowhere"}, {passwordEnv}).status, 1);
    r = fleet({"restore-test", "sales"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(catalog->RestoreTestsOf("sales", 10).size(), 2u) << "a refused login is not the branch's failure";

    // A password in the URL is refused, and not shown.
    conf("mysql://" + server.user + ":hunter2-secret@" + server.host + "/" + database);
    r = fleet({"restore-test"}, {passwordEnv});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("must not carry a password"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    // Without [restore_test] database there is nothing to test into.
    WriteFile(tmp / "fleet.conf", "[store]\npath = " + home.string() + "\n");
    ::chmod((tmp / "fleet.conf").c_str(), 0600);
    r = fleet({"restore-test"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("[restore_test]"), std::string::npos) << r.err;
}

// The service schedules the rounds: `run` tests at its start (no round made
// yet), beside its polls, and the alert of a failed test goes out after the
// next poll.
TEST_F(RestoreRound, RunTestsRestoresBesideItsPollsAndTheNextPollAlerts)
{
    Store("sales", 200, 10);
    Damage(Store("depot", 200, 10));
    HttpReceiver http;
    AlertsConfig told;
    told.url = http.Url("/alerts");
    Alerts(told, ExpectConfig{}, *catalog, [](const std::string&) {}).TellChanges(clock.NowSeconds());
    http.Take();
    FtpServer ftp;
    const auto settings = ftp.Settings();
    WriteFile(tmp / "fleet.conf",
              "[ftp]\nhost = " + settings.host + "\nport = " + std::to_string(settings.port) +
                  "\nuser = " + settings.user + "\npassword = " + *settings.password +
                  "\nconnect_timeout = 5\nreply_timeout = 5\nstall_timeout = 5\n[archive]\npassword = " +
                  kArchivePassword + "\n[store]\npath = " + home.string() +
                  "\n[collect]\npoll_seconds = 1\nworkers = 1\n[web]\nlisten = 127.0.0.1:0\n[alerts]\nurl = " +
                  http.Url("/alerts") + "\ndigest_at = off\n[restore_test]\ndatabase = " + Url() +
                  "\nevery_hours = 24\nshare = 50\n");
    ::chmod((tmp / "fleet.conf").c_str(), 0600);

    const std::string logFile = (tmp / "run.log").string();
    const std::string passwordEnv = "LINKHUB_FLEET_DB_PASSWORD=" + server.password;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::putenv(const_cast<char*>(passwordEnv.c_str()));
        ::execl(LINKHUB_FLEET_PROGRAM, LINKHUB_FLEET_PROGRAM, "--config", (tmp / "fleet.conf").c_str(), "run",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Stop {
        pid_t pid;
        int status = -1;
        int operator()()
        {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, &status, 0);
                pid = -1;
            }
            return status;
        }
        ~Stop() { (*this)(); }
    } stop{pid};

    std::vector<std::string> changes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (changes.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto& r : http.Take())
            if (r.method == "POST")
                for (const auto& c : Changes(json::parse(r.body)))
                    changes.push_back(c);
    }
    EXPECT_EQ(changes, std::vector<std::string>{"depot: ok -> failing"}) << ReadFile(logFile);
    const int status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_EQ(catalog->RestoreTestsOf("sales", 10).size(), 1u) << ReadFile(logFile);
    EXPECT_TRUE(catalog->RestoreTestsOf("sales", 10)[0].ok);
    ASSERT_EQ(catalog->RestoreTestsOf("depot", 10).size(), 1u) << "one round a day";
    EXPECT_FALSE(catalog->RestoreTestsOf("depot", 10)[0].ok);
    EXPECT_EQ(ScratchTables(), std::vector<std::string>{});
    const std::string said = ReadFile(logFile);
    EXPECT_NE(said.find("restore tests every 24 h into " + Url()), std::string::npos) << said;
    EXPECT_EQ(said.find(server.password), std::string::npos) << "the password was shown";
}

} // namespace
} // namespace linkhub::test
