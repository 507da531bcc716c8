/*
 * Gives each database test a MySQL-protocol database of its own, named after the test, plus a
 * plain Connector/C client that builds tables and reads rows apart from the agent's session, and a
 * TMainW window that exports from that database into a temporary working directory. SetUp reads
 * the server settings from the service environment, drops and recreates the database, opens the
 * two clients, creates work/backup and builds the window. TearDown destroys the window before
 * dropping the database. The helpers read the window's log, list the backup directory and name a
 * table's file, and NewWindow lets a test rebuild the window with another Config.
 */
#pragma once
// A database of its own on the test server for each test, a client that sets
// it up independently of the agent's session, and an agent window whose
// export points at it.
#include "support/TestSupport.hpp"
#include "db/Session.hpp"
#include "store/Packet.hpp"
#include "shell/TMainW.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace linkhub::test {

// Connection settings for the test server; port stays 0 until it is read, and port 0 makes
// Connector/C use its default port.
struct MysqlServer {
    std::string host, socket, user, password;
    int port = 0;
};

// Plain Connector/C client in utf8mb4, to prepare tables and read what the server holds.
class SqlClient {
public:
    // The character set is set before connecting so the handshake already uses utf8mb4; an empty
    // database connects with no default schema, as the admin client does, and a failed connect
    // throws with the client's error text.
    SqlClient(const MysqlServer& s, const std::string& database = {})
    {
        m_ = mysql_init(nullptr);
        mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                                database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(s.port), nullptr,
                                0))
            throw std::runtime_error(std::string("test client connect: ") + mysql_error(m_));
    }
    ~SqlClient() { mysql_close(m_); }
    // Copying would leave two objects closing the same handle, so copies are refused.
    SqlClient(const SqlClient&) = delete;
    SqlClient& operator=(const SqlClient&) = delete;

    void Exec(const std::string& sql)
    {
        // The error message carries at most the first 200 characters of the statement, so a long
        // INSERT does not flood the test output.
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
            throw std::runtime_error("test SQL failed: " + std::string(mysql_error(m_)) + ": " + sql.substr(0, 200));
        // Drain any result.
        do {
            // Each pending result is stored and freed, and mysql_next_result returns 0 while more
            // remain; without this, leftover results would make the next command on the connection
            // fail as out of sync.
            if (MYSQL_RES* r = mysql_store_result(m_))
                mysql_free_result(r);
        } while (mysql_next_result(m_) == 0);
    }

    // Rows as text (NULL as std::nullopt).
    std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql)
    {
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
            throw std::runtime_error("test SQL failed: " + std::string(mysql_error(m_)));
        // A statement without a result set gives a null result and therefore an empty vector, not
        // an error.
        MYSQL_RES* r = mysql_store_result(m_);
        std::vector<std::vector<std::optional<std::string>>> rows;
        if (!r)
            return rows;
        unsigned n = mysql_num_fields(r);
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            // Lengths are used instead of C strings so values holding zero bytes keep their full
            // length.
            unsigned long* len = mysql_fetch_lengths(r);
            std::vector<std::optional<std::string>> line;
            for (unsigned i = 0; i < n; ++i)
                line.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i])) : std::nullopt);
            rows.push_back(std::move(line));
        }
        mysql_free_result(r);
        return rows;
    }

private:
    MYSQL* m_ = nullptr;
};

// Reads KEY=VALUE lines: the key is what comes before the first '=', the value everything after
// it, so values may contain '='. Lines without '=' and unknown keys are skipped, a repeated key
// keeps its last value, a '\r' before the newline stays in the value, and a port that is not a
// number makes std::stoi throw.
inline MysqlServer ServerFromEnvFile(const std::filesystem::path& envFile)
{
    MysqlServer s;
    std::string text = ReadFile(envFile);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Moves past the newline, or to the end when there is none, so a last line without a
        // newline is still read.
        at = end == std::string::npos ? text.size() : end + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "LINKHUB_TEST_MYSQL_HOST")
            s.host = v;
        if (k == "LINKHUB_TEST_MYSQL_PORT")
            s.port = std::stoi(v);
        if (k == "LINKHUB_TEST_MYSQL_SOCKET")
            s.socket = v;
        if (k == "LINKHUB_TEST_MYSQL_USER")
            s.user = v;
        if (k == "LINKHUB_TEST_MYSQL_PASSWORD")
            s.password = v;
    }
    return s;
}

