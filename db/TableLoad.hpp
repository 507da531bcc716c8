#pragma once
// Dataset packets back into MySQL / MariaDB tables: each field becomes the
// column type the export would map to that field again (the README's table
// "Restoring a branch's tables"), and the records go in through prepared
// multi-row INSERTs, values always bound, never spliced into the SQL text.
#include "db/Session.hpp"
#include "store/Packet.hpp"

#include <cstdint>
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

    // Inserts every record (plain records only: a packet with a change log is
    // refused) and returns how many rows the server took. SessionError on any
    // refusal, naming the table and the record (1-based).
    std::uint64_t InsertRows(const std::string& table, const std::vector<store::FieldDef>& fields,
                             const std::vector<store::Record>& records);

private:
    void Execute(const std::string& sql);
    MYSQL* m_ = nullptr;
};

} // namespace linkhub::db
