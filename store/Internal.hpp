#pragma once
// Pieces shared by the packet reader, writers and the dump: value encodings
// that are not tied to one of them.
#include "store/Packet.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace linkhub::store::detail {

inline constexpr std::uint32_t kMagic = 0xBDE01996u;
inline constexpr std::uint32_t kOldMagic = 0x0000ABCDu;
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::uint32_t kVarying = 0x00400000u;
inline constexpr std::uint32_t kArray = 0x00800000u;
inline constexpr std::uint32_t kPseudo = 0x01000000u;
inline constexpr std::size_t kBcdBytes = 18;
inline constexpr unsigned kMaxBcdDigits = 32;

enum Base : std::uint32_t {
    kInt = 1,
    kUInt = 2,
    kBool = 3,
    kFloat = 4,
    kBcd = 5,
    kDate = 6,
    kTime = 7,
    kTimeStamp = 8,
    kZString = 9,
    kUnicode = 10,
    kBytes = 11,
    kSqlTimeStamp = 17,
    kFmtBcd = 18,
    kSingle = 27,
};

// The records of a packet may take at most a small multiple of the file they
// come from. A null costs two bits in a binary record and nothing in an XML
// row, but a whole value in memory: a file of many fields, null in many
// records, would otherwise take hundreds of times its size. Such a file is
// refused with RecordMemoryProblem's text rather than read.
inline constexpr std::size_t kRecordMemoryFactor = 32;
inline constexpr std::size_t kRecordMemoryFloor = std::size_t{32} << 20;
inline std::string RecordMemoryProblem(std::size_t records, std::size_t fields, std::size_t inputBytes)
{
    const std::size_t budget = kRecordMemoryFloor + kRecordMemoryFactor * inputBytes;
    const std::size_t perRecord = sizeof(Record) + fields * sizeof(Value);
    if (records == 0 || records <= budget / perRecord)
        return {};
    return std::to_string(records) + " records of " + std::to_string(fields) + " fields would take about " +
           std::to_string(static_cast<std::uint64_t>(records) * perRecord / (1u << 20) + 1) +
           " MiB in memory, more than " + std::to_string(budget >> 20) + " MiB (" +
           std::to_string(kRecordMemoryFactor) + " times the file, plus " + std::to_string(kRecordMemoryFloor >> 20) +
           " MiB): not read";
}

// A record of no fields holds nothing, yet costs a whole record in memory
// for its one status byte on disk (32 times the file): no dataset writes
// one, so a packet of records without fields is refused, not read.
inline std::string RecordsWithoutFieldsProblem(std::size_t records, std::size_t fields)
{
    if (fields > 0 || records == 0)
        return {};
    return std::to_string(records) + " records without any field: a packet of no fields holds no records; not read";
}

// A type word as the errors show it: "0x00400001".
inline std::string Hex(std::uint32_t v)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        s += kDigits[(v >> shift) & 0xF];
    return s;
}

// How many attribute names the XML reader has compared on this thread: the
// work of finding values by name, which must grow with the file, not with
// fields x attributes.
std::uint64_t XmlAttributeNameProbes();

// The byte sizes an integer property or value may have.
inline bool IsIntSize(std::uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }

// Text ------------------------------------------------------------------
std::string Utf8ToUtf16Le(std::string_view utf8);  // Error on malformed UTF-8
std::string Utf16LeToUtf8(std::string_view utf16); // unpaired surrogates become U+FFFD
bool IsValidUtf8(std::string_view text);
using store::AppendUtf8;
std::string Base64Encode(std::string_view data);
bool Base64Decode(std::string_view text, std::string& out); // false on bad input

// Dates: day 1 is 0001-01-01 (proleptic Gregorian) --------------------------
std::int64_t DayNumber(const Date& d);
Date DateFromDayNumber(std::int64_t day);
bool IsValidDate(const Date& d);
bool IsValidTime(const Time& t);
std::int64_t TimeToMs(const Time& t);
Time TimeFromMs(std::int64_t ms);               // ms in 0..86'399'999
std::string FormatDate(const Date& d);          // YYYY-MM-DD
std::string FormatTime(const Time& t);          // HH:MM:SS.mmm
std::string FormatDateTime(const DateTime& dt); // YYYY-MM-DDTHH:MM:SS.mmm
bool ParseDate(std::string_view text, Date& d);
bool ParseTime(std::string_view text, Time& t); // HH:MM:SS[.mmm]
bool ParseDateTime(std::string_view text, DateTime& dt);

