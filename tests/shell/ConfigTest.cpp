/*
 * Tests Config::Parse and Config::Load from the outside: defaults from empty text, every key read
 * back, and refusals that name the file, the line, the key and the rule. Parse gets the text and
 * the name its messages start with; every refusal is a ConfigError, and the tests look for
 * substrings in what(). Load is tested on real files in temporary directories, with modes, owners
 * and symlinks set per case and stderr captured around each call. Secret values are checked to
 * stay out of every message and warning.
 */
#include "shell/Config.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using linkhub::Config;
using linkhub::ConfigError;
using linkhub::TlsMode;

TEST(Config, EmptyTextGivesDefaultsWithoutSecrets)
{
    // Empty text sets no key, so every field below shows its built-in default.
    const Config c = Config::Parse("", "linkhub.conf");
    EXPECT_EQ(c.ftp.port, 21);
    EXPECT_EQ(c.ftp.user, "orvoshop");
    EXPECT_EQ(c.ftp.tls, TlsMode::Try);
    EXPECT_EQ(c.ftp.connectTimeout, 30);
    EXPECT_EQ(c.ftp.stallTimeout, 60);
    EXPECT_EQ(c.ftp.maxRateKbps, 0);           // no cap
    EXPECT_FALSE(c.ftp.uploadHours.Limited()); // uploads at any time
    EXPECT_EQ(c.mysql.host, "localhost");
    EXPECT_EQ(c.mysql.port, 3306);
    EXPECT_EQ(c.mysql.user, "root");
    EXPECT_EQ(c.archive.program, "rar.exe");
    // Passwords test false when no line sets them, unlike the string fields above, which always
    // carry a default.
    EXPECT_FALSE(c.ftp.password);
    EXPECT_FALSE(c.mysql.password);
    EXPECT_FALSE(c.oracle.password);
    EXPECT_FALSE(c.archive.password);
    EXPECT_EQ(c.archive.passwordVia, linkhub::ArchiveConfig::PasswordVia::Env);
    EXPECT_EQ(c.mysql.readTimeout, 120);
    EXPECT_EQ(c.oracle.queryTimeout, 120);
    EXPECT_TRUE(c.archive.lowPriority);
    EXPECT_EQ(c.archive.threads, 0);
    EXPECT_EQ(c.archive.method, "bzip2");
    // The default method is already bzip2, but methodGiven stays false because no line in the text
    // named it.
    EXPECT_FALSE(c.archive.methodGiven);
}

