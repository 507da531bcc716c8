// Reading the binary packet, with every size checked against the bytes that
// are really there: a damaged file gives a PacketError naming the offset.
#include "store/Internal.hpp"
#include "platform/Paths.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

namespace linkhub::store {

using namespace detail;

namespace {

class Cursor {
public:
    // `base`: where `bytes` begin in the file, for the offsets errors name.
    Cursor(std::string_view bytes, const std::string& source, std::uint64_t base = 0)
        : b_(bytes), source_(source), base_(base)
    {
    }

    [[noreturn]] void Fail(const std::string& what, std::size_t at) const
    {
        // The offset named is base_ plus the position in this view, so a Cursor built over a slice
        // of the file, as CheckFixedValue builds one, still reports where the bad bytes sit in the
        // whole file.
        throw PacketError(source_ + ": " + what + " at offset " + std::to_string(base_ + at));
    }
    // Take hands out a pointer to the next n bytes and moves past them, or throws PacketError when
    // fewer than n remain; every other read goes through it.
    const unsigned char* Take(std::size_t n, const char* what)
    {
        // Comparing n with the bytes left, rather than pos_ plus n with the size, cannot wrap
        // around for a huge n, as long as pos_ stays within the view.
        if (n > b_.size() - pos_)
            Fail(std::string("truncated ") + what + " (" + std::to_string(n) + " bytes needed, " +
                     std::to_string(b_.size() - pos_) + " left)",
                 pos_);
        // The pointer points into the caller's bytes, not into a copy, so it is valid only while
        // those bytes are.
        const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
        pos_ += n;
        return p;
    }
    std::string_view Bytes(std::size_t n, const char* what)
    {
        const auto* p = Take(n, what);
        return {reinterpret_cast<const char*>(p), n};
    }
    // Reads an n-byte little-endian unsigned value.
    std::uint64_t UInt(std::size_t n, const char* what)
    {
        const unsigned char* p = Take(n, what);
        std::uint64_t v = 0;
        // The loop runs from the last byte to the first, so the bytes 0x34 0x12 give 0x1234.
        for (std::size_t i = n; i-- > 0;)
            v = (v << 8) | p[i];
        return v;
    }
    std::int64_t Int(std::size_t n, const char* what)
    {
        const std::uint64_t v = UInt(n, what);
        // This is sign extension for widths under 8 bytes. For n of 2, the value 0xFFFE has its
        // top bit set, and OR-ing in ones above bit 15 gives -2. At n of 8 the cast alone already
        // yields the two's-complement value.
        if (n < 8 && (v >> (8 * n - 1)) != 0)
            return static_cast<std::int64_t>(v | (~std::uint64_t{0} << (8 * n)));
        return static_cast<std::int64_t>(v);
    }
    std::size_t pos() const { return pos_; }
    void Seek(std::size_t p) { pos_ = p; }
    std::size_t left() const { return b_.size() - pos_; }

private:
    std::string_view b_;
    // Only a reference is held, so the source string must outlive the Cursor; every caller here
    // passes a string that lives through the whole call.
    const std::string& source_;
    std::uint64_t base_ = 0;
    std::size_t pos_ = 0;
};

// Keeps the text before the first NUL, or the whole view when there is none, because find then
// returns npos and substr takes everything.
std::string CutAtNul(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// A property value: integer, integer array or (8-bit) text.
struct PropValue {
    enum { Integer, Array, Text, Other } kind = Integer;
    std::int64_t integer = 0;
    std::vector<std::int64_t> array;
    std::string text;
};

// Decodes one property value whose type word was already read. `at` is the start of the property,
// so errors point at its name rather than its value.
PropValue ReadPropValue(Cursor& c, std::uint32_t word, std::size_t at)
{
    // The type word is split the same way as a field's: bits 16 to 21 hold the base type, the low
    // 16 bits hold the element or prefix size, and kArray and kVarying are flags.
    const std::uint32_t base = (word >> 16) & 0x3F;
    const std::uint32_t size = word & 0xFFFF;
    PropValue v;
    // An array is a 4-byte element count followed by count elements of `size` bytes each.
    if (word & kArray) {
        if (size == 0 || (word & kVarying))
            c.Fail("unsupported property array type " + Hex(word), at);
        const std::uint64_t count = c.UInt(4, "property array count");
        // Dividing the bytes left by size, instead of multiplying count by size, cannot overflow;
        // size is non-zero after the check above. For example, count 10, size 4 and 36 bytes left
        // fails here because 10 > 9.
        if (count > c.left() / size)
            c.Fail("property array of " + std::to_string(count) + " elements runs past the end", at);
        if ((base != kInt && base != kUInt) || !IsIntSize(size)) {
            // Not one the agent uses: stepped over.
            c.Bytes(count * size, "property array");
            v.kind = PropValue::Other;
            return v;
        }
        v.kind = PropValue::Array;
        // This reserve cannot ask for more elements than the bytes that remain could hold, because
        // count was bounded just above.
        v.array.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i)
            v.array.push_back(base == kInt ? c.Int(size, "property array")
                                           : static_cast<std::int64_t>(c.UInt(size, "property array")));
        return v;
    }
    // A varying value is a length prefix of 1, 2 or 4 bytes followed by that many bytes; the text
    // keeps only what comes before its first NUL.
    if (word & kVarying) {
        if (size != 1 && size != 2 && size != 4)
            c.Fail("unsupported property type " + Hex(word), at);
        const std::uint64_t len = c.UInt(size, "property length");
        if (len > c.left())
            c.Fail("property value of " + std::to_string(len) + " bytes runs past the end", at);
        v.kind = PropValue::Text;
        v.text = CutAtNul(c.Bytes(len, "property value"));
        return v;
    }
    if ((base != kInt && base != kUInt) || !IsIntSize(size)) {
        // A fixed-size value of another type (a float default, say): stepped over.
        c.Bytes(size, "property value");
        v.kind = PropValue::Other;
        return v;
    }
    v.integer = base == kInt ? c.Int(size, "property value")
                             : static_cast<std::int64_t>(c.UInt(size, "property value"));
    return v;
}

using Layout = BinaryLayout;

// Maps a field's base type, size and varying flag, together with its SUBTYPE property, to a
// FieldKind. Any combination not listed goes to bad(), which never returns because Fail is
// [[noreturn]]. For example, base kBytes, varying, size 4 and subtype "Text" gives Memo.
FieldKind KindOf(const Layout& l, const std::string& subtype, Cursor& c, std::size_t at, std::uint32_t word)
{
    auto bad = [&]() -> FieldKind { c.Fail("unsupported field type " + Hex(word), at); };
    // Only the zstring, unicode and bytes bases may be varying; in those cases the size is the
    // width of the length prefix.
    if (l.varying && !(l.base == kZString || l.base == kUnicode || l.base == kBytes))
        return bad();
    switch (l.base) {
    case kInt:
        // Autoinc is honoured only on a 4-byte integer; at any other size the subtype is ignored
        // and a plain integer kind results.
        if (subtype == "Autoinc" && l.size == 4)
            return FieldKind::AutoInc;
        switch (l.size) {
        case 1: return FieldKind::Int8;
        case 2: return FieldKind::Int16;
        case 4: return FieldKind::Int32;
        case 8: return FieldKind::Int64;
        default: return bad();
        }
    case kUInt:
        switch (l.size) {
        case 1: return FieldKind::UInt8;
        case 2: return FieldKind::UInt16;
        case 4: return FieldKind::UInt32;
        case 8: return FieldKind::UInt64;
        default: return bad();
        }
    case kBool: return l.size == 1 || l.size == 2 || l.size == 4 ? FieldKind::Boolean : bad();
    case kFloat:
        // A 10-byte float is the extended type; apart from that, only 8 bytes is accepted, and the
        // Money subtype picks Currency.
        if (l.size == 10)
            return FieldKind::Extended;
        if (l.size != 8)
            return bad();
        return subtype == "Money" ? FieldKind::Currency : FieldKind::Float;
    case kSingle: return l.size == 4 ? FieldKind::Single : bad();
    case kBcd: return FieldKind::Bcd;
    case kFmtBcd: return FieldKind::FmtBcd;
    case kDate: return l.size == 4 ? FieldKind::Date : bad();
    case kTime: return l.size == 4 ? FieldKind::Time : bad();
    case kTimeStamp: return l.size == 8 ? FieldKind::DateTime : bad();
    case kSqlTimeStamp: return l.size == 16 ? FieldKind::SqlTimeStamp : bad();
    case kZString:
        if (l.varying)
            return l.size == 1 || l.size == 2 || l.size == 4 ? FieldKind::String : bad();
        return l.size > 0 ? FieldKind::FixedChar : bad();
    case kUnicode: return l.varying && (l.size == 1 || l.size == 2 || l.size == 4) ? FieldKind::WideString : bad();
    case kBytes:
        if (!l.varying)
            return l.size > 0 && subtype.empty() ? FieldKind::Bytes : bad();
        if (l.size != 1 && l.size != 2 && l.size != 4)
            return bad();
        if (subtype.empty())
            return FieldKind::VarBytes;
        if (subtype == "Text")
            return FieldKind::Memo;
        if (subtype == "WideText")
            return FieldKind::WideMemo;
        if (subtype == "Binary")
            return FieldKind::Blob;
        if (subtype == "Graphics")
            return FieldKind::Graphic;
        if (subtype == "TypedBinary")
            return FieldKind::TypedBinary;
        return FieldKind::BlobOther;
    default: return bad();
    }
}

// Tells whether def.size comes from the layout's size. Text, blob and BCD kinds take it from WIDTH
// instead, but FixedChar and Bytes count as fixed whatever IsTextKind and IsBlobKind say of them.
bool HasFixedSize(FieldKind k)
{
    return !(IsTextKind(k) || IsBlobKind(k) || k == FieldKind::Bcd || k == FieldKind::FmtBcd) ||
           k == FieldKind::FixedChar || k == FieldKind::Bytes;
}

double ReadDouble(const unsigned char* p)
{
    double d = 0;
    // Copies the 8 bytes as they are in host byte order, without swapping.
    std::memcpy(&d, p, 8);
    return d;
}

// Decodes one non-null value of the field's kind at the cursor. Each case must use exactly the
// bytes the value takes; a wrong count would shift every later field and record.
Value ReadValue(Cursor& c, const FieldDef& def, const Layout& l, Codepage cp)
{
    const std::size_t at = c.pos();
    // Reads a length prefix of l.size bytes and then that many bytes.
    auto varBytes = [&]() -> std::string_view {
        const std::uint64_t len = c.UInt(l.size, "value length");
        // On a 4-byte prefix, the high bit marks a value that was left out of the packet; that is
        // refused rather than read as a length of over 2 GB.
        if (len & 0x80000000u && l.size == 4)
            c.Fail("value of field '" + def.name + "' was not included in the packet", at);
        if (len > c.left())
            c.Fail("value of " + std::to_string(len) + " bytes runs past the end", at);
        return c.Bytes(len, "value");
    };
    switch (def.kind) {
    case FieldKind::Int8:
    case FieldKind::Int16:
    case FieldKind::Int32:
    case FieldKind::Int64:
    case FieldKind::AutoInc: return c.Int(l.size, "integer value");
    case FieldKind::UInt64: return c.UInt(8, "integer value");
    case FieldKind::UInt8:
    case FieldKind::UInt16:
    case FieldKind::UInt32: return static_cast<std::int64_t>(c.UInt(l.size, "integer value"));
    case FieldKind::Boolean: return c.UInt(l.size, "boolean value") != 0;
    case FieldKind::Float:
    case FieldKind::Currency: return ReadDouble(c.Take(8, "float value"));
    case FieldKind::Extended: return ExtendedToDouble(c.Take(10, "extended value"));
    case FieldKind::Single: {
        float f = 0;
        std::memcpy(&f, c.Take(4, "single value"), 4);
        return static_cast<double>(f);
    }
    case FieldKind::Bcd:
    case FieldKind::FmtBcd: {
        std::string text;
        if (!BcdToText(c.Take(kBcdBytes, "BCD value"), def.decimals, text))
            c.Fail("invalid BCD value in field '" + def.name + "'", at);
        return Decimal{text};
    }
    // A date is a signed 4-byte day number.
    case FieldKind::Date: return DateFromDayNumber(c.Int(4, "date value"));
    case FieldKind::Time: {
        const std::int64_t ms = c.Int(4, "time value");
        // 86400000 is the number of milliseconds in a day, so a time must fall within a single
        // day.
        if (ms < 0 || ms >= 86400000)
            c.Fail("time value " + std::to_string(ms) + " out of range", at);
        return TimeFromMs(ms);
    }
    case FieldKind::DateTime: {
        const double v = ReadDouble(c.Take(8, "date-time value"));
        // Day numbers up to the year 9999 and back to day 0.
        if (!std::isfinite(v) || v < 0 || v >= 3652060.0 * 86400000.0)
            c.Fail("date-time value out of range", at);
        // floor drops any fraction of a millisecond. Because v is not negative, division and
        // remainder split it cleanly: 90061000.5 becomes day 1 and 3661000 ms, which is 01:01:01.
        const auto ms = static_cast<std::int64_t>(std::floor(v));
        return DateTime{DateFromDayNumber(ms / 86400000), TimeFromMs(ms % 86400000)};
    }
    case FieldKind::SqlTimeStamp: {
        // A SQL timestamp takes 16 bytes: a signed 2-byte year, five unsigned 2-byte parts, then a
        // 4-byte fraction read as milliseconds from 0 to 999. The year is not checked, and the day
        // is checked only against 1 to 31, not against its month.
        DateTime dt;
        dt.date.year = static_cast<int>(c.Int(2, "timestamp value"));
        dt.date.month = static_cast<int>(c.UInt(2, "timestamp value"));
        dt.date.day = static_cast<int>(c.UInt(2, "timestamp value"));
        dt.time.hour = static_cast<int>(c.UInt(2, "timestamp value"));
        dt.time.minute = static_cast<int>(c.UInt(2, "timestamp value"));
        dt.time.second = static_cast<int>(c.UInt(2, "timestamp value"));
        const std::uint64_t fraction = c.UInt(4, "timestamp value");
        if (fraction > 999 || !IsValidTime(Time{dt.time.hour, dt.time.minute, dt.time.second, 0}) ||
            dt.date.month < 1 || dt.date.month > 12 || dt.date.day < 1 || dt.date.day > 31)
            c.Fail("invalid SQL timestamp value", at);
        dt.time.millisecond = static_cast<int>(fraction);
        return dt;
    }
    case FieldKind::String: return ToUtf8(CutAtNul(varBytes()), cp);
    case FieldKind::FixedChar: return ToUtf8(CutAtNul(c.Bytes(l.size, "text value")), cp);
    case FieldKind::WideString:
    case FieldKind::WideMemo: return Utf16LeToUtf8(varBytes());
    case FieldKind::Memo: return ToUtf8(varBytes(), cp);
    case FieldKind::Bytes: return Bytes{std::string(c.Bytes(l.size, "bytes value"))};
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther:
    case FieldKind::VarBytes: return Bytes{std::string(varBytes())};
    }
    // Reached only when def.kind holds a value none of the cases list.
    c.Fail("unsupported field", at);
}

// The header, the field descriptors and the dataset properties; `c` is left
// at the first record.
BinaryMetadata ReadMetadata(Cursor& c, std::string_view bytes, Codepage cp)
{
    // The header, in order: magic (4 bytes), major and minor version (2 each), header size (4),
    // column count (2), row count (4), properties (4) and data offset (2).
    const auto magic = static_cast<std::uint32_t>(c.UInt(4, "header"));
    if (magic != kMagic && magic != kOldMagic)
        c.Fail("not a dataset packet (magic " + Hex(magic) + ")", 0);
    const auto major = c.UInt(2, "header");
    const auto minor = c.UInt(2, "header");
    if (major > 3 || minor > 3)
        c.Fail("unsupported packet version " + std::to_string(major) + "." + std::to_string(minor), kVersionOffset);
    const std::uint64_t headerSize = c.UInt(4, "header");
    const std::uint64_t columns = c.UInt(2, "header");
    const std::uint64_t rows = c.UInt(4, "header");
    const std::uint64_t props = c.UInt(4, "header");
    const std::uint64_t dataOffset = c.UInt(2, "header");
    // Bounding headerSize by the buffer keeps the Seek below inside the view.
    if (headerSize < kHeaderSize || headerSize > bytes.size())
        c.Fail("header size " + std::to_string(headerSize) + " out of range", kHeaderSizeOffset);
    // Bit 0 of the properties must be set and bit 15 clear.
    if ((props & 1) == 0 || (props & 0x8000) != 0)
        c.Fail("unsupported packet properties " + Hex(static_cast<std::uint32_t>(props)), kPropertiesOffset);
    c.Seek(headerSize);

    BinaryMetadata meta;
    meta.rows = rows;
    Packet& packet = meta.packet;
    std::vector<Layout>& layouts = meta.layouts;
    for (std::uint64_t i = 0; i < columns; ++i) {
        const std::size_t at = c.pos();
        // A field descriptor is a 1-byte name length, the name in the code page, a 4-byte type
        // word, 2-byte attributes, a 2-byte property count and then the properties.
        const std::uint64_t nameLen = c.UInt(1, "field descriptor");
        if (nameLen == 0)
            c.Fail("empty field name", at);
        FieldDef def;
        def.name = ToUtf8(c.Bytes(nameLen, "field name"), cp);
        const auto word = static_cast<std::uint32_t>(c.UInt(4, "field descriptor"));
        def.attributes = static_cast<std::uint16_t>(c.UInt(2, "field descriptor"));
        const std::uint64_t propCount = c.UInt(2, "field descriptor");
        std::int64_t width = -1, decimals = 0;
        std::string subtype;
        for (std::uint64_t k = 0; k < propCount; ++k) {
            const std::size_t pat = c.pos();
            const std::string pname(c.Bytes(c.UInt(1, "field property"), "field property name"));
            const auto pword = static_cast<std::uint32_t>(c.UInt(4, "field property"));
            const PropValue v = ReadPropValue(c, pword, pat);
            // Only a text SUBTYPE and integer WIDTH and DECIMALS are kept. Other names, or these
            // names with another kind of value, are read and dropped, and when a name repeats, the
            // last one wins.
            if (pname == "SUBTYPE" && v.kind == PropValue::Text)
                subtype = v.text;
            else if (pname == "WIDTH" && v.kind == PropValue::Integer)
                width = v.integer;
            else if (pname == "DECIMALS" && v.kind == PropValue::Integer)
                decimals = v.integer;
        }
        // The field's properties are read before this check, and its error still names the start
        // of the descriptor.
        if ((word & (kPseudo | kArray)) != 0)
            c.Fail("unsupported field type " + Hex(word) + " (nested or composite field)", at);
        Layout l{(word >> 16) & 0x3F, word & 0xFFFF, (word & kVarying) != 0};
        def.kind = KindOf(l, subtype, c, at, word);
        if (def.kind == FieldKind::BlobOther)
            def.subtype = subtype;
        // A width of -1 means no WIDTH property was found; it is allowed here and becomes a size
        // of 0 below.
        if (decimals < 0 || decimals > 0xFFFF || width > 0xFFFF)
            c.Fail("invalid WIDTH or DECIMALS of field '" + def.name + "'", at);
        def.decimals = static_cast<std::uint16_t>(decimals);
        // For example, a String field with a 2-byte prefix and WIDTH 40 gets a size of 40, while
        // an Int32 field gets 4 from its layout.
        if (HasFixedSize(def.kind))
            def.size = l.size;
        else
            def.size = width < 0 ? 0 : static_cast<std::uint32_t>(width);
        packet.fields.push_back(std::move(def));
        layouts.push_back(l);
    }
    const std::uint64_t paramCount = c.UInt(2, "dataset properties");
    for (std::uint64_t k = 0; k < paramCount; ++k) {
        const std::size_t pat = c.pos();
        const std::string pname(c.Bytes(c.UInt(1, "dataset property"), "dataset property name"));
        const auto pword = static_cast<std::uint32_t>(c.UInt(4, "dataset property"));
        const PropValue v = ReadPropValue(c, pword, pat);
        // Each property keeps its type word, so ParamWord can write it back with the same type.
        if (v.kind == PropValue::Integer)
            packet.params.push_back(Param{pname, v.integer, pword});
        else if (v.kind == PropValue::Array)
            packet.params.push_back(Param{pname, v.array, pword});
        // Text and other dataset properties carry nothing the agent uses.
    }
    // When bit 1 of the properties is set, the metadata must end exactly where the header says the
    // records begin.
    if ((props & 2) != 0 && c.pos() != dataOffset)
        c.Fail("metadata ends here but the header puts the records at " + std::to_string(dataOffset), c.pos());
    meta.end = c.pos();
    return meta;
}

} // namespace

namespace detail {

// Reads only the header, the descriptors and the properties; the records are not touched.
BinaryMetadata ParseBinaryMetadata(std::string_view bytes, const std::string& source, Codepage cp)
{
    Cursor c(bytes, source);
    return ReadMetadata(c, bytes, cp);
}

// Gives the bytes a value takes in a record when that count is known from the field alone. It
// returns 0 for the length-prefixed kinds, whose size is found only by reading the prefix.
std::size_t FixedValueBytes(FieldKind kind, const BinaryLayout& l)
{
    switch (kind) {
    case FieldKind::Float:
    case FieldKind::Currency: return 8;
    case FieldKind::Extended: return 10;
    case FieldKind::Single: return 4;
    case FieldKind::Bcd:
    case FieldKind::FmtBcd: return kBcdBytes;
    case FieldKind::UInt64: return 8;
    case FieldKind::Date:
    case FieldKind::Time: return 4;
    case FieldKind::DateTime: return 8;
    case FieldKind::SqlTimeStamp: return 16;
    case FieldKind::String:
    case FieldKind::WideString:
    case FieldKind::WideMemo:
    case FieldKind::Memo:
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther:
    case FieldKind::VarBytes: return 0;
    default: return l.size; // integers, booleans, fixed text and bytes
    }
}

// Lists the fixed-size kinds whose bytes can still hold an invalid value, such as a bad BCD digit
// or a time past midnight, so they need decoding to be checked.
bool FixedValueNeedsCheck(FieldKind kind)
{
    return kind == FieldKind::Bcd || kind == FieldKind::FmtBcd || kind == FieldKind::Time ||
           kind == FieldKind::DateTime || kind == FieldKind::SqlTimeStamp;
}

// Decodes the value only to make ReadValue throw on bad bytes, and discards the result. Passing
// offset as the cursor's base makes the error name the position in the file.
void CheckFixedValue(std::string_view value, std::uint64_t offset, const FieldDef& def, const BinaryLayout& l,
                     Codepage cp, const std::string& source)
{
    Cursor c(value, source, offset);
    ReadValue(c, def, l, cp);
}

} // namespace detail

namespace {

// The metadata into `packet`, then each record to `onRecord` (into
// packet.records when there is none).
void ParseBinary(std::string_view bytes, const std::string& source, Codepage cp, Packet& packet,
                 const std::function<void(const Packet&)>* onFields, const std::function<void(Record&&)>* onRecord)
{
    Cursor c(bytes, source);
    BinaryMetadata meta = ReadMetadata(c, bytes, cp);
    packet = std::move(meta.packet);
    const std::vector<Layout>& layouts = meta.layouts;
    const std::uint64_t rows = meta.rows;
    const std::size_t slots = packet.fields.size();
    // Each field takes 2 bits, four fields to a byte, so 5 fields need 2 bytes.
    const std::size_t bitmapSize = (slots + 3) / 4;
    if (const std::string problem = RecordsWithoutFieldsProblem(rows, slots); !problem.empty())
        c.Fail(problem, kRowCountOffset);
    // Every record takes at least its status and bitmap.
    if (rows > c.left() / (1 + bitmapSize))
        c.Fail("header promises " + std::to_string(rows) + " records, more than the file holds", kRowCountOffset);
    // The field list goes out before any record, so the consumer knows the columns first.
    if (onFields)
        (*onFields)(packet);
    // The memory check and the reserve apply only when records are kept in packet.records.
    if (!onRecord) {
        if (const std::string problem = RecordMemoryProblem(rows, slots, bytes.size()); !problem.empty())
            c.Fail(problem, kRowCountOffset);
        packet.records.reserve(rows);
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        Record rec;
        rec.status = static_cast<std::uint8_t>(c.UInt(1, "record"));
        const std::size_t bitmapAt = c.pos();
        const unsigned char* bitmap = c.Take(bitmapSize, "record");
        rec.values.reserve(slots);
        for (std::size_t k = 0; k < slots; ++k) {
            // Field k sits in byte k/4 at bit (k%4)*2, so field 5 uses bits 2 and 3 of byte 1. The
            // values mean: 0 a value follows, 1 null, 2 unchanged, 3 invalid.
            const unsigned bits = (bitmap[k / 4] >> ((k % 4) * 2)) & 3u;
            if (bits == 1)
                rec.values.emplace_back(Null{});
            else if (bits == 2)
                rec.values.emplace_back(Unchanged{});
            else if (bits == 3)
                c.Fail("invalid null flags for field '" + packet.fields[k].name + "' in record " +
                           std::to_string(r + 1),
                       bitmapAt + k / 4);
            else
                rec.values.push_back(ReadValue(c, packet.fields[k], layouts[k], cp));
        }
        // In streaming mode each record is moved out, and packet.records stays empty.
        if (onRecord)
            (*onRecord)(std::move(rec));
        else
            packet.records.push_back(std::move(rec));
    }
    // Any bytes after the last promised record make the packet invalid.
    if (c.left() != 0)
        c.Fail(std::to_string(c.left()) + " bytes of trailing data after the last record", c.pos());
}

} // namespace

Packet ParseBinaryPacket(std::string_view bytes, const std::string& source, Codepage cp)
{
    Packet packet;
    ParseBinary(bytes, source, cp, packet, nullptr, nullptr);
    return packet;
}

Packet ParseBinaryPacketRecords(std::string_view bytes, const std::string& source, Codepage cp,
                                const std::function<void(const Packet&)>& onFields,
                                const std::function<void(Record&&)>& onRecord)
{
    // The returned packet has fields and params but no records, since those went to onRecord.
    Packet packet;
    ParseBinary(bytes, source, cp, packet, &onFields, &onRecord);
    return packet;
}

// Reads the whole file into memory. It is parsed as XML only when IsXmlPacket says so; an empty
// optional counts as binary.
Packet ReadPacket(const std::filesystem::path& file, Codepage cp)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw MakeFileError("cannot open", Utf8FromPath(file), errno);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw MakeFileError("cannot read", Utf8FromPath(file), errno);
    if (IsXmlPacket(bytes).value_or(false))
        return ParseXmlPacket(bytes, Utf8FromPath(file), cp);
    return ParseBinaryPacket(bytes, Utf8FromPath(file), cp);
}

} // namespace linkhub::store
