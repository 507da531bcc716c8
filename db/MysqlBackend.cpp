// MySQL / MariaDB through MariaDB Connector/C: text protocol, results read
// unbuffered (mysql_use_result) so that a table of any size passes through in
// bounded memory.
#include "db/Backend.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <string>
#include <vector>

namespace linkhub::db {

namespace {

constexpr unsigned int kBinaryCharset = 63;
// Seconds to reach the server and hear its greeting, at most (as the
// session expects); each read and write after that waits the session's
// Timeout ([mysql] read_timeout).
constexpr unsigned int kConnectTimeout = 20;

std::string ErrorText(MYSQL* m) { return std::string(mysql_error(m)) + " (" + std::to_string(mysql_errno(m)) + ")"; }

// How the text of a column arrives. The session asks for every column in its
// own character set (character_set_results = NULL): the server's conversion to
// cp1256 puts '?' for what cp1256 cannot hold without a word, and knows fewer
// cp1256 letters than the packet's table. So cp1256 columns arrive as the
// bytes the packet stores, Unicode ones as UTF-8 that the export converts
// itself (and reports what it cannot hold), latin1 (the server's cp1252) is
// turned into UTF-8 here. Other sets (the client library has no converter)
// pass as they are: what in them is not UTF-8 is stored as '?' and reported.
struct TextForm {
    Source source = Source::Text;
    unsigned bytesPerChar = 1;
    bool fromCp1252 = false; // to UTF-8, on reading
};

TextForm TextFormOf(unsigned charsetnr)
{
    MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(charsetnr);
    // A collation newer than the client library: the ones added lately are all Unicode.
    if (cs == nullptr || cs->csname == nullptr)
        return {Source::Utf8Text, 4, false};
    const std::string name = cs->csname;
    const unsigned width = cs->char_maxlen > 0 ? cs->char_maxlen : 1;
    if (name == "cp1256" || name == "ascii")
        return {Source::Text, width, false};
    return {Source::Utf8Text, width, name == "latin1"};
}

Column MapField(const MYSQL_FIELD& f, TextForm& form)
{
    using store::FieldKind;
    Column c;
    // Names arrive in UTF-8 when results come in the columns' own sets.
    c.def.name.assign(f.name, f.name_length);
    const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
    const bool binary = f.charsetnr == kBinaryCharset;
    form = binary ? TextForm{Source::Binary, 1, false} : TextFormOf(f.charsetnr);
    auto integer = [&](FieldKind s, FieldKind u, const char* name) {
        c.def.kind = isUnsigned ? u : s;
        c.source = isUnsigned ? Source::UInt : Source::Int;
        c.serverType = std::string(name) + (isUnsigned ? " UNSIGNED" : "");
    };
    auto text = [&](const char* name) {
        c.serverType = name;
        if (binary) {
            c.def.kind = FieldKind::VarBytes;
            c.source = Source::Binary;
        } else {
            c.def.kind = FieldKind::String;
            c.source = form.source;
        }
        // The server reports the width in bytes of the column's set: the field counts characters.
        c.def.size = static_cast<std::uint32_t>(std::clamp<unsigned long>(f.length / form.bytesPerChar, 1, 65535));
    };
    switch (f.type) {
    case MYSQL_TYPE_TINY: integer(FieldKind::Int8, FieldKind::UInt8, "TINYINT"); break;
    case MYSQL_TYPE_SHORT: integer(FieldKind::Int16, FieldKind::UInt16, "SMALLINT"); break;
    case MYSQL_TYPE_INT24: integer(FieldKind::Int32, FieldKind::UInt32, "MEDIUMINT"); break;
    case MYSQL_TYPE_LONG: integer(FieldKind::Int32, FieldKind::UInt32, "INT"); break;
    case MYSQL_TYPE_LONGLONG: integer(FieldKind::Int64, FieldKind::UInt64, "BIGINT"); break;
    case MYSQL_TYPE_YEAR:
        c.def.kind = FieldKind::Int16;
        c.source = Source::Year;
        c.serverType = "YEAR";
        break;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
        // The reported length counts the digits, a point when there are
        // places, and a sign unless the column is unsigned.
        unsigned long digits = f.length - (f.decimals > 0 ? 1 : 0) - (isUnsigned ? 0 : 1);
        c.def = DecimalField(c.def.name, static_cast<unsigned>(digits), f.decimals);
        c.source = Source::Decimal;
        c.decimalTextExact = c.def.size == digits && c.def.decimals == f.decimals;
        c.serverType = "DECIMAL(" + std::to_string(digits) + "," + std::to_string(f.decimals) + ")";
        break;
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        c.def.kind = FieldKind::Float;
        c.source = Source::Float;
        c.serverType = f.type == MYSQL_TYPE_FLOAT ? "FLOAT" : "DOUBLE";
        break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        c.def.kind = FieldKind::Date;
        c.source = Source::Date;
        c.serverType = "DATE";
        break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
        c.def.kind = FieldKind::Time;
        c.source = Source::Time;
        c.serverType = "TIME";
        break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
        c.def.kind = FieldKind::DateTime;
        c.source = Source::DateTime;
        c.serverType = "DATETIME";
        break;
    case MYSQL_TYPE_BIT:
        c.source = Source::Bits;
        c.serverType = "BIT(" + std::to_string(f.length) + ")";
        c.def.kind = f.length <= 1 ? FieldKind::Boolean : f.length <= 63 ? FieldKind::Int64 : FieldKind::UInt64;
        break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
        c.serverType = binary ? "BLOB" : "TEXT";
        c.def.kind = binary ? FieldKind::Blob : FieldKind::Memo;
        c.source = binary ? Source::Binary : form.source;
        break;
    case MYSQL_TYPE_GEOMETRY:
        c.serverType = "GEOMETRY";
        c.def.kind = FieldKind::Blob;
        c.source = Source::Binary;
        break;
    case MYSQL_TYPE_NULL: text("NULL"); break;
    case MYSQL_TYPE_ENUM: text("ENUM"); break;
    case MYSQL_TYPE_SET: text("SET"); break;
    case MYSQL_TYPE_STRING:
        text((f.flags & ENUM_FLAG) ? "ENUM" : (f.flags & SET_FLAG) ? "SET" : binary ? "BINARY" : "CHAR");
        break;
    default: text(binary ? "VARBINARY" : "VARCHAR"); break;
    }
    return c;
}

class MysqlBackend;

class MysqlStream final : public RowStream {
public:
    MysqlStream(MYSQL* m, MYSQL_RES* res) : m_(m), res_(res)
    {
        unsigned n = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        columns_.reserve(n);
        fromCp1252_.resize(n);
        converted_.resize(n);
        for (unsigned i = 0; i < n; ++i) {
            TextForm form;
            columns_.push_back(MapField(fields[i], form));
            fromCp1252_[i] = columns_.back().source == Source::Utf8Text && form.fromCp1252;
        }
    }

