// Writing the binary packet: the encoder that the whole-packet and the
// streaming writer share, and the streaming writer itself.
#include "store/Internal.hpp"
#include "store/PacketWriter.hpp"

#include "platform/AtomicFile.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace linkhub::store {

using namespace detail;

namespace {

// n of 1 to 8 bytes, in one append (it runs for most values of every row).
void PutLE(std::string& out, std::uint64_t v, std::size_t n)
{
    // Writes the low n bytes of v, low byte first; 0x1234 with n of 2 appends 0x34 0x12, and any
    // higher bytes are dropped.
    char bytes[8];
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out.append(bytes, n);
}

void PutName(std::string& out, std::string_view bytes, const std::string& what)
{
    // The 1-byte length in front of a name limits it to 1 to 255 bytes.
    if (bytes.empty() || bytes.size() > 255)
        throw Error(what + " '" + std::string(bytes) + "' must take 1 to 255 bytes");
    out += static_cast<char>(bytes.size());
    out += bytes;
}

void PutSubtype(std::string& out, std::string_view subtype)
{
    // Written the way ReadPropValue reads a varying property: a name with a length byte of 7, a
    // type word, a 2-byte length that counts a trailing NUL, then the text and the NUL.
    out += "\x07SUBTYPE";
    PutLE(out, 0x00490002, 4);
    PutLE(out, subtype.size() + 1, 2);
    out += subtype;
    out += '\0';
}

// The value goes out in 2 bytes, so only its low 16 bits are kept.
void PutUInt16Prop(std::string& out, const char* name, std::uint32_t value)
{
    out += static_cast<char>(std::strlen(name));
    out += name;
    PutLE(out, 0x00020002, 4);
    PutLE(out, value, 2);
}

// Gives the subtype strings that KindOf reads, so a field written and read back gets the same
// kind.
std::string SubtypeOf(const FieldDef& def)
{
    switch (def.kind) {
    case FieldKind::AutoInc: return "Autoinc";
    case FieldKind::Currency: return "Money";
    case FieldKind::Memo: return "Text";
    case FieldKind::WideMemo: return "WideText";
    case FieldKind::Blob: return "Binary";
    case FieldKind::Graphic: return "Graphics";
    case FieldKind::TypedBinary: return "TypedBinary";
    case FieldKind::BlobOther: return def.subtype;
    default: return {};
    }
}

// A type word stored with the property wins, so a property read from a packet is written back
// unchanged; otherwise the word is picked from the value's type and the property's name.
std::uint32_t ParamWord(const Param& p)
{
    if (p.typeWord != 0)
        return p.typeWord;
    if (std::holds_alternative<std::int64_t>(p.value))
        return 0x00010004;
    return p.name == "DEFAULT_ORDER" || p.name == "PRIMARY_KEY" ? 0x00820002 : 0x00820004;
}

// Checks that v fits the word's size: 2 bytes signed allow -32768 to 32767, unsigned 0 to 65535.
// At 8 bytes there is no check, and v is written as its two's-complement bits.
void PutParamInt(std::string& out, const Param& p, std::uint32_t word, std::int64_t v)
{
    const std::uint32_t size = word & 0xFFFF;
    const bool isSigned = ((word >> 16) & 0x3F) == kInt;
    if (size < 8) {
        const std::int64_t lo = isSigned ? -(std::int64_t{1} << (8 * size - 1)) : 0;
        const std::int64_t hi = isSigned ? (std::int64_t{1} << (8 * size - 1)) - 1
                                         : (std::int64_t{1} << (8 * size)) - 1;
        if (v < lo || v > hi)
            throw Error("property " + p.name + ": " + std::to_string(v) + " does not fit " + Hex(word));
    }
    PutLE(out, static_cast<std::uint64_t>(v), size);
}

void CheckRange(const FieldDef& def, std::int64_t v, std::int64_t lo, std::int64_t hi)
{
    if (v < lo || v > hi)
        throw Error("field '" + def.name + "' (" + KindLabel(def) + "): " + std::to_string(v) + " out of range");
}

[[noreturn]] void RefuseValueType(const FieldDef& def, std::string_view valueType)
{
    throw Error("field '" + def.name + "' (" + KindLabel(def) + ") cannot take a " + std::string(valueType) + " value");
}

[[noreturn]] void WrongType(const FieldDef& def, const Value& v) { RefuseValueType(def, DescribeValueType(v)); }

// Writes a length prefix of `prefix` bytes and then the bytes. When capped, the value must not be
// longer than def.size.
void PutVarying(std::string& out, const FieldDef& def, std::string_view bytes, std::uint32_t prefix, bool capped)
{
    if (capped && bytes.size() > def.size)
        throw Error("field '" + def.name + "' (" + KindLabel(def) + "): value of " + std::to_string(bytes.size()) +
                    " bytes is longer than the field's " + std::to_string(def.size));
    // A prefix of 1 byte holds lengths up to 255 and one of 2 bytes up to 65535.
    if (prefix < 4 && bytes.size() >= (std::size_t{1} << (8 * prefix)))
        throw Error("field '" + def.name + "': value too long for its length prefix");
    // The limit keeps the high bit of a 4-byte length clear; the reader takes that bit to mean the
    // value was left out.
    if (bytes.size() > 0x7FFFFFFFu)
        throw Error("field '" + def.name + "': value too long");
    PutLE(out, bytes.size(), prefix);
    out += bytes;
}

void PutDouble(std::string& out, double d)
{
    char b[8];
    std::memcpy(b, &d, 8);
    out.append(b, 8);
}

// The values that arrive as text or bytes, straight from the caller's view:
// AppendValue passes its Value's content, the streaming writer's setters the
// server's. The names of the value types are those of DescribeValueType.

void PutDecimal(std::string& out, const FieldDef& def, std::string_view text)
{
    // Only BCD fields take decimal text. Errors from TextToBcd are thrown again with the field's
    // name.
    if (def.kind != FieldKind::Bcd && def.kind != FieldKind::FmtBcd)
        RefuseValueType(def, "decimal");
    unsigned char raw[kBcdBytes];
    try {
        TextToBcd(text, def.size, def.decimals, raw);
    } catch (const Error& e) {
        throw Error("field '" + def.name + "' (" + KindLabel(def) + "): " + e.what());
    }
    out.append(reinterpret_cast<const char*>(raw), kBcdBytes);
}

// 8-bit kinds are converted to the code page and then go through AppendRawText. Wide kinds become
// UTF-16LE; WideString uses the prefix width from its type word and is capped by the field's size,
// while WideMemo always has an uncapped 4-byte prefix.
void PutText(std::string& out, const FieldDef& def, std::string_view utf8, Codepage cp)
{
    switch (def.kind) {
    case FieldKind::String:
    case FieldKind::FixedChar:
    case FieldKind::Memo: {
        std::string raw;
        try {
            raw = FromUtf8(utf8, cp);
        } catch (const Error& e) {
            throw Error("field '" + def.name + "': " + e.what());
        }
        return AppendRawText(out, def, raw);
    }
    case FieldKind::WideString: return PutVarying(out, def, Utf8ToUtf16Le(utf8), TypeWordOf(def) & 0xFFFF, true);
    case FieldKind::WideMemo: return PutVarying(out, def, Utf8ToUtf16Le(utf8), 4, false);
    default: RefuseValueType(def, "text");
    }
}

void PutBytes(std::string& out, const FieldDef& def, std::string_view data)
{
    switch (def.kind) {
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther: return PutVarying(out, def, data, 4, false);
    case FieldKind::VarBytes: return PutVarying(out, def, data, TypeWordOf(def) & 0xFFFF, true);
    // Padding with NULs to def.size makes every value exactly the field's size, which is what the
    // reader's c.Bytes(l.size) expects.
    case FieldKind::Bytes:
        if (data.size() > def.size)
            throw Error("field '" + def.name + "' (bytes): value of " + std::to_string(data.size()) +
                        " bytes is longer than the field's " + std::to_string(def.size));
        out += data;
        out.append(def.size - data.size(), '\0');
        return;
    default: RefuseValueType(def, "bytes");
    }
}

} // namespace

