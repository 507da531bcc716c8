// What the fleet tells after each poll, sent to a receiver on 127.0.0.1: one
// call per poll with every branch whose state changed, nothing twice (not
// even after a restart), a summary once a day, and the collector's own
// heartbeat; the command gets the same news in its environment.
#include "fleet/Alerts.hpp"
#include "fleet/BranchState.hpp"
#include "HttpReceiver.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <sys/stat.h>
#include <thread>

namespace linkhub::fleet {
namespace {

using nlohmann::json;
constexpr std::int64_t H = 3600;

std::int64_t Utc(int y, int mo, int d, int h, int mi = 0)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// 06:00 UTC: the daily summary (08:00) is two hours away.
const std::int64_t T0 = Utc(2027, 1, 4, 6);

class AlertsOn : public ::testing::Test {
protected:
    AlertsOn() : catalog_(OpenSqliteCatalog(dir_ / "catalog.sqlite"))
    {
        config_.url = http_.Url("/alerts");
        config_.heartbeatUrl = http_.Url("/hb/0b5e7");
        config_.digestMinute = 8 * 60;
        config_.maxWaiting = 100;
        config_.timeoutSeconds = 5;
        config_.baseDir = dir_.path();
        // Daily archives, the newest at T0.
        for (const std::string branch : {"sales", "depot"})
            for (int i = 7; i >= 0; --i)
                Archive(branch, T0 - i * 24 * H);
    }

    void Archive(const std::string& branch, std::int64_t at)
    {
        JournalRow j;
        j.branch = branch;
        j.remotePath = "/c/" + branch + ".r";
        j.claimedPath = j.remotePath;
        j.createdAt = j.updatedAt = at;
        j.id = catalog_->BeginClaim(j);
        j.stage = Stage::Stored;
        ArchiveRow a;
        a.branch = branch;
        a.path = "store/" + branch + "/" + std::to_string(at) + ".r";
        a.receivedAt = a.verifiedAt = at;
        a.bytes = 10;
        a.sha256 = branch + std::to_string(at);
        catalog_->CommitArchive(a, j);
    }

    // One poll as the service makes it, at `now`.
    void Poll(Alerts& alerts, std::int64_t now, bool failed = false, int waiting = 0)
    {
        alerts.PollStarting();
        alerts.PollEnded(failed, waiting, now);
    }

    // The alert POSTs among the requests since the last look (heartbeats set aside).
    std::vector<json> Posts()
    {
        std::vector<json> out;
        heartbeats_.clear();
        for (const auto& r : http_.Take()) {
            if (r.method == "POST")
                out.push_back(json::parse(r.body));
            else
                heartbeats_.push_back(r.method + " " + r.path);
        }
        return out;
    }

    static std::vector<std::string> Changes(const json& post)
    {
        std::vector<std::string> out;
        for (const auto& c : post["changes"])
            out.push_back(c["branch"].get<std::string>() + ": " + c["from"].get<std::string>() + " -> " +
                          c["to"].get<std::string>());
        return out;
    }

    test::TempDir dir_;
    test::HttpReceiver http_;
    std::unique_ptr<Catalog> catalog_;
    AlertsConfig config_;
    ExpectConfig expect_;
    std::vector<std::string> heartbeats_;
};

TEST_F(AlertsOn, EachPollSendsOneCallWithEveryChangeAndNothingTwiceAcrossARestart)
{
    catalog_->EnsureBranch("west", T0);
    config_.digestMinute = -1; // the summary has a test of its own
    {
        Alerts alerts(config_, expect_, *catalog_, [](const std::string&) {});
        Poll(alerts, T0 + H);
        auto posts = Posts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0]["event"], "changes");
        EXPECT_EQ(Changes(posts[0]),
                  (std::vector<std::string>{"depot: never collected -> ok", "sales: never collected -> ok"}))
            << "west was never collected, and still is: no news";
        EXPECT_EQ(posts[0]["summary"]["states"]["ok"], 2);
        EXPECT_EQ(posts[0]["summary"]["states"]["never collected"], 1);

        Poll(alerts, T0 + 2 * H);
        EXPECT_TRUE(Posts().empty()) << "nothing changed";

        // sales begins its next upload: every branch does daily, no news.
        catalog_->RecordUploads({{"sales", 60, 1000}}, T0 + 3 * H);
        Poll(alerts, T0 + 3 * H);
        EXPECT_TRUE(Posts().empty());

