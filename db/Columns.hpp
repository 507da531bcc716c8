#pragma once
// Columns of a query result as the export sees them: the dataset field each
// becomes, and how a server value (as text, the form both clients deliver)
// turns into that field's value. The README tells the whole mapping.
#include "store/Decimal.hpp"
#include "store/Packet.hpp"
#include "store/PacketWriter.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linkhub::db {

// The form a server value arrives in.
enum class Source {
    Int,      // decimal integer text
    UInt,     // decimal integer text, no sign
    Decimal,  // exact decimal text: [-]digits[.digits]
    Float,    // decimal floating text
    Date,     // YYYY-MM-DD
    Time,     // [-]H..H:MM:SS[.ffffff]
    DateTime, // YYYY-MM-DD HH:MM:SS[.ffffff]
    Text,     // 8-bit text in the session's code page (cp1256)
    Utf8Text, // UTF-8 text (a Unicode column): stored in cp1256, what it cannot hold as '?'
    Binary,   // bytes
    Bits,     // BIT(n): big-endian bytes
    Year,     // YEAR: decimal integer text
};

struct Column {
    store::FieldDef def;
    Source source = Source::Text;
    std::string serverType; // "DECIMAL(18,3)", ... for messages
    // The server's decimal text always has exactly the field's places and
    // fits its width (MySQL's DECIMAL(p,s) with p <= 32): it goes in as it is.
    bool decimalTextExact = false;
};

// One value of the current row; data == nullptr for NULL.
struct Cell {
    const char* data = nullptr;
    std::size_t size = 0;
    bool null() const { return data == nullptr; }
    std::string_view view() const { return {data, size}; }
};

// Dataset field for a DECIMAL(precision, scale): BCD while the consuming side's
// BCD field (currency based: 4 places, about 15 integer digits) holds every
// value, FmtBCD beyond that; at most 32 digits either way (the packet's limit).
store::FieldDef DecimalField(std::string name, unsigned precision, unsigned scale);

// Values the packet cannot hold are stored as NULL and counted here; the
// export logs them as lines a person can act on.
enum class Issue {
    ZeroDate,       // 0000-00-00
    InvalidDate,    // a date part 0 or out of range (2024-02-30, 0000-05-01)
    TimeOutOfRange, // TIME below 00:00:00 or from 24:00:00
    DecimalTooWide, // more digits than the field holds
    NotUnderstood,  // text that is not a value of the column's type
    FractionCut,    // digits below a millisecond cut (value kept, to the millisecond)
    TextCutAtNul,   // 8-bit text holding a NUL: the component reads such text only up to it
    NotInCodePage,  // characters cp1256 has no place for (emoji, CJK, ...): stored as '?'
};

class ValueIssues {
public:
    explicit ValueIssues(std::string table) : table_(std::move(table)) {}
    void Report(std::uint64_t row, const Column& column, Issue issue);
    // One line per column and kind of issue, e.g.
    // "gnledger row 7 column posted: zero date 0000-00-00 stored as null".
    std::vector<std::string> Lines() const;
    bool empty() const { return seen_.empty(); }

private:
    struct Seen {
        std::uint64_t firstRow = 0;
        std::uint64_t count = 0;
    };
    std::string table_;
    std::map<std::pair<std::string, Issue>, Seen> seen_;
    std::vector<std::pair<std::string, Issue>> order_;
};

// Writes one cell into the writer's current row (exactly one Set* call).
// `row` is 1-based, for the issue lines.
void WriteCell(store::PacketWriter& w, const Column& column, Cell cell, std::uint64_t row, ValueIssues& issues);

// The cell as the grid shows it (UTF-8).
std::string PreviewText(const Column& column, Cell cell);

// Parsers shared with the tests.
// A server's exact decimal text as the packet's field takes it
// (store::NormaliseDecimal), a comma accepted as the point: some ODBC drivers
// write one.
using store::DecimalFit;
DecimalFit DecimalFromServer(std::string_view text, unsigned width, unsigned decimals, std::string& out);

} // namespace linkhub::db
