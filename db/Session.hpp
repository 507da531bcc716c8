#pragma once
// The session to the branch's accounting database: MySQL/MariaDB through
// MariaDB Connector/C, Oracle through ODBC. Parameters are set first and take
// effect at the next Connect, as with the designed connection object; a query
// opened on a closed session connects it first.
#include "db/Columns.hpp"
#include "db/DbConfig.hpp"
#include "platform/Error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::db {

// Any failure of the session: connect, query, fetch, lost connection.
class SessionError : public Error {
public:
    using Error::Error;
};

// A result being read row by row from the server. Only one may be open on a
// session at a time, and nothing else may be sent while it is.
class RowStream {
public:
    virtual ~RowStream() = default;
    const std::vector<Column>& columns() const { return columns_; }
    // Advances to the next row; false after the last. Throws SessionError.
    virtual bool Fetch() = 0;
    // The current row's cell i; null data for NULL. Valid until the next Fetch.
    virtual Cell At(std::size_t i) = 0;

protected:
    std::vector<Column> columns_;
};

class Session {
public:
    // Design-time values: provider "Oracle", port 3306, everything else empty.
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- parameters, effective at the next Connect
    std::string ProviderName = "Oracle"; // "Oracle" or "MySQL"
    std::string Server;
    int Port = 3306;
    std::string Username;
    std::optional<std::string> Password; // absent: not configured (Connect fails saying so)
    std::string Database;
    std::string Socket;         // MySQL: unix socket path (empty: the library's default)
    std::string OdbcConnection; // Oracle: the ODBC connection string or DSN name
    bool Compress = true;       // MySQL: compressed protocol
    // Seconds any one wait for the server may last: connecting, each read
    // and write (MySQL), each login, statement and fetch (ODBC). A server
    // that stops answering fails the call with SessionError after this long.
    int Timeout = kDefaultDbTimeout;

    // Opens the session; throws SessionError with the server's or driver's message.
    // Every call that got the server's answer tells the service manager's
    // watchdog that the agent is alive: only a single wait, bounded by
    // Timeout, passes without a sign of life.
    void Connect();
    // Closes an open session (and any snapshot with it); never fails.
    void Disconnect();
    bool Connected() const;

    // Starts a read-only transaction whose reads all see one moment of the
    // database; connects first when closed. EndSnapshot ends it (a no-op when none).
    void BeginSnapshot();
    void EndSnapshot();

    // Runs `sql` and returns its rows as a stream; connects first when closed.
    std::unique_ptr<RowStream> Open(const std::string& sql);

    // What the server or driver calls itself after Connect ("MySQL", "MariaDB", "Oracle", ...).
    std::string DbmsName() const;

    class Backend;

private:
    std::unique_ptr<Backend> backend_;
};

// The ODBC connection string for `base` (a full "key=value;..." string, or
// just a DSN name) with UID and PWD appended, every value brace-quoted so that
// no character of a user name or password can add a keyword.
std::string OdbcConnectionString(const std::string& base, const std::string& uid, const std::string& pwd);
// One value brace-quoted for an ODBC connection string: {va}}lue}.
std::string OdbcQuote(const std::string& value);

// The session's parameters from linkhub.conf for the branch's database
// `name` of kind `kind` (1: Oracle through ODBC, the database's name as the
// user; 2: MySQL/MariaDB). Any other kind leaves the session as it was.
void ConfigureBranchSession(Session& s, int kind, const std::string& name, const MysqlConfig& mysql,
                            const OracleConfig& oracle);

// The server runs on this machine (a unix socket, "localhost", a loopback
// address): compressing the protocol would only spend processor time there.
bool IsLocalServer(const std::string& host, const std::string& socket);

} // namespace linkhub::db