namespace detail {

// Writes the descriptor in the order ReadMetadata reads it. The properties are built in a separate
// string first, because their count has to be written before them.
void AppendFieldDescriptor(std::string& out, const FieldDef& def, Codepage cp)
{
    CheckFieldDef(def);
    PutName(out, FromUtf8(def.name, cp), "field name");
    PutLE(out, TypeWordOf(def), 4);
    std::uint16_t attrs = def.attributes;
    // Bit 0x0002 of the attributes is always set on an AutoInc field.
    if (def.kind == FieldKind::AutoInc)
        attrs |= 0x0002;
    PutLE(out, attrs, 2);
    std::string props;
    int count = 0;
    if (const std::string sub = SubtypeOf(def); !sub.empty()) {
        PutSubtype(props, sub);
        ++count;
    }
    const bool bcd = def.kind == FieldKind::Bcd || def.kind == FieldKind::FmtBcd;
    // DECIMALS is left out when it is zero, which is the value the reader assumes when it is
    // missing.
    if (bcd && def.decimals != 0) {
        PutUInt16Prop(props, "DECIMALS", def.decimals);
        ++count;
    }
    const bool alwaysWidth = bcd || def.kind == FieldKind::String || def.kind == FieldKind::WideString ||
                             def.kind == FieldKind::VarBytes;
    const bool blob = IsBlobKind(def.kind) || def.kind == FieldKind::Memo || def.kind == FieldKind::WideMemo;
    // WIDTH is always written for BCD, String, WideString and VarBytes. Blob and memo kinds get it
    // only when their size is non-zero, and Bytes never gets it, since the reader takes that size
    // from the layout.
    if (alwaysWidth || (blob && def.kind != FieldKind::Bytes && def.size > 0)) {
        PutUInt16Prop(props, "WIDTH", def.size);
        ++count;
    }
    PutLE(out, static_cast<std::uint64_t>(count), 2);
    out += props;
}

void AppendParams(std::string& out, const std::vector<Param>& params)
{
    // The property count is written in 2 bytes.
    if (params.size() > 0xFFFF)
        throw Error("too many dataset properties");
    PutLE(out, params.size(), 2);
    for (const Param& p : params) {
        PutName(out, p.name, "property name");
        const std::uint32_t word = ParamWord(p);
        const std::uint32_t base = (word >> 16) & 0x3F;
        // Only integer types with an integer size can be written, the same ones the reader decodes
        // as numbers.
        if ((base != kInt && base != kUInt) || !IsIntSize(word & 0xFFFF) || (word & kVarying))
            throw Error("property " + p.name + ": unsupported type " + Hex(word));
        PutLE(out, word, 4);
        if (const auto* list = std::get_if<std::vector<std::int64_t>>(&p.value)) {
            if (!(word & kArray))
                throw Error("property " + p.name + " holds a list but its type is not an array");
            PutLE(out, list->size(), 4);
            for (std::int64_t v : *list)
                PutParamInt(out, p, word, v);
        } else {
            if (word & kArray)
                throw Error("property " + p.name + " holds one number but its type is an array");
            PutParamInt(out, p, word, std::get<std::int64_t>(p.value));
        }
    }
}

// The body is built before the header, because the header's data offset depends on the body's
// length.
std::string EncodeMetadata(const std::vector<FieldDef>& fields, const std::vector<Param>& params, std::uint32_t rows,
                           Codepage cp)
{
    if (fields.size() > 0xFFFF)
        throw Error("too many fields: " + std::to_string(fields.size()));
    std::string body;
    bool newTypes = false;
    for (const FieldDef& def : fields) {
        AppendFieldDescriptor(body, def, cp);
        // The major version is set to 2 when any field's base type number is above 11, and to 1
        // otherwise.
        newTypes = newTypes || ((TypeWordOf(def) >> 16) & 0x3F) > 11;
    }
    AppendParams(body, params);
    const std::size_t dataOffset = kHeaderSize + body.size();
    // The data offset is a 2-byte header field, so the whole metadata must fit in 65535 bytes.
    if (dataOffset > 0xFFFF)
        throw Error("field descriptions take " + std::to_string(dataOffset) + " bytes, more than a packet can hold");
    std::string out;
    out.reserve(dataOffset);
    PutLE(out, kMagic, 4);
    PutLE(out, newTypes ? 2 : 1, 2);
    PutLE(out, 0, 2);
    PutLE(out, kHeaderSize, 4);
    PutLE(out, fields.size(), 2);
    PutLE(out, rows, 4);
    // 3 sets bit 0, which the reader requires, and bit 1, which makes the reader check the data
    // offset.
    PutLE(out, 3, 4);
    PutLE(out, dataOffset, 2);
    out += body;
    return out;
}

// Writes text that is already in the code page. NUL is refused because the reader keeps only the
// text before the first NUL.
void AppendRawText(std::string& out, const FieldDef& def, std::string_view bytes)
{
    switch (def.kind) {
    case FieldKind::String:
        if (bytes.find('\0') != std::string_view::npos)
            throw Error("field '" + def.name + "': text with a NUL character cannot be stored");
        // The component reads 8-bit text as a C string: an empty one still takes its NUL.
        PutVarying(out, def, bytes.empty() ? std::string_view("\0", 1) : bytes, TypeWordOf(def) & 0xFFFF,
                   !bytes.empty());
        return;
    case FieldKind::FixedChar:
        if (bytes.find('\0') != std::string_view::npos)
            throw Error("field '" + def.name + "': text with a NUL character cannot be stored");
        if (bytes.size() > def.size)
            throw Error("field '" + def.name + "' (fixedchar): value of " + std::to_string(bytes.size()) +
                        " bytes is longer than the field's " + std::to_string(def.size));
        out += bytes;
        out.append(def.size - bytes.size(), '\0');
        return;
    case FieldKind::Memo: PutVarying(out, def, bytes, 4, false); return;
    default: throw Error("field '" + def.name + "' (" + KindLabel(def) + ") cannot take 8-bit text");
    }
}

void AppendValue(std::string& out, const FieldDef& def, const Value& v, Codepage cp)
{
    const auto* i64 = std::get_if<std::int64_t>(&v);
    const auto* u64 = std::get_if<std::uint64_t>(&v);
    // Accepts an int64, or a uint64 no larger than the int64 maximum, checks it against [lo, hi]
    // and writes its low n bytes. -1 in an Int8 field is written as 0xFF, which the reader
    // sign-extends back to -1; 40000 in an Int16 field is refused.
    auto integer = [&](std::int64_t lo, std::int64_t hi, std::size_t n) {
        std::int64_t x = 0;
        if (i64)
            x = *i64;
        else if (u64 && *u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            x = static_cast<std::int64_t>(*u64);
        else if (u64)
            throw Error("field '" + def.name + "' (" + KindLabel(def) + "): " + std::to_string(*u64) + " out of range");
        else
            WrongType(def, v);
        CheckRange(def, x, lo, hi);
        PutLE(out, static_cast<std::uint64_t>(x), n);
    };
    // A double or an int64 is accepted; a uint64 is refused.
    auto real = [&]() -> double {
        if (const auto* d = std::get_if<double>(&v))
            return *d;
        if (i64)
            return static_cast<double>(*i64);
        WrongType(def, v);
    };
    auto text = [&]() -> const std::string& {
        if (const auto* s = std::get_if<std::string>(&v))
            return *s;
        WrongType(def, v);
    };
    auto bytes = [&]() -> const std::string& {
        if (const auto* b = std::get_if<Bytes>(&v))
            return b->data;
        WrongType(def, v);
    };
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
    switch (def.kind) {
    case FieldKind::Int8: return integer(-128, 127, 1);
    case FieldKind::Int16: return integer(-32768, 32767, 2);
    case FieldKind::Int32:
    case FieldKind::AutoInc: return integer(-2147483648LL, 2147483647LL, 4);
    case FieldKind::Int64: return integer(kMin64, kMax64, 8);
    case FieldKind::UInt8: return integer(0, 255, 1);
    case FieldKind::UInt16: return integer(0, 65535, 2);
    case FieldKind::UInt32: return integer(0, 4294967295LL, 4);
    case FieldKind::UInt64:
        // A uint64 is written over its full range, while an int64 is accepted only when it is not
        // negative.
        if (u64)
            return PutLE(out, *u64, 8);
        return integer(0, kMax64, 8);
    case FieldKind::Boolean:
        if (const auto* b = std::get_if<bool>(&v))
            return PutLE(out, *b ? 1 : 0, 2);
        // WrongType never returns, so there is no fallthrough into the next case.
        WrongType(def, v);
    case FieldKind::Float:
    case FieldKind::Currency: return PutDouble(out, real());
    case FieldKind::Extended: {
        unsigned char raw[10];
        DoubleToExtended(real(), raw);
        out.append(reinterpret_cast<const char*>(raw), 10);
        return;
    }
    case FieldKind::Single: {
        const auto f = static_cast<float>(real());
        char raw[4];
        std::memcpy(raw, &f, 4);
        out.append(raw, 4);
        return;
    }
    case FieldKind::Bcd:
    case FieldKind::FmtBcd: {
        const auto* d = std::get_if<Decimal>(&v);
        if (!d)
            WrongType(def, v);
        return PutDecimal(out, def, d->text);
    }
    case FieldKind::Date: {
        const auto* d = std::get_if<Date>(&v);
        if (!d)
            WrongType(def, v);
        if (!IsValidDate(*d))
            throw Error("field '" + def.name + "': invalid date " + FormatDate(*d));
        return PutLE(out, static_cast<std::uint64_t>(DayNumber(*d)), 4);
    }
    case FieldKind::Time: {
        const auto* t = std::get_if<Time>(&v);
        if (!t)
            WrongType(def, v);
        if (!IsValidTime(*t))
            throw Error("field '" + def.name + "': invalid time " + FormatTime(*t));
        return PutLE(out, static_cast<std::uint64_t>(TimeToMs(*t)), 4);
    }
    case FieldKind::DateTime:
    case FieldKind::SqlTimeStamp: {
        const auto* dt = std::get_if<DateTime>(&v);
        if (!dt)
            WrongType(def, v);
        if (!IsValidDate(dt->date) || !IsValidTime(dt->time))
            throw Error("field '" + def.name + "': invalid date and time " + FormatDateTime(*dt));
        if (def.kind == FieldKind::DateTime)
            return PutDouble(out, static_cast<double>(DayNumber(dt->date) * 86400000 + TimeToMs(dt->time)));
        // The 16-byte layout matches the one the reader decodes field by field.
        PutLE(out, static_cast<std::uint64_t>(dt->date.year), 2);
        PutLE(out, static_cast<std::uint64_t>(dt->date.month), 2);
        PutLE(out, static_cast<std::uint64_t>(dt->date.day), 2);
        PutLE(out, static_cast<std::uint64_t>(dt->time.hour), 2);
        PutLE(out, static_cast<std::uint64_t>(dt->time.minute), 2);
        PutLE(out, static_cast<std::uint64_t>(dt->time.second), 2);
        PutLE(out, static_cast<std::uint64_t>(dt->time.millisecond), 4);
        return;
    }
    case FieldKind::String:
    case FieldKind::FixedChar:
    case FieldKind::Memo:
    case FieldKind::WideString:
    case FieldKind::WideMemo: return PutText(out, def, text(), cp);
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther:
    case FieldKind::VarBytes:
    case FieldKind::Bytes: return PutBytes(out, def, bytes());
    }
}

// Writes the status byte, a zeroed bitmap, then the values of the fields that are neither null nor
// unchanged.
void AppendRecord(std::string& out, const std::vector<FieldDef>& fields, const Record& rec, Codepage cp)
{
    if (rec.values.size() != fields.size())
        throw Error("record has " + std::to_string(rec.values.size()) + " values for " + std::to_string(fields.size()) +
                    " fields");
    out += static_cast<char>(rec.status);
    // The bitmap is tracked by index, not by pointer, because AppendValue grows out and may move
    // its storage.
    const std::size_t bitmapAt = out.size();
    out.append((fields.size() + 3) / 4, '\0');
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const Value& v = rec.values[k];
        unsigned bits = 0;
        if (std::holds_alternative<Null>(v))
            bits = 1;
        else if (std::holds_alternative<Unchanged>(v))
            bits = 2;
        else
            AppendValue(out, fields[k], v, cp);
        // Bits are ORed in after each value; a field with a value gets 0, which leaves its bits
        // clear.
        out[bitmapAt + k / 4] = static_cast<char>(out[bitmapAt + k / 4] | (bits << ((k % 4) * 2)));
    }
}

} // namespace detail

