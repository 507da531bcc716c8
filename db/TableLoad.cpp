/*
 * Loads the records of dataset packets into a MySQL/MariaDB database over a connection of its own.
 * The constructor connects, trying TLS first and then the clear protocol, sets strict mode, and
 * sizes batches from the server's max_allowed_packet. CreateTableSql turns each field kind into a
 * column type and moves the widest text columns to MEDIUMTEXT until the row fits the server's
 * limit. Loading a table is BeginRows, then AddRow for each record, then EndRows. AddRow collects
 * records into a batch, and SendBatch sends each full batch as one multi-row INSERT, prepared once
 * for each batch size, with every value bound through Bind.
 */
#include "db/TableLoad.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>

namespace linkhub::db {

namespace {

using store::FieldKind;

// These are the client library's own bounds, set again at each connect attempt: 20 s to connect,
// and 600 s for each read and each write.
constexpr unsigned int kConnectTimeout = 20;
constexpr unsigned int kReadTimeout = 600;
constexpr unsigned int kWriteTimeout = 600;
// The server's limit for one row's columns other than TEXT/BLOB, with room
// for the null bits and the bookkeeping it adds.
constexpr std::uint64_t kRowBytes = 65000;
// utf8mb4 takes up to 4 bytes a character: the server reserves that many.
constexpr std::uint64_t kUtf8mb4 = 4;
// MySQL allows 65,535 placeholders in a statement.
constexpr std::size_t kMaxPlaceholders = 65535;
// The rows in one statement are also bounded by the placeholders. For example, 200 columns give
// 65535 / 200 = 327 rows, and 10 columns give 500.
constexpr std::size_t kMaxRowsPerInsert = 500;
// A statement carries at most this much, and at most half the server's
// max_allowed_packet (the values travel with their lengths and the SQL text).
constexpr std::uint64_t kMaxBatchBytes = std::uint64_t{4} << 20;

// The message is the client's error text followed by the error number in parentheses.
std::string ErrorText(MYSQL* m) { return std::string(mysql_error(m)) + " (" + std::to_string(mysql_errno(m)) + ")"; }
std::string StmtErrorText(MYSQL_STMT* s)
{
    return std::string(mysql_stmt_error(s)) + " (" + std::to_string(mysql_stmt_errno(s)) + ")";
}

// A field of size 0 counts as width 1, so no column is given a width of 0.
std::uint32_t Width(const store::FieldDef& f) { return std::max<std::uint32_t>(f.size, 1); }

// How many bytes of the row limit a column takes.
std::uint64_t RowBytes(const std::string& type, const store::FieldDef& f)
{
    const std::uint64_t n = Width(f);
    // Prefix checks: "VARCHAR" does not start with "CHAR", nor "VARBINARY" with "BINARY", so the
    // order of the checks does not matter. VARCHAR(100) takes 100*4 = 400 bytes plus a 2-byte
    // length. MEDIUMTEXT, LONGTEXT and LONGBLOB fall through to 12.
    if (type.rfind("VARCHAR", 0) == 0)
        return n * kUtf8mb4 + (n * kUtf8mb4 > 255 ? 2 : 1);
    if (type.rfind("CHAR", 0) == 0)
        return n * kUtf8mb4;
    if (type.rfind("VARBINARY", 0) == 0)
        return n + (n > 255 ? 2 : 1);
    if (type.rfind("BINARY", 0) == 0)
        return n;
    if (type.rfind("DECIMAL", 0) == 0)
        return 32;
    return 12; // numbers, dates, and the pointer of a TEXT/BLOB column
}

// Lets Stmt close its statement handle when it goes out of scope or is replaced.
struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Storage behind one bound value.
struct Slot {
    // Each bound value gets its own slot, because a MYSQL_BIND points into it until execute. Rows
    // keeps one slot for each placeholder of the largest batch.
    long long integer = 0;
    double real = 0;
    signed char flag = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
};

// An estimate of a value's share of the statement: variable-length data plus 8 (a 100-byte string
// counts 108), and 16 for every fixed-size value.
std::uint64_t ValueBytes(const store::Value& v)
{
    if (const auto* s = std::get_if<std::string>(&v))
        return s->size() + 8;
    if (const auto* b = std::get_if<store::Bytes>(&v))
        return b->data.size() + 8;
    if (const auto* d = std::get_if<store::Decimal>(&v))
        return d->text.size() + 8;
    return 16;
}

void Bind(MYSQL_BIND& b, Slot& slot, const store::Value& v)
{
    // The binds are reused from batch to batch, so clearing them keeps a flag set for an earlier
    // value (such as is_unsigned) from carrying over to this one.
    std::memset(&b, 0, sizeof b);
    struct Visitor {
        MYSQL_BIND& b;
        Slot& slot;
        // The buffer points at the record's own data without copying it. The record must stay in
        // the batch until execute, which is why SendBatch clears the batch only afterwards.
        void Text(const char* data, std::size_t size, enum_field_types type)
        {
            b.buffer_type = type;
            b.buffer = const_cast<char*>(data);
            slot.length = static_cast<unsigned long>(size);
            b.buffer_length = slot.length;
            b.length = &slot.length;
        }
        void Moment(enum_field_types type, enum_mysql_timestamp_type kind)
        {
            slot.time.time_type = kind;
            b.buffer_type = type;
            b.buffer = &slot.time;
        }
        void operator()(const store::Null&) { b.buffer_type = MYSQL_TYPE_NULL; }
        // AddRow already refuses Unchanged values, so this only keeps the visitor complete.
        void operator()(const store::Unchanged&) { b.buffer_type = MYSQL_TYPE_NULL; }
        void operator()(bool v)
        {
            slot.flag = v ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &slot.flag;
        }
        void operator()(std::int64_t v)
        {
            slot.integer = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &slot.integer;
        }
        void operator()(std::uint64_t v)
        {
            // The value keeps its bits in a signed slot, and is_unsigned makes the server read it
            // as unsigned, so 2^64-1 travels as -1 with the flag set.
            slot.integer = static_cast<long long>(v);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &slot.integer;
            b.is_unsigned = 1;
        }
        void operator()(double v)
        {
            slot.real = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &slot.real;
        }
        void operator()(const std::string& v) { Text(v.data(), v.size(), MYSQL_TYPE_STRING); }
        void operator()(const store::Decimal& v) { Text(v.text.data(), v.text.size(), MYSQL_TYPE_NEWDECIMAL); }
        void operator()(const store::Bytes& v) { Text(v.data.data(), v.data.size(), MYSQL_TYPE_BLOB); }
        void operator()(const store::Date& v)
        {
            slot.time = {};
            slot.time.year = static_cast<unsigned>(v.year);
            slot.time.month = static_cast<unsigned>(v.month);
            slot.time.day = static_cast<unsigned>(v.day);
            Moment(MYSQL_TYPE_DATE, MYSQL_TIMESTAMP_DATE);
        }
        void SetTime(const store::Time& t)
        {
            slot.time.hour = static_cast<unsigned>(t.hour);
            slot.time.minute = static_cast<unsigned>(t.minute);
            slot.time.second = static_cast<unsigned>(t.second);
            // MYSQL_TIME counts microseconds, so 250 ms becomes 250000.
            slot.time.second_part = static_cast<unsigned long>(t.millisecond) * 1000;
        }
        void operator()(const store::Time& v)
        {
            slot.time = {};
            SetTime(v);
            Moment(MYSQL_TYPE_TIME, MYSQL_TIMESTAMP_TIME);
        }
        void operator()(const store::DateTime& v)
        {
            slot.time = {};
            slot.time.year = static_cast<unsigned>(v.date.year);
            slot.time.month = static_cast<unsigned>(v.date.month);
            slot.time.day = static_cast<unsigned>(v.date.day);
            SetTime(v.time);
            Moment(MYSQL_TYPE_DATETIME, MYSQL_TIMESTAMP_DATETIME);
        }
    };
    std::visit(Visitor{b, slot}, v);
}

} // namespace

// A table's loading state, living from BeginRows to EndRows. The binds and slots are laid out row
// by row, at index row*columns + column.
struct TableLoader::Rows {
    std::string table;
    std::size_t columns = 0;
    std::size_t perStatement = 1;
    std::string head;  // INSERT INTO `t` (`a`,`b`) VALUES
    std::string group; // (?,?)
    // One prepared statement per number of rows in a batch: the full batch,
    // and the shorter ones that large values or the last rows make.
    std::map<std::size_t, Stmt> statements;
    std::vector<store::Record> batch;
    std::uint64_t batchBytes = 0;
    // Record numbers in error messages are this value plus one, so they count from 1.
    std::uint64_t firstOfBatch = 0; // 0-based record number
    std::uint64_t loaded = 0;
    std::vector<MYSQL_BIND> binds;
    std::vector<Slot> slots;
};

// Any backtick inside a name is doubled: a`b becomes `a``b`.
std::string QuoteIdentifier(const std::string& name)
{
    std::string q = "`";
    for (const char c : name) {
        q += c;
        if (c == '`')
            q += '`';
    }
    return q + "`";
}

std::string ColumnType(const store::FieldDef& f)
{
    const std::string n = std::to_string(Width(f));
    switch (f.kind) {
    case FieldKind::String:
    case FieldKind::WideString: return "VARCHAR(" + n + ")";
    // CHAR allows at most 255 characters, so a wider fixed field becomes a VARCHAR.
    case FieldKind::FixedChar: return Width(f) <= 255 ? "CHAR(" + n + ")" : "VARCHAR(" + n + ")";
    case FieldKind::Int8: return "TINYINT";
    case FieldKind::Int16: return "SMALLINT";
    case FieldKind::Int32:
    case FieldKind::AutoInc: return "INT";
    case FieldKind::Int64: return "BIGINT";
    case FieldKind::UInt8: return "TINYINT UNSIGNED";
    case FieldKind::UInt16: return "SMALLINT UNSIGNED";
    case FieldKind::UInt32: return "INT UNSIGNED";
    case FieldKind::UInt64: return "BIGINT UNSIGNED";
    case FieldKind::Boolean: return "BIT(1)";
    case FieldKind::Float:
    case FieldKind::Currency:
    case FieldKind::Extended: return "DOUBLE";
    case FieldKind::Single: return "FLOAT";
    case FieldKind::Bcd:
    case FieldKind::FmtBcd: {
        // The packet holds at most 32 digits; a field without a width is the
        // runtime's default of 32.
        const unsigned precision = f.size == 0 ? 32u : std::min<unsigned>(f.size, 65u);
        // All the places, even where a server allows fewer (MySQL: 30): it then
        // refuses the table rather than rounding values.
        const unsigned scale = std::min<unsigned>(f.decimals, precision);
        // For example, a size of 18 with 4 decimals gives DECIMAL(18,4), a size of 0 gives
        // DECIMAL(32,scale), and a size of 80 is capped at 65.
        return "DECIMAL(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
    }
    case FieldKind::Date: return "DATE";
    case FieldKind::Time: return "TIME(3)";
    case FieldKind::DateTime:
    case FieldKind::SqlTimeStamp: return "DATETIME(3)";
    case FieldKind::Memo:
    case FieldKind::WideMemo: return "LONGTEXT";
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther: return "LONGBLOB";
    case FieldKind::VarBytes: return "VARBINARY(" + n + ")";
    case FieldKind::Bytes: return Width(f) <= 255 ? "BINARY(" + n + ")" : "VARBINARY(" + n + ")";
    }
    // Reached only for a kind outside the cases above.
    return "LONGBLOB";
}

std::string CreateTableSql(const std::string& table, const std::vector<store::FieldDef>& fields)
{
    std::vector<std::string> types;
    std::uint64_t total = 0;
    for (const store::FieldDef& f : fields) {
        types.push_back(ColumnType(f));
        total += RowBytes(types.back(), f);
    }
    // The widest text columns leave the row for MEDIUMTEXT until the rest fits.
    std::vector<std::size_t> order(fields.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorted widest first; stable_sort keeps fields of equal width in field order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return RowBytes(types[a], fields[a]) > RowBytes(types[b], fields[b]);
    });
    // For example, two VARCHAR(10000) columns take 40002 bytes each, 80004 in all. The first
    // becomes MEDIUMTEXT at 12 bytes, which leaves 40014, so the loop stops there. Columns that
    // are not text are skipped.
    for (std::size_t i : order) {
        if (total <= kRowBytes)
            break;
        if (types[i].rfind("VARCHAR", 0) != 0 && types[i].rfind("CHAR", 0) != 0)
            continue;
        total -= RowBytes(types[i], fields[i]);
        types[i] = "MEDIUMTEXT";
        total += RowBytes(types[i], fields[i]);
    }
    std::string sql = "CREATE TABLE " + QuoteIdentifier(table) + " (";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            sql += ", ";
        sql += QuoteIdentifier(fields[i].name) + " " + types[i];
        // Fields with attribute bit 0x4 are declared NOT NULL.
        if (fields[i].attributes & 0x4)
            sql += " NOT NULL";
    }
    sql += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
    return sql;
}

