/*
 * For each branch, gathers the archives that still hold a file and asks ArchivesToPrune which ids
 * go. It marks each chosen archive pruned in the catalog, then deletes its file and syncs its
 * directory. A dry run only reports and logs. Failures are gathered into problems rather than
 * thrown, so one bad file does not stop the rest.
 */
#include "fleet/Prune.hpp"

#include "platform/Durable.hpp"

#include <map>

namespace linkhub::fleet {

PruneReport Prune(Catalog& catalog, const std::filesystem::path& home, const RetentionPolicy& policy, std::int64_t now,
                  bool dryRun, const std::function<void(const std::string&)>& log)
{
    PruneReport report;
    for (const auto& b : catalog.Branches()) {
        // Maps ids back to full rows for the report; at() relies on ArchivesToPrune returning only
        // ids taken from kept.
        std::map<std::int64_t, ArchiveRow> byId;
        std::vector<StoredArchive> kept;
        for (auto& a : catalog.ArchivesOf(b.branch)) {
            // Duplicates hold no file; pruned ones are gone already.
            if (a.prunedAt || a.path.empty() || a.outcome == Outcome::Duplicate)
                continue;
            kept.push_back({a.id, a.receivedAt, a.outcome == Outcome::Good});
            byId.emplace(a.id, std::move(a));
        }
        for (const std::int64_t id : ArchivesToPrune(kept, policy, now)) {
            const ArchiveRow& a = byId.at(id);
            report.pruned.push_back(a);
            if (dryRun) {
                log(b.branch + ": would prune " + a.path);
                continue;
            }
            catalog.MarkPruned(id, now);
            const auto file = home / a.path;
            std::error_code ec;
            std::filesystem::remove(file, ec);
            // On a failed delete the row is already marked pruned; the sync and the log line are
            // skipped.
            if (ec) {
                report.problems.push_back(b.branch + ": cannot delete " + file.string() + ": " + ec.message());
                continue;
            }
            try {
                // Syncing the parent directory makes the removal durable; a failure here is only
                // reported.
                SyncDirectory(file.parent_path());
            } catch (const std::exception& e) {
                report.problems.push_back(e.what());
            }
            log(b.branch + ": pruned " + a.path);
        }
    }
    return report;
}

} // namespace linkhub::fleet
