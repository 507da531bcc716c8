/*
 * Turns the server's text cells into typed values in a packet. DecimalField chooses a Bcd or
 * FmtBcd field shape from a column's precision and scale. WriteCell parses each cell according to
 * its column's source and writes it through a PacketWriter. A value the field cannot hold is
 * written as null and reported to ValueIssues, which keeps one entry per column and issue with its
 * first row and a count. Lines renders those entries in the order they first appeared, and
 * PreviewText gives a cell's text for the screen.
 */
#include "db/Columns.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace linkhub::db {

namespace {

// The consuming side's BCD field keeps a currency value: 4 places, 15 integer digits at most.
constexpr unsigned kBcdMaxScale = 4;
constexpr unsigned kBcdMaxIntegerDigits = 14;
// Any precision above this becomes an FmtBcd field 32 digits wide, whatever its scale.
constexpr unsigned kPacketMaxDigits = 32;
// What the packet runtime itself builds when it is not told: 32 digits, 16 places.
constexpr unsigned kWideDecimals = 16;

// Requires at least one character, every one an ASCII digit. This keeps a sign or blank out where
// from_chars would accept a leading minus.
bool Digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole view must be consumed, so "12a" fails and an empty view fails too.
template <typename T>
bool ParseNumber(std::string_view s, T& v)
{
    const char* end = s.data() + s.size();
    auto r = std::from_chars(s.data(), end, v);
    return r.ec == std::errc() && r.ptr == end;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12. ParseDate only calls this after its short-circuit tests have checked the
    // month.
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD"; Issue set when it is not a representable date.
bool ParseDate(std::string_view s, store::Date& d, Issue& issue)
{
    // Preset so that every format failure before the range checks reports NotUnderstood.
    issue = Issue::NotUnderstood;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    if (!ParseNumber(s.substr(0, 4), d.year) || !ParseNumber(s.substr(5, 2), d.month) ||
        !ParseNumber(s.substr(8, 2), d.day))
        return false;
    // Only an all-zero date is a ZeroDate; any other impossible date, such as 2023-02-29, falls to
    // InvalidDate below.
    if (d.year == 0 && d.month == 0 && d.day == 0) {
        issue = Issue::ZeroDate;
        return false;
    }
    if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysInMonth(d.year, d.month)) {
        issue = Issue::InvalidDate;
        return false;
    }
    return true;
}

// Fraction digits after the point to milliseconds; `cut` when a non-zero digit below a millisecond was dropped.
bool ParseFraction(std::string_view f, int& ms, bool& cut)
{
    ms = 0;
    cut = false;
    if (f.empty())
        return true;
    if (!Digits(f))
        return false;
    // Reads only the first three digits: "5" gives 500 ms and "1234567" gives 123 ms with cut set.
    // "1230000" gives 123 ms without cut.
    for (std::size_t i = 0; i < 3; ++i)
        ms = ms * 10 + (i < f.size() ? f[i] - '0' : 0);
    for (std::size_t i = 3; i < f.size(); ++i)
        if (f[i] != '0')
            cut = true;
    return true;
}

// "HH:MM:SS[.ffffff]" within one day.
bool ParseTimeOfDay(std::string_view s, store::Time& t, bool& cut, Issue& issue)
{
    issue = Issue::NotUnderstood;
    // A leading minus is stripped here and accepted later only for a zero time, so "-00:00:00"
    // reads as midnight.
    bool negative = !s.empty() && s[0] == '-';
    if (negative)
        s.remove_prefix(1);
    std::size_t c1 = s.find(':');
    // c1 is the first colon, so the hour may have more than two digits (such as "838:59:59"). The
    // check needs ":MM:SS" after it.
    if (c1 == std::string_view::npos || s.size() < c1 + 6 || s[c1 + 3] != ':')
        return false;
    std::string_view frac;
    std::string_view rest = s.substr(c1 + 6);
    if (!rest.empty()) {
        if (rest[0] != '.')
            return false;
        frac = rest.substr(1);
    }
    // Minutes and seconds take exactly two characters each, while the hour takes everything before
    // the first colon.
    if (!Digits(s.substr(0, c1)) || !ParseNumber(s.substr(0, c1), t.hour) ||
        !ParseNumber(s.substr(c1 + 1, 2), t.minute) || !ParseNumber(s.substr(c1 + 4, 2), t.second) ||
        !ParseFraction(frac, t.millisecond, cut))
        return false;
    if (t.minute > 59 || t.second > 59)
        return false;
    // A cut fraction counts as non-zero, so "-00:00:00.0000001" is out of range. Any hour above 23
    // also fails here, with TimeOutOfRange rather than NotUnderstood.
    bool zero = t.hour == 0 && t.minute == 0 && t.second == 0 && t.millisecond == 0 && !cut;
    if ((negative && !zero) || t.hour > 23) {
        issue = Issue::TimeOutOfRange;
        return false;
    }
    return true;
}

const char* IssueText(Issue issue)
{
    switch (issue) {
    case Issue::ZeroDate: return "zero date 0000-00-00 stored as null";
    case Issue::InvalidDate: return "date that is not in the calendar stored as null";
    case Issue::TimeOutOfRange: return "time outside 00:00:00-23:59:59 stored as null";
    case Issue::DecimalTooWide: return "decimal with more digits than the field holds stored as null";
    case Issue::NotUnderstood: return "value not understood stored as null";
    case Issue::FractionCut: return "digits below a millisecond cut off";
    case Issue::TextCutAtNul: return "text cut at a NUL character";
    case Issue::NotInCodePage: return "characters code page cp1256 has no place for stored as '?'";
    }
    return "";
}

} // namespace

