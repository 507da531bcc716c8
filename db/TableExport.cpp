#include "db/TableExport.hpp"
#include "platform/ServiceNotify.hpp"

#include "store/Packet.hpp"
#include "store/PacketWriter.hpp"

#include <memory>
#include <optional>

namespace linkhub::db {

namespace {
std::function<void()>& Hook()
{
    static std::function<void()> hook;
    return hook;
}
} // namespace

namespace testing {
void SetBetweenTablesHook(std::function<void()> hook) { Hook() = std::move(hook); }
const std::function<void()>& BetweenTablesHook() { return Hook(); }
} // namespace testing

TableExport ExportTable(Session& session, const std::string& sql, const std::string& table,
                        const std::filesystem::path& target, std::size_t previewRows)
{
    TableExport result;
    ValueIssues issues(table);

    std::unique_ptr<RowStream> stream = session.Open(sql);
    const std::vector<Column> columns = stream->columns();
    const std::size_t n = columns.size();
    std::vector<store::FieldDef> fields;
    fields.reserve(n);
    for (const Column& c : columns)
        fields.push_back(c.def);

    // While the result is open the server waits on us: only the file is
    // written here, nothing that could stall (no log lines, no window updates).
    // (Reading in a second thread while this one encodes was tried: the
    // copying cost more than the overlap won.)
    std::optional<store::PacketWriter> writer;
    try {
        while (stream->Fetch()) {
            // The store gives the packet the locale that goes with its code page.
            if (!writer)
                writer.emplace(target, fields, std::vector<store::Param>{});
            ++result.rows;
            // A long export is progress, not a hung agent.
            if ((result.rows & 1023) == 0)
                WatchdogAlive();
            writer->BeginRow();
            for (std::size_t i = 0; i < n; ++i)
                WriteCell(*writer, columns[i], stream->At(i), result.rows, issues);
            writer->EndRow();
            if (result.preview.size() < previewRows) {
                std::vector<std::string> line;
                line.reserve(n);
                for (std::size_t i = 0; i < n; ++i)
                    line.push_back(PreviewText(columns[i], stream->At(i)));
                result.preview.push_back(std::move(line));
            }
        }
    } catch (...) {
        // The connection is in the middle of a result: it cannot be used again.
        stream.reset();
        session.Disconnect();
        throw;
    }
    stream.reset();

    // A table without rows is written as a packet without rows: the archive
    // says that the table was empty, and an earlier run's file of the table
    // (waiting for an archiver that failed) never rides along as if it were now.
    if (!writer)
        writer.emplace(target, fields, std::vector<store::Param>{});
    writer->Commit();

    for (const Column& c : columns)
        result.columns.push_back(c.def.name);
    result.issues = issues.Lines();
    return result;
}

} // namespace linkhub::db
