// Oracle (and any other server) through unixODBC: the driver named in
// linkhub.conf, rows fetched one by one with a forward-only cursor.
#include "db/Backend.hpp"
#include "platform/OdbcApi.hpp"
#include "platform/ProgramInput.hpp"
#include "store/Codepage.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace linkhub::db {

namespace {

// Logging in waits at most this long, or the session's Timeout if that is shorter: Timeout 120
// gives 20, Timeout 5 gives 5.
constexpr SQLULEN kLoginTimeout = 20; // seconds, at most

// True when the connection string sets `key` itself ("KEY=..." at its start
// or after a ';'), in any case.
bool SetsKeyword(const std::string& conn, const std::string& key)
{
    // Each pass looks at one keyword segment. `at` is where the segment starts and `k` skips its
    // leading spaces. Only the connection string's characters are upper-cased, so `key` must be
    // given in upper case, as every caller here does.
    for (std::size_t at = 0; at < conn.size();) {
        std::size_t k = at;
        while (k < conn.size() && conn[k] == ' ')
            ++k;
        std::size_t i = 0;
        while (i < key.size() && k + i < conn.size() &&
               std::toupper(static_cast<unsigned char>(conn[k + i])) == static_cast<unsigned char>(key[i]))
            ++i;
        // The whole key must match and be followed by '=' or a space, so "READ_TIMEOUT" does not
        // match "READ_TIMEOUTS=5". A key at the very end of the string, with nothing after it,
        // does not count. For "DSN=x; read_timeout=30" the first segment fails at 'D', and the
        // second matches after its space is skipped.
        if (i == key.size() && k + i < conn.size() && (conn[k + i] == '=' || conn[k + i] == ' '))
            return true;
        // The next keyword; a braced value may hold ';'.
        bool braced = false;
        // Inside braces a ';' does not end the segment. In "PWD={a;b};READ_TIMEOUT=5" the scan
        // jumps past "{a;b}" and finds READ_TIMEOUT in the next segment.
        while (at < conn.size() && (braced || conn[at] != ';')) {
            if (conn[at] == '{')
                braced = true;
            else if (conn[at] == '}')
                braced = false;
            ++at;
        }
        // Steps past the ';'. After the last segment `at` goes beyond the end and the loop stops.
        ++at;
    }
    return false;
}

// Connecting waits at most `login` seconds, each of the driver's reads and
// writes at most `wait`. The ODBC attributes bound a login, a statement and
// the connection for the drivers that honour them (Oracle's does the query
// timeout on its own side, so a server that stops answering is noticed
// too); MariaDB's driver bounds connecting and reading only through
// keywords of its own, which other drivers ignore with a warning (01S00)
// and connect all the same. The user's own keywords win.
std::string WithTimeoutKeywords(const std::string& base, SQLULEN login, SQLULEN wait)
{
    // Returns only the keywords to append, never `base` itself. For a base that sets READ_TIMEOUT,
    // with login 20 and wait 120, the result is "CONN_TIMEOUT=20;WRITE_TIMEOUT=120;".
    std::string out;
    const std::pair<const char*, SQLULEN> keywords[] = {{"CONN_TIMEOUT", login},
                                                        {"READ_TIMEOUT", wait},
                                                        {"WRITE_TIMEOUT", wait}};
    for (const auto& [key, seconds] : keywords)
        if (!SetsKeyword(base, key))
            out += std::string(key) + "=" + std::to_string(seconds) + ";";
    return out;
}

// Reads diagnostic records 1, 2, ... until SQLGetDiagRec stops succeeding. It joins them as
// "message (SQLSTATE)" separated by "; ". Messages longer than the buffer come back cut by the
// driver.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE h)
{
    std::string out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLCHAR msg[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len);
        if (!SQL_SUCCEEDED(rc))
            break;
        if (!out.empty())
            out += "; ";
        out += reinterpret_cast<char*>(msg);
        out += " (";
        out += reinterpret_cast<char*>(state);
        out += ")";
    }
    return out.empty() ? "ODBC call failed" : out;
}

// SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so warnings such as 01S00 for an unknown
// keyword do not throw.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const char* what)
{
    if (!SQL_SUCCEEDED(rc))
        throw SessionError(std::string(what) + ": " + Diagnostics(type, h));
}

