// A database server that stops answering — its machine frozen, a link that
// drops everything silently — with the connection still open: the export
// ends with an error once one wait passes the configured timeout, through
// both clients, instead of holding the run (and the service's watchdog) for
// ever. The server sits behind a relay on 127.0.0.1 that stops passing bytes
// on demand.
#include "DbFixture.hpp"

#include "db/TableExport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace linkhub::test {
namespace {

// Passes bytes between its clients and the test server until Freeze(); from
// then on it holds every connection open and passes nothing, new ones included.
class FreezingRelay {
public:
    FreezingRelay(const std::string& host, int port) : host_(host), port_(port)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("relay: cannot listen on 127.0.0.1");
        localPort_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~FreezingRelay()
    {
        stop_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : pumps_)
            t.join();
        ::close(listen_);
    }

    int port() const { return localPort_; }
    void Freeze() { frozen_ = true; }
    void Thaw() { frozen_ = false; }

private:
    void AcceptLoop()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            pumps_.emplace_back([this, client, server] { Pump(client, server); });
        }
    }

    void Pump(int client, int server)
    {
        char buf[65536];
        bool open = true;
        while (open && !stop_) {
            if (frozen_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    open = false;
                    break;
                }
                const int to = i == 0 ? server : client;
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    sent += w;
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    std::string host_;
    int port_;
    int listen_ = -1;
    int localPort_ = 0;
    std::atomic<bool> stop_{false}, frozen_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

class StallTest : public DbTest {};

TEST_F(StallTest, AServerThatStopsAnsweringEndsTheExportAfterTheTimeout)
{
    LINKHUB_REQUIRE_SERVICE(driver, "LINKHUB_TEST_ODBC_DRIVER");
    sql->Exec("CREATE TABLE gnledger (act_no INT PRIMARY KEY, note VARCHAR(40))");
    sql->Exec("INSERT INTO gnledger VALUES (1, 'قيد'), (2, 'rice')");
    sql->Exec("CREATE TABLE items (mt_no INT PRIMARY KEY, name VARCHAR(30))");
    sql->Exec("INSERT INTO items VALUES (1, 'سكر')");
    admin->Exec("CREATE OR REPLACE USER '" + database + "'@'127.0.0.1' IDENTIFIED BY 'stall-pw'");
    admin->Exec("GRANT ALL ON `" + database + "`.* TO '" + database + "'@'127.0.0.1'");

    constexpr int kTimeout = 2;
    // Far above the timeout (a few waits of it, and a slow machine), far
    // below what the client waited before: a read timeout of 600 s, none at all
    // through ODBC.
    constexpr auto kGiveUp = std::chrono::seconds(90);
    struct Case {
        const char* what;
        int kind;                 // 2: the native client, 1: ODBC
        bool frozenBeforeConnect; // else: between the two tables, the second query unanswered
    } cases[] = {
        {"native client, silent between tables", 2, false},
        {"ODBC, silent between tables", 1, false},
        {"native client, silent from the start", 2, true},
        {"ODBC, silent from the start", 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FreezingRelay relay(server.host, server.port);
        Config c = MysqlConfig();
        c.mysql.port = relay.port();
        c.mysql.readTimeout = kTimeout;
        c.oracle.connection = "Driver=" + driver + ";SERVER=127.0.0.1;PORT=" + std::to_string(relay.port()) +
                              ";DATABASE=" + database + ";CHARSET=cp1256;NO_CACHE=1";
        c.oracle.password = "stall-pw";
        c.oracle.queryTimeout = kTimeout;
        NewWindow(c);
        w->dbKind = k.kind;
        if (k.frozenBeforeConnect)
            relay.Freeze();
        else
            db::testing::SetBetweenTablesHook([&] { relay.Freeze(); });

        ::testing::internal::CaptureStderr();
        std::promise<std::string> outcome;
        std::future<std::string> ended = outcome.get_future();
        std::thread run([&] {
            try {
                w->ExportDatabase();
                outcome.set_value("no error");
            } catch (const db::SessionError& e) {
                outcome.set_value(std::string("SessionError: ") + e.what());
            } catch (const std::exception& e) {
                outcome.set_value(std::string("other error: ") + e.what());
            }
        });
        const bool inTime = ended.wait_for(kGiveUp) == std::future_status::ready;
        if (!inTime)
            relay.Thaw(); // lets the waiting export go on, so that the test can end
        run.join();
        db::testing::SetBetweenTablesHook({});
        ::testing::internal::GetCapturedStderr();
        const std::string result = ended.get();

        EXPECT_TRUE(inTime) << "still waiting after " << kGiveUp.count() << " s";
        EXPECT_EQ(result.rfind("SessionError: ", 0), 0u) << result;
        // Says what happened and what bounds it, whatever words the client chose.
        EXPECT_NE(result.find("the database server gave no answer for "), std::string::npos) << result;
        EXPECT_NE(result.find(k.kind == 2 ? "[mysql] read_timeout = 2" : "[oracle] query_timeout = 2"),
                  std::string::npos)
            << result;
        // The table that was read in full is there; the unanswered one left no file.
        EXPECT_EQ(std::filesystem::exists(File("gnledger")), !k.frozenBeforeConnect);
        EXPECT_FALSE(std::filesystem::exists(File("items")));
        w.reset();
        std::filesystem::remove(File("gnledger"));
    }
    admin->Exec("DROP USER '" + database + "'@'127.0.0.1'");
}

} // namespace
} // namespace linkhub::test
