// A server that dies while a table streams: the run ends with the error and
// no file appears under the final name. Uses a private server of its own.
#include "DbFixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace linkhub::test {
namespace {

namespace fs = std::filesystem;

TEST(KillTest, AServerKilledMidExportEndsTheRunAndLeavesNoFile)
{
    LINKHUB_REQUIRE_SERVICE(host, "LINKHUB_TEST_MYSQL_HOST");
    TempDir tmp;
    const std::string script = (SourceDir() / "scripts" / "test-mariadb").string();
    const fs::path services = tmp / "server";
    // This server offers no TLS: the session must fall back to a plain connection.
    RunResult started = test::Run({script, "start", services.string(), "--no-tls"}, {}, 180);
    ASSERT_EQ(started.status, 0) << started.err;
    struct Stop {
        std::string script, dir;
        ~Stop() { test::Run({script, "stop", dir}, {}, 120); }
    } stop{script, services.string()};
    MysqlServer s = ServerFromEnvFile(services / "env");

    {
        SqlClient(s).Exec("CREATE DATABASE books CHARACTER SET utf8mb4");
        SqlClient admin(s, "books");
        admin.Exec(
            "CREATE TABLE books.gnledger (act_no INT PRIMARY KEY, amount DECIMAL(18,3), posted DATE, "
            "note VARCHAR(200)) ENGINE=InnoDB");
        admin.Exec(
            "INSERT INTO books.gnledger SELECT seq, seq * 1.5, '2026-01-01' + INTERVAL (seq % 365) DAY, "
            "REPEAT('قيد ', 40) FROM seq_1_to_300000");
        admin.Exec("CREATE TABLE books.items (mt_no INT PRIMARY KEY)");
    }

    const fs::path backup = tmp / "work" / "backup";
    fs::create_directories(backup);
    RecordingClock clock;
    NullFrontEnd ui;
    Config c;
    c.mysql.host = s.host;
    c.mysql.port = s.port;
    c.mysql.user = s.user;
    c.mysql.password = s.password;
    TMainW w(tmp.path(), c, clock, ui);
    w.dbKind = 2;
    w.databaseName = "books";
    w.workDir = (tmp / "work").string();

    // Kill the server once the temporary file shows that rows are streaming.
    const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(services / "mysqld.pid")));
    std::atomic<bool> killed{false}, stopWatching{false};
    std::thread watcher([&] {
        while (!stopWatching) {
            for (const auto& e : fs::directory_iterator(backup)) {
                std::error_code ec;
                if (fs::file_size(e.path(), ec) > 2'000'000 && !ec) {
                    ::kill(pid, SIGKILL);
                    killed = true;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool threw = false;
    try {
        w.ExportDatabase();
    } catch (const db::SessionError&) {
        threw = true;
    }
    stopWatching = true;
    watcher.join();

    ASSERT_TRUE(killed) << "the table was exported before the server could be killed";
    EXPECT_TRUE(threw);
    EXPECT_TRUE(fs::is_empty(backup)) << "neither the final file nor a temporary one stays";
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(w.Memo1.Lines().back(), "open mysql");
}

} // namespace
} // namespace linkhub::test
