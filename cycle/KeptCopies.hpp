#pragma once
// Kept copies of uploaded archives in backup/bak: each upload's copy has a
// name of its own (the last staged name, the upload's time in UTC), so none
// overwrites another, and the oldest beyond [archive] keep_copies go.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linkhub {

// The longest name, in bytes, that a directory entry may have (255 on the
// file systems the agent meets; on Windows 255 UTF-16 units, never fewer
// than 255 UTF-8 bytes).
inline constexpr std::size_t kMaxNameBytes = 255;

// In the agent's directory: the kept copies' names in the order they were kept.
inline constexpr char kKeptOrderFile[] = "kept-copies.order";

// "<base>.<YYYYmmdd>T<HHMMSS>Z.r"; `serial` > 1 adds "-<serial>" before ".r"
// for a second upload in the same second. A base too long for the name to fit
// kMaxNameBytes is shortened, never inside a UTF-8 character.
std::string KeptCopyName(const std::string& base, std::int64_t uploadedAt, int serial = 1);
// The upload time a kept copy's name carries, or empty for any other name.
std::optional<std::int64_t> KeptCopyTime(const std::string& name);
// The path in `bakDir` for this upload's copy that no file holds yet.
std::string FreeKeptCopyPath(const std::string& bakDir, const std::string& base, std::int64_t uploadedAt);

// The kept copies' names in the order they were kept, oldest first, as
// recorded in `orderFile`; empty when there is no record.
std::vector<std::string> KeptCopyOrder(const std::string& orderFile);
// Records `names` (oldest first) in `orderFile`. Throws Error.
void RecordKeptCopyOrder(const std::string& orderFile, const std::vector<std::string>& names);

} // namespace linkhub
