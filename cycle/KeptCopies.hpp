#pragma once
// Kept copies of uploaded archives in backup/bak: each upload's copy has a
// name of its own (the last staged name, the upload's time in UTC), so none
// overwrites another, and the oldest beyond [archive] keep_copies go.
#include <cstdint>
#include <optional>
#include <string>

namespace linkhub {

// "<base>.<YYYYmmdd>T<HHMMSS>Z.r"; `serial` > 1 adds "-<serial>" before ".r"
// for a second upload in the same second.
std::string KeptCopyName(const std::string& base, std::int64_t uploadedAt, int serial = 1);
// The upload time a kept copy's name carries, or empty for any other name.
std::optional<std::int64_t> KeptCopyTime(const std::string& name);
// The path in `bakDir` for this upload's copy that no file holds yet.
std::string FreeKeptCopyPath(const std::string& bakDir, const std::string& base, std::int64_t uploadedAt);

} // namespace linkhub