// Case-insensitive substring test on the name SQLGetInfo reported for the server.
bool IsOracle(const std::string& dbms)
{
    std::string lower = dbms;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("oracle") != std::string::npos;
}

// MariaDB's and MySQL's drivers make the query timeout the server's limit
// on the whole statement (max_statement_time), which would cut an export
// that streams rows all the while; their READ_TIMEOUT bounds each wait.
bool IsMysqlFamily(const std::string& dbms)
{
    std::string lower = dbms;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("mariadb") != std::string::npos || lower.find("mysql") != std::string::npos;
}

// The C type each column is read with through SQLGetData. Char is the default: integers, decimals,
// times and unmapped types all arrive as the driver's text.
enum class Fetch { Char, WideChar, Binary, Double, Date, Timestamp, Bit };

// Per-column state for the current row. `buffer` is reused from row to row, and a Cell returned by
// At points into it, so a cell stays valid only until the next Fetch.
struct OdbcColumn {
    Fetch fetch = Fetch::Char;
    std::string buffer;
    bool null = false;
};

// `fetch` is an out parameter set to the C type that suits the column. The name comes from the
// narrow SQLDescribeCol and is decoded from cp1256 into UTF-8.
Column MapColumn(const std::string& name, SQLSMALLINT type, SQLULEN size, SQLSMALLINT digits, bool isUnsigned,
                 Fetch& fetch)
{
    using store::FieldKind;
    Column c;
    c.def.name = store::ToUtf8(name, store::Codepage::Cp1256);
    fetch = Fetch::Char;
    auto integer = [&](FieldKind s, FieldKind u, const char* t) {
        c.def.kind = isUnsigned ? u : s;
        c.source = isUnsigned ? Source::UInt : Source::Int;
        c.serverType = t;
    };
    // Field widths are clamped to 1..65535: a reported size of 0 becomes 1, and 70000 becomes
    // 65535.
    auto width = [&](SQLULEN n) { return static_cast<std::uint32_t>(std::clamp<SQLULEN>(n, 1, 65535)); };
    switch (type) {
    case SQL_TINYINT: integer(FieldKind::Int8, FieldKind::UInt8, "TINYINT"); break;
    case SQL_SMALLINT: integer(FieldKind::Int16, FieldKind::UInt16, "SMALLINT"); break;
    case SQL_INTEGER: integer(FieldKind::Int32, FieldKind::UInt32, "INTEGER"); break;
    case SQL_BIGINT: integer(FieldKind::Int64, FieldKind::UInt64, "BIGINT"); break;
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
        // A negative scale from the driver is taken as 0, and `size` is used as the precision.
        unsigned scale = digits > 0 ? static_cast<unsigned>(digits) : 0;
        c.def = DecimalField(c.def.name, static_cast<unsigned>(size), scale);
        c.source = Source::Decimal;
        c.serverType = "DECIMAL(" + std::to_string(size) + "," + std::to_string(scale) + ")";
        break;
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
        c.def.kind = FieldKind::Float;
        c.source = Source::Float;
        c.serverType = "DOUBLE";
        fetch = Fetch::Double;
        break;
    case SQL_TYPE_DATE:
    case SQL_DATE:
        c.def.kind = FieldKind::Date;
        c.source = Source::Date;
        c.serverType = "DATE";
        fetch = Fetch::Date;
        break;
    case SQL_TYPE_TIME:
    case SQL_TIME:
        // As text: the time struct cannot carry a fraction or a negative value.
        c.def.kind = FieldKind::Time;
        c.source = Source::Time;
        c.serverType = "TIME";
        break;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        c.def.kind = FieldKind::DateTime;
        c.source = Source::DateTime;
        c.serverType = "TIMESTAMP";
        fetch = Fetch::Timestamp;
        break;
    case SQL_BIT:
        c.def.kind = FieldKind::Boolean;
        c.source = Source::Bits;
        c.serverType = "BIT";
        fetch = Fetch::Bit;
        break;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
        // An unknown size (0) or one wider than a String field can be becomes a Memo.
        if (size == 0 || size > 65535) {
            c.def.kind = FieldKind::Memo;
        } else {
            c.def.kind = FieldKind::String;
            c.def.size = width(size);
        }
        // Text is read as UTF-16 and put into cp1256 by the packet's own
        // table: in the session's code page the driver (or the server) would
        // put '?' for what cp1256 cannot hold, without a word, and a driver
        // whose own character set is not cp1256 would hand over other bytes.
        c.source = Source::Utf8Text;
        fetch = Fetch::WideChar;
        c.serverType = (type == SQL_WCHAR || type == SQL_WVARCHAR ? "NVARCHAR(" : "VARCHAR(") + std::to_string(size) +
                       ")";
        break;
    case SQL_BINARY:
    case SQL_VARBINARY:
        if (size == 0 || size > 65535) {
            c.def.kind = FieldKind::Blob;
        } else {
            c.def.kind = FieldKind::VarBytes;
            c.def.size = width(size);
        }
        c.source = Source::Binary;
        c.serverType = "VARBINARY(" + std::to_string(size) + ")";
        fetch = Fetch::Binary;
        break;
    case SQL_LONGVARBINARY:
        c.def.kind = FieldKind::Blob;
        c.source = Source::Binary;
        c.serverType = "LONGVARBINARY";
        fetch = Fetch::Binary;
        break;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
        c.def.kind = FieldKind::Memo;
        c.source = Source::Utf8Text;
        c.serverType = "LONGVARCHAR";
        fetch = Fetch::WideChar;
        break;
    // Unmapped types are read through Fetch::Char as the driver's narrow bytes and treated as
    // 8-bit cp1256 text.
    default: // anything else as text
        c.def.kind = FieldKind::Memo;
        c.source = Source::Text;
        c.serverType = "LONGVARCHAR";
        break;
    }
    return c;
}

