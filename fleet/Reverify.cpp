/*
 * Re-checks stored archives that are still good and not pruned, oldest verification first, against
 * their file on disk, their branch's password and the row counts recorded at intake. Candidates
 * come from Branches() and then ArchivesOf() for each branch, and the choice's branch filter, age
 * cut-off and limit are all applied before any file is opened. RecordVerification is called for
 * each checked archive, pass or fail. Failures are also counted, listed in the report and logged.
 */
#include "fleet/Reverify.hpp"

#include <algorithm>

namespace linkhub::fleet {

ReverifyReport Reverify(Catalog& catalog, const std::filesystem::path& home,
                        const std::function<std::optional<std::string>(const std::string&)>& passwordOf,
                        const Verifier& check, const ReverifyChoice& choice, std::int64_t now,
                        const std::function<void(const std::string&)>& log)
{
    std::vector<ArchiveRow> kept;
    for (const auto& b : catalog.Branches()) {
        if (!choice.branch.empty() && b.branch != choice.branch)
            continue;
        // An archive qualifies only if its outcome is Good and it has no pruned time. With
        // olderThan set the comparison is strict, so an archive verified exactly at olderThan is
        // skipped.
        for (auto& a : catalog.ArchivesOf(b.branch))
            if (a.outcome == Outcome::Good && !a.prunedAt && (choice.olderThan == 0 || a.verifiedAt < choice.olderThan))
                kept.push_back(std::move(a));
    }
    // Oldest verification comes first, and ties go by id, so repeated limited runs walk the store
    // in a fixed order. For example, verifiedAt 100 (id 7), 100 (id 3) and 50 (id 9) sort as 9, 3,
    // 7.
    std::stable_sort(kept.begin(), kept.end(), [](const ArchiveRow& x, const ArchiveRow& y) {
        return x.verifiedAt != y.verifiedAt ? x.verifiedAt < y.verifiedAt : x.id < y.id;
    });
    if (choice.limit > 0 && kept.size() > choice.limit)
        kept.resize(choice.limit);
    ReverifyReport report;
    for (const auto& a : kept) {
        ++report.checked;
        const auto file = home / a.path;
        std::string reason;
        std::error_code ec;
        // The checks run in a fixed order: file present, then password known, then the verifier,
        // then row counts. The first check that fails sets the reason, and an empty reason means
        // the archive passed.
        if (!std::filesystem::is_regular_file(file, ec)) {
            reason = "the stored file " + file.string() + " is missing";
        } else if (const auto password = passwordOf(a.branch); !password) {
            reason = "no archive password is set for the branch";
        } else {
            const Verdict v = check(file, *password);
            if (!v.ok)
                reason = v.reason;
            else if (v.gnledgerRows != a.gnledgerRows || v.itemsRows != a.itemsRows)
                reason = "its row counts differ from those recorded when it came in";
        }
        // This runs whether or not the archive passed, so in the SQLite catalog a failing archive
        // also gets a fresh verified_at and drops to the back of the queue.
        catalog.RecordVerification(a.id, now, reason.empty(), reason);
        if (reason.empty()) {
            log(a.branch + ": " + a.path + " verifies");
        } else {
            ++report.failed;
            report.problems.push_back(a.branch + ": " + a.path + ": " + reason);
            log(a.branch + ": " + a.path + " no longer verifies: " + reason);
        }
    }
    return report;
}

} // namespace linkhub::fleet
