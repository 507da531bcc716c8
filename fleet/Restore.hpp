#pragma once
// Restoring a stored archive: its files into a directory, or its two tables
// into a MySQL / MariaDB database.
#include "transfer/RestoreArchive.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

// The files into a directory: the agent's own restore, shared.
using transfer::RestoredFile;
using transfer::RestoreToDir;

struct MysqlTarget {
    std::string user, host;
    int port = 3306;
    std::string database;
    std::string password;
};

// mysql://USER@HOST[:PORT]/DB — a password in the URL is refused (it comes from settings or LINKHUB_FLEET_DB_PASSWORD).
// HOST may be a bracketed IPv6 address. Throws Error saying what is wrong.
MysqlTarget ParseMysqlUrl(const std::string& url);

// Rows loaded per table; nothing for a table the archive has no packet of (a
// table without rows has none), which is then not created.
struct RestoreCounts {
    std::optional<std::int64_t> gnledgerRows, itemsRows;
};

// Creates gnledger and items in the target database from the packets' field descriptions and loads every row.
// Refuses (Error) when either table already exists or the archive holds
// neither packet; on any failure the tables this call created are dropped.
RestoreCounts RestoreToMysql(const std::filesystem::path& archive, const std::string& password,
                             const MysqlTarget& target);

} // namespace linkhub::fleet
