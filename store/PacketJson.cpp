/*
 * Converts packets to and from their JSON form. PacketToJson writes the fields, the rows, the
 * params and, when some record has a status, the rowstates; PacketFromJson reads them back, checks
 * each part and names its place in every error. FieldJson and JsonField agree on the four flag
 * names and on the readonly bit every AutoInc field gets, so these flags survive a round trip.
 * ValueJson and JsonValue carry the values; the kinds JSON has no type for (BCD, dates, times,
 * binary) travel as text and are parsed by ValueFromText in its Json form. ValueText gives the
 * one-line table text of a value.
 */
#include "store/PacketJson.hpp"

#include "store/Internal.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace linkhub::store {

using namespace detail;
using Json = nlohmann::ordered_json;

namespace {

// True for the text, blob and BCD kinds, whose size is a width or precision chosen per field;
// FixedChar and Bytes are left out here, though callers treat their size the same way.
bool IsSized(FieldKind k)
{
    return (IsTextKind(k) || IsBlobKind(k) || k == FieldKind::Bcd || k == FieldKind::FmtBcd) &&
           k != FieldKind::FixedChar && k != FieldKind::Bytes;
}

std::uint32_t DumpSize(const FieldDef& def)
{
    // Sized kinds, FixedChar and Bytes dump their stored size. Every other kind dumps the low 16
    // bits of its type word, so a fixed-size kind shows the size writers derive rather than
    // whatever was read, 0 included.
    return IsSized(def.kind) || def.kind == FieldKind::FixedChar || def.kind == FieldKind::Bytes
               ? def.size
               : TypeWordOf(def) & 0xFFFF;
}

// JSON flag names for the FieldDef attribute bits, shared by FieldJson and JsonField; attribute
// bits outside these four have no name and are not dumped.
constexpr std::pair<const char*, std::uint16_t> kFlags[] = {{"hidden", 0x1},
                                                            {"readonly", 0x2},
                                                            {"required", 0x4},
                                                            {"linkfield", 0x8}};

Json FieldJson(const FieldDef& def)
{
    Json f;
    f["name"] = def.name;
    f["type"] = KindLabel(def);
    f["size"] = DumpSize(def);
    if (def.kind == FieldKind::Bcd || def.kind == FieldKind::FmtBcd)
        f["decimals"] = def.decimals;
    for (const auto& [flag, bit] : kFlags)
        if ((def.attributes & bit) != 0 && !(def.kind == FieldKind::AutoInc && bit == 0x2))
            f[flag] = true;
    return f;
}

// Picks the JSON form by the variant alternative. Only Single looks at the field: it rounds the
// double through float, so the dump shows what a 4-byte float holds, e.g. 0.1 appears as
// 0.10000000149011612.
Json ValueJson(const FieldDef& def, const Value& v)
{
    return std::visit(
        [&def](const auto& x) -> Json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>)
                return nullptr;
            else if constexpr (std::is_same_v<T, Unchanged>)
                return Json{{"unchanged", true}};
            else if constexpr (std::is_same_v<T, Decimal>)
                return x.text;
            else if constexpr (std::is_same_v<T, Date>)
                return FormatDate(x);
            else if constexpr (std::is_same_v<T, Time>)
                return FormatTime(x);
            else if constexpr (std::is_same_v<T, DateTime>)
                return FormatDateTime(x);
            else if constexpr (std::is_same_v<T, Bytes>)
                return Base64Encode(x.data);
            else if constexpr (std::is_same_v<T, double>)
                return def.kind == FieldKind::Single ? Json(static_cast<double>(static_cast<float>(x))) : Json(x);
            else
                return x;
        },
        v);
}

// Writes one line with no indentation. Invalid UTF-8 in text is replaced instead of making dump
// throw, so a packet with badly decoded text can still be printed.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

[[noreturn]] void Bad(const std::string& source, const std::string& where, const std::string& why)
{
    throw Error(source + ": " + where + ": " + why);
}

