#pragma once
// Dataset packets back into MySQL / MariaDB tables: each field becomes the
// column type the export would map to that field again (the README's table
// "Restoring a branch's tables"), and the records go in through prepared
// multi-row INSERTs, values always bound, never spliced into the SQL text.
#include "db/Session.hpp"
#include "store/Packet.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct st_mysql MYSQL;

namespace linkhub::db {

// The column type for a field, e.g. "DECIMAL(17,3)", "VARCHAR(40)", "DATETIME(3)".
// Text columns are utf8mb4 (the table's character set).
std::string ColumnType(const store::FieldDef& field);

// "CREATE TABLE `name` (...)" for the fields: every column nullable unless
// the field is marked required; no keys (a packet carries none of the
// server's). VARCHAR columns that would take the row past the server's limit
// of 65,535 bytes become MEDIUMTEXT, widest first.
std::string CreateTableSql(const std::string& table, const std::vector<store::FieldDef>& fields);

// Identifier quoted for MySQL: `a``b`.
std::string QuoteIdentifier(const std::string& name);

struct LoadServer {
    std::string host;
    int port = 3306;
    std::string user;
    std::string password;
    std::string database;
};

// One connection (utf8mb4, strict SQL mode: a value the column cannot hold is
// an error, never a silent change) to the database the tables go into.
class TableLoader {
public:
    explicit TableLoader(const LoadServer& server); // SessionError when it cannot connect
    ~TableLoader();
    TableLoader(const TableLoader&) = delete;
    TableLoader& operator=(const TableLoader&) = delete;

    // Which of `tables` the database already has.
    std::vector<std::string> ExistingTables(const std::vector<std::string>& tables);
    void CreateTable(const std::string& table, const std::vector<store::FieldDef>& fields);
    void DropTable(const std::string& table);
    void Begin();
    void Commit();
    void Rollback() noexcept;

    // The rows of one table, handed in one at a time and sent in batches
    // (prepared multi-row INSERTs), so that a table of any size passes through
    // in bounded memory. Plain records only: one of a change log is refused.
    // SessionError on any refusal, naming the table and the records.
    void BeginRows(const std::string& table, const std::vector<store::FieldDef>& fields);
    void AddRow(store::Record&& record);
    // Sends what is left; the rows the server took.
    std::uint64_t EndRows();

private:
    void Execute(const std::string& sql);
    void SendBatch();
    struct Rows;
    MYSQL* m_ = nullptr;
    // Bytes of values in one statement: well within the server's max_allowed_packet.
    std::uint64_t batchBytes_ = 0;
    std::unique_ptr<Rows> rows_;
};

} // namespace linkhub::db