// Encodes the whole packet in memory; the row count is known up front, so the header is final at
// once.
std::string EncodeBinaryPacket(const Packet& packet, Codepage cp)
{
    if (packet.records.size() > 0xFFFFFFFFu)
        throw Error("too many records");
    std::string out = EncodeMetadata(packet.fields, packet.params, static_cast<std::uint32_t>(packet.records.size()),
                                     cp);
    for (const Record& rec : packet.records)
        AppendRecord(out, packet.fields, rec, cp);
    return out;
}

void WritePacket(const std::filesystem::path& file, const Packet& packet, Codepage cp)
{
    // Encoding finishes, or throws, before the AtomicFile is created.
    const std::string bytes = EncodeBinaryPacket(packet, cp);
    AtomicFile out(file);
    out.Write(bytes);
    out.Commit();
}

// Streaming writer ----------------------------------------------------------

struct PacketWriter::Impl {
    AtomicFile file;
    std::vector<FieldDef> fields;
    Codepage cp;
    // Holds the row being built: the status byte at 0, then the bitmap, then the values, until
    // EndRow writes it.
    std::string row;
    // The index of the field that the next setter fills.
    std::size_t next = 0;
    bool inRow = false;
    // Rows ended so far; Commit writes this count into the header.
    std::uint32_t rows = 0;
    bool committed = false;

