#pragma once
// Retention applied to the store: the catalog says which archives a branch
// keeps (fleet/Retention.hpp), the rest are marked pruned and their files
// deleted. The mark comes first: a crash between the two leaves a file the
// catalog no longer counts, never a counted archive without its file.
#include "fleet/Catalog.hpp"
#include "fleet/Retention.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace linkhub::fleet {

struct PruneReport {
    std::vector<ArchiveRow> pruned; // or, on a dry run, those that would go
    std::vector<std::string> problems;
};

PruneReport Prune(Catalog& catalog, const std::filesystem::path& home, const RetentionPolicy& policy, std::int64_t now,
                  bool dryRun, const std::function<void(const std::string&)>& log);

} // namespace linkhub::fleet
