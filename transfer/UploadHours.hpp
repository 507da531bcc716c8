#pragma once
// The hours of the day an agent may send its archive ([ftp] upload_hours),
// so that a branch's slow line is busy with the backup only when the office
// is closed. Outside them a run still checks the server and builds the next
// archive; the archive waits for the hours.
#include <cstdint>
#include <string>

namespace linkhub {

struct UploadHours {
    // Minutes after local midnight: from `from` (inclusive) to `to`
    // (exclusive, 1440 for midnight), across midnight when `to` comes
    // first. Equal: no window, uploads go at any time.
    int from = 0;
    int to = 0;

    bool Limited() const { return from != to; }
    // Whether an upload may start at `minuteOfDay` (0..1439).
    bool Contains(int minuteOfDay) const;
    // Whether an upload may start at `seconds` since the epoch, in the
    // machine's local time.
    bool ContainsTime(std::int64_t seconds) const;
    // "20:00-06:00".
    std::string Text() const;
};

// Reads "HH-HH" or "HH:MM-HH:MM" (local time; 24 or 24:00 only as the end;
// an empty value: no window). Returns an empty string when taken, else what
// is wrong with the value.
std::string ParseUploadHours(const std::string& key, const std::string& value, UploadHours& out);

} // namespace linkhub