class OdbcStream final : public RowStream {
public:
    // If the constructor throws, the destructor does not run, so Open frees the statement handle
    // itself. A statement with no result columns is refused.
    explicit OdbcStream(SQLHSTMT stmt) : stmt_(stmt)
    {
        SQLSMALLINT n = 0;
        Check(SQLNumResultCols(stmt_, &n), SQL_HANDLE_STMT, stmt_, "reading the result's columns");
        if (n <= 0)
            throw SessionError("the statement returned no rows");
        cols_.resize(static_cast<std::size_t>(n));
        for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(n); ++i) {
            SQLCHAR name[512] = {};
            SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            Check(SQLDescribeCol(stmt_, i, name, sizeof name, &nameLen, &type, &size, &digits, &nullable),
                  SQL_HANDLE_STMT, stmt_, "reading the result's columns");
            SQLLEN isUnsigned = SQL_FALSE;
            // The return value is not checked: if the attribute cannot be read, isUnsigned stays
            // SQL_FALSE and the column is mapped as signed.
            SQLColAttribute(stmt_, i, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned);
            // The mapped column goes to the stream's columns_, and the chosen C type into the
            // matching cols_ entry (index i - 1, since ODBC counts columns from 1).
            columns_.push_back(MapColumn(reinterpret_cast<char*>(name), type, size, digits, isUnsigned == SQL_TRUE,
                                         cols_[i - 1].fetch));
        }
    }

    ~OdbcStream() override
    {
        // Closes the cursor before freeing the handle, whether or not every row was read.
        SQLCloseCursor(stmt_);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    }

    // Each value of the row is read right after SQLFetch, in ascending column order, the order
    // every ODBC driver allows for SQLGetData. At returns only what was read here.
    bool Fetch() override
    {
        SQLRETURN rc = SQLFetch(stmt_);
        if (rc == SQL_NO_DATA)
            return false;
        Check(rc, SQL_HANDLE_STMT, stmt_, "reading the result failed");
        for (std::size_t i = 0; i < cols_.size(); ++i)
            Get(static_cast<SQLUSMALLINT>(i + 1), cols_[i]);
        return true;
    }

    // No driver call happens here; the cell points into the buffer Get filled.
    Cell At(std::size_t i) override
    {
        const OdbcColumn& c = cols_[i];
        if (c.null)
            return {};
        return {c.buffer.data(), c.buffer.size()};
    }

