/*
 * Builds packets in the accounting system's dataset layout and writes them with WritePacket in
 * codepage 1256; each packet has one record and an LCID parameter of 1025.
 */
#include "support/SettingsFiles.hpp"

#include "store/Packet.hpp"

#include <algorithm>

namespace linkhub::test {

namespace fs = std::filesystem;
using namespace linkhub::store;

void WriteLocalUp(const fs::path& home, const std::string& database, const std::string& p3)
{
    Packet p;
    p.fields.push_back({"id", FieldKind::Int32, 0, 0, 0, {}});
    // The accounting system declares 32 bytes; a crafted file may declare more.
    p.fields.push_back({"database",
                        FieldKind::String,
                        std::max<std::uint32_t>(32, static_cast<std::uint32_t>(database.size())),
                        0,
                        0,
                        {}});
    // p1 to p8 are 32 wide and p9 to p11 are 20 wide; database is at least 32 wide, or as long as
    // the value, so a 40-character name gets width 40.
    for (int i = 1; i <= 11; ++i)
        p.fields.push_back({"p" + std::to_string(i), FieldKind::String, i <= 8 ? 32u : 20u, 0, 0, {}});
    Record r;
    r.values.push_back(std::int64_t{1});
    r.values.push_back(database);
    // The values follow the field order: id 1, database, then p1 to p11 with only p3 filled in.
    for (int i = 1; i <= 11; ++i)
        r.values.push_back(i == 3 ? Value(p3) : Value(std::string()));
    p.records.push_back(r);
    p.params.push_back({"LCID", std::int64_t{1025}, 0});
    fs::create_directories(home / "client");
    WritePacket(home / "client" / "LocalUp.Dat", p, Codepage::Cp1256);
}

void WriteSyncData(const fs::path& home, const std::string& field22,
                   const std::map<std::string, std::string>& overrides, const std::string& omit)
{
    Packet p;
    Record r;
    for (int i = 1; i <= 60; ++i) {
        const std::string name = "field" + std::to_string(i);
        // An omitted field is dropped from both the layout and the record, so the remaining values
        // stay aligned with their fields.
        if (name == omit)
            continue;
        std::uint32_t width = 64;
        // Every field is 64 wide except field51 to field53 (1024) and field54 (128).
        if (i >= 51 && i <= 53)
            width = 1024;
        else if (i == 54)
            width = 128;
        p.fields.push_back({name, FieldKind::String, width, 0, 0, {}});
        std::string v;
        if (i == 22)
            v = field22;
        // Overrides are applied after field22, so an entry for "field22" replaces the argument.
        if (auto it = overrides.find(name); it != overrides.end())
            v = it->second;
        r.values.push_back(v);
    }
    p.records.push_back(r);
    p.params.push_back({"LCID", std::int64_t{1025}, 0});
    fs::create_directories(home / "client");
    WritePacket(home / "client" / "SyncData.Dat", p, Codepage::Cp1256);
}

} // namespace linkhub::test