// Turns one JSON cell into a Value for `def`; `where` is the cell's place, e.g. rows[3][1], and
// every error names it together with the field.
Value JsonValue(const Json& j, const FieldDef& def, const std::string& source, const std::string& where)
{
    auto bad = [&](const std::string& why) -> Value { Bad(source, where + " (field '" + def.name + "')", why); };
    // The kinds JSON has no type for come as text in the form the dump writes.
    auto fromText = [&]() -> Value {
        Value v;
        std::string why;
        if (!ValueFromText(def, j.get<std::string>(), TextForm::Json, v, why))
            return bad(why);
        return v;
    };
    if (j.is_null())
        return Null{};
    if (j.is_object()) {
        // Only exactly {"unchanged": true} stands for a change-log slot; any other object is
        // refused, whatever the kind.
        if (j.size() == 1 && j.contains("unchanged") && j["unchanged"] == true)
            return Unchanged{};
        return bad("an object value must be {\"unchanged\": true}");
    }
    switch (def.kind) {
    case FieldKind::String:
    case FieldKind::FixedChar:
    case FieldKind::WideString:
    case FieldKind::Memo:
    case FieldKind::WideMemo:
        if (!j.is_string())
            return bad("text expected");
        return j.get<std::string>();
    case FieldKind::Int8:
    case FieldKind::Int16:
    case FieldKind::Int32:
    case FieldKind::Int64:
    case FieldKind::AutoInc:
    case FieldKind::UInt8:
    case FieldKind::UInt16:
    case FieldKind::UInt32:
    case FieldKind::UInt64:
        // nlohmann marks non-negative integers as unsigned, so 5 becomes a uint64_t and -5 becomes
        // an int64_t, for signed and unsigned kinds alike.
        if (j.is_number_unsigned())
            return j.get<std::uint64_t>();
        if (j.is_number_integer())
            return j.get<std::int64_t>();
        return bad("integer expected");
    case FieldKind::Boolean:
        if (!j.is_boolean())
            return bad("true or false expected");
        return j.get<bool>();
    case FieldKind::Float:
    case FieldKind::Currency:
    case FieldKind::Single:
    case FieldKind::Extended:
        if (!j.is_number())
            return bad("number expected");
        return j.get<double>();
    case FieldKind::Bcd:
    case FieldKind::FmtBcd:
        // BCD must come as text, so its digits never pass through a double.
        if (!j.is_string())
            return bad("BCD values are given as decimal text, e.g. \"-1234.50\"");
        return fromText();
    case FieldKind::Date:
    case FieldKind::Time:
    case FieldKind::DateTime:
    case FieldKind::SqlTimeStamp:
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther:
    case FieldKind::VarBytes:
    case FieldKind::Bytes: {
        if (!j.is_string())
            return bad(TextExpected(def.kind));
        return fromText();
    }
    }
    // Reached only for a kind outside the enumerators, since every FieldKind has a case above.
    return bad("unsupported field");
}

// Builds a FieldDef from one entry of "fields". It fills in what the dump leaves implicit before
// CheckFieldDef judges the whole definition.
FieldDef JsonField(const Json& j, const std::string& source, const std::string& where)
{
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("type") ||
        !j["type"].is_string())
        Bad(source, where, "a field needs \"name\" and \"type\" texts");
    FieldDef def;
    def.name = j["name"].get<std::string>();
    const std::string type = j["type"].get<std::string>();
    // The error from KindFromName is thrown again with the field's place added.
    try {
        def.kind = KindFromName(type);
    } catch (const Error& e) {
        Bad(source, where, e.what());
    }
    if (def.kind == FieldKind::BlobOther)
        def.subtype = type.substr(5);
    if (j.contains("size")) {
        if (!j["size"].is_number_unsigned() || j["size"].get<std::uint64_t>() > 0xFFFFFFFFu)
            Bad(source, where, "\"size\" must be a non-negative integer");
        def.size = j["size"].get<std::uint32_t>();
    } else if (IsSized(def.kind) || def.kind == FieldKind::FixedChar || def.kind == FieldKind::Bytes) {
        if (!IsBlobKind(def.kind) && def.kind != FieldKind::Memo && def.kind != FieldKind::WideMemo)
            Bad(source, where, "field '" + def.name + "' needs a \"size\"");
    }
    // Fixed-size kinds take their size from the type word whatever "size" said, which matches what
    // DumpSize writes.
    if (!(IsSized(def.kind) || def.kind == FieldKind::FixedChar || def.kind == FieldKind::Bytes))
        def.size = TypeWordOf(def) & 0xFFFF;
    if (j.contains("decimals")) {
        if (!j["decimals"].is_number_unsigned() || j["decimals"].get<std::uint64_t>() > 0xFFFF)
            Bad(source, where, "\"decimals\" must be a non-negative integer");
        def.decimals = j["decimals"].get<std::uint16_t>();
    }
    for (const auto& [flag, bit] : kFlags)
        if (j.contains(flag)) {
            if (!j[flag].is_boolean())
                Bad(source, where, std::string("\"") + flag + "\" must be true or false");
            if (j[flag].get<bool>())
                def.attributes = static_cast<std::uint16_t>(def.attributes | bit);
        }
    // Every AutoInc is read-only, whether the flag was given or not.
    if (def.kind == FieldKind::AutoInc)
        def.attributes |= 0x2;
    try {
        CheckFieldDef(def);
    } catch (const Error& e) {
        Bad(source, where, e.what());
    }
    return def;
}

} // namespace