TableLoader::TableLoader(const LoadServer& server)
{
    // TLS whenever the server offers it; a server without TLS gets a second
    // attempt in the clear (as the agent's session does).
    for (const bool tls : {true, false}) {
        // Frees the handle of a failed TLS attempt before the attempt in the clear.
        if (m_)
            mysql_close(m_);
        m_ = mysql_init(nullptr);
        if (!m_)
            throw SessionError("out of memory for the MySQL client");
        // `no` serves both to turn automatic reconnect off and to skip verifying the server's
        // certificate; LOCAL INFILE is turned off as well.
        my_bool no = 0, yes = 1;
        unsigned int ct = kConnectTimeout, rt = kReadTimeout, wt = kWriteTimeout, localInfile = 0;
        mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
        mysql_optionsv(m_, MYSQL_OPT_READ_TIMEOUT, &rt);
        mysql_optionsv(m_, MYSQL_OPT_WRITE_TIMEOUT, &wt);
        mysql_optionsv(m_, MYSQL_OPT_RECONNECT, &no);
        mysql_optionsv(m_, MYSQL_OPT_LOCAL_INFILE, &localInfile);
        if (tls) {
            mysql_optionsv(m_, MYSQL_OPT_SSL_ENFORCE, &yes);
            mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        }
        if (mysql_real_connect(m_, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                               server.database.c_str(), static_cast<unsigned>(server.port), nullptr, 0))
            break;
        const unsigned err = mysql_errno(m_);
        // The attempt in the clear follows only a TLS attempt that failed with a TLS error or a
        // lost connection. Every other failure throws, and the message names user, host, port and
        // database but not the password.
        if (!tls || (err != CR_SSL_CONNECTION_ERROR && err != CR_SERVER_LOST)) {
            std::string msg = "cannot connect to " + server.user + "@" + server.host + ":" +
                              std::to_string(server.port) + "/" + server.database + ": " + ErrorText(m_);
            mysql_close(m_);
            m_ = nullptr;
            throw SessionError(msg);
        }
    }
    // A constructor that throws runs no destructor, so the handle must be closed here.
    try {
        // In strict mode the server refuses a value that does not fit its column instead of
        // truncating it.
        Execute("SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION'");
        Execute("SELECT @@max_allowed_packet");
        std::uint64_t maxPacket = 0;
        if (MYSQL_RES* res = mysql_store_result(m_)) {
            if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0])
                maxPacket = std::strtoull(row[0], nullptr, 10);
            mysql_free_result(res);
        }
        // Half of max_allowed_packet, capped at 4 MiB: 16 MiB gives 4 MiB, and 1 MiB gives 512
        // KiB. Without an answer, maxPacket stays 0 and the limit becomes 1 byte, so every row
        // goes in a statement of its own.
        batchBytes_ = std::min(kMaxBatchBytes, std::max<std::uint64_t>(maxPacket / 2, 1));
    } catch (...) {
        mysql_close(m_);
        m_ = nullptr;
        throw;
    }
}

