// Who may see the fleet's page: the listener rules, the users file, the
// brake on guessing (on a clock the test holds), and what the page and the
// metrics do with hostile text.
#include "fleet/FleetConfig.hpp"
#include "fleet/Metrics.hpp"
#include "fleet/WebAccess.hpp"
#include "fleet/WebPage.hpp"
#include "platform/IniFile.hpp"

#include <gtest/gtest.h>

using namespace linkhub;
using namespace linkhub::fleet;

TEST(WebAccess, ListenerRules)
{
    // says is a fragment the problem text must contain; an empty one means the listener is
    // allowed.
    struct Case {
        std::string listen;
        std::string users, cert, key;
        bool plain = false;
        std::string says; // empty: allowed
    };
    // Any loopback address, port 0 and localhost pass; a wildcard address needs a users file; a
    // LAN address with users needs TLS unless plain HTTP is allowed; a lone tls_cert fails even on
    // loopback; a bare port, a port above 65535, an unbracketed IPv6 address and an empty port are
    // malformed.
    const std::vector<Case> cases = {
        {"127.0.0.1:8470", "", "", "", false, ""},
        {"127.0.0.2:0", "", "", "", false, ""},
        {"[::1]:8470", "", "", "", false, ""},
        {"localhost:8470", "", "", "", false, ""},
        {"0.0.0.0:8470", "", "", "", false, "set [web] users_file"},
        {"[::]:8470", "", "", "", false, "set [web] users_file"},
        {"192.168.1.5:8470", "users", "", "", false, "set [web] tls_cert and tls_key"},
        {"192.168.1.5:8470", "users", "", "", true, ""},
        {"192.168.1.5:8470", "users", "c.pem", "k.pem", false, ""},
        {"127.0.0.1:8470", "", "c.pem", "", false, "both tls_cert and tls_key"},
        {"8470", "", "", "", false, "is not host:port"},
        {"127.0.0.1:99999", "", "", "", false, "is not host:port"},
        {"::1:8470", "", "", "", false, "is not host:port"},
        {"127.0.0.1:", "", "", "", false, "is not host:port"},
    };
    for (const auto& c : cases) {
        WebConfig web;
        web.listen = c.listen;
        web.usersFile = c.users;
        web.tlsCert = c.cert;
        web.tlsKey = c.key;
        web.allowPlainHttp = c.plain;
        // ListenProblem returns an empty string when the listener is acceptable, otherwise the
        // message checked below.
        const std::string problem = ListenProblem(web);
        if (c.says.empty())
            EXPECT_EQ("", problem) << c.listen;
        else
            EXPECT_NE(problem.find(c.says), std::string::npos) << c.listen << ": " << problem;
    }
}

TEST(WebAccess, FailedLoginsBlockAnAddressForAWhile)
{
    // Going by the trace below: five failures count, a gap of over 60 seconds starts the count
    // again, and a block lasts 300 seconds.
    LoginLimiter limiter(5, 60, 300);
    std::int64_t now = 1000;
    // Four failures, then a minute's pause: the count starts again.
    for (int i = 0; i < 4; ++i)
        limiter.Failed("10.0.0.1", now++);
    // The first four failures fall at 1000–1003 and now becomes 1064, a gap of 61 seconds, so the
    // next four start a new count.
    now += 60;
    for (int i = 0; i < 4; ++i)
        limiter.Failed("10.0.0.1", now++);
    EXPECT_EQ(0, limiter.Blocked("10.0.0.1", now));
    limiter.Failed("10.0.0.1", now);
    // Blocked returns the seconds left: the fifth failure at 1068 gives 300, at 1068 + 299 one is
    // left, at 1068 + 300 none.
    EXPECT_EQ(300, limiter.Blocked("10.0.0.1", now));
    EXPECT_EQ(0, limiter.Blocked("10.0.0.2", now)); // another address is not held back
    EXPECT_EQ(1, limiter.Blocked("10.0.0.1", now + 299));
    EXPECT_EQ(0, limiter.Blocked("10.0.0.1", now + 300));
    // A good login forgets the failures before it.
    for (int i = 0; i < 4; ++i)
        limiter.Failed("10.0.0.3", now);
    // Succeeded clears the four failures, so the single failure after it is the first of a new
    // count.
    limiter.Succeeded("10.0.0.3");
    limiter.Failed("10.0.0.3", now);
    EXPECT_EQ(0, limiter.Blocked("10.0.0.3", now));
}

