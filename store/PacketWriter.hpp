#pragma once
#include "store/Packet.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace linkhub::store {

// Streaming writer: rows are appended one by one and go straight to a
// temporary file beside the target; memory stays bounded whatever the row
// count. Commit() fixes up the record count, syncs and renames the file into
// place. Destroyed without Commit(), it removes the temporary file.
// Without an LCID among `params` it adds one (1025 for cp1256, 1033 for cp1252),
// since the component expects a locale in every packet. Set* throw Error when a
// value does not suit its field (wrong kind, out of range, text wider than the
// field, a BCD value that would lose a digit); the row can then be continued.
class PacketWriter {
public:
    PacketWriter(std::filesystem::path target, std::vector<FieldDef> fields, std::vector<Param> params,
                 Codepage cp = Codepage::Cp1256);
    ~PacketWriter();
    PacketWriter(const PacketWriter&) = delete;
    PacketWriter& operator=(const PacketWriter&) = delete;

    // One row: BeginRow, then exactly one Set* per field in field order, then EndRow.
    void BeginRow();
    void SetNull();
    void SetInt(std::int64_t v); // integer kinds (range-checked against the field's width)
    void SetUInt(std::uint64_t v);
    void SetBool(bool v);
    void SetDouble(double v);                      // Float, Currency, Single, Extended (not DateTime: use SetDateTime)
    void SetText(std::string_view utf8);           // String / FixedChar / WideString / Memo / WideMemo
    void SetRawText(std::string_view cpBytes);     // 8-bit text already in the file's code page
    void SetBytes(std::string_view data);          // blobs, VarBytes, Bytes
    void SetDecimal(std::string_view decimalText); // Bcd / FmtBcd; Error when it does not fit the field exactly
    void SetDate(const Date& d);
    void SetTime(const Time& t);
    void SetDateTime(const DateTime& dt); // DateTime and SqlTimeStamp
    void SetValue(const Value& v);        // any of the above by variant
    void EndRow();

    std::uint32_t rowCount() const;
    void Commit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace linkhub::store
