// Value encodings: dates and times, BCD digits, x87 extended, field kinds.
#include "store/Internal.hpp"
#include "store/Decimal.hpp"

#include <charconv>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace linkhub::store {

using namespace detail;

namespace {

struct KindEntry {
    FieldKind kind;
    const char* name;
};
// KindName returns the first entry of a kind and KindFromName the first entry of a name, so "blob"
// reads back as Blob; BlobOther is reached through the "blob:" prefix instead.
constexpr KindEntry kKinds[] = {
    {FieldKind::String, "string"},
    {FieldKind::FixedChar, "fixedchar"},
    {FieldKind::WideString, "widestring"},
    {FieldKind::Int8, "int8"},
    {FieldKind::Int16, "int16"},
    {FieldKind::Int32, "int32"},
    {FieldKind::Int64, "int64"},
    {FieldKind::UInt8, "uint8"},
    {FieldKind::UInt16, "uint16"},
    {FieldKind::UInt32, "uint32"},
    {FieldKind::UInt64, "uint64"},
    {FieldKind::AutoInc, "autoinc"},
    {FieldKind::Boolean, "boolean"},
    {FieldKind::Float, "float"},
    {FieldKind::Currency, "currency"},
    {FieldKind::Single, "single"},
    {FieldKind::Extended, "extended"},
    {FieldKind::Bcd, "bcd"},
    {FieldKind::FmtBcd, "fmtbcd"},
    {FieldKind::Date, "date"},
    {FieldKind::Time, "time"},
    {FieldKind::DateTime, "datetime"},
    {FieldKind::SqlTimeStamp, "sqltimestamp"},
    {FieldKind::Memo, "memo"},
    {FieldKind::WideMemo, "widememo"},
    {FieldKind::Blob, "blob"},
    {FieldKind::Graphic, "graphic"},
    {FieldKind::TypedBinary, "typedbinary"},
    {FieldKind::BlobOther, "blob"},
    {FieldKind::VarBytes, "varbytes"},
    {FieldKind::Bytes, "bytes"},
};

// Gregorian rule: divisible by 4, except centuries not divisible by 400.
bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes kDays unchecked.
int DaysInMonth(std::int64_t y, int m)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Civil date <-> days since 1970-01-01, by 400-year eras.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Moving January and February into the previous year puts the leap day at the end of a
    // March-based year, so the day-of-year formula below never needs to know about leap years.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Example, 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080; 4 * 146097 +
    // 135080 is 719468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kDayOneTo1970 = 719162; // day number of 1970-01-01 is 719163

// Reads exactly n ASCII digits from pos into v; false when the text is too short or a character is
// not a digit, so no sign is accepted.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& v)
{
    if (pos + n > s.size())
        return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

// A kind missing from kKinds yields "unknown" rather than an exception.
std::string_view KindName(FieldKind kind)
{
    for (const auto& e : kKinds)
        if (e.kind == kind)
            return e.name;
    return "unknown";
}

// The match is exact and case-sensitive; anything else without the "blob:" prefix throws Error.
// The subtype after the prefix is not returned here.
FieldKind KindFromName(std::string_view name)
{
    for (const auto& e : kKinds)
        if (name == e.name)
            return e.kind;
    if (name.substr(0, 5) == "blob:")
        return FieldKind::BlobOther;
    throw Error("unknown field type '" + std::string(name) + "'");
}

namespace detail {

// Shifts DaysFromCivil's count so that 1970-01-01 becomes 719163, as kDayOneTo1970 notes.
std::int64_t DayNumber(const Date& d)
{
    return DaysFromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) + kDayOneTo1970 + 1;
}

// Inverse of DayNumber. Traced for day 719163: z 719468, era 4, doe 135080, yoe 369, doy 306, mp
// 10, d 1, m 1, and the year 1969 becomes 1970 because January belongs to the March-based year
// before.
Date DateFromDayNumber(std::int64_t day)
{
    const std::int64_t z = day - kDayOneTo1970 - 1 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the era's leap days before dividing by 365, so yoe is the year within the era, 0 to
    // 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Date{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Years run from 1 to 9999, which four digits can hold, and the day is checked against the month's
// length, leap years included.
bool IsValidDate(const Date& d)
{
    return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= DaysInMonth(d.year, d.month);
}

bool IsValidTime(const Time& t)
{
    return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60 &&
           t.millisecond >= 0 && t.millisecond < 1000;
}

// Milliseconds since midnight: 01:00:00.500 gives 3600500.
std::int64_t TimeToMs(const Time& t)
{
    return ((std::int64_t(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

// Hours are not wrapped at 24, so a day or more gives hour 24 and above.
Time TimeFromMs(std::int64_t ms)
{
    return Time{static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000)};
}

// %04d zero-pads short years, and the buffer fits any int values.
std::string FormatDate(const Date& d)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

std::string FormatTime(const Time& t)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

std::string FormatDateTime(const DateTime& dt) { return FormatDate(dt.date) + "T" + FormatTime(dt.time); }

// Exactly "YYYY-MM-DD". Digits fills d before IsValidDate runs, so d may hold partial values when
// the result is false.
bool ParseDate(std::string_view s, Date& d)
{
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && Digits(s, 0, 4, d.year) && Digits(s, 5, 2, d.month) &&
           Digits(s, 8, 2, d.day) && IsValidDate(d);
}

// Accepts "HH:MM:SS" or "HH:MM:SS.mmm"; millisecond is zeroed first so the short form reads as
// .000.
bool ParseTime(std::string_view s, Time& t)
{
    if (!(s.size() == 8 || s.size() == 12) || s[2] != ':' || s[5] != ':')
        return false;
    t.millisecond = 0;
    if (s.size() == 12 && (s[8] != '.' || !Digits(s, 9, 3, t.millisecond)))
        return false;
    return Digits(s, 0, 2, t.hour) && Digits(s, 3, 2, t.minute) && Digits(s, 6, 2, t.second) && IsValidTime(t);
}

bool ParseDateTime(std::string_view s, DateTime& dt)
{
    // Character 10 must be 'T'; the rest must then be 8 or 12 characters, which ParseTime checks.
    if (s.size() < 11 || s[10] != 'T')
        return false;
    return ParseDate(s.substr(0, 10), dt.date) && ParseTime(s.substr(11), dt.time);
}

// BCD ---------------------------------------------------------------------

bool BcdToText(const unsigned char* raw, unsigned decimals, std::string& text)
{
    // Byte 0 holds the digit count and byte 1 the fraction digit count in its low 6 bits with the
    // sign in its top bit, bit 0x40 required clear; the digits follow two per byte, high nibble
    // first. Returns false, text untouched, when a count or nibble is out of range.
    const unsigned precision = raw[0];
    const unsigned places = raw[1] & 0x3Fu;
    const bool negative = (raw[1] & 0x80u) != 0;
    if ((raw[1] & 0x40u) != 0 || precision > kMaxBcdDigits || places > precision)
        return false;
    std::string digits;
    for (unsigned i = 0; i < precision; ++i) {
        const unsigned byte = raw[2 + i / 2];
        const unsigned nibble = i % 2 == 0 ? byte >> 4 : byte & 0x0Fu;
        if (nibble > 9)
            return false;
        digits += static_cast<char>('0' + nibble);
    }
    // Example: precision 5, 2 places, nibbles 0 1 2 3 0: "012" loses its leading zero and the
    // fraction is "30"; decimals 0 trims it to "12.3", decimals 4 pads it to "12.3000".
    std::string intPart = digits.substr(0, precision - places);
    std::string frac = digits.substr(precision - places);
    const std::size_t firstNonZero = intPart.find_first_not_of('0');
    intPart = firstNonZero == std::string::npos ? "0" : intPart.substr(firstNonZero);
    // Keep every fraction digit the value carries, at least `decimals` of them.
    while (frac.size() > decimals && frac.back() == '0')
        frac.pop_back();
    while (frac.size() < decimals)
        frac += '0';
    // Negative zero prints without a sign.
    const bool zero = intPart == "0" && frac.find_first_not_of('0') == std::string::npos;
    text = (negative && !zero ? "-" : "") + intPart + (frac.empty() ? "" : "." + frac);
    return true;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the parts of a plain decimal text ([sign] digits [. digits], at least
// one digit) lie in it; the integer digits without their leading zeros.
struct DecimalParts {
    bool negative = false;
    std::string_view intDigits;
    std::string_view fracDigits;
};

// Accepts forms such as "+5", "-.5" or "5.", but not an empty text, a lone sign or point,
// exponents or spaces. "007" keeps "7", and "0" leaves intDigits empty, which FormatDecimal prints
// as "0".
bool SplitDecimal(std::string_view text, DecimalParts& p)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        p.negative = text[i] == '-';
        ++i;
    }
    const std::size_t intBegin = i;
    while (i < text.size() && IsDigit(text[i]))
        ++i;
    p.intDigits = text.substr(intBegin, i - intBegin);
    if (i < text.size() && text[i] == '.') {
        const std::size_t fracBegin = ++i;
        while (i < text.size() && IsDigit(text[i]))
            ++i;
        p.fracDigits = text.substr(fracBegin, i - fracBegin);
    }
    if (i != text.size() || (p.intDigits.empty() && p.fracDigits.empty()))
        return false;
    while (!p.intDigits.empty() && p.intDigits.front() == '0')
        p.intDigits.remove_prefix(1);
    return true;
}

enum class Unfit { None, BadField, NotDecimal, LosesDigit, TooWide };

// Whether `text` fits a (width, decimals) field without losing a digit: the
// packet's one rule for decimal text. `p` gets its parts, the fraction cut to
// `decimals` digits (only zeros are cut).
Unfit Fit(std::string_view text, unsigned width, unsigned decimals, DecimalParts& p)
{
    if (width < 1 || width > kMaxBcdDigits || decimals > width)
        return Unfit::BadField;
    if (!SplitDecimal(text, p))
        return Unfit::NotDecimal;
    // Example for width 5 with 2 decimals: "123.450" has its trailing zero cut to "45" and fits;
    // "1.234" loses a digit; "1234.5" needs 4 integer digits where 3 are left, so TooWide.
    if (p.fracDigits.size() > decimals) {
        if (p.fracDigits.find_first_not_of('0', decimals) != std::string_view::npos)
            return Unfit::LosesDigit;
        p.fracDigits = p.fracDigits.substr(0, decimals);
    }
    if (p.intDigits.size() > width - decimals)
        return Unfit::TooWide;
    return Unfit::None;
}

// TooWide and None both fall through to the general message after the switch; callers pass it only
// failures.
[[noreturn]] void ThrowUnfit(Unfit why, std::string_view text, unsigned width, unsigned decimals)
{
    switch (why) {
    case Unfit::BadField:
        throw Error("BCD precision " + std::to_string(width) + " with " + std::to_string(decimals) +
                    " decimals cannot be stored");
    case Unfit::NotDecimal: throw Error("'" + std::string(text) + "' is not a decimal number");
    case Unfit::LosesDigit:
        throw Error("'" + std::string(text) + "' has more than " + std::to_string(decimals) +
                    " decimals and would lose a digit");
    case Unfit::TooWide:
    case Unfit::None: break;
    }
    throw Error("'" + std::string(text) + "' does not fit " + std::to_string(width) + " digits with " +
                std::to_string(decimals) + " decimals");
}

bool AllZeros(std::string_view digits) { return digits.find_first_not_of('0') == std::string_view::npos; }

// The text a fitting decimal reads back as: no leading zeros, exactly
// `decimals` fraction digits, no sign on zero.
void FormatDecimal(const DecimalParts& p, unsigned decimals, std::string& out)
{
    // Example with 2 decimals: ".5" gives "0.50" and "-0.00" gives "0.00"; with no decimals no
    // point is written.
    out.clear();
    if (p.negative && !(AllZeros(p.intDigits) && AllZeros(p.fracDigits)))
        out += '-';
    if (p.intDigits.empty())
        out += '0';
    else
        out.append(p.intDigits);
    if (decimals > 0) {
        out += '.';
        out.append(p.fracDigits);
        // Fit has cut fracDigits to at most decimals digits, so this count never goes negative.
        out.append(decimals - p.fracDigits.size(), '0');
    }
}

} // namespace

// Called for every decimal of an export: it works on views of the text and
// writes the nibbles in place, nothing is allocated unless the text is refused.
void TextToBcd(std::string_view text, unsigned width, unsigned decimals, unsigned char* out)
{
    DecimalParts p;
    if (const Unfit why = Fit(text, width, decimals, p); why != Unfit::None)
        ThrowUnfit(why, text, width, decimals);
    // `width` digit nibbles, high nibble first, the point `decimals` digits
    // from their end; the nibbles around the given digits stay zero.
    std::memset(out, 0, kBcdBytes);
    // at is a nibble index among the width digits; starting at width - decimals - intDigits puts
    // the last integer digit just before the point. Example width 5, 2 decimals, "12.3": at starts
    // at 1, and nibbles 0 1 2 3 0 give bytes 0x01 0x23 0x00 after the header, which BcdToText
    // reads back as "12.30".
    std::size_t at = width - decimals - p.intDigits.size();
    bool zero = true;
    for (std::string_view digits : {p.intDigits, p.fracDigits}) {
        for (const char c : digits) {
            const auto d = static_cast<unsigned>(c - '0');
            zero = zero && d == 0;
            // OR rather than assign, because two digits share each byte; the memset makes the
            // first OR start from zero.
            out[2 + at / 2] = static_cast<unsigned char>(out[2 + at / 2] | (at % 2 == 0 ? d << 4 : d));
            ++at;
        }
    }
    out[0] = static_cast<unsigned char>(width);
    // Fit capped decimals at width, so it stays within the low 6 bits; the sign is dropped on
    // zero, as BcdToText does on reading.
    out[1] = static_cast<unsigned char>(decimals | (p.negative && !zero ? 0x80u : 0u));
}

// Throwing form, for callers that want the message; ValueFromText turns it into a reason.
std::string NormaliseDecimal(std::string_view text, unsigned width, unsigned decimals)
{
    DecimalParts p;
    if (const Unfit why = Fit(text, width, decimals, p); why != Unfit::None)
        ThrowUnfit(why, text, width, decimals);
    std::string out;
    FormatDecimal(p, decimals, out);
    return out;
}

} // namespace detail

// Non-throwing form: BadField and LosesDigit are both reported as TooWide, and out is cleared on
// any failure.
DecimalFit NormaliseDecimal(std::string_view text, unsigned width, unsigned decimals, std::string& out)
{
    DecimalParts p;
    switch (Fit(text, width, decimals, p)) {
    case Unfit::None: FormatDecimal(p, decimals, out); return DecimalFit::Exact;
    case Unfit::NotDecimal: out.clear(); return DecimalFit::NotDecimal;
    case Unfit::BadField:
    case Unfit::LosesDigit:
    case Unfit::TooWide: break;
    }
    out.clear();
    return DecimalFit::TooWide;
}

namespace detail {

// Text forms ------------------------------------------------------------

namespace {

// True only when the whole text is consumed: no leading '+' or spaces, and a value outside v's
// type fails with result_out_of_range. For double, exponents are taken as well, as from_chars
// allows.
bool WholeNumber(std::string_view s, auto& v)
{
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// yyyymmdd
bool XmlDate(std::string_view s, Date& d)
{
    // Puts the dashes back so that ParseDate does the digit and calendar checks.
    return s.size() == 8 && ParseDate(std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
                                          std::string(s.substr(6, 2)),
                                      d);
}

// hh:nn:ssmmm (milliseconds glued to the seconds) or hh:nn:ss.
bool XmlTime(std::string_view s, Time& t)
{
    if (s.size() == 8)
        return ParseTime(s, t);
    if (s.size() != 11)
        return false;
    // Inserts the point before the three millisecond digits so that ParseTime can check them.
    return ParseTime(std::string(s.substr(0, 8)) + "." + std::string(s.substr(8)), t);
}

bool XmlDateTime(std::string_view s, DateTime& dt)
{
    // Cleared first so the date-only form yields midnight.
    dt.time = Time{};
    if (s.size() == 8)
        return XmlDate(s, dt.date);
    // Otherwise "yyyymmdd", a 'T', then either time form.
    return s.size() > 9 && s[8] == 'T' && XmlDate(s.substr(0, 8), dt.date) && XmlTime(s.substr(9), dt.time);
}

} // namespace

std::string TextExpected(FieldKind kind)
{
    // The default covers the integer kinds, AutoInc and UInt64 included.
    switch (kind) {
    case FieldKind::Date: return "date YYYY-MM-DD expected";
    case FieldKind::Time: return "time HH:MM:SS.mmm expected";
    case FieldKind::DateTime:
    case FieldKind::SqlTimeStamp: return "date and time YYYY-MM-DDTHH:MM:SS.mmm expected";
    case FieldKind::Boolean: return "true or false expected";
    case FieldKind::Float:
    case FieldKind::Currency:
    case FieldKind::Single:
    case FieldKind::Extended: return "number expected";
    case FieldKind::Bcd:
    case FieldKind::FmtBcd: return "decimal number expected";
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther:
    case FieldKind::VarBytes:
    case FieldKind::Bytes: return "base64 text expected";
    case FieldKind::String:
    case FieldKind::FixedChar:
    case FieldKind::WideString:
    case FieldKind::Memo:
    case FieldKind::WideMemo: return "text expected";
    default: return "integer expected";
    }
}

bool ValueFromText(const FieldDef& def, std::string_view text, TextForm form, Value& out, std::string& why)
{
    // The Xml form only changes how dates and times are read; every other kind is read the same
    // way in both forms.
    const bool xml = form == TextForm::Xml;
    auto fail = [&](std::string reason) {
        why = std::move(reason);
        return false;
    };
    switch (def.kind) {
    case FieldKind::String:
    case FieldKind::FixedChar:
        // The component reads 8-bit text up to its first NUL.
        out = std::string(text.substr(0, text.find('\0')));
        return true;
    case FieldKind::WideString:
    case FieldKind::Memo:
    // Wide and memo text keeps any NUL it carries.
    case FieldKind::WideMemo: out = std::string(text); return true;
    case FieldKind::Int8:
    case FieldKind::Int16:
    case FieldKind::Int32:
    case FieldKind::Int64:
    case FieldKind::AutoInc:
    case FieldKind::UInt8:
    case FieldKind::UInt16:
    case FieldKind::UInt32: {
        // Every integer width except UInt64 is read as int64 here, without checking it against the
        // field's width.
        std::int64_t v = 0;
        if (!WholeNumber(text, v))
            return fail(TextExpected(def.kind));
        out = v;
        return true;
    }
    case FieldKind::UInt64: {
        std::uint64_t v = 0;
        if (!WholeNumber(text, v))
            return fail(TextExpected(def.kind));
        out = v;
        return true;
    }
    // Only these three spellings of each value.
    case FieldKind::Boolean:
        if (text == "TRUE" || text == "true" || text == "True")
            out = true;
        else if (text == "FALSE" || text == "false" || text == "False")
            out = false;
        else
            return fail(TextExpected(def.kind));
        return true;
    case FieldKind::Float:
    case FieldKind::Currency:
    case FieldKind::Single:
    case FieldKind::Extended: {
        double v = 0;
        if (!WholeNumber(text, v))
            return fail(TextExpected(def.kind));
        out = v;
        return true;
    }
    case FieldKind::Bcd:
    // Stores the normalised text, so "1.5" in a field of 5 digits with 2 decimals becomes "1.50";
    // the Error's message becomes the reason.
    case FieldKind::FmtBcd: try { out = Decimal{NormaliseDecimal(text, def.size, def.decimals)};
        } catch (const Error& e) {
            return fail(e.what());
        }
        return true;
    case FieldKind::Date: {
        Date d;
        if (!(xml ? XmlDate(text, d) : ParseDate(text, d)))
            return fail(TextExpected(FieldKind::Date));
        out = d;
        return true;
    }
    case FieldKind::Time: {
        Time t;
        if (!(xml ? XmlTime(text, t) : ParseTime(text, t)))
            return fail(TextExpected(FieldKind::Time));
        out = t;
        return true;
    }
    case FieldKind::DateTime:
    case FieldKind::SqlTimeStamp: {
        DateTime dt;
        if (!(xml ? XmlDateTime(text, dt) : ParseDateTime(text, dt)))
            return fail(TextExpected(def.kind));
        out = dt;
        return true;
    }
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther:
    case FieldKind::VarBytes:
    case FieldKind::Bytes: {
        Bytes b;
        // Base64Decode skips whitespace, so wrapped text is accepted.
        if (!Base64Decode(text, b.data))
            return fail(TextExpected(def.kind));
        out = std::move(b);
        return true;
    }
    }
    // Reached only for a kind that no case above handles.
    return fail("unsupported field");
}

// x87 extended ----------------------------------------------------------

double ExtendedToDouble(const unsigned char* raw)
{
    // Bytes 0 to 7 are the little-endian 64-bit significand with its integer bit explicit; bytes 8
    // and 9 hold the sign bit and the 15-bit exponent, biased by 16383.
    std::uint64_t mantissa = 0;
    for (int i = 7; i >= 0; --i)
        mantissa = (mantissa << 8) | raw[i];
    const unsigned se = unsigned(raw[8]) | unsigned(raw[9]) << 8;
    const bool negative = (se & 0x8000u) != 0;
    const int exponent = static_cast<int>(se & 0x7FFFu);
    double v = 0;
    // Shifting out the integer bit tells infinity (all fraction bits zero) from NaN.
    if (exponent == 0x7FFF)
        v = (mantissa << 1) == 0 ? HUGE_VAL : std::nan("");
    else if (exponent != 0 || mantissa != 0)
        v = std::ldexp(static_cast<double>(mantissa), (exponent == 0 ? 1 : exponent) - 16383 - 63);
    return negative ? -v : v;
}

void DoubleToExtended(double v, unsigned char* raw)
{
    std::memset(raw, 0, 10);
    // The sign is kept for zeros and NaN too, so -0.0 writes only the sign bit.
    unsigned se = std::signbit(v) ? 0x8000u : 0u;
    std::uint64_t mantissa = 0;
    if (std::isnan(v)) {
        se |= 0x7FFF;
        // Integer bit and top fraction bit set, the quiet NaN form.
        mantissa = 0xC000000000000000ull;
    } else if (std::isinf(v)) {
        se |= 0x7FFF;
        mantissa = 0x8000000000000000ull;
    } else if (v != 0) {
        int e = 0;
        const double m = std::frexp(std::fabs(v), &e); // v = m * 2^e, m in [0.5, 1)
        // m in [0.5, 1) times 2^64 lands in [2^63, 2^64), so bit 63, the explicit integer bit, is
        // always set. Example 1.0: frexp gives 0.5 and e 1, so the significand is 2^63 and the
        // exponent 16383.
        mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
        se |= static_cast<unsigned>(e - 1 + 16383);
    }
    for (int i = 0; i < 8; ++i)
        raw[i] = static_cast<unsigned char>(mantissa >> (8 * i));
    raw[8] = static_cast<unsigned char>(se & 0xFF);
    raw[9] = static_cast<unsigned char>(se >> 8);
}

// Field definitions ---------------------------------------------------------

bool IsTextKind(FieldKind k)
{
    return k == FieldKind::String || k == FieldKind::FixedChar || k == FieldKind::WideString || k == FieldKind::Memo ||
           k == FieldKind::WideMemo;
}

bool IsBlobKind(FieldKind k)
{
    return k == FieldKind::Blob || k == FieldKind::Graphic || k == FieldKind::TypedBinary ||
           k == FieldKind::BlobOther || k == FieldKind::VarBytes || k == FieldKind::Bytes;
}

// BlobOther shows its subtype, so it can be told apart from a plain blob and read back through
// KindFromName's prefix rule.
std::string KindLabel(const FieldDef& def)
{
    if (def.kind == FieldKind::BlobOther)
        return "blob:" + def.subtype;
    return std::string(KindName(def.kind));
}

// Throws Error naming the field at the first broken rule; kinds without a size rule take any size
// and decimals.
void CheckFieldDef(const FieldDef& def)
{
    auto fail = [&def](const std::string& why) {
        throw Error("field '" + def.name + "' (" + KindLabel(def) + "): " + why);
    };
    if (def.name.empty() || def.name.size() > 255)
        fail("a field name takes 1 to 255 bytes");
    switch (def.kind) {
    case FieldKind::String:
    case FieldKind::WideString:
    case FieldKind::VarBytes:
    case FieldKind::Memo:
    case FieldKind::WideMemo:
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther:
        // Zero width passes for these variable kinds.
        if (def.size > 65535)
            fail("width above 65535");
        if (def.kind == FieldKind::BlobOther && (def.subtype.empty() || def.subtype.size() > 65534))
            fail("a blob of another kind needs its SUBTYPE");
        break;
    case FieldKind::FixedChar:
    case FieldKind::Bytes:
        if (def.size < 1 || def.size > 65535)
            fail("a fixed size of 1 to 65535 bytes is needed");
        break;
    case FieldKind::Bcd:
    case FieldKind::FmtBcd:
        if (def.size < 1 || def.size > kMaxBcdDigits)
            fail("precision must be 1 to 32 digits");
        if (def.decimals > def.size)
            fail("more decimals than digits");
        break;
    default: break;
    }
}

// Base type in the upper 16 bits, a byte count in the low bits, plus kVarying for variable-length
// kinds; 0 for a kind not listed.
std::uint32_t TypeWordOf(const FieldDef& def)
{
    auto word = [](std::uint32_t base, std::uint32_t size, bool varying = false) {
        return (base << 16) | size | (varying ? kVarying : 0u);
    };
    switch (def.kind) {
    // The low part is 1 or 2, chosen by the declared width: up to 253 for String, up to 252 for
    // WideString and VarBytes.
    case FieldKind::String: return word(kZString, def.size <= 253 ? 1 : 2, true);
    case FieldKind::FixedChar: return word(kZString, def.size);
    case FieldKind::WideString: return word(kUnicode, def.size <= 252 ? 1 : 2, true);
    case FieldKind::Int8: return word(kInt, 1);
    case FieldKind::Int16: return word(kInt, 2);
    case FieldKind::Int32:
    case FieldKind::AutoInc: return word(kInt, 4);
    case FieldKind::Int64: return word(kInt, 8);
    case FieldKind::UInt8: return word(kUInt, 1);
    case FieldKind::UInt16: return word(kUInt, 2);
    case FieldKind::UInt32: return word(kUInt, 4);
    case FieldKind::UInt64: return word(kUInt, 8);
    case FieldKind::Boolean: return word(kBool, 2);
    case FieldKind::Float:
    case FieldKind::Currency: return word(kFloat, 8);
    case FieldKind::Extended: return word(kFloat, 10);
    case FieldKind::Single: return word(kSingle, 4);
    // Two header bytes plus one byte per two digits, the layout BcdToText reads: precision 5 takes
    // 2 + 3 = 5 bytes.
    case FieldKind::Bcd: return word(kBcd, 2 + (def.size + 1) / 2);
    case FieldKind::FmtBcd: return word(kFmtBcd, 2 + (def.size + 1) / 2);
    case FieldKind::Date: return word(kDate, 4);
    case FieldKind::Time: return word(kTime, 4);
    case FieldKind::DateTime: return word(kTimeStamp, 8);
    case FieldKind::SqlTimeStamp: return word(kSqlTimeStamp, 16);
    case FieldKind::Memo:
    case FieldKind::WideMemo:
    case FieldKind::Blob:
    case FieldKind::Graphic:
    case FieldKind::TypedBinary:
    case FieldKind::BlobOther: return word(kBytes, 4, true);
    case FieldKind::VarBytes: return word(kBytes, def.size <= 252 ? 1 : 2, true);
    case FieldKind::Bytes: return word(kBytes, def.size);
    }
    return 0;
}

std::string DescribeValueType(const Value& v)
{
    static const char* const kNames[] = {"NULL",           "unchanged", "boolean", "integer", "unsigned integer",
                                         "floating point", "text",      "decimal", "date",    "time",
                                         "date and time",  "bytes"};
    // The name is picked by the variant's index, so kNames follows the order of Value's
    // alternatives.
    return kNames[v.index()];
}

} // namespace detail
} // namespace linkhub::store
