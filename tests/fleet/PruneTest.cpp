// Pruning deletes exactly what retention lets go, marks it in the catalog,
// and a dry run changes nothing.
#include "fleet/Catalog.hpp"
#include "fleet/Prune.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace linkhub::fleet {
namespace {

namespace fs = std::filesystem;

TEST(Prune, DeletesWhatRetentionLetsGoAndADryRunOnlySays)
{
    test::TempDir home;
    auto catalog = OpenSqliteCatalog(home / "catalog.sqlite");
    const std::int64_t day = 86400;
    const std::int64_t now = 1800000000;
    std::vector<std::int64_t> ids;
    fs::create_directories(home / "store" / "sales");
    for (int i = 0; i < 6; ++i) {
        const std::string name = "a" + std::to_string(i) + ".r";
        test::WriteFile(home / "store" / "sales" / name, "x");
        ArchiveRow a;
        a.branch = "sales";
        a.path = "store/sales/" + name;
        a.sha256 = name;
        a.receivedAt = a.verifiedAt = now - (6 - i) * day;
        JournalRow j;
        j.branch = "sales";
        ids.push_back(catalog->CommitArchive(a, *catalog->JournalEntry(catalog->BeginClaim(j))));
    }
    const RetentionPolicy policy{2, 0, 0, 0};
    std::vector<std::string> lines;
    const auto log = [&lines](const std::string& l) { lines.push_back(l); };

    auto dry = Prune(*catalog, home.path(), policy, now, true, log);
    EXPECT_EQ(dry.pruned.size(), 4u);
    EXPECT_EQ(lines.size(), 4u);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(fs::exists(home / "store" / "sales" / ("a" + std::to_string(i) + ".r")))
            << "a dry run deletes nothing";
    EXPECT_FALSE(catalog->Archive(ids[0])->prunedAt);

    auto real = Prune(*catalog, home.path(), policy, now, false, log);
    EXPECT_EQ(real.pruned.size(), 4u);
    EXPECT_TRUE(real.problems.empty());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fs::exists(home / "store" / "sales" / ("a" + std::to_string(i) + ".r")), i >= 4) << i;
    EXPECT_TRUE(catalog->Archive(ids[0])->prunedAt);
    EXPECT_EQ(catalog->Branches()[0].versions, 2);
    EXPECT_TRUE(Prune(*catalog, home.path(), policy, now, false, log).pruned.empty()) << "nothing more to go";
}

} // namespace
} // namespace linkhub::fleet