    Impl(std::filesystem::path target, std::vector<FieldDef> f, Codepage c)
        : file(std::move(target)), fields(std::move(f)), cp(c)
    {
    }

    // Checks that a row is open and still has a field to fill, and returns that field.
    const FieldDef& Slot(const char* what)
    {
        if (!inRow)
            throw Error(std::string(what) + " outside BeginRow/EndRow");
        if (next >= fields.size())
            throw Error(std::string(what) + ": the row already has all " + std::to_string(fields.size()) + " values");
        return fields[next];
    }
    void SetBits(unsigned bits)
    {
        // The bitmap starts after the status byte; the bits are placed as in AppendRecord.
        const std::size_t at = 1 + next / 4;
        row[at] = static_cast<char>(row[at] | (bits << ((next % 4) * 2)));
        ++next;
    }
    // The current slot's value through `encode(row, def)`. A value the field
    // refuses leaves the row as it was, so the slot can be set again.
    template <typename Encode>
    void Append(Encode&& encode)
    {
        const FieldDef& def = Slot("value");
        const std::size_t before = row.size();
        try {
            encode(row, def);
        } catch (...) {
            // An encoder may append part of a value before it throws; cutting the row back and not
            // advancing next leaves the slot free to set again.
            row.resize(before);
            throw;
        }
        ++next;
    }
    void Put(const Value& v)
    {
        const bool null = std::holds_alternative<Null>(v);
        if (null || std::holds_alternative<Unchanged>(v)) {
            // Slot is called only for its checks; a null or unchanged value adds no bytes.
            Slot("value");
            return SetBits(null ? 1 : 2);
        }
        Append([&](std::string& out, const FieldDef& def) { AppendValue(out, def, v, cp); });
    }
};