// Precision is raised to at least 1 and scale clamped to it. DECIMAL(10,2) becomes Bcd with size
// 10 and 2 decimals. DECIMAL(20,4) has 16 integer digits and becomes FmtBcd, and DECIMAL(65,30)
// becomes FmtBcd with size 32 and 16 decimals.
store::FieldDef DecimalField(std::string name, unsigned precision, unsigned scale)
{
    store::FieldDef f;
    f.name = std::move(name);
    precision = std::max(precision, 1u);
    scale = std::min(scale, precision);
    if (precision > kPacketMaxDigits) {
        // The packet holds 32 digits; keep the runtime's own split so that
        // integer digits, which matter most in the books, keep room.
        f.kind = store::FieldKind::FmtBcd;
        f.size = kPacketMaxDigits;
        f.decimals = static_cast<std::uint16_t>(std::min(scale, kWideDecimals));
        return f;
    }
    f.kind = scale <= kBcdMaxScale && precision - scale <= kBcdMaxIntegerDigits ? store::FieldKind::Bcd
                                                                                : store::FieldKind::FmtBcd;
    f.size = precision;
    f.decimals = static_cast<std::uint16_t>(scale);
    return f;
}

DecimalFit DecimalFromServer(std::string_view text, unsigned width, unsigned decimals, std::string& out)
{
    // A comma separator is swapped for a point; only the first comma is replaced. The thread_local
    // copy avoids a new allocation per cell on each thread.
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return store::NormaliseDecimal(text, width, decimals, out);
    thread_local std::string withPoint;
    withPoint.assign(text);
    withPoint[comma] = '.';
    return store::NormaliseDecimal(withPoint, width, decimals, out);
}

// The key pairs a column name with an issue. The first report of a key records its row and its
// place in order_, and every report, the first included, adds one to the count.
void ValueIssues::Report(std::uint64_t row, const Column& column, Issue issue)
{
    auto key = std::make_pair(column.def.name, issue);
    auto [it, fresh] = seen_.try_emplace(key);
    if (fresh) {
        it->second.firstRow = row;
        order_.push_back(key);
    }
    ++it->second.count;
}

std::vector<std::string> ValueIssues::Lines() const
{
    std::vector<std::string> lines;
    for (const auto& key : order_) {
        const Seen& s = seen_.at(key);
        // Three reports of one key starting at row 7 give "<table> row 7 and 2 more column <name>:
        // <text>".
        std::string line = table_ + " row " + std::to_string(s.firstRow);
        if (s.count > 1)
            line += " and " + std::to_string(s.count - 1) + " more";
        line += " column " + key.first + ": " + IssueText(key.second);
        lines.push_back(std::move(line));
    }
    return lines;
}