    ~MysqlStream() override
    {
        if (!done_) {
            // Freeing an unfinished unbuffered result would read every
            // remaining row first; cut the connection instead.
            mariadb_cancel(m_);
        }
        mysql_free_result(res_);
    }

    bool Fetch() override
    {
        if (done_)
            return false;
        row_ = mysql_fetch_row(res_);
        if (!row_) {
            if (mysql_errno(m_) != 0)
                throw SessionError("reading the result failed: " + ErrorText(m_));
            done_ = true;
            return false;
        }
        lengths_ = mysql_fetch_lengths(res_);
        return true;
    }

    Cell At(std::size_t i) override
    {
        if (!row_[i])
            return {};
        if (fromCp1252_[i]) {
            converted_[i] = store::ToUtf8(std::string_view(row_[i], lengths_[i]), store::Codepage::Cp1252);
            return {converted_[i].data(), converted_[i].size()};
        }
        return {row_[i], lengths_[i]};
    }

private:
    MYSQL* m_;
    MYSQL_RES* res_;
    std::vector<bool> fromCp1252_;
    std::vector<std::string> converted_;
    MYSQL_ROW row_ = nullptr;
    unsigned long* lengths_ = nullptr;
    bool done_ = false;
};

class MysqlBackend final : public Session::Backend {
public:
    ~MysqlBackend() override { Disconnect(); }