// Writes the metadata at once with a row count of 0, and Commit patches the real count in later.
// An LCID property is added when the caller gave none.
PacketWriter::PacketWriter(std::filesystem::path target, std::vector<FieldDef> fields, std::vector<Param> params,
                           Codepage cp)
{
    bool hasLcid = false;
    for (const Param& p : params)
        hasLcid = hasLcid || p.name == "LCID";
    if (!hasLcid) // the component expects a locale; Arabic (Saudi Arabia) goes with cp1256
        params.push_back(Param{"LCID", std::int64_t{cp == Codepage::Cp1256 ? 1025 : 1033}, 0x00010004});
    // The metadata is encoded before Impl and its AtomicFile exist, so an encoding error throws
    // before the file is created.
    const std::string meta = EncodeMetadata(fields, params, 0, cp);
    impl_ = std::make_unique<Impl>(std::move(target), std::move(fields), cp);
    impl_->file.Write(meta);
}

PacketWriter::~PacketWriter() = default;

void PacketWriter::BeginRow()
{
    if (impl_->committed)
        throw Error("row after Commit");
    // Starts a fresh row with status 0 and a cleared bitmap; calling it again inside a row
    // discards the unfinished one.
    impl_->row.assign(1 + (impl_->fields.size() + 3) / 4, '\0');
    impl_->next = 0;
    impl_->inRow = true;
}

