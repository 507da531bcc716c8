#include "fleet/Restore.hpp"

#include "db/TableLoad.hpp"
#include "transfer/RestoreArchive.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"
#include "store/Packet.hpp"

#include <system_error>

namespace linkhub::fleet {

namespace fs = std::filesystem;
using transfer::RestoreArchive;

namespace {

// True only for a non-empty run of ASCII digits, so "" and "+1" are both refused.
bool Digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Bytes are compared as unsigned, so bytes of 0x80 and above (UTF-8 names) pass; only C0 controls
// and DEL count.
bool HasControl(const std::string& s)
{
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

MysqlTarget ParseMysqlUrl(const std::string& url)
{
    static const std::string kScheme = "mysql://";
    auto bad = [&](const std::string& why) {
        return Error("the restore target is not mysql://USER@HOST[:PORT]/DB: " + why);
    };
    if (url.compare(0, kScheme.size(), kScheme) != 0)
        throw bad("it does not start with mysql://");
    const std::string rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos)
        throw bad("no database after the host");
    const std::string authority = rest.substr(0, slash);
    MysqlTarget t;
    t.database = rest.substr(slash + 1);
    // Splitting at the last @ leaves any other @ in the user part, where the check below refuses
    // it.
    const std::size_t at = authority.rfind('@');
    if (at == std::string::npos)
        throw bad("no USER@ before the host");
    const std::string user = authority.substr(0, at);
    // A colon in the user part is the USER:PASSWORD form, refused with its own message.
    if (user.find(':') != std::string::npos)
        throw Error(
            "the restore target must not carry a password: set [restore] password in the settings or "
            "LINKHUB_FLEET_DB_PASSWORD instead");
    if (user.empty() || user.find('@') != std::string::npos || HasControl(user))
        throw bad("no usable user name");
    t.user = user;
    std::string hostPort = authority.substr(at + 1);
    std::string port;
    // Bracketed IPv6: "[::1]:3307" gives host "::1" and port "3307"; "[::1]x" is refused as text
    // after the host.
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos)
            throw bad("an IPv6 address without its closing ]");
        t.host = hostPort.substr(1, close - 1);
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                throw bad("text after the host");
            port = after.substr(1);
            if (port.empty())
                throw bad("an empty port");
        }
    } else {
        // Unbracketed, the first colon splits, so "h:1:2" gives port "1:2", which the digit check
        // refuses.
        const std::size_t colon = hostPort.find(':');
        t.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) {
            port = hostPort.substr(colon + 1);
            if (port.empty())
                throw bad("an empty port");
        }
    }
    if (t.host.empty() || HasControl(t.host) || t.host.find_first_of(" ?#") != std::string::npos)
        throw bad("no usable host");
    if (!port.empty()) {
        // The length check comes before stoi so a long digit string cannot overflow it; "0" and
        // "65536" pass the digit check but fail the range. With no port the default 3306 stays.
        if (!Digits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535)
            throw bad("the port \"" + port + "\" is not a number from 1 to 65535");
        t.port = std::stoi(port);
    }
    if (t.database.empty() || t.database.find_first_of("/?#") != std::string::npos || HasControl(t.database))
        throw bad("no usable database name");
    return t;
}

RestoreCounts RestoreToMysql(const fs::path& archive, const std::string& password, const MysqlTarget& target)
{
    struct Table {
        const char* name;
        const char* entry;
        std::optional<std::int64_t> RestoreCounts::*count;
    };
    // Each row gives the table name, its archive entry and the RestoreCounts member to fill; the
    // array order is the load order.
    static const Table kTables[] = {
        {"gnledger", "gnledger.cds", &RestoreCounts::gnledgerRows},
        {"items", "items.cds", &RestoreCounts::itemsRows},
    };

    RestoreArchive zip(archive, password);
    // Only an archive missing both packets is refused; one packet alone restores one table.
    if (!zip.Find("gnledger.cds") && !zip.Find("items.cds"))
        throw Error(archive.string() + " holds neither gnledger.cds nor items.cds: no table to restore");

    db::TableLoader loader({target.host, target.port, target.user, target.password, target.database});
    // Checked before anything is created, so the drops in the catch below can only touch tables
    // this call made.
    const std::vector<std::string> existing = loader.ExistingTables({"gnledger", "items"});
    if (!existing.empty()) {
        std::string names;
        for (const std::string& t : existing)
            names += (names.empty() ? "" : " and ") + t;
        throw Error("database " + target.database + " already has " + names +
                    ": a restore goes into a database without gnledger and items (drop them or choose another)");
    }

    RestoreCounts counts;
    std::vector<std::string> created;
    try {
        for (const Table& t : kTables) {
            const std::optional<std::size_t> index = zip.Find(t.entry);
            // A missing packet leaves its count empty and creates no table.
            if (!index)
                continue;
            // The packet's bytes stay in memory while its records pass one by
            // one into batches: memory follows the file, not its rows.
            const std::string bytes = zip.ReadAll(*index);
            const std::string source = archive.string() + ":" + t.entry;
            std::uint64_t records = 0;
            // Called once the packet's fields are known; the table goes into `created` before the
            // transaction begins, so a failure from here on drops it.
            auto begin = [&](const store::Packet& meta) {
                if (meta.fields.empty())
                    throw Error(source + " describes no fields");
                loader.CreateTable(t.name, meta.fields);
                created.push_back(t.name);
                loader.Begin();
                loader.BeginRows(t.name, meta.fields);
            };
            auto add = [&](store::Record&& record) {
                loader.AddRow(std::move(record));
                ++records;
            };
            // An XML packet is parsed whole and then replayed through the same two callbacks;
            // anything else, including a packet whose kind could not be told, goes to the binary
            // parser.
            if (store::IsXmlPacket(bytes).value_or(false)) {
                store::Packet packet = store::ParseXmlPacket(bytes, source, store::Codepage::Cp1256);
                begin(packet);
                for (store::Record& record : packet.records)
                    add(std::move(record));
            } else {
                store::ParseBinaryPacketRecords(bytes, source, store::Codepage::Cp1256, begin, add);
            }
            const std::uint64_t rows = loader.EndRows();
            // The rows the loader reports must equal the records handed to it; a mismatch throws
            // and so rolls back and drops.
            if (rows != records)
                throw Error("table " + std::string(t.name) + " took " + std::to_string(rows) + " of " +
                            std::to_string(records) + " rows");
            // Each table commits on its own, so a failure in items cannot roll back gnledger; the
            // catch drops it instead.
            loader.Commit();
            counts.*t.count = static_cast<std::int64_t>(rows);
        }
    } catch (...) {
        loader.Rollback();
        for (const std::string& t : created) {
            try {
                loader.DropTable(t);
            } catch (const Error&) {
                // The first error is the one to report; a table left over is named by the next attempt.
            }
        }
        throw;
    }
    return counts;
}

} // namespace linkhub::fleet
