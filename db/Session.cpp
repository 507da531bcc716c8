#include "db/Session.hpp"

#include "db/Backend.hpp"
#include "platform/ServiceNotify.hpp"

#include <algorithm>
#include <chrono>

namespace linkhub::db {

namespace {

using Steady = std::chrono::steady_clock;

// Connecting waits this long at most for the server's greeting, however
// long the session's Timeout.
constexpr int kConnectWait = 20;

// Runs one call to the server. A failure that came only after (nearly) the
// whole of the longest wait is the server not answering: the client's own
// words for it ("Lost connection", "TLS/SSL error: Connection timed out")
// hide that, so the error says it and which setting bounds the wait.
template <typename Call>
auto Answered(const Session& s, int longestWait, Call&& call) -> decltype(call())
{
    const Steady::time_point began = Steady::now();
    try {
        return call();
    } catch (const SessionError& e) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began).count();
        if (waited < longestWait * 900)
            throw;
        const char* setting = s.ProviderName == "MySQL" ? "[mysql] read_timeout" : "[oracle] query_timeout";
        throw SessionError(std::string(e.what()) + " (the database server gave no answer for " +
                           std::to_string((waited + 500) / 1000) + " s; " + setting + " = " +
                           std::to_string(s.Timeout) + " bounds each wait)");
    }
}

// The backend's rows, each fetch a call to the server as above.
class AnsweredStream final : public RowStream {
public:
    AnsweredStream(const Session& s, std::unique_ptr<RowStream> rows) : s_(s), rows_(std::move(rows))
    {
        columns_ = rows_->columns();
    }
    bool Fetch() override
    {
        return Answered(s_, s_.Timeout, [this] { return rows_->Fetch(); });
    }
    Cell At(std::size_t i) override { return rows_->At(i); }

private:
    const Session& s_;
    std::unique_ptr<RowStream> rows_;
};

} // namespace

Session::Session() = default;
Session::~Session() = default;

void Session::Connect()
{
    Disconnect();
    if (ProviderName == "MySQL")
        backend_ = MakeMysqlBackend();
    else if (ProviderName == "Oracle")
        backend_ = MakeOdbcBackend();
    else
        throw SessionError("no database provider named \"" + ProviderName + "\"");
    Answered(*this, std::min(kConnectWait, Timeout), [this] { backend_->Connect(*this); });
    WatchdogAlive();
}

void Session::Disconnect()
{
    if (backend_)
        backend_->Disconnect();
    backend_.reset();
}

bool Session::Connected() const { return backend_ && backend_->Connected(); }

void Session::BeginSnapshot()
{
    if (!Connected())
        Connect();
    Answered(*this, Timeout, [this] { backend_->BeginSnapshot(); });
    WatchdogAlive();
}

void Session::EndSnapshot()
{
    if (Connected())
        backend_->EndSnapshot();
}

std::unique_ptr<RowStream> Session::Open(const std::string& sql)
{
    if (!Connected())
        Connect();
    auto rows = std::make_unique<AnsweredStream>(*this, Answered(*this, Timeout, [&] { return backend_->Open(sql); }));
    WatchdogAlive();
    return rows;
}

std::string Session::DbmsName() const { return Connected() ? backend_->DbmsName() : std::string(); }

std::string OdbcQuote(const std::string& value)
{
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

std::string OdbcConnectionString(const std::string& base, const std::string& uid, const std::string& pwd)
{
    std::string s = base;
    if (!s.empty() && s.find('=') == std::string::npos)
        s = "DSN=" + OdbcQuote(s);
    if (!s.empty() && s.back() != ';')
        s += ';';
    s += "UID=" + OdbcQuote(uid) + ";PWD=" + OdbcQuote(pwd) + ";";
    return s;
}

bool IsLocalServer(const std::string& host, const std::string& socket)
{
    return !socket.empty() || host.empty() || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

void ConfigureBranchSession(Session& s, int kind, const std::string& name, const MysqlConfig& mysql,
                            const OracleConfig& oracle)
{
    if (kind == 1) {
        s.Disconnect();
        s.ProviderName = "Oracle";
        s.Database = "tessera";
        s.Username = name;
        s.Password = oracle.password;
        s.OdbcConnection = oracle.connection;
        s.Timeout = oracle.queryTimeout;
    }
    if (kind == 2) {
        s.Disconnect();
        s.ProviderName = "MySQL";
        s.Server = mysql.host;
        s.Username = mysql.user;
        s.Password = mysql.password;
        s.Port = mysql.port;
        s.Socket = mysql.socket;
        s.Timeout = mysql.readTimeout;
        s.Database = name;
        // The designed session always compresses; on this machine's own
        // server that only costs time (a third of the export's speed), so
        // only a server elsewhere gets it.
        s.Compress = !IsLocalServer(s.Server, s.Socket);
    }
}

} // namespace linkhub::db
