#include "shell/Config.hpp"

#include <gtest/gtest.h>

using linkhub::Config;
using linkhub::ConfigError;
using linkhub::TlsMode;

TEST(Config, EmptyTextGivesDefaultsWithoutSecrets)
{
    const Config c = Config::Parse("", "linkhub.conf");
    EXPECT_EQ(c.ftp.port, 21);
    EXPECT_EQ(c.ftp.user, "orvoshop");
    EXPECT_EQ(c.ftp.tls, TlsMode::Try);
    EXPECT_EQ(c.ftp.connectTimeout, 30);
    EXPECT_EQ(c.ftp.stallTimeout, 60);
    EXPECT_EQ(c.mysql.host, "localhost");
    EXPECT_EQ(c.mysql.port, 3306);
    EXPECT_EQ(c.mysql.user, "root");
    EXPECT_EQ(c.archive.program, "rar.exe");
    EXPECT_FALSE(c.ftp.password);
    EXPECT_FALSE(c.mysql.password);
    EXPECT_FALSE(c.oracle.password);
    EXPECT_FALSE(c.archive.password);
    EXPECT_EQ(c.archive.passwordVia, linkhub::ArchiveConfig::PasswordVia::Argv);
}

TEST(Config, ReadsEveryKeyAndBothCommentStyles)
{
    const Config c = Config::Parse(
        "; comment\n# another\n[ftp]\nhost = ftp.example.test\nport=2121\nuser = u\npassword = p w\n"
        "tls = require\nca_file = /etc/ca.pem\nconnect_timeout = 5\nstall_timeout = 7\nreply_timeout = 9\n"
        "[mysql]\nhost=db\nport=3307\nsocket=/run/m.sock\nuser=acc\npassword=s\n"
        "[oracle]\nconnection = DSN=tessera\npassword = 9\n[archive]\nprogram = /usr/bin/pack\npassword = x\n"
        "password_via = env\n",
        "linkhub.conf");
    EXPECT_EQ(c.ftp.host, "ftp.example.test");
    EXPECT_EQ(c.ftp.port, 2121);
    EXPECT_EQ(c.ftp.user, "u");
    EXPECT_EQ(c.ftp.password, "p w");
    EXPECT_EQ(c.ftp.tls, TlsMode::Require);
    EXPECT_EQ(c.ftp.caFile, "/etc/ca.pem");
    EXPECT_EQ(c.ftp.connectTimeout, 5);
    EXPECT_EQ(c.ftp.stallTimeout, 7);
    EXPECT_EQ(c.ftp.replyTimeout, 9);
    EXPECT_EQ(c.mysql.host, "db");
    EXPECT_EQ(c.mysql.port, 3307);
    EXPECT_EQ(c.mysql.socket, "/run/m.sock");
    EXPECT_EQ(c.mysql.user, "acc");
    EXPECT_EQ(c.mysql.password, "s");
    EXPECT_EQ(c.oracle.connection, "DSN=tessera");
    EXPECT_EQ(c.oracle.password, "9");
    EXPECT_EQ(c.archive.program, "/usr/bin/pack");
    EXPECT_EQ(c.archive.password, "x");
    EXPECT_EQ(c.archive.passwordVia, linkhub::ArchiveConfig::PasswordVia::Env);
}

TEST(Config, BadLinesNameFileAndLine)
{
    struct Case {
        const char* text;
        const char* expected; // substring of the message
    };
    const Case cases[] = {
        {"[ftp]\nhost = a\nthis is not a setting\n", "linkhub.conf:3: malformed line"},
        {"[ftp]\nhots = a\n", "linkhub.conf:2: unknown key 'hots' in [ftp]"},
        {"\n\n[nope]\nkey = 1\n", "linkhub.conf:4: unknown section [nope]"},
        {"[ftp]\nport = 70000\n", "linkhub.conf:2: 'port' needs a whole number from 1 to 65535"},
        {"[ftp]\nport = 21x\n", "linkhub.conf:2: 'port'"},
        {"[ftp]\ntls = maybe\n", "linkhub.conf:2: 'tls' must be try, require or off"},
        {"[mysql\nhost = a\n", "linkhub.conf:1: malformed line"},
        {"[archive]\npassword_via = stdin\n", "linkhub.conf:2: 'password_via' must be env or argv"},
    };
    for (const auto& c : cases) {
        try {
            Config::Parse(c.text, "linkhub.conf");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(Config, MissingFileGivesDefaults)
{
    const Config c = Config::Load("/nonexistent/linkhub.conf");
    EXPECT_EQ(c.ftp.port, 21);
}