        // Both are late at once: one call with both.
        catalog_->RecordUploads({}, T0 + 31 * H);
        Poll(alerts, T0 + 31 * H);
        posts = Posts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(Changes(posts[0]), (std::vector<std::string>{"depot: ok -> late", "sales: ok -> late"}));
        EXPECT_EQ(posts[0]["changes"][0]["detail"], "no archive for 31 h (expected every 24 h)");
    }
    // A restart tells nothing again.
    catalog_ = OpenSqliteCatalog(dir_ / "catalog.sqlite");
    Alerts alerts(config_, expect_, *catalog_, [](const std::string&) {});
    Poll(alerts, T0 + 32 * H);
    EXPECT_TRUE(Posts().empty()) << "the states told are in the catalog";
    // A late branch that starts to upload is not news yet; the archive it ends in is.
    catalog_->RecordUploads({{"sales", 0, 10}, {"depot", 0, 10}}, T0 + 32 * H + 60);
    Poll(alerts, T0 + 32 * H + 60);
    EXPECT_TRUE(Posts().empty());
    catalog_->RecordUploads({{"depot", 0, 10}}, T0 + 33 * H);

    // A receiver that fails loses nothing: the next poll sends the change again.
    Archive("sales", T0 + 33 * H);
    AlertsConfig failing = config_;
    failing.url = http_.Url("/fail-now");
    Alerts broken(failing, expect_, *catalog_, [](const std::string&) {});
    Poll(broken, T0 + 33 * H);
    Posts();
    Poll(alerts, T0 + 34 * H);
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Changes(posts[0]), (std::vector<std::string>{"sales: late -> ok"}));

    // depot's upload never grows: stuck; gone, and the branch overdue.
    Poll(alerts, T0 + 39 * H);
    EXPECT_EQ(Changes(Posts().at(0)), (std::vector<std::string>{"depot: late -> stuck upload"}));
    catalog_->RecordUploads({}, T0 + 55 * H);
    Poll(alerts, T0 + 55 * H);
    EXPECT_EQ(Changes(Posts().at(0)), (std::vector<std::string>{"depot: stuck upload -> overdue"}));
    ASSERT_TRUE(catalog_->Mute("depot", T0 + 80 * H, "closed for stocktaking", T0 + 56 * H));
    Poll(alerts, T0 + 56 * H);
    EXPECT_EQ(Changes(Posts().at(0)), (std::vector<std::string>{"depot: overdue -> muted"}));
    Poll(alerts, T0 + 79 * H);
    posts = Posts();
    ASSERT_EQ(posts.size(), 1u) << "sales went late meanwhile";
    EXPECT_EQ(Changes(posts[0]), (std::vector<std::string>{"sales: ok -> late"}));
    Poll(alerts, T0 + 80 * H);
    EXPECT_EQ(Changes(Posts().at(0)), (std::vector<std::string>{"depot: muted -> overdue"}));

    // Every change was written down as an event of its branch.
    int stateEvents = 0;
    for (const auto& e : catalog_->Events(100))
        stateEvents += e.kind == "state";
    EXPECT_EQ(stateEvents, 10);
}

TEST_F(AlertsOn, TheCustomerDirectoryFillingUpIsAnAlertAndSoIsItsReturn)
{
    Alerts alerts(config_, expect_, *catalog_, [](const std::string&) {});
    Poll(alerts, T0 + H, false, 10);
    Posts();
    Poll(alerts, T0 + H + 60, false, 101);
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0]["changes"].empty());
    EXPECT_EQ(posts[0]["waiting"], json({{"count", 101}, {"max", 100}, {"over", true}}));
    Poll(alerts, T0 + H + 120, false, 150);
    EXPECT_TRUE(Posts().empty()) << "told once";
    Poll(alerts, T0 + H + 180, true, -1);
    EXPECT_TRUE(Posts().empty()) << "a poll without a listing says nothing of the directory";
    Poll(alerts, T0 + H + 240, false, 100);
    posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["waiting"]["over"], false);
}

