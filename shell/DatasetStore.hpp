#pragma once
// The dataset file store: reads and writes the binary data packets that client
// datasets save (and reads their XML form), byte-compatible with the files the
// accounting system writes. Text is UTF-8 inside the program; 8-bit text fields
// are stored in the file's code page (Windows-1256 unless told otherwise).
#include "platform/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace linkhub {
class AtomicFile;
}

namespace linkhub::store {

// A damaged or unreadable packet. what() names the file and the byte offset.
class PacketError : public Error {
public:
    using Error::Error;
};

// FieldByName on a name the dataset does not have.
class FieldNotFound : public Error {
public:
    using Error::Error;
};

enum class Codepage { Cp1256, Cp1252 };
// Parses "cp1256", "windows-1256", "cp1252", "windows-1252" (case-insensitive).
Codepage ParseCodepage(std::string_view name);
std::string ToUtf8(std::string_view bytes, Codepage cp);
// Throws Error when a character has no place in the code page.
std::string FromUtf8(std::string_view utf8, Codepage cp);

// One kind per name of the JSON dump ("string", "int32", "fmtbcd", ...).
enum class FieldKind {
    String,       // 8-bit text, varying (ZSTRING)
    FixedChar,    // 8-bit text, fixed size
    WideString,   // UTF-16LE text
    Int8, Int16, Int32, Int64,
    UInt8, UInt16, UInt32, UInt64,
    AutoInc,      // int32, read-only, SUBTYPE Autoinc
    Boolean,
    Float,        // IEEE double
    Currency,     // double with SUBTYPE Money
    Single,
    Extended,
    Bcd,          // base type 5, value of 18 bytes
    FmtBcd,       // base type 18
    Date,
    Time,
    DateTime,     // TIMESTAMP: double milliseconds
    SqlTimeStamp, // 16-byte SQL timestamp
    Memo,         // blob, SUBTYPE Text (8-bit text)
    WideMemo,     // blob, SUBTYPE WideText
    Blob,         // blob, SUBTYPE Binary
    Graphic,
    TypedBinary,
    BlobOther,    // blob with another SUBTYPE (kept in FieldDef::subtype)
    VarBytes,
    Bytes,
};
std::string_view KindName(FieldKind kind);      // "string", ..., "blob" ("blob:<SUBTYPE>" is built by callers)
FieldKind KindFromName(std::string_view name);  // throws Error on an unknown name

struct FieldDef {
    std::string name;           // UTF-8
    FieldKind kind = FieldKind::String;
    std::uint32_t size = 0;     // WIDTH for text and blobs (bytes), precision for BCD; for fixed-size
                                // kinds the byte size as read (writers derive it, 0 will do)
    std::uint16_t decimals = 0; // BCD / FmtBCD scale
    std::uint16_t attributes = 0; // 0x1 hidden, 0x2 read-only, 0x4 required, 0x8 link field
    std::string subtype;        // for BlobOther
};

struct Date {
    int year = 1, month = 1, day = 1;
    bool operator==(const Date&) const = default;
};
struct Time {
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    bool operator==(const Time&) const = default;
};
struct DateTime {
    Date date;
    Time time;
    bool operator==(const DateTime&) const = default;
};
struct Decimal {            // exact decimal text: "-1234.5670" (all DECIMALS digits)
    std::string text;
    bool operator==(const Decimal&) const = default;
};
struct Bytes {              // binary blob / varbytes content
    std::string data;
    bool operator==(const Bytes&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
struct Unchanged {          // "not changed" slot of a change-log record
    bool operator==(const Unchanged&) const = default;
};

// Text kinds carry UTF-8 std::string; integers int64_t (uint64_t for UInt64);
// floats double; BCD Decimal; blobs Bytes (memos: UTF-8 std::string).
using Value = std::variant<Null, Unchanged, bool, std::int64_t, std::uint64_t, double, std::string,
                           Decimal, Date, Time, DateTime, Bytes>;

struct Record {
    std::uint8_t status = 0;    // 0 plain, 4 inserted, 8 modified, ...
    std::vector<Value> values;  // one per field
};

// Dataset-level properties in file order, e.g. {"LCID", 1033}, {"PRIMARY_KEY", [1]}.
struct Param {
    std::string name;
    std::variant<std::int64_t, std::vector<std::int64_t>> value;
    std::uint32_t typeWord = 0; // as read; writers derive it when 0
};

struct Packet {
    std::vector<FieldDef> fields;
    std::vector<Param> params;
    std::vector<Record> records;
};

// Whole-file reading and writing. `source` names the file in error messages.
// ReadPacket takes a file whose first non-blank byte is '<' as the XML form;
// FileError when it cannot be read, PacketError when it is not a sound packet.
// Values are as stored: a packet saved with its change log keeps every record
// (statuses, "unchanged" slots); ClientDataSet shows the current view.
Packet ReadPacket(const std::filesystem::path& file, Codepage cp = Codepage::Cp1256);
Packet ParseBinaryPacket(std::string_view bytes, const std::string& source, Codepage cp);
Packet ParseXmlPacket(std::string_view text, const std::string& source, Codepage cp);
std::string EncodeBinaryPacket(const Packet& packet, Codepage cp = Codepage::Cp1256);
// Atomic: temporary file beside the target, renamed when complete.
void WritePacket(const std::filesystem::path& file, const Packet& packet, Codepage cp = Codepage::Cp1256);

// The dataset component the agent's stages call (load, open, first, field
// reads, record count, save), over a Packet.
class ClientDataSet;

class Field {
public:
    // Value of the current record as text (UTF-8); empty text when there is no record or the value is NULL.
    // Dates read YYYY-MM-DD, times HH:MM:SS.mmm, booleans True/False, floats in shortest form.
    std::string AsString() const;
    // Decimal integer text converted: leading blanks skipped, optional sign, digits, 32-bit
    // range; ConvertError "'x' is not a valid integer value" for anything else (empty text included).
    std::int32_t AsInteger() const;
    const FieldDef& def() const;

private:
    friend class ClientDataSet;
    Field(const ClientDataSet* ds, std::size_t index) : ds_(ds), index_(index) {}
    const ClientDataSet* ds_;
    std::size_t index_;
};

class ClientDataSet {
public:
    // Replaces content and fields with the file's and opens the dataset on its first record.
    void LoadFromFile(const std::filesystem::path& file, Codepage cp = Codepage::Cp1256);
    // Opens over packet() as it is (a caller may have filled it).
    void Open();
    void First();
    void Close(); // drops content and fields
    bool active() const { return active_; }
    Field FieldByName(std::string_view name) const; // FieldNotFound when absent
    int RecordCount() const; // records of the current view once open
    // Binary packet of everything held (change log included), written atomically.
    void SaveToFile(const std::filesystem::path& file, Codepage cp = Codepage::Cp1256) const;
    const Packet& packet() const { return packet_; }
    Packet& packet() { return packet_; }

    // The file the content came from (named in errors); set by LoadFromFile.
    const std::string& source() const { return source_; }

private:
    friend class Field;
    void BuildView();
    const Value* CurrentValue(std::size_t field) const; // nullptr when there is no current record
    Packet packet_;
    std::string source_;
    bool active_ = false;
    std::size_t current_ = 0;
    // The current view of a packet saved with its change log: the records
    // that are neither deleted nor superseded, in their original places, and
    // for every record the one it replaced (to resolve "not changed" slots).
    std::vector<std::size_t> view_;
    std::vector<std::size_t> original_; // index + 1, 0 for none
};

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
    void SetInt(std::int64_t v);   // integer kinds (range-checked against the field's width)
    void SetUInt(std::uint64_t v);
    void SetBool(bool v);
    void SetDouble(double v);      // Float, Currency, Single, Extended (not DateTime: use SetDateTime)
    void SetText(std::string_view utf8);           // String / FixedChar / WideString / Memo / WideMemo
    void SetRawText(std::string_view cpBytes);     // 8-bit text already in the file's code page
    void SetBytes(std::string_view data);          // blobs, VarBytes, Bytes
    void SetDecimal(std::string_view decimalText); // Bcd / FmtBcd; Error when it does not fit the field exactly
    void SetDate(const Date& d);
    void SetTime(const Time& t);
    void SetDateTime(const DateTime& dt);          // DateTime and SqlTimeStamp
    void SetValue(const Value& v);                 // any of the above by variant
    void EndRow();

    std::uint32_t rowCount() const;
    void Commit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace linkhub::store