TableLoader::~TableLoader()
{
    // The statements are closed first, while the connection they belong to is still open.
    rows_.reset();
    if (m_)
        mysql_close(m_);
}

void TableLoader::Execute(const std::string& sql)
{
    if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
        throw SessionError(ErrorText(m_));
}

// Returns, in the order given, the names that exist in the connection's current database, with one
// prepared statement per name. An empty list gives an empty result.
std::vector<std::string> TableLoader::ExistingTables(const std::vector<std::string>& tables)
{
    static const char kSql[] =
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";
    std::vector<std::string> found;
    for (const std::string& t : tables) {
        Stmt s(mysql_stmt_init(m_));
        // sizeof counts the terminating NUL, which is not part of the SQL.
        if (!s || mysql_stmt_prepare(s.get(), kSql, sizeof kSql - 1) != 0)
            throw SessionError(s ? StmtErrorText(s.get()) : ErrorText(m_));
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long length = static_cast<unsigned long>(t.size());
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(t.data());
        b.buffer_length = length;
        b.length = &length;
        if (mysql_stmt_bind_param(s.get(), &b) != 0 || mysql_stmt_execute(s.get()) != 0 ||
            mysql_stmt_store_result(s.get()) != 0)
            throw SessionError(StmtErrorText(s.get()));
        if (mysql_stmt_num_rows(s.get()) > 0)
            found.push_back(t);
    }
    return found;
}

