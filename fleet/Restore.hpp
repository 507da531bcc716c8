#pragma once
// Restoring a stored archive: its files into a directory, or its two tables
// into a MySQL / MariaDB database.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

struct RestoredFile {
    std::string name;
    std::uint64_t bytes;
};

// Writes every entry of the archive into `dir` (created; must be absent or empty); entry names are checked
// (no "..", absolute paths, drive letters, control characters) before anything is written. Throws Error.
// On any failure nothing stays behind: the files written so far are removed,
// and the directories this call created (`dir` and any parent it made).
std::vector<RestoredFile> RestoreToDir(const std::filesystem::path& archive, const std::string& password,
                                       const std::filesystem::path& dir);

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