TEST_F(AlertsOn, TheDailySummaryGoesOnceADayAtItsTime)
{
    Alerts alerts(config_, expect_, *catalog_, [](const std::string&) {});
    Poll(alerts, T0 + H); // 07:00: the first changes, no summary yet
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["event"], "changes");

    ASSERT_TRUE(catalog_->Mute("depot", T0 + 100 * H, "renovation", T0 + H));
    Poll(alerts, T0 + 2 * H); // 08:00
    posts = Posts();
    ASSERT_EQ(posts.size(), 2u) << "the mute, then the summary";
    const json& digest = posts[1];
    EXPECT_EQ(digest["event"], "digest");
    EXPECT_EQ(digest["at"], "2027-01-04T08:00:00Z");
    EXPECT_EQ(digest["summary"]["branches"], 2);
    EXPECT_EQ(digest["summary"]["states"]["ok"], 1);
    EXPECT_EQ(digest["summary"]["states"]["muted"], 1);
    ASSERT_EQ(digest["branches"].size(), 1u) << "the branches that are not ok";
    EXPECT_EQ(digest["branches"][0], json({{"branch", "depot"}, {"state", "muted"}, {"detail", "renovation"}}));

    Poll(alerts, T0 + 3 * H);
    Poll(alerts, T0 + 17 * H); // 23:00
    EXPECT_TRUE(Posts().empty()) << "one summary a day";
    Poll(alerts, T0 + 25 * H); // 07:00 the next day
    EXPECT_TRUE(Posts().empty());
    // A restart that day does not send it again either.
    Alerts again(config_, expect_, *catalog_, [](const std::string&) {});
    Poll(again, T0 + 26 * H + 30 * 60); // 08:30
    posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["event"], "digest");
    EXPECT_EQ(posts[0]["at"], "2027-01-05T08:30:00Z");
    Poll(again, T0 + 27 * H);
    EXPECT_TRUE(Posts().empty());
}

TEST_F(AlertsOn, TheHeartbeatPingsStartThenSuccessOrFail)
{
    config_.url.clear();
    Alerts alerts(config_, expect_, *catalog_, [](const std::string&) {});
    alerts.PollStarting();
    alerts.PollEnded(false, 0, T0 + H);
    alerts.PollStarting();
    alerts.PollEnded(true, -1, T0 + 2 * H);
    EXPECT_TRUE(Posts().empty()) << "no alert url, no alerts";
    EXPECT_EQ(heartbeats_, (std::vector<std::string>{"GET /hb/0b5e7/start", "GET /hb/0b5e7", "GET /hb/0b5e7/start",
                                                     "GET /hb/0b5e7/fail"}));
    // A check URL with a query keeps it at the end.
    EXPECT_EQ(HeartbeatUrl("https://hc.example/ping/k3y?create=1", "start"),
              "https://hc.example/ping/k3y/start?create=1");
    EXPECT_EQ(HeartbeatUrl("https://hc.example/ping/k3y/", "fail"), "https://hc.example/ping/k3y/fail");
    EXPECT_EQ(HeartbeatUrl("https://hc.example/ping/k3y", ""), "https://hc.example/ping/k3y");
}

TEST_F(AlertsOn, TheCommandGetsTheNewsInItsEnvironmentAndTheLogNoSecret)
{
    const auto script = dir_ / "record-alert";
    test::WriteFile(script,
                    "#!/bin/sh\n"
                    "# what the fleet passed: its arguments and LINKHUB_FLEET_* variables\n"
                    "{ echo \"args: $*\"; env | grep '^LINKHUB_FLEET_' | sort;\n"
                    "  printf 'changes: [%s]\\n' \"$LINKHUB_FLEET_CHANGES\"; } > \"$1.tmp\"\n"
                    "mv \"$1.tmp\" \"$1\"\n");
    ::chmod(script.c_str(), 0700);
    const auto out = dir_ / "alert.txt";
    config_.command = "record-alert " + out.string();
    config_.url = "http://alerts:s3cretpw@127.0.0.1:1/hook?key=k3y"; // nothing listens there
    std::vector<std::string> log;
    Alerts alerts(config_, expect_, *catalog_, [&log](const std::string& l) { log.push_back(l); });
    Poll(alerts, T0 + H);
    test::RunResult none;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(out)) << "the command did not run";
    const std::string got = test::ReadFile(out);
    EXPECT_NE(got.find("args: " + out.string() + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("LINKHUB_FLEET_EVENT=changes\n"), std::string::npos) << got;
    EXPECT_NE(got.find("LINKHUB_FLEET_CHANGE_COUNT=2\n"), std::string::npos) << got;
    EXPECT_NE(got.find("changes: [depot: never collected -> ok\nsales: never collected -> ok\n]"), std::string::npos)
        << got;
    EXPECT_NE(got.find("LINKHUB_FLEET_SUMMARY=2 branches: 2 ok\n"), std::string::npos) << got;
    EXPECT_NE(got.find("LINKHUB_FLEET_AT=2027-01-04T07:00:00Z\n"), std::string::npos) << got;
    // The URL could not be reached: said, with its origin only.
    std::string all;
    for (const auto& l : log)
        all += l + "\n";
    EXPECT_NE(all.find("alert not sent to http://127.0.0.1:1"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cretpw"), std::string::npos) << all;
    EXPECT_EQ(all.find("k3y"), std::string::npos) << all;
    EXPECT_EQ(all.find("hook"), std::string::npos) << all;
}

} // namespace
} // namespace linkhub::fleet
