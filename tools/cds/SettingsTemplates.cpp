/*
 * Builds in memory the two settings packets a branch's agent reads, each as its field declarations
 * plus one record of starting values and an LCID parameter. The two builders push one value per
 * field in field order, so a record value's index always matches its field's index.
 * SettingsTemplates lists the names, file names and notes, and SettingsTemplatePacket builds a
 * packet for the same names.
 */
#include "tools/cds/SettingsTemplates.hpp"

namespace linkhub::cds {

using namespace linkhub::store;

namespace {

// The Arabic locale the accounting system saves its datasets in.
constexpr std::int64_t kLcid = 1025;

Packet LocalUp()
{
    Packet p;
    p.fields.push_back({"id", FieldKind::Int32, 0, 0, 0, {}});
    p.fields.push_back({"database", FieldKind::String, 32, 0, 0, {}});
    // p1 to p8 are 32 wide, p9 to p11 are 20.
    for (int i = 1; i <= 11; ++i)
        p.fields.push_back({"p" + std::to_string(i), FieldKind::String, i <= 8 ? 32u : 20u, 0, 0, {}});
    Record r;
    r.values.push_back(std::int64_t{1});
    r.values.push_back(std::string()); // the database: to be set
    for (int i = 1; i <= 11; ++i)
        r.values.push_back(std::string(i == 3 ? "2" : ""));
    p.records.push_back(r);
    p.params.push_back({"LCID", kLcid, 0});
    return p;
}

Packet SyncData()
{
    Packet p;
    Record r;
    // Sixty string fields: field51 to field53 are 1024 wide, field54 is 128, the rest 64.
    for (int i = 1; i <= 60; ++i) {
        std::uint32_t width = 64;
        if (i >= 51 && i <= 53)
            width = 1024;
        else if (i == 54)
            width = 128;
        p.fields.push_back({"field" + std::to_string(i), FieldKind::String, width, 0, 0, {}});
        r.values.push_back(std::string(i == 22 ? "1" : ""));
    }
    p.records.push_back(r);
    p.params.push_back({"LCID", kLcid, 0});
    return p;
}

} // namespace

const std::vector<SettingsTemplate>& SettingsTemplates()
{
    // Built once on first call, so the returned reference stays valid for the whole run.
    static const std::vector<SettingsTemplate> all = {
        {"localup", "LocalUp.Dat",
         "set database (the accounting database's name); p3 is the kind: 1 Oracle, 2 MySQL (the template's)"},
        {"syncdata", "SyncData.Dat", "field22 = 1 turns the backup on (the template's), 0 off"},
    };
    return all;
}

Packet SettingsTemplatePacket(const std::string& name)
{
    // These names must match the list above; main checks the list first, so this throw is reached
    // only by other callers.
    if (name == "localup")
        return LocalUp();
    if (name == "syncdata")
        return SyncData();
    throw Error("no template '" + name + "': localup or syncdata");
}

} // namespace linkhub::cds
