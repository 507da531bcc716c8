// fleet.conf is read as strictly as the agent's settings, and its secrets
// never show in an error.
#include "fleet/FleetConfig.hpp"
#include "platform/IniFile.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace linkhub::fleet {
namespace {

TEST(FleetConfig, ReadsEverySectionAndPerBranchPasswords)
{
    test::TempDir dir;
    test::WriteFile(dir / "passwords", "sales = s3cret-sales\n");
    test::WriteFile(dir / "fleet.conf",
                    "[ftp]\nhost = 127.0.0.1\nport = 2121\npassword = ftp-secret\n"
                    "directory = /srv/cust/x\n[archive]\npassword = common\n"
                    "passwords_file = passwords\n[store]\npath = /tmp/f\n"
                    "[retention]\nkeep_last = 3\nmonthly = 2\n[collect]\npoll_seconds = 5\n"
                    "workers = 3\nmax_ratio = 50\n[restore]\npassword = db\n");
    ::chmod((dir / "fleet.conf").c_str(), 0600);
    ::chmod((dir / "passwords").c_str(), 0600);
    const auto c = FleetConfig::Load(dir / "fleet.conf");
    EXPECT_EQ(c.ftp.port, 2121);
    EXPECT_EQ(c.directory, "/srv/cust/x");
    EXPECT_EQ(c.storePath, "/tmp/f");
    EXPECT_EQ(c.retention.keepLast, 3);
    EXPECT_EQ(c.retention.daily, 14);
    EXPECT_EQ(c.retention.monthly, 2);
    EXPECT_EQ(c.pollSeconds, 5);
    EXPECT_EQ(c.Workers(), 3);
    EXPECT_EQ(c.maxRatio, 50);
    EXPECT_EQ(c.PasswordOf("sales"), std::optional<std::string>("s3cret-sales"));
    EXPECT_EQ(c.PasswordOf("depot"), std::optional<std::string>("common"));
    EXPECT_EQ(c.restorePassword, std::optional<std::string>("db"));
}

TEST(FleetConfig, RefusesWhatItDoesNotKnowWithoutShowingSecrets)
{
    struct Case {
        std::string text;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"[ftp]\npasword = topsecret\n", "unknown key 'pasword' in [ftp]"},
        {"[webpage]\nport = topsecret\n", "unknown section [webpage]"},
        {"[web]\nport = topsecret\n", "unknown key 'port' in [web]"},
        {"[web]\nallow_plain_http = sure\n", "'allow_plain_http' is yes or no"},
        {"[web]\nlisten = \n", "'listen' needs host:port"},
        {"[archive]\npassword = topsecret\npassword = topsecret\n", "set twice"},
        {"[collect]\nworkers = many\n", "'workers' needs a whole number"},
        {"[ftp]\ntls = maybe\n", "'tls' must be try, require or off"},
        {"[expect]\nhours = many\n", "'hours' needs a whole number"},
        {"[expect]\nsales = 0\n", "'sales' needs a whole number from 1"},
        {"[expect]\n../x = 3\n", "neither hours, stuck_hours, a branch's name nor a pattern"},
        {"[alerts]\nurl = ftp://u:topsecret@h/x\n", "'url' needs an http:// or https:// URL"},
        {"[alerts]\nheartbeat_url = topsecret\n", "'heartbeat_url' needs an http:// or https:// URL"},
        {"[alerts]\ndigest_at = 25:00\n", "'digest_at' needs a time of day HH:MM"},
        {"[alerts]\nmax_waiting = 0\n", "'max_waiting' needs a whole number"},
        {"[alerts]\ncommand = \n", "'command' needs a program"},
        {"[alerts]\nmail = topsecret\n", "unknown key 'mail' in [alerts]"},
        {"[restore_test]\ndatabase = mysql://u:topsecret@127.0.0.1/scratch\n", "must not carry a password"},
        {"[restore_test]\ndatabase = postgres://topsecret@h/x\n", "'database' in [restore_test]"},
        {"[restore_test]\ndatabase = mysql://u@127.0.0.1\n", "no database after the host"},
        {"[restore_test]\nshare = 0\n", "'share' needs a whole number from 1 to 100"},
        {"[restore_test]\nshare = 101\n", "'share' needs a whole number from 1 to 100"},
        {"[restore_test]\nevery_hours = 0\n", "'every_hours' needs a whole number"},
        {"[restore_test]\nuser = topsecret\n", "unknown key 'user' in [restore_test]"},
    };
    for (const auto& c : cases) {
        try {
            FleetConfig::Parse(c.text, "fleet.conf");
            ADD_FAILURE() << "took: " << c.text;
        } catch (const ConfigError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_EQ(what.find("topsecret"), std::string::npos) << what;
            EXPECT_EQ(what.rfind("fleet.conf:", 0), 0u) << what;
        }
    }
}