void PacketWriter::SetNull() { impl_->Put(Null{}); }
void PacketWriter::SetInt(std::int64_t v) { impl_->Put(v); }
void PacketWriter::SetUInt(std::uint64_t v) { impl_->Put(v); }
void PacketWriter::SetBool(bool v) { impl_->Put(v); }
void PacketWriter::SetDouble(double v) { impl_->Put(v); }
// Text, bytes and decimals go from the caller's view into the row: no
// Value, no copy of the text on the way.
void PacketWriter::SetText(std::string_view utf8)
{
    impl_->Append([&](std::string& out, const FieldDef& def) { PutText(out, def, utf8, impl_->cp); });
}

void PacketWriter::SetBytes(std::string_view data)
{
    impl_->Append([&](std::string& out, const FieldDef& def) { PutBytes(out, def, data); });
}

void PacketWriter::SetDecimal(std::string_view text)
{
    impl_->Append([&](std::string& out, const FieldDef& def) { PutDecimal(out, def, text); });
}
void PacketWriter::SetDate(const Date& d) { impl_->Put(d); }
void PacketWriter::SetTime(const Time& t) { impl_->Put(t); }
void PacketWriter::SetDateTime(const DateTime& dt) { impl_->Put(dt); }
void PacketWriter::SetValue(const Value& v) { impl_->Put(v); }