    void Connect(const Session& p) override
    {
        Disconnect();
        if (!p.Password)
            throw SessionError("no password for the MySQL database in linkhub.conf ([mysql] password)");
        // TLS whenever the server offers it; a server without TLS gets a
        // second attempt in the clear.
        if (TryConnect(p, true))
            return ResultsInColumnSets();
        unsigned err = m_ ? mysql_errno(m_) : 0;
        if ((err == CR_SSL_CONNECTION_ERROR || err == CR_SERVER_LOST) && TryConnect(p, false))
            return ResultsInColumnSets();
        std::string msg = m_ ? ErrorText(m_) : "out of memory for the MySQL client";
        Disconnect();
        throw SessionError(msg);
    }

    void Disconnect() override
    {
        if (m_)
            mysql_close(m_);
        m_ = nullptr;
    }

    bool Connected() const override { return m_ != nullptr; }

    void BeginSnapshot() override
    {
        Execute("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        Execute("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    }

    void EndSnapshot() override
    {
        if (m_)
            mysql_query(m_, "COMMIT");
    }

    std::unique_ptr<RowStream> Open(const std::string& sql) override
    {
        if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
            throw SessionError(ErrorText(m_));
        MYSQL_RES* res = mysql_use_result(m_);
        if (!res)
            throw SessionError(mysql_errno(m_) ? ErrorText(m_) : "the statement returned no rows: " + sql);
        return std::make_unique<MysqlStream>(m_, res);
    }

    std::string DbmsName() const override { return m_ ? "MySQL " + std::string(mysql_get_server_info(m_)) : ""; }

private:
    bool TryConnect(const Session& p, bool tls)
    {
        Disconnect();
        m_ = mysql_init(nullptr);
        if (!m_)
            return false;
        my_bool no = 0, yes = 1;
        // A server that stops answering (hung, its machine frozen, a link
        // that drops packets silently) fails the waiting call after the
        // timeout; without it the run would wait for ever.
        const auto timeout = static_cast<unsigned int>(std::max(1, p.Timeout));
        unsigned int ct = std::min(kConnectTimeout, timeout), rt = timeout, wt = timeout, localInfile = 0;
        mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "cp1256");
        if (p.Compress)
            mysql_optionsv(m_, MYSQL_OPT_COMPRESS, nullptr);
        mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
        mysql_optionsv(m_, MYSQL_OPT_READ_TIMEOUT, &rt);
        mysql_optionsv(m_, MYSQL_OPT_WRITE_TIMEOUT, &wt);
        mysql_optionsv(m_, MYSQL_OPT_RECONNECT, &no);
        mysql_optionsv(m_, MYSQL_OPT_LOCAL_INFILE, &localInfile);
        if (tls) {
            // The branch server's certificate is usually self-made, so it is
            // not verified; the session is still private on the wire.
            mysql_optionsv(m_, MYSQL_OPT_SSL_ENFORCE, &yes);
            mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        }
        const char* db = p.Database.empty() ? nullptr : p.Database.c_str();
        const char* socket = p.Socket.empty() ? nullptr : p.Socket.c_str();
        return mysql_real_connect(m_, p.Server.c_str(), p.Username.c_str(), p.Password->c_str(), db,
                                  static_cast<unsigned>(p.Port), socket, 0) != nullptr;
    }

    // Statements still go in cp1256; results come in each column's own set (see TextForm).
    void ResultsInColumnSets()
    {
        if (mysql_query(m_, "SET character_set_results = NULL") != 0) {
            std::string msg = ErrorText(m_);
            Disconnect();
            throw SessionError(msg);
        }
    }

    void Execute(const char* sql)
    {
        if (mysql_query(m_, sql) != 0)
            throw SessionError(ErrorText(m_));
    }

    MYSQL* m_ = nullptr;
};

} // namespace

std::unique_ptr<Session::Backend> MakeMysqlBackend() { return std::make_unique<MysqlBackend>(); }

} // namespace linkhub::db
