#pragma once
// Process-wide short date rendering. Start-up sets the separator "_" with the
// format "yyyy/mm/dd", so every date the agent renders reads 2026_12_05.
#include <string>

namespace linkhub {

void SetShortDateFormat(char separator, const std::string& format);
// Renders with the current format: "yyyy", "mm", "dd" (and "m", "d") are
// replaced, "/" stands for the separator.
std::string FormatShortDate(int year, int month, int day);

} // namespace linkhub
