#pragma once
// The dataset file store: reads and writes the binary data packets that client
// datasets save (and reads their XML form), byte-compatible with the files the
// accounting system writes. Text is UTF-8 inside the program; 8-bit text fields
// are stored in the file's code page (Windows-1256 unless told otherwise).
#include "platform/Error.hpp"
#include "store/Codepage.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace linkhub::store {

// A damaged or unreadable packet. what() names the file and the byte offset.
class PacketError : public Error {
public:
    using Error::Error;
};

// One kind per name of the JSON dump ("string", "int32", "fmtbcd", ...).
enum class FieldKind {
    String,     // 8-bit text, varying (ZSTRING)
    FixedChar,  // 8-bit text, fixed size
    WideString, // UTF-16LE text
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    AutoInc, // int32, read-only, SUBTYPE Autoinc
    Boolean,
    Float,    // IEEE double
    Currency, // double with SUBTYPE Money
    Single,
    Extended,
    Bcd,    // base type 5, value of 18 bytes
    FmtBcd, // base type 18
    Date,
    Time,
    DateTime,     // TIMESTAMP: double milliseconds
    SqlTimeStamp, // 16-byte SQL timestamp
    Memo,         // blob, SUBTYPE Text (8-bit text)
    WideMemo,     // blob, SUBTYPE WideText
    Blob,         // blob, SUBTYPE Binary
    Graphic,
    TypedBinary,
    BlobOther, // blob with another SUBTYPE (kept in FieldDef::subtype)
    VarBytes,
    Bytes,
};
std::string_view KindName(FieldKind kind);     // "string", ..., "blob" ("blob:<SUBTYPE>" is built by callers)
FieldKind KindFromName(std::string_view name); // throws Error on an unknown name

struct FieldDef {
    std::string name; // UTF-8
    FieldKind kind = FieldKind::String;
    std::uint32_t size = 0;       // WIDTH for text and blobs (bytes), precision for BCD; for fixed-size
                                  // kinds the byte size as read (writers derive it, 0 will do)
    std::uint16_t decimals = 0;   // BCD / FmtBCD scale
    std::uint16_t attributes = 0; // 0x1 hidden, 0x2 read-only, 0x4 required, 0x8 link field
    std::string subtype;          // for BlobOther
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
struct Decimal { // exact decimal text: "-1234.5670" (all DECIMALS digits)
    std::string text;
    bool operator==(const Decimal&) const = default;
};
struct Bytes { // binary blob / varbytes content
    std::string data;
    bool operator==(const Bytes&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
struct Unchanged { // "not changed" slot of a change-log record
    bool operator==(const Unchanged&) const = default;
};

// Text kinds carry UTF-8 std::string; integers int64_t (uint64_t for UInt64);
// floats double; BCD Decimal; blobs Bytes (memos: UTF-8 std::string).
using Value = std::variant<Null, Unchanged, bool, std::int64_t, std::uint64_t, double, std::string, Decimal, Date, Time,
                           DateTime, Bytes>;

struct Record {
    std::uint8_t status = 0;   // 0 plain, 4 inserted, 8 modified, ...
    std::vector<Value> values; // one per field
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
// Whether a packet's bytes are its XML form: their first byte past a UTF-8
// byte order mark and blanks is '<'. Of bytes still arriving, `head` may not
// tell yet (nothing so far but blanks or part of the mark): nothing then.
std::optional<bool> IsXmlPacket(std::string_view head);
// The same reading one record at a time, for a file whose records would take
// too much memory together: `onFields` gets the packet's fields and params
// once they are read, then `onRecord` each record in file order; the packet
// returned has no records. An error may come after some records were handed on.
Packet ParseBinaryPacketRecords(std::string_view bytes, const std::string& source, Codepage cp,
                                const std::function<void(const Packet&)>& onFields,
                                const std::function<void(Record&&)>& onRecord);
std::string EncodeBinaryPacket(const Packet& packet, Codepage cp = Codepage::Cp1256);
// Atomic: temporary file beside the target, renamed when complete.
void WritePacket(const std::filesystem::path& file, const Packet& packet, Codepage cp = Codepage::Cp1256);

} // namespace linkhub::store