TEST(WebAccess, UsersFileAndPasswords)
{
    const std::string hash = HashPassword("correct horse");
    EXPECT_TRUE(hash.starts_with("$argon2id$"));
    EXPECT_EQ(hash.find("correct"), std::string::npos);
    // The second argument names the file in error messages, as in "users:1:"; a line starting with
    // # is a comment.
    const auto users = WebUsers::Parse("# who\nann:admin:" + hash + "\nvic:viewer:" + HashPassword("v") + "\n",
                                       "users");
    EXPECT_EQ(std::optional<Role>(Role::Admin), users.Check("ann", "correct horse"));
    EXPECT_EQ(std::optional<Role>(Role::Admin), users.Check("ann", "correct horse")); // remembered
    EXPECT_EQ(std::nullopt, users.Check("ann", "correct horsE"));
    EXPECT_EQ(std::nullopt, users.Check("ann", "v"));
    EXPECT_EQ(std::optional<Role>(Role::Viewer), users.Check("vic", "v"));
    EXPECT_EQ(std::nullopt, users.Check("nobody", "v"));

    struct Bad {
        std::string text, says;
    };
    // Line numbers count blank lines, hence users:2. None of these messages may repeat a plaintext
    // password or the hash given.
    const std::vector<Bad> bad = {
        {"ann:admin\n", "users:1: a line is user:role:hash"},
        {"\nann:root:" + hash + "\n", "users:2: the role of ann is viewer or admin"},
        {"ann:admin:plaintext-secret\n", "not an Argon2id string"},
        {"ann:admin:" + hash + "\nann:viewer:" + hash + "\n", "ann is listed twice"},
        {":admin:" + hash + "\n", "cannot be a user's name"},
    };
    for (const auto& b : bad) {
        try {
            WebUsers::Parse(b.text, "users");
            ADD_FAILURE() << "took: " << b.text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("plaintext-secret"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("$argon2id$"), std::string::npos) << e.what();
        }
    }
}

TEST(WebPage, HostileTextIsEscaped)
{
    // & is escaped even when it already starts an entity, and ' becomes &#39;.
    EXPECT_EQ("&lt;img src=x onerror=&quot;a&#39;b&quot;&gt;&amp;amp;", HtmlEscape("<img src=x onerror=\"a'b\">&amp;"));
    // Each UTF-8 byte is percent-encoded on its own, in uppercase hex, as are space, <, /, ?, #
    // and %.
    EXPECT_EQ("a%20b%3C%2F%3F%23%25%D8%B9", UrlEscape("a b</?#%\xD8\xB9"));
    // Backslash, double quote and newline become \\, \" and \n inside a metric label.
    EXPECT_EQ("a\\\\b\\\"c\\nd", MetricLabel("a\\b\"c\nd"));

    BranchSummary b;
    b.branch = "\"><script>alert(1)</script>";
    ArchiveRow a;
    a.branch = b.branch;
    a.receivedAt = 1000;
    a.bytes = 10;
    b.lastGood = a;
    b.recentArchives = {1000};
    PageView view;
    view.now = 2000;
    // The filter is upper case and the branch lower case, yet the filter is expected to find it,
    // so matching ignores case.
    view.filter = "\"><SCRIPT>"; // the filter box shows it again, and it finds the branch
    for (const Lang lang : {Lang::En, Lang::Ar}) {
        view.lang = lang;
        const std::string page = FleetPage({b}, ExpectConfig{}, view);
        EXPECT_EQ(page.find("<script>alert"), std::string::npos);
        EXPECT_EQ(page.find("<SCRIPT>"), std::string::npos);
        EXPECT_NE(page.find("value=\"&quot;&gt;&lt;SCRIPT&gt;\""), std::string::npos);
        // The branch name is escaped and wrapped in bdi, in both the English and the Arabic page.
        EXPECT_NE(page.find("<bdi>&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</bdi>"), std::string::npos);
    }
}

TEST(WebPage, LanguageChoice)
{
    struct Case {
        std::string query, cookie, accept;
        Lang lang;
    };
    // The query wins over the cookie, the cookie over Accept-Language; an unknown query ("xx")
    // falls through to the cookie; in the header the first supported language listed decides, and
    // "arn" does not count as ar.
    const std::vector<Case> cases = {
        {"", "", "", Lang::En},
        {"", "", "ar-SA,ar;q=0.9,en;q=0.8", Lang::Ar},
        {"", "", "fr-FR, en-GB;q=0.8, ar;q=0.5", Lang::En},
        {"", "", "de, arn", Lang::En}, // Mapudungun is not Arabic
        {"", "ar", "en-US", Lang::Ar},
        {"en", "ar", "ar", Lang::En},
        {"xx", "en", "ar", Lang::En},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.lang, ChooseLang(c.query, c.cookie, c.accept)) << c.query << "|" << c.cookie << "|" << c.accept;
}
