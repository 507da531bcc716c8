#pragma once
// Re-checking stored archives: a disk that rots, a password that changed.
// The least recently verified go first, so a few each pass cover the whole
// store in turn.
#include "fleet/Catalog.hpp"
#include "fleet/Intake.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

struct ReverifyChoice {
    std::string branch;         // empty: every branch
    std::size_t limit = 0;      // 0: all that match
    std::int64_t olderThan = 0; // only those last verified before this time (0: any)
};

struct ReverifyReport {
    int checked = 0;
    int failed = 0;
    std::vector<std::string> problems;
};

// Checks the kept good archives of the choice, least recently verified
// first, and records each verification (a failure also as an event).
ReverifyReport Reverify(Catalog& catalog, const std::filesystem::path& home,
                        const std::function<std::optional<std::string>(const std::string&)>& passwordOf,
                        const Verifier& check, const ReverifyChoice& choice, std::int64_t now,
                        const std::function<void(const std::string&)>& log);

} // namespace linkhub::fleet