void TableLoader::CreateTable(const std::string& table, const std::vector<store::FieldDef>& fields)
{
    try {
        Execute(CreateTableSql(table, fields));
    } catch (const SessionError& e) {
        throw SessionError("creating table " + table + " failed: " + e.what());
    }
}

void TableLoader::DropTable(const std::string& table) { Execute("DROP TABLE " + QuoteIdentifier(table)); }

void TableLoader::Begin() { Execute("START TRANSACTION"); }
void TableLoader::Commit() { Execute("COMMIT"); }
// Errors are ignored here, and nothing is sent when there is no connection.
void TableLoader::Rollback() noexcept
{
    if (m_)
        mysql_query(m_, "ROLLBACK");
}

// Replaces any state left from an earlier table, closing that table's statements.
void TableLoader::BeginRows(const std::string& table, const std::vector<store::FieldDef>& fields)
{
    if (fields.empty())
        throw SessionError("table " + table + " has no fields");
    rows_ = std::make_unique<Rows>();
    Rows& r = *rows_;
    r.table = table;
    r.columns = fields.size();
    // At least 1 row, and at most 500 or as many as the placeholders allow.
    r.perStatement = std::max<std::size_t>(1, std::min(kMaxRowsPerInsert, kMaxPlaceholders / r.columns));
    r.head = "INSERT INTO " + QuoteIdentifier(table) + " (";
    r.group = "(";
    for (std::size_t i = 0; i < r.columns; ++i) {
        r.head += (i ? "," : "") + QuoteIdentifier(fields[i].name);
        r.group += i ? ",?" : "?";
    }
    r.head += ") VALUES ";
    r.group += ")";
    r.batch.reserve(r.perStatement);
    r.binds.resize(r.perStatement * r.columns);
    r.slots.resize(r.perStatement * r.columns);
}