std::string ValueText(const Value& v)
{
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // Null and Unchanged both print as empty text, so the two look the same in a table.
            if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, Unchanged>)
                return {};
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
                return std::to_string(x);
            else if constexpr (std::is_same_v<T, double>) {
                // std::to_chars without a format gives the shortest text that reads back to the
                // same double, e.g. "0.1"; 64 bytes hold any such form.
                char buf[64];
                const auto r = std::to_chars(buf, buf + sizeof buf, x);
                return std::string(buf, r.ptr);
            } else if constexpr (std::is_same_v<T, std::string>)
                return x;
            else if constexpr (std::is_same_v<T, Decimal>)
                return x.text;
            else if constexpr (std::is_same_v<T, Date>)
                return FormatDate(x);
            else if constexpr (std::is_same_v<T, Time>)
                return FormatTime(x);
            else if constexpr (std::is_same_v<T, DateTime>)
                return FormatDateTime(x);
            else
                return x.data;
        },
        v);
}

// Lays out the top level by hand so that each field and each row sits on its own line; an empty
// list closes as "[]" on the same line. Only single items go through Dump.
std::string PacketToJson(const Packet& packet)
{
    std::string out = "{\n \"fields\": [";
    for (std::size_t i = 0; i < packet.fields.size(); ++i)
        out += (i ? ",\n  " : "\n  ") + Dump(FieldJson(packet.fields[i]));
    out += packet.fields.empty() ? "],\n" : "\n ],\n";
    out += " \"rows\": [";
    bool anyState = false;
    for (std::size_t r = 0; r < packet.records.size(); ++r) {
        const Record& rec = packet.records[r];
        anyState = anyState || rec.status != 0;
        Json row = Json::array();
        for (std::size_t k = 0; k < rec.values.size(); ++k)
            row.push_back(ValueJson(packet.fields.at(k), rec.values[k]));
        out += (r ? ",\n  " : "\n  ") + Dump(row);
    }
    out += packet.records.empty() ? "],\n" : "\n ],\n";
    Json params = Json::object();
    // The ordered_json object keeps params in file order; a repeated name overwrites the earlier
    // value and keeps its first place.
    for (const Param& p : packet.params)
        std::visit([&](const auto& v) { params[p.name] = v; }, p.value);
    out += " \"params\": " + Dump(params);
    // rowstates appear only when some record has a non-zero status; a packet without them reads
    // back with every status 0.
    if (anyState) {
        Json states = Json::array();
        for (const Record& rec : packet.records)
            states.push_back(rec.status);
        out += ",\n \"rowstates\": " + Dump(states);
    }
    out += "\n}\n";
    return out;
}

Packet PacketFromJson(std::string_view text, const std::string& source)
{
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw Error(source + ": not valid JSON: " + e.what());
    }
    // Only "fields" is required; "rows", "params" and "rowstates" are optional.
    if (!j.is_object() || !j.contains("fields") || !j["fields"].is_array())
        Bad(source, "top level", "an object with a \"fields\" list is expected");
    Packet packet;
    // Fields are read first because each row is checked against their count and kinds.
    for (std::size_t i = 0; i < j["fields"].size(); ++i)
        packet.fields.push_back(JsonField(j["fields"][i], source, "fields[" + std::to_string(i) + "]"));
    if (j.contains("params")) {
        if (!j["params"].is_object())
            Bad(source, "params", "an object is expected");
        for (const auto& [name, v] : j["params"].items()) {
            if (v.is_number_integer()) {
                // typeWord stays 0 so that writers derive it.
                packet.params.push_back(Param{name, v.get<std::int64_t>(), 0});
            } else if (v.is_array()) {
                std::vector<std::int64_t> list;
                for (const auto& e : v) {
                    if (!e.is_number_integer())
                        Bad(source, "params." + name, "integers expected");
                    list.push_back(e.get<std::int64_t>());
                }
                packet.params.push_back(Param{name, list, 0});
            } else {
                Bad(source, "params." + name, "an integer or a list of integers is expected");
            }
        }
    }
    const Json rows = j.contains("rows") ? j["rows"] : Json::array();
    if (!rows.is_array())
        Bad(source, "rows", "a list is expected");
    // A missing rowstates leaves every status at 0; when present, it must have exactly one entry
    // per row.
    const Json states = j.contains("rowstates") ? j["rowstates"] : Json();
    if (!states.is_null() && (!states.is_array() || states.size() != rows.size()))
        Bad(source, "rowstates", "a list with one number per row is expected");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string where = "rows[" + std::to_string(r) + "]";
        // Each row needs exactly one value per field, e.g. with 3 fields the message reads "a list
        // of 3 values is expected".
        if (!rows[r].is_array() || rows[r].size() != packet.fields.size())
            Bad(source, where, "a list of " + std::to_string(packet.fields.size()) + " values is expected");
        Record rec;
        if (!states.is_null()) {
            if (!states[r].is_number_unsigned() || states[r].get<std::uint64_t>() > 255)
                Bad(source, "rowstates[" + std::to_string(r) + "]", "0..255 expected");
            rec.status = states[r].get<std::uint8_t>();
        }
        for (std::size_t k = 0; k < packet.fields.size(); ++k)
            rec.values.push_back(
                JsonValue(rows[r][k], packet.fields[k], source, where + "[" + std::to_string(k) + "]"));
        packet.records.push_back(std::move(rec));
    }
    return packet;
}

} // namespace linkhub::store
