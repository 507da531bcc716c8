#pragma once
// Decimal text as a packet's BCD field (width digits, decimals of them after
// the point) holds it: the one rule for it, shared by the packet writer, the
// text forms and the database export.
#include <string>
#include <string_view>

namespace linkhub::store {

enum class DecimalFit { Exact, TooWide, NotDecimal };

// `text` ([sign] digits [. digits], a point only) as it reads back from the
// field: no leading zeros, exactly `decimals` fraction digits, no sign on
// zero. Zeros beyond the places are dropped; any other digit beyond them, too
// many integer digits, or a field the packet cannot hold (width 1 to 32,
// decimals at most width) is TooWide: a value is never rounded.
DecimalFit NormaliseDecimal(std::string_view text, unsigned width, unsigned decimals, std::string& out);

} // namespace linkhub::store
