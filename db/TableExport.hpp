#pragma once
// One table from the session into a dataset file, row by row: the file is
// written beside its final name and appears there only once every row is in.
#include "db/Session.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace linkhub::db {

struct TableExport {
    std::uint64_t rows = 0;
    // Values the file could not hold as they were (see Columns.hpp), as log lines.
    std::vector<std::string> issues;
    // The column names and the first rows as text, for the window's preview grid.
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> preview;
};

// Runs `sql` and streams every row into `target`; the result holds the column
// names and the first `previewRows` rows as text besides the row count. With
// no rows the file is a packet of the columns without rows. On any error the temporary file is gone, the target untouched, and the
// error (SessionError, store errors, FileError) travels on.
TableExport ExportTable(Session& session, const std::string& sql, const std::string& table,
                        const std::filesystem::path& target, std::size_t previewRows = 100);

namespace testing {
// Called between the two tables of a run; tests use it to change the
// database while an export is in progress. Empty in the agent.
void SetBetweenTablesHook(std::function<void()> hook);
const std::function<void()>& BetweenTablesHook();
} // namespace testing

} // namespace linkhub::db