// Each test gets the database "lh_<test name>", dropped afterwards, and an
// agent window whose run exports from it into a temporary working directory.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LINKHUB_REQUIRE_SERVICE(host, "LINKHUB_TEST_MYSQL_HOST");
        server.host = host;
        server.port = std::stoi(ServiceEnv("LINKHUB_TEST_MYSQL_PORT"));
        server.socket = ServiceEnv("LINKHUB_TEST_MYSQL_SOCKET");
        server.user = ServiceEnv("LINKHUB_TEST_MYSQL_USER");
        server.password = ServiceEnv("LINKHUB_TEST_MYSQL_PASSWORD");
        // The test name becomes part of the database name: letters and digits are lowercased,
        // anything else becomes '_', and the whole is cut to 60 characters, inside MySQL's
        // 64-character limit for names; e.g. AnExistingFileIsReplaced gives
        // lh_anexistingfileisreplaced.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        database = "lh_";
        for (char c : name)
            database += static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
        database = database.substr(0, 60);
        admin = std::make_unique<SqlClient>(server);
        // Dropping first means a database left behind by an interrupted earlier run cannot carry
        // its tables into this test.
        admin->Exec("DROP DATABASE IF EXISTS `" + database + "`");
        admin->Exec("CREATE DATABASE `" + database + "` CHARACTER SET utf8mb4");
        // This client opens only after CREATE DATABASE, because it connects with the new database
        // as its default.
        sql = std::make_unique<SqlClient>(server, database);
        workDir = (tmp.path() / "work").string();
        // The export writes its files into work/backup, so the directory must exist before the
        // window runs.
        std::filesystem::create_directories(workDir + "/backup");
        NewWindow();
    }

    void TearDown() override
    {
        // The window goes first, before the database it exports from is dropped; admin is null
        // when SetUp stopped before opening it.
        w.reset();
        if (admin)
            admin->Exec("DROP DATABASE IF EXISTS `" + database + "`");
    }

    Config MysqlConfig() const
    {
        Config c;
        c.mysql.host = server.host;
        c.mysql.port = server.port;
        c.mysql.user = server.user;
        c.mysql.password = server.password;
        return c;
    }

    // The old window is destroyed before the new one is built, and the recorded waits are cleared
    // so a test sees only the new window's pauses; dbKind 2 is the kind whose export opens the
    // session (see ExportTest).
    void NewWindow(std::optional<Config> config = std::nullopt)
    {
        w.reset();
        clock.waits.clear();
        w = std::make_unique<TMainW>(tmp.path(), config ? *config : MysqlConfig(), clock, ui);
        w->dbKind = 2;
        w->databaseName = database;
        w->workDir = workDir;
    }

    // E.g. "items" gives workDir + "/backup/items.cds".
    std::filesystem::path File(const std::string& table) const { return workDir + "/backup/" + table + ".cds"; }

    // Memo1's lines after the first `from`.
    std::vector<std::string> LogFrom(std::size_t from) const
    {
        const auto& l = w->Memo1.Lines();
        // The start is clamped to the log's size, so a position past the end yields an empty list
        // instead of an invalid range.
        return {l.begin() + static_cast<std::ptrdiff_t>(std::min(from, l.size())), l.end()};
    }

    std::vector<std::string> BackupEntries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(workDir + "/backup"))
            names.push_back(e.path().filename().string());
        // Sorted so comparisons do not depend on the order the file system lists entries in.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order of declaration: the window first, the temporary
    // directory last.
    TempDir tmp;
    MysqlServer server;
    std::string database;
    std::unique_ptr<SqlClient> admin;
    std::unique_ptr<SqlClient> sql;
    std::string workDir;
    RecordingClock clock;
    NullFrontEnd ui;
    std::unique_ptr<TMainW> w;
};

} // namespace linkhub::test