private:
    // Each case returns once it has a value, and a NULL from a fixed-size type breaks out to the
    // last line, which marks the column null. The piecewise cases mark null themselves.
    void Get(SQLUSMALLINT n, OdbcColumn& c)
    {
        c.buffer.clear();
        c.null = false;
        SQLLEN ind = 0;
        switch (c.fetch) {
        case Fetch::Double: {
            double v = 0;
            Check(SQLGetData(stmt_, n, SQL_C_DOUBLE, &v, sizeof v, &ind), SQL_HANDLE_STMT, stmt_, "reading a value");
            if (ind == SQL_NULL_DATA)
                break;
            char text[64];
            // std::to_chars gives the shortest text that reads back as the same double.
            auto r = std::to_chars(text, text + sizeof text, v);
            c.buffer.assign(text, r.ptr);
            return;
        }
        case Fetch::Date: {
            SQL_DATE_STRUCT d{};
            Check(SQLGetData(stmt_, n, SQL_C_TYPE_DATE, &d, sizeof d, &ind), SQL_HANDLE_STMT, stmt_, "reading a value");
            if (ind == SQL_NULL_DATA)
                break;
            char text[32];
            // Yields the Date form "YYYY-MM-DD", e.g. 2024-05-01.
            std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year), d.month, d.day);
            c.buffer = text;
            return;
        }
        case Fetch::Timestamp: {
            SQL_TIMESTAMP_STRUCT t{};
            Check(SQLGetData(stmt_, n, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind), SQL_HANDLE_STMT, stmt_,
                  "reading a value");
            if (ind == SQL_NULL_DATA)
                break;
            char text[64];
            // ODBC's fraction counts nanoseconds and is printed with nine digits: fraction
            // 123000000 gives "...:SS.123000000".
            std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%09u", static_cast<int>(t.year), t.month,
                          t.day, t.hour, t.minute, t.second, static_cast<unsigned>(t.fraction));
            c.buffer = text;
            return;
        }
        case Fetch::Bit: {
            unsigned char v = 0;
            Check(SQLGetData(stmt_, n, SQL_C_BIT, &v, sizeof v, &ind), SQL_HANDLE_STMT, stmt_, "reading a value");
            if (ind == SQL_NULL_DATA)
                break;
            // One raw byte (0 or 1), not a digit, matching the Bits source's big-endian bytes.
            c.buffer.assign(1, static_cast<char>(v));
            return;
        }
        case Fetch::WideChar: {
            // Long values arrive in pieces, each ending with a NUL the driver adds;
            // the whole value is joined before decoding, so no pair of surrogates is split.
            SQLWCHAR piece[4096];
            wide_.clear();
            for (;;) {
                SQLRETURN rc = SQLGetData(stmt_, n, SQL_C_WCHAR, piece, sizeof piece, &ind);
                if (rc == SQL_NO_DATA)
                    break;
                Check(rc, SQL_HANDLE_STMT, stmt_, "reading a value");
                if (ind == SQL_NULL_DATA) {
                    c.null = true;
                    return;
                }
                // `room` leaves one slot for the driver's NUL, so a full piece holds 4095 units.
                // For a value of 10000 units the pieces are 4095, 4095 (each with
                // SQL_SUCCESS_WITH_INFO, meaning more follows) and 1810 (SQL_SUCCESS), which ends
                // the loop. The byte count `ind` is divided by sizeof(SQLWCHAR) to get units.
                const std::size_t room = sizeof piece / sizeof piece[0] - 1;
                const std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) > room)
                                            ? room
                                            : static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
                wide_.insert(wide_.end(), piece, piece + got);
                if (rc == SQL_SUCCESS)
                    break;
            }
            // Decodes the joined UTF-16 units into UTF-8 appended to the buffer. The member wide_
            // is reused across columns and rows.
            store::AppendUtf16AsUtf8(c.buffer, wide_.size(),
                                     [this](std::size_t k) { return static_cast<std::uint32_t>(wide_[k]); });
            return;
        }
        case Fetch::Char:
        case Fetch::Binary: {
            // Long values arrive in pieces; a character piece ends with a NUL the driver adds.
            const SQLSMALLINT ctype = c.fetch == Fetch::Char ? SQL_C_CHAR : SQL_C_BINARY;
            // A character piece loses one byte to the NUL (8191 per full piece), while a binary
            // piece uses all 8192. The same SQL_SUCCESS_WITH_INFO and SQL_SUCCESS rule as above
            // decides whether more pieces follow.
            const std::size_t terminator = c.fetch == Fetch::Char ? 1 : 0;
            char piece[8192];
            for (;;) {
                SQLRETURN rc = SQLGetData(stmt_, n, ctype, piece, sizeof piece, &ind);
                if (rc == SQL_NO_DATA)
                    break;
                Check(rc, SQL_HANDLE_STMT, stmt_, "reading a value");
                if (ind == SQL_NULL_DATA) {
                    c.null = true;
                    return;
                }
                std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > sizeof piece - terminator)
                                      ? sizeof piece - terminator
                                      : static_cast<std::size_t>(ind);
                c.buffer.append(piece, got);
                if (rc == SQL_SUCCESS)
                    break;
            }
            return;
        }
        }
        // Reached only from the `break`s taken on SQL_NULL_DATA.
        c.null = true;
    }

    SQLHSTMT stmt_;
    std::vector<OdbcColumn> cols_;
    std::vector<SQLWCHAR> wide_;
};