// BCD ------------------------------------------------------------------
// Reads an 18-byte value and prints it with `decimals` fraction digits (more
// only when the value carries non-zero digits beyond them). Returns false when
// the bytes are not a number (precision above 32, places above precision,
// nibble above 9, the "special" bit).
bool BcdToText(const unsigned char* raw, unsigned decimals, std::string& text);
// Exact: Error when the text is not a plain decimal number or does not fit
// (width, decimals) without losing a digit.
void TextToBcd(std::string_view text, unsigned width, unsigned decimals, unsigned char* out);
// The text of a decimal as it reads back from a (width, decimals) field.
std::string NormaliseDecimal(std::string_view text, unsigned width, unsigned decimals);

// x87 80-bit extended <-> double.
double ExtendedToDouble(const unsigned char* raw);
void DoubleToExtended(double v, unsigned char* raw);

// Fields ---------------------------------------------------------------
// Checks a definition the writers are asked to produce (width limits, BCD
// precision); Error naming the field otherwise.
void CheckFieldDef(const FieldDef& def);
std::uint32_t TypeWordOf(const FieldDef& def);
bool IsTextKind(FieldKind k);               // values are UTF-8 std::string
bool IsBlobKind(FieldKind k);               // values are Bytes
std::string KindLabel(const FieldDef& def); // "blob:<SUBTYPE>" for BlobOther, else KindName

// The bytes of one field description, one dataset property list, the header.
void AppendFieldDescriptor(std::string& out, const FieldDef& def, Codepage cp);
void AppendParams(std::string& out, const std::vector<Param>& params);
// The whole metadata (header, descriptors, properties) for `rows` records.
std::string EncodeMetadata(const std::vector<FieldDef>& fields, const std::vector<Param>& params, std::uint32_t rows,
                           Codepage cp);
// Where the header's fields lie (magic at 0).
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kHeaderSizeOffset = 8;
inline constexpr std::size_t kRowCountOffset = 14;
inline constexpr std::size_t kPropertiesOffset = 18;

// One value (slot bits 00) in record layout; Error when the value does not
// suit the field. Null and Unchanged have no bytes and must not come here.
void AppendValue(std::string& out, const FieldDef& def, const Value& value, Codepage cp);
// 8-bit text already in the file's code page, for String / FixedChar / Memo.
void AppendRawText(std::string& out, const FieldDef& def, std::string_view bytes);

// Record: status, bitmap, values.
void AppendRecord(std::string& out, const std::vector<FieldDef>& fields, const Record& rec, Codepage cp);

std::string DescribeValueType(const Value& v);

// Text forms of values ---------------------------------------------------
// The XML packet writes every value as text (dates 20260131, times
// 14:05:09123, booleans TRUE); the JSON dump writes the kinds JSON has no type
// for as text (dates 2026-01-31, times 14:05:09.123, BCD as decimal text,
// blobs in base64).
enum class TextForm { Xml, Json };
// The value of a field of `def` from its text; false, with `why` saying what
// was expected, when the text is not one. Exact: a BCD value that would lose a
// digit is refused.
bool ValueFromText(const FieldDef& def, std::string_view text, TextForm form, Value& out, std::string& why);
// What a value of `kind` must look like, as `why` says it ("date YYYY-MM-DD expected").
std::string TextExpected(FieldKind kind);

// Binary packets read piece by piece (PacketScan) -------------------------
// How a column's values sit in a record, from its type word.
struct BinaryLayout {
    std::uint32_t base = 0;
    std::uint32_t size = 0; // fixed size, or the length prefix's size when varying
    bool varying = false;
};
struct BinaryMetadata {
    Packet packet;                     // fields and params, no records
    std::vector<BinaryLayout> layouts; // one per field
    std::uint64_t rows = 0;            // as the header says
    std::size_t end = 0;               // where the first record starts
};
// The metadata at the start of `bytes`, checked as ParseBinaryPacket checks
// it; `bytes` must hold at least all of it (a longer file will do).
BinaryMetadata ParseBinaryMetadata(std::string_view bytes, const std::string& source, Codepage cp);
// Bytes of a value of a field that has no length prefix; 0 when it has one.
std::size_t FixedValueBytes(FieldKind kind, const BinaryLayout& l);
// Kinds whose fixed-size values can be out of range (BCD, times, dates).
bool FixedValueNeedsCheck(FieldKind kind);
// Checks one fixed-size value found at `offset` of the file, as the reader
// does: PacketError when it is not a valid value of its field.
void CheckFixedValue(std::string_view value, std::uint64_t offset, const FieldDef& def, const BinaryLayout& l,
                     Codepage cp, const std::string& source);

} // namespace linkhub::store::detail