TEST(Config, ReadsEveryKeyAndBothCommentStyles)
{
    // Mixes both comment marks, spaces around '=' or none, a value with an inner space ("p w")
    // kept whole, and a value that itself holds '=' ("DSN=tessera"), so only the first '=' splits
    // key from value.
    const Config c = Config::Parse(
        "; comment\n# another\n[ftp]\nhost = ftp.example.test\nport=2121\nuser = u\npassword = p w\n"
        "tls = require\nca_file = /etc/ca.pem\nconnect_timeout = 5\nstall_timeout = 7\nreply_timeout = 9\n"
        "operation_timeout = 120\nmin_rate_kbps = 4\nmax_rate_kbps = 64\nupload_hours = 20-06\n"
        "[mysql]\nhost=db\nport=3307\nsocket=/run/m.sock\nuser=acc\npassword=s\n"
        "[oracle]\nconnection = DSN=tessera\npassword = 9\n[archive]\nprogram = /usr/bin/pack\npassword = x\n"
        "password_via = env\npriority = normal\nthreads = 3\nmethod = deflate\n",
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
    EXPECT_EQ(c.ftp.operationTimeout, 120);
    EXPECT_EQ(c.ftp.minRateKbps, 4);
    EXPECT_EQ(c.ftp.maxRateKbps, 64);
    // "20-06" is read as whole hours and given back as HH:MM; the window runs across midnight.
    EXPECT_EQ(c.ftp.uploadHours.Text(), "20:00-06:00");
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
    // priority = normal clears lowPriority, which defaults to true.
    EXPECT_FALSE(c.archive.lowPriority);
    EXPECT_EQ(c.archive.threads, 3);
}

TEST(Config, BadLinesNameFileAndLine)
{
    struct Case {
        std::string text;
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
        {"[ftp]\nport = 2121x\n", "linkhub.conf:2: 'port' needs a whole number from 1 to 65535, not '2121x'"},
        {"[ftp]\ntls = maybe\n", "linkhub.conf:2: 'tls' must be try, require or off, not 'maybe'"},
        {"[ftp]\npassword = secret\n  continued\n", "linkhub.conf:3: an indented line continues no value"},
        {"[ftp]\npassword = secret\n\n\tport = 21\n", "linkhub.conf:4: an indented line continues no value"},
        {"[ftp]\nhost = a\n[mysql]\nhost = b\n[ftp]\nhost = c\n",
         "linkhub.conf:6: 'host' in [ftp] is set twice (first on line 2)"},
        {"[ftp]\nhost = " + std::string(5000, 'h') + "\nport = x\n", "linkhub.conf:3: 'port'"},
        {"[archive]\npassword_via = stdin\n", "linkhub.conf:2: 'password_via' must be env or argv"},
    };
    // Each case must throw; reaching ADD_FAILURE means Parse accepted the text.
    for (const auto& c : cases) {
        try {
            Config::Parse(c.text, "linkhub.conf");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(Config, LongLinesAreReadWholeAndIndentedKeysBeforeAnyValueAreTaken)
{
    const std::string longHost(5000, 'h');
    // The long value must come back whole, the '\r' of a CRLF end is dropped, ':' works as a
    // separator, a trailing "; the test port" is cut from the value, and an indented key before
    // any value is a setting, not a continuation.
    const Config c = Config::Parse("[ftp]\n  host = " + longHost + "\r\nport : 2121 ; the test port\n", "linkhub.conf");
    EXPECT_EQ(c.ftp.host, longHost);
    EXPECT_EQ(c.ftp.port, 2121);
    try {
        // The length 17 is given so the string keeps its embedded '\0' ("[ftp]\n" is 6, "host = a"
        // 8, NUL 1, "b" 1, "\n" 1); built from the literal alone it would stop at the NUL.
        Config::Parse(std::string("[ftp]\nhost = a\0b\n", 17), "linkhub.conf");
        ADD_FAILURE() << "a NUL byte was taken";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("linkhub.conf:2: holds a NUL byte"), std::string::npos) << e.what();
    }
}

TEST(Config, MissingFileGivesDefaults)
{
    // An absent file is read as empty text, not refused.
    const Config c = Config::Load("/nonexistent/linkhub.conf");
    EXPECT_EQ(c.ftp.port, 21);
}

TEST(Config, FileOthersMayChangeIsRefusedNamingFileAndFix)
{
    // The file names the program the agent starts: whoever may change it, or
    // replace it in its directory, could run programs as the agent.
    struct Case {
        const char* what;
        mode_t file, dir;
        uid_t owner;     // of the file
        const char* fix; // "" when the file is taken
    };
    // Owner checks compare against the effective uid; the case owned by uid 4242 needs root to
    // chown and is skipped otherwise.
    const uid_t me = ::geteuid();
    // Read bits are taken, with a warning when others may read; any write bit for group or others
    // on the file or its directory is refused with "chmod go-w", even on a sticky 01777 directory;
    // another owner is refused with "chown".
    const Case cases[] = {
        {"private", 0600, 0700, me, ""},
        {"readable by others", 0644, 0755, me, ""},
        {"readable by its own group", 0640, 0750, me, ""},
        {"group may write", 0620, 0700, me, "chmod go-w"},
        {"others may write", 0602, 0700, me, "chmod go-w"},
        {"directory group-writable", 0600, 0770, me, "chmod go-w"},
        {"directory world-writable, sticky", 0600, 01777, me, "chmod go-w"},
        {"owned by another user", 0600, 0700, 4242, "chown"},
    };
    for (const Case& c : cases) {
        if (c.owner != me && me != 0)
            continue; // only root can give a file away
        linkhub::test::TempDir dir;
        const auto conf = dir / "linkhub.conf";
        linkhub::test::WriteFile(conf, "[ftp]\nhost = h\npassword = conf-secret-77\n");
        ASSERT_EQ(::chmod(conf.c_str(), c.file), 0);
        // The directory mode is set only after the file is written, so modes are fixed before Load
        // runs.
        ASSERT_EQ(::chmod(dir.path().c_str(), c.dir), 0);
        if (c.owner != me) {
            ASSERT_EQ(::chown(conf.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        ::testing::internal::CaptureStderr();
        try {
            const Config loaded = Config::Load(conf);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_STREQ(c.fix, "") << c.what << ": taken";
            EXPECT_EQ(loaded.ftp.host, "h") << c.what;
            // The file's group is this process's own: reading by it is the
            // package's layout (root:linkhub 0640), not a warning.
            const bool othersRead = (c.file & 004) != 0;
            EXPECT_EQ(err.empty(), !othersRead) << c.what << ": " << err;
            if (othersRead) {
                EXPECT_NE(err.find(conf.string()), std::string::npos) << err;
                EXPECT_NE(err.find("chmod o-r"), std::string::npos) << err;
                // The warning is exactly one line, naming the path and "chmod o-r" but not the
                // password.
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
                EXPECT_EQ(err.find("conf-secret-77"), std::string::npos) << err;
            }
        } catch (const ConfigError& e) {
            ::testing::internal::GetCapturedStderr();
            const std::string msg = e.what();
            EXPECT_STRNE(c.fix, "") << c.what << ": refused: " << msg;
            EXPECT_NE(msg.find(conf.string()), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.fix), std::string::npos) << msg;
            // A refusal names the path and the fix but never the file's password.
            EXPECT_EQ(msg.find("conf-secret-77"), std::string::npos) << msg;
        }
        ::chmod(dir.path().c_str(), 0700);
    }
}

TEST(Config, ASettingsFileReachedThroughLinksIsHeldToTheRulesWhereverItLeads)
{
    // linkhub.conf in the agent's private directory may be a link; what it
    // leads to is what is read, so the directories on the way are checked as
    // the file's own would be: the same file is refused through a link as it
    // is when named directly.
    namespace fs = std::filesystem;
    // home and safe are private (0700); open is world-writable with the sticky bit, the kind of
    // directory every refusal must name.
    linkhub::test::TempDir home, open, safe;
    ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(safe.path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.path().c_str(), 01777), 0);
    const std::string text = "[ftp]\nhost = h\n";
    for (const fs::path& f : {open / "linkhub.conf", safe / "linkhub.conf"}) {
        linkhub::test::WriteFile(f, text);
        ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    }
    // open/sub leads to safe, so a path through it passes a directory others can write even though
    // the file itself is private.
    fs::create_directory_symlink(safe.path(), open / "sub");
    struct Case {
        const char* what;
        fs::path target;        // of home/linkhub.conf
        const char* refusedDir; // named in the refusal; nullptr when taken
    };
    // The second case is refused for open even though the file lives in safe; the relative link is
    // resolved from home, up one level and into safe.
    const Case cases[] = {
        {"a file in a world-writable directory", open / "linkhub.conf", "open"},
        {"a private file through a linked directory that others may replace", open / "sub" / "linkhub.conf", "open"},
        {"a private file", safe / "linkhub.conf", nullptr},
        {"a private file, by a relative link", fs::path("..") / safe.path().filename() / "linkhub.conf", nullptr},
    };
    for (const Case& c : cases) {
        const fs::path link = home / "linkhub.conf";
        fs::remove(link);
        fs::create_symlink(c.target, link);
        // Each refused target is also loaded by its own path, so the refusal must not depend on
        // the link; accepted cases are tried through the link only.
        for (const fs::path& named : {link, fs::path(c.target.is_absolute() ? c.target : home / c.target)}) {
            if (named != link && c.refusedDir == nullptr)
                continue;
            ::testing::internal::CaptureStderr();
            try {
                const Config loaded = Config::Load(named);
                ::testing::internal::GetCapturedStderr();
                EXPECT_EQ(c.refusedDir, nullptr) << c.what << " (" << named << "): taken";
                EXPECT_EQ(loaded.ftp.host, "h") << c.what;
            } catch (const ConfigError& e) {
                ::testing::internal::GetCapturedStderr();
                const std::string msg = e.what();
                ASSERT_NE(c.refusedDir, nullptr) << c.what << " (" << named << "): refused: " << msg;
                // The refusal names the world-writable directory with its fix, not the file's own
                // directory.
                EXPECT_NE(msg.find("fix: chmod go-w " + open.path().string()), std::string::npos) << msg;
                // The message also holds the path exactly as it was given to Load.
                EXPECT_NE(msg.find(named.string()), std::string::npos) << msg;
            }
        }
    }
}

TEST(Config, DatabaseWaitsAreBounded)
{
    // 7 and 600 both fall inside the 1 to 600 range, so 600 is the highest wait taken.
    const Config c = Config::Parse("[mysql]\nread_timeout = 7\n[oracle]\nquery_timeout = 600\n", "linkhub.conf");
    EXPECT_EQ(c.mysql.readTimeout, 7);
    EXPECT_EQ(c.oracle.queryTimeout, 600);
    // Zero, one past the top, a unit word, and a day's worth of seconds are all refused with the
    // same range text.
    for (const char* text : {"[mysql]\nread_timeout = 0\n", "[mysql]\nread_timeout = 601\n",
                             "[oracle]\nquery_timeout = 2 min\n", "[oracle]\nquery_timeout = 86400\n"}) {
        try {
            Config::Parse(text, "linkhub.conf");
            ADD_FAILURE() << text << ": taken";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("a whole number from 1 to 600"), std::string::npos) << e.what();
        }
    }
}

TEST(Config, EveryBadValueIsNamedWithFileKeyAndValue)
{
    // Each key that is checked at all, with a value it refuses: the message
    // starts with the file and line and names the key and the value as given.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        const char* rule; // what the message says is expected
    };
    // Each key has its own bounds: connect, stall and reply timeouts stop at 3600 while
    // operation_timeout goes to 86400; max_rate_kbps starts at 0, the value that means no cap,
    // while min_rate_kbps starts at 1. Word values match case exactly, so TRY and LOW are refused.
    // A 20-digit port is refused with the range text, and an empty value is quoted as not ''.
    const Case cases[] = {
        {"ftp", "port", "0", "a whole number from 1 to 65535"},
        {"ftp", "tls", "TRY", "try, require or off"},
        {"ftp", "connect_timeout", "30s", "a whole number from 1 to 3600"},
        {"ftp", "stall_timeout", "-1", "a whole number from 1 to 3600"},
        {"ftp", "reply_timeout", "3601", "a whole number from 1 to 3600"},
        {"ftp", "operation_timeout", "5 min", "a whole number from 1 to 86400"},
        {"ftp", "min_rate_kbps", "1.5", "a whole number from 1 to 1000000"},
        {"ftp", "max_rate_kbps", "-1", "a whole number from 0 to 1000000"},
        {"ftp", "max_rate_kbps", "64k", "a whole number from 0 to 1000000"},
        {"ftp", "upload_hours", "8pm-6am", "HH-HH or HH:MM-HH:MM"},
        {"ftp", "upload_hours", "06-06", "begins where it ends"},
        {"mysql", "port", "99999999999999999999", "a whole number from 1 to 65535"},
        {"archive", "keep_copies", "all", "a whole number from 0 to 1000000"},
        {"archive", "min_free_mb", "200MB", "a whole number from 0 to 100000000"},
        {"archive", "password_via", "stdin", "env or argv"},
        {"archive", "priority", "idle", "low or normal"},
        {"archive", "priority", "LOW", "low or normal"},
        {"archive", "threads", "0", "a whole number from 1 to 1024"},
        {"archive", "threads", "all", "a whole number from 1 to 1024"},
        {"archive", "method", "lzma", "'method' must be bzip2 or deflate, not 'lzma'"},
        {"notify", "method", "put", "get or post"},
        {"notify", "overdue_hours", "0", "a whole number from 1 to 100000"},
        {"notify", "timeout", "61", "a whole number from 1 to 60"},
        {"log", "max_kb", "", "a whole number from 1 to 1000000"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("; bad value\n[") + c.section + "]\n" + c.key + " = " + c.value + "\n";
        try {
            Config::Parse(text, "/etc/linkhub/linkhub.conf");
            ADD_FAILURE() << c.section << " " << c.key << " = " << c.value << ": taken";
        } catch (const ConfigError& e) {
            const std::string msg = e.what();
            // rfind from position 0 returning 0 means the message starts with the file name and
            // line.
            EXPECT_EQ(msg.rfind("/etc/linkhub/linkhub.conf:3: ", 0), 0u) << msg;
            EXPECT_NE(msg.find(std::string("'") + c.key + "'"), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.rule), std::string::npos) << msg;
            EXPECT_NE(msg.find(std::string("not '") + c.value + "'"), std::string::npos) << msg;
        }
    }
}

TEST(Config, ErrorsAroundSecretsNeverShowThem)
{
    // A password is never part of a message, whatever is wrong around it:
    // the message names the key and the line and leaves the value out.
    const std::string secret = "Hunter2-secret";
    struct Case {
        std::string text;
        const char* expected;
    };
    // Covers a repeated password, a misspelled key and an unknown section around a secret, a
    // continuation line that holds the secret itself, and a password line without '='; each
    // message names line and key but leaves the value out.
    const Case cases[] = {
        {"[ftp]\npassword = " + secret + "\npassword = " + secret + "x\n",
         "linkhub.conf:3: 'password' in [ftp] is set twice (first on line 2): keep one (the values are not shown)"},
        {"[archive]\npasswort = " + secret + "\n",
         "linkhub.conf:2: unknown key 'passwort' in [archive] (its value is not shown)"},
        {"[vault]\npassword = " + secret + "\n",
         "linkhub.conf:2: unknown section [vault] (the value of 'password' is not shown)"},
        {"[mysql]\npassword = " + secret + "\n   " + secret + "\n", "linkhub.conf:3: an indented line"},
        {"[oracle]\npassword " + secret + "\n", "linkhub.conf:2: malformed line"},
    };
    for (const Case& c : cases) {
        try {
            Config::Parse(c.text, "linkhub.conf");
            ADD_FAILURE() << c.expected << ": taken";
        } catch (const ConfigError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
            // Searching for "Hunter2" alone also catches a message that shows only part of the
            // secret.
            EXPECT_EQ(msg.find("Hunter2"), std::string::npos) << msg;
        }
    }
}