void TableLoader::AddRow(store::Record&& record)
{
    Rows& r = *rows_;
    // The record's 1-based number within the table.
    const std::uint64_t number = r.firstOfBatch + r.batch.size() + 1;
    auto refuse = [&] {
        return SessionError("table " + r.table + " record " + std::to_string(number) +
                            " is part of a change log: only a packet of plain records is loaded");
    };
    // A non-zero status, or a number of values other than the table's column count, is refused.
    if (record.status != 0 || record.values.size() != r.columns)
        throw refuse();
    std::uint64_t bytes = 0;
    for (const store::Value& v : record.values) {
        if (std::holds_alternative<store::Unchanged>(v))
            throw refuse();
        bytes += ValueBytes(v);
    }
    // The batch is sent before the new record is added when it is full or would pass the byte
    // limit. A record larger than the limit still goes alone, because an empty batch is never sent
    // here. For example, with a 4 MiB limit and 3.9 MiB waiting, a 200 KB record first sends the
    // batch.
    if (!r.batch.empty() && (r.batch.size() == r.perStatement || r.batchBytes + bytes > batchBytes_))
        SendBatch();
    r.batch.push_back(std::move(record));
    r.batchBytes += bytes;
}

// Does nothing when the batch is empty, as happens when EndRows follows a batch that was just
// sent.
void TableLoader::SendBatch()
{
    Rows& r = *rows_;
    const std::size_t n = r.batch.size();
    if (n == 0)
        return;
    auto it = r.statements.find(n);
    if (it == r.statements.end()) {
        // Holding statements for more than 8 batch sizes drops them all, which bounds the prepared
        // statements kept on the server.
        if (r.statements.size() > 8)
            r.statements.clear();
        std::string sql = r.head;
        sql.reserve(r.head.size() + n * (r.group.size() + 1));
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                sql += ',';
            sql += r.group;
        }
        Stmt s(mysql_stmt_init(m_));
        if (!s)
            throw SessionError("out of memory for the MySQL client");
        if (mysql_stmt_prepare(s.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0)
            throw SessionError("loading table " + r.table + " failed: " + StmtErrorText(s.get()));
        it = r.statements.emplace(n, std::move(s)).first;
    }
    MYSQL_STMT* s = it->second.get();
    for (std::size_t row = 0; row < n; ++row)
        for (std::size_t c = 0; c < r.columns; ++c)
            Bind(r.binds[row * r.columns + c], r.slots[row * r.columns + c], r.batch[row].values[c]);
    // The error names the batch's range of records: with firstOfBatch 500 and n 500, that is
    // records 501 to 1000.
    if (mysql_stmt_bind_param(s, r.binds.data()) != 0 || mysql_stmt_execute(s) != 0)
        throw SessionError("loading table " + r.table + " failed at one of records " +
                           std::to_string(r.firstOfBatch + 1) + " to " + std::to_string(r.firstOfBatch + n) + ": " +
                           StmtErrorText(s));
    // Counts the rows the server reports as inserted, not the size of the batch.
    r.loaded += mysql_stmt_affected_rows(s);
    r.firstOfBatch += n;
    r.batch.clear();
    r.batchBytes = 0;
}

// Sends the last partial batch, returns the total, and drops the table's state together with its
// statements.
std::uint64_t TableLoader::EndRows()
{
    SendBatch();
    const std::uint64_t loaded = rows_->loaded;
    rows_.reset();
    return loaded;
}

} // namespace linkhub::db