void WriteCell(store::PacketWriter& w, const Column& column, Cell cell, std::uint64_t row, ValueIssues& issues)
{
    // A null from the server is written as null and is not reported as an issue.
    if (cell.null()) {
        w.SetNull();
        return;
    }
    std::string_view s = cell.view();
    auto fail = [&](Issue issue) {
        issues.Report(row, column, issue);
        w.SetNull();
    };
    switch (column.source) {
    case Source::Int:
    case Source::Year: {
        std::int64_t v = 0;
        if (!ParseNumber(s, v))
            return fail(Issue::NotUnderstood);
        w.SetInt(v);
        return;
    }
    case Source::UInt: {
        std::uint64_t v = 0;
        if (!ParseNumber(s, v))
            return fail(Issue::NotUnderstood);
        w.SetUInt(v);
        return;
    }
    case Source::Decimal: {
        // With decimalTextExact set, the server's text goes to the packet unchanged and
        // normalisation is skipped.
        if (column.decimalTextExact) {
            w.SetDecimal(s);
            return;
        }
        thread_local std::string text;
        switch (DecimalFromServer(s, column.def.size, column.def.decimals, text)) {
        case DecimalFit::Exact: break;
        case DecimalFit::TooWide: return fail(Issue::DecimalTooWide);
        case DecimalFit::NotDecimal: return fail(Issue::NotUnderstood);
        }
        w.SetDecimal(text);
        return;
    }
    case Source::Float: {
        double v = 0;
        if (!ParseNumber(s, v))
            return fail(Issue::NotUnderstood);
        w.SetDouble(v);
        return;
    }
    case Source::Date: {
        store::Date d;
        Issue issue{};
        if (!ParseDate(s, d, issue))
            return fail(issue);
        w.SetDate(d);
        return;
    }
    case Source::Time: {
        store::Time t;
        bool cut = false;
        Issue issue{};
        if (!ParseTimeOfDay(s, t, cut, issue))
            return fail(issue);
        if (cut)
            issues.Report(row, column, Issue::FractionCut);
        w.SetTime(t);
        return;
    }
    case Source::DateTime: {
        store::DateTime dt;
        bool cut = false;
        Issue issue{};
        // Needs at least "YYYY-MM-DD HH:MM:SS", with the space at offset 10.
        if (s.size() < 19 || s[10] != ' ')
            return fail(Issue::NotUnderstood);
        // The scan starts at offset 20, past the point, so "0000-00-00 00:00:00.000" is a
        // ZeroDate. A bare 19-character value scans from its end and finds nothing.
        if (s.substr(0, 19) == "0000-00-00 00:00:00" &&
            s.find_first_not_of('0', std::min<std::size_t>(s.size(), 20)) == std::string_view::npos)
            return fail(Issue::ZeroDate);
        // Date faults keep their own issue, but any fault in the time part is reported as
        // NotUnderstood.
        if (!ParseDate(s.substr(0, 10), dt.date, issue))
            return fail(issue);
        if (!ParseTimeOfDay(s.substr(11), dt.time, cut, issue))
            return fail(Issue::NotUnderstood);
        if (cut)
            issues.Report(row, column, Issue::FractionCut);
        w.SetDateTime(dt);
        return;
    }
    // Text bytes are written as they come. Only String fields are cut at the first NUL, while
    // other kinds keep it.
    case Source::Text:
        if (column.def.kind == store::FieldKind::String) {
            std::size_t nul = s.find('\0');
            if (nul != std::string_view::npos) {
                issues.Report(row, column, Issue::TextCutAtNul);
                s = s.substr(0, nul);
            }
        }
        w.SetRawText(s);
        return;
    case Source::Utf8Text: {
        thread_local std::string text;
        // The return value counts characters replaced by '?'. A cell with any replacement reports
        // NotInCodePage once, not once per character.
        if (store::FromUtf8Replacing(s, store::Codepage::Cp1256, text) > 0)
            issues.Report(row, column, Issue::NotInCodePage);
        std::string_view bytes = text;
        if (column.def.kind == store::FieldKind::String) {
            std::size_t nul = bytes.find('\0');
            if (nul != std::string_view::npos) {
                issues.Report(row, column, Issue::TextCutAtNul);
                bytes = bytes.substr(0, nul);
            }
        }
        w.SetRawText(bytes);
        return;
    }
    case Source::Binary: w.SetBytes(s); return;
    // Bytes are read big-endian, so 0x01 0x02 gives 258. The field kind then picks bool, unsigned
    // or signed.
    case Source::Bits: {
        std::uint64_t v = 0;
        for (unsigned char c : s)
            v = (v << 8) | c;
        if (column.def.kind == store::FieldKind::Boolean)
            w.SetBool(v != 0);
        else if (column.def.kind == store::FieldKind::UInt64)
            w.SetUInt(v);
        else
            w.SetInt(static_cast<std::int64_t>(v));
        return;
    }
    }
}

std::string PreviewText(const Column& column, Cell cell)
{
    if (cell.null())
        return {};
    // Memo and binary fields show a placeholder, not their content.
    switch (column.def.kind) {
    case store::FieldKind::Memo: return "(MEMO)";
    case store::FieldKind::Blob:
    case store::FieldKind::VarBytes: return "(BLOB)";
    default: break;
    }
    // Text cells hold cp1256 bytes and are converted to UTF-8 for the screen, while Utf8Text cells
    // are shown as they are.
    if (column.source == Source::Text)
        return store::ToUtf8(cell.view(), store::Codepage::Cp1256);
    if (column.source == Source::Utf8Text)
        return std::string(cell.view());
    if (column.source == Source::Bits) {
        std::uint64_t v = 0;
        for (unsigned char c : cell.view())
            v = (v << 8) | c;
        return std::to_string(v);
    }
    return std::string(cell.view());
}

} // namespace linkhub::db