void PacketWriter::SetRawText(std::string_view cpBytes)
{
    impl_->Append([&](std::string& out, const FieldDef& def) { AppendRawText(out, def, cpBytes); });
}

void PacketWriter::EndRow()
{
    if (!impl_->inRow)
        throw Error("EndRow without BeginRow");
    // A row can end only after every field has a value, null or unchanged included.
    if (impl_->next != impl_->fields.size())
        throw Error("row has " + std::to_string(impl_->next) + " values for " + std::to_string(impl_->fields.size()) +
                    " fields");
    // The count is a 4-byte header field.
    if (impl_->rows == 0xFFFFFFFFu)
        throw Error("a packet holds at most 4294967295 records");
    impl_->file.Write(impl_->row);
    impl_->inRow = false;
    ++impl_->rows;
}

// Counts only rows that EndRow has written.
std::uint32_t PacketWriter::rowCount() const { return impl_->rows; }

void PacketWriter::Commit()
{
    if (impl_->inRow)
        throw Error("Commit inside a row");
    unsigned char count[4];
    // Writes the row count as 4 little-endian bytes at the header's row-count position, then
    // commits the file; BeginRow refuses any row after that.
    for (int i = 0; i < 4; ++i)
        count[i] = static_cast<unsigned char>(impl_->rows >> (8 * i));
    impl_->file.WriteAt(kRowCountOffset, count, 4);
    impl_->file.Commit();
    impl_->committed = true;
}

} // namespace linkhub::store
