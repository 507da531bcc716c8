// fleet.conf is read as strictly as the agent's settings, and its secrets
// never show in an error.
#include "fleet/FleetConfig.hpp"
#include "platform/IniFile.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace linkhub::fleet {
namespace {

TEST(FleetConfig, ReadsEverySectionAndPerBranchPasswords) {
    test::TempDir dir;
    test::WriteFile(dir / "passwords", "sales = s3cret-sales\n");
    test::WriteFile(dir / "fleet.conf", "[ftp]\nhost = 127.0.0.1\nport = 2121\npassword = ftp-secret\n"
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

TEST(FleetConfig, RefusesWhatItDoesNotKnowWithoutShowingSecrets) {
    struct Case {
        std::string text;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"[ftp]\npasword = topsecret\n", "unknown key 'pasword' in [ftp]"},
        {"[web]\nport = topsecret\n", "unknown section [web]"},
        {"[archive]\npassword = topsecret\npassword = topsecret\n", "set twice"},
        {"[collect]\nworkers = many\n", "'workers' needs a whole number"},
        {"[ftp]\ntls = maybe\n", "'tls' must be try, require or off"},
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

TEST(FleetConfig, RefusesAFileOthersMayChange) {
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