class OdbcBackend final : public Session::Backend {
public:
    ~OdbcBackend() override { Disconnect(); }

    // Every failure after the handles exist goes through the catch, which frees whatever was
    // allocated before the exception leaves.
    void Connect(const Session& p) override
    {
        Disconnect();
        if (p.OdbcConnection.empty())
            throw SessionError("no ODBC connection for the Oracle database in linkhub.conf ([oracle] connection)");
        if (!p.Password)
            throw SessionError("no password for the Oracle database in linkhub.conf ([oracle] password)");
        // Oracle's client takes its character set from the environment, not
        // from the connection: text crosses as Arabic Windows (cp1256).
        PutEnvironmentVariable("NLS_LANG", "AMERICAN_AMERICA.AR8MSWIN1256");
        try {
            Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_HANDLE_ENV, env_, "ODBC environment");
            Check(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                  SQL_HANDLE_ENV, env_, "ODBC environment");
            Check(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_HANDLE_ENV, env_, "ODBC connection");
            // The timeout is at least one second: a Timeout of 0 or below becomes 1.
            timeout_ = static_cast<SQLULEN>(std::max(1, p.Timeout));
            const SQLULEN login = std::min(kLoginTimeout, timeout_);
            // The return values of these two calls are ignored, so a driver that lacks an
            // attribute still connects.
            SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login), 0);
            SQLSetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout_), 0);
            // The finished string carries the password. It is overwritten right after
            // SQLDriverConnect, whether or not the connect worked.
            std::string conn = OdbcConnectionString(p.OdbcConnection, p.Username, *p.Password) +
                               WithTimeoutKeywords(p.OdbcConnection, login, timeout_);
            SQLCHAR out[1024];
            SQLSMALLINT outLen = 0;
            SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(conn.data()),
                                            static_cast<SQLSMALLINT>(conn.size()), out, sizeof out, &outLen,
                                            SQL_DRIVER_NOPROMPT);
            std::fill(conn.begin(), conn.end(), '\0');
            if (!SQL_SUCCEEDED(rc))
                throw SessionError(Diagnostics(SQL_HANDLE_DBC, dbc_));
            // Set before the ALTER SESSION statements so that, if one fails, Disconnect in the
            // catch also calls SQLDisconnect.
            connected_ = true;
            SQLCHAR dbms[256] = {};
            SQLSMALLINT len = 0;
            SQLGetInfo(dbc_, SQL_DBMS_NAME, dbms, sizeof dbms, &len);
            dbms_ = reinterpret_cast<char*>(dbms);
            // No statement limit for the MySQL family, whose drivers turn it into a limit on the
            // whole statement; every other server gets the session's timeout.
            queryTimeout_ = IsMysqlFamily(dbms_) ? 0 : timeout_;
            if (IsOracle(dbms_)) {
                // Dates that the server turns into text read 2024_05_01, in
                // the date language the agent's readers expect.
                Execute("ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY\"_\"MM\"_\"DD'");
                Execute("ALTER SESSION SET NLS_DATE_LANGUAGE = 'AMERICAN'");
            }
        } catch (...) {
            Disconnect();
            throw;
        }
    }

    // Resets every handle and flag, so it can be called repeatedly, as Connect and the destructor
    // both do first. dbms_ is kept.
    void Disconnect() override
    {
        if (dbc_) {
            if (connected_)
                SQLDisconnect(dbc_);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        }
        if (env_)
            SQLFreeHandle(SQL_HANDLE_ENV, env_);
        dbc_ = nullptr;
        env_ = nullptr;
        connected_ = false;
        inSnapshot_ = false;
    }

    bool Connected() const override { return connected_; }

    // Autocommit goes off before SET TRANSACTION, so that statement opens the transaction the
    // later queries join. inSnapshot_ is set first, so a later EndSnapshot turns autocommit back
    // on even if SET TRANSACTION fails.
    void BeginSnapshot() override
    {
        if (IsOracle(dbms_)) {
            Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
                  SQL_HANDLE_DBC, dbc_, "starting a transaction");
            inSnapshot_ = true;
            // Oracle: every query of a read-only transaction sees its first moment.
            Execute("SET TRANSACTION READ ONLY");
            return;
        }
        // If SQLGetInfo fails, `options` stays 0 and the level falls back to serializable. The
        // isolation level is set while autocommit is still on, because ODBC refuses to change it
        // inside an open transaction.
        SQLUINTEGER options = 0;
        SQLGetInfo(dbc_, SQL_TXN_ISOLATION_OPTION, &options, sizeof options, nullptr);
        SQLULEN level = (options & SQL_TXN_REPEATABLE_READ) ? SQL_TXN_REPEATABLE_READ : SQL_TXN_SERIALIZABLE;
        Check(SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(level), 0), SQL_HANDLE_DBC,
              dbc_, "setting the isolation level");
        Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_HANDLE_DBC, dbc_, "starting a transaction");
        inSnapshot_ = true;
    }

    // Rolls back, since the snapshot only read. Return values are ignored, so the export's error
    // path can call this without a second exception. The flag is cleared first, so a second call
    // does nothing.
    void EndSnapshot() override
    {
        if (!inSnapshot_)
            return;
        inSnapshot_ = false;
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }

    // Each query gets its own forward-only, read-only statement handle, and the stream takes
    // ownership of it. The attribute calls are not checked, and the text is copied because
    // SQLExecDirect takes a non-const pointer.
    std::unique_ptr<RowStream> Open(const std::string& sql) override
    {
        SQLHSTMT stmt = nullptr;
        Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_HANDLE_DBC, dbc_, "ODBC statement");
        SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
        SQLSetStmtAttr(stmt, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
        SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(queryTimeout_), 0);
        std::string text = sql;
        SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()),
                                     static_cast<SQLINTEGER>(text.size()));
        if (!SQL_SUCCEEDED(rc)) {
            std::string msg = Diagnostics(SQL_HANDLE_STMT, stmt);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            throw SessionError(msg);
        }
        try {
            return std::make_unique<OdbcStream>(stmt);
        } catch (...) {
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            throw;
        }
    }

    // Empty until the first successful connect; after Disconnect it still names the last server.
    std::string DbmsName() const override { return dbms_; }

private:
    // For statements that return no rows. SQL_NO_DATA counts as success, and the diagnostics are
    // read before the handle is freed, since they live on it.
    void Execute(const char* sql)
    {
        SQLHSTMT stmt = nullptr;
        Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_HANDLE_DBC, dbc_, "ODBC statement");
        SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(queryTimeout_), 0);
        SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
        std::string msg = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA ? std::string() : Diagnostics(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        if (!msg.empty())
            throw SessionError(msg);
    }

    SQLHENV env_ = nullptr;
    SQLHDBC dbc_ = nullptr;
    bool connected_ = false;
    bool inSnapshot_ = false;
    SQLULEN timeout_ = kDefaultDbTimeout;
    // Set on each Connect from the server's name, and applied to every statement Open and Execute
    // create.
    SQLULEN queryTimeout_ = 0; // 0: none
    std::string dbms_;
};

} // namespace

// A backend with no handles; nothing is allocated until Connect.
std::unique_ptr<Session::Backend> MakeOdbcBackend() { return std::make_unique<OdbcBackend>(); }

} // namespace linkhub::db