TEST(FleetConfig, ReadsExpectAndAlerts)
{
    const auto c = FleetConfig::Parse(
        "[expect]\nhours = 12\nstuck_hours = 3\nshop-* = 48\nshop-7 = 6\nsales = 2\n"
        "[alerts]\nurl = https://hooks.example/x\ncommand = notify-team --fleet\n"
        "heartbeat_url = https://hc.example/ping/k\ndigest_at = 07:30\n"
        "max_waiting = 500\ntimeout = 20\n",
        "fleet.conf");
    EXPECT_EQ(c.expect.hours, 12);
    EXPECT_EQ(c.expect.stuckHours, 3);
    EXPECT_EQ(c.expect.HoursFor("sales"), std::optional<int>(2));
    EXPECT_EQ(c.expect.HoursFor("shop-1"), std::optional<int>(48));
    EXPECT_EQ(c.expect.HoursFor("shop-7"), std::optional<int>(6)) << "its own line beats the pattern before it";
    EXPECT_EQ(c.expect.HoursFor("shop"), std::nullopt);
    EXPECT_EQ(c.expect.HoursFor("depot"), std::nullopt);
    EXPECT_EQ(c.alerts.url, "https://hooks.example/x");
    EXPECT_EQ(c.alerts.command, "notify-team --fleet");
    EXPECT_EQ(c.alerts.heartbeatUrl, "https://hc.example/ping/k");
    EXPECT_EQ(c.alerts.digestMinute, 7 * 60 + 30);
    EXPECT_EQ(c.alerts.maxWaiting, 500);
    EXPECT_EQ(c.alerts.timeoutSeconds, 20);
    const auto d = FleetConfig::Parse("[alerts]\ndigest_at = off\n", "fleet.conf");
    EXPECT_EQ(d.alerts.digestMinute, -1);
    const FleetConfig defaults;
    EXPECT_EQ(defaults.expect.hours, 24);
    EXPECT_EQ(defaults.expect.stuckHours, 6);
    EXPECT_EQ(defaults.alerts.digestMinute, 8 * 60);
}

// The scratch database's password: the environment, else its own, else the
// restore's, as `restore --to` takes its own.
TEST(FleetConfig, ReadsRestoreTestsAndWhereTheScratchPasswordComesFrom)
{
    ::unsetenv("LINKHUB_FLEET_DB_PASSWORD");
    const FleetConfig defaults;
    EXPECT_FALSE(defaults.restoreTest.Enabled());
    EXPECT_EQ(defaults.restoreTest.everyHours, 24);
    EXPECT_EQ(defaults.restoreTest.share, 10);
    auto c = FleetConfig::Parse(
        "[restore]\npassword = restore-pw\n[restore_test]\n"
        "database = mysql://tester@127.0.0.1:3307/scratch\nevery_hours = 6\nshare = 25\n",
        "fleet.conf");
    EXPECT_TRUE(c.restoreTest.Enabled());
    EXPECT_EQ(c.restoreTest.database, "mysql://tester@127.0.0.1:3307/scratch");
    EXPECT_EQ(c.restoreTest.everyHours, 6);
    EXPECT_EQ(c.restoreTest.share, 25);
    EXPECT_EQ(c.RestoreTestPassword(), std::optional<std::string>("restore-pw"));
    c.restoreTest.password = "scratch-pw";
    EXPECT_EQ(c.RestoreTestPassword(), std::optional<std::string>("scratch-pw"));
    EXPECT_EQ(c.RestorePassword(), std::optional<std::string>("restore-pw"));
    ::setenv("LINKHUB_FLEET_DB_PASSWORD", "env-pw", 1);
    EXPECT_EQ(c.RestoreTestPassword(), std::optional<std::string>("env-pw"));
    EXPECT_EQ(c.RestorePassword(), std::optional<std::string>("env-pw"));
    ::unsetenv("LINKHUB_FLEET_DB_PASSWORD");
}

TEST(FleetConfig, RefusesAFileOthersMayChange)
{
    test::TempDir dir;
    test::WriteFile(dir / "fleet.conf", "[ftp]\nhost = x\n");
    ::chmod((dir / "fleet.conf").c_str(), 0620);
    EXPECT_THROW(FleetConfig::Load(dir / "fleet.conf"), ConfigError);
    ::chmod((dir / "fleet.conf").c_str(), 0600);
    test::WriteFile(dir / "pw", "sales = x\n");
    ::chmod((dir / "pw").c_str(), 0666);
    test::WriteFile(dir / "fleet.conf", "[archive]\npasswords_file = pw\n");
    EXPECT_THROW(FleetConfig::Load(dir / "fleet.conf"), ConfigError) << "the passwords file too";
}

} // namespace
} // namespace linkhub::fleet
