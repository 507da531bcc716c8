// Stored archives are re-checked least recently verified first, and a
// stored file that changed or vanished is reported, not passed.
#include "fleet/Catalog.hpp"
#include "fleet/Reverify.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace linkhub::fleet {
namespace {

namespace fs = std::filesystem;

TEST(Reverify, OldestVerifiedFirstAndAChangedOrMissingFileFails)
{
    test::TempDir home;
    auto catalog = OpenSqliteCatalog(home / "catalog.sqlite");
    // Writes a file holding "GOOD" under store/<branch>, catalogues it with received and verified
    // time both set to verifiedAt, and returns the archive id.
    const auto add = [&](const std::string& branch, const std::string& name, std::int64_t verifiedAt) {
        fs::create_directories(home / "store" / branch);
        test::WriteFile(home / "store" / branch / name, "GOOD");
        ArchiveRow a;
        a.branch = branch;
        a.path = "store/" + branch + "/" + name;
        a.sha256 = name;
        a.receivedAt = a.verifiedAt = verifiedAt;
        a.gnledgerRows = 4;
        JournalRow j;
        j.branch = branch;
        j.createdAt = verifiedAt;
        const auto id = catalog->BeginClaim(j);
        return catalog->CommitArchive(a, *catalog->JournalEntry(id));
    };
    // Added out of time order, so the order checked below can only come from verifiedAt, not from
    // insertion.
    const auto newest = add("sales", "c.r", 300);
    const auto oldest = add("sales", "a.r", 100);
    const auto middle = add("depot", "b.r", 200);
    std::vector<std::string> seen;
    // Passes only while the file still holds "GOOD", claiming 4 gnledger rows to match the
    // catalog; each file checked is recorded in seen.
    const Verifier check = [&seen](const fs::path& file, const std::string&) {
        seen.push_back(file.filename().string());
        return Verdict{test::ReadFile(file) == "GOOD", "damaged", 4, {}};
    };
    const auto pw = [](const std::string&) { return std::optional<std::string>("pw"); };
    const auto quiet = [](const std::string&) {};

    // With an empty branch and 2, only two archives are checked: a.r (100) and b.r (200); c.r
    // keeps its 300.
    auto r = Reverify(*catalog, home.path(), pw, check, {"", 2, 0}, 1000, quiet);
    EXPECT_EQ(r.checked, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"a.r", "b.r"}));
    EXPECT_EQ(catalog->Archive(oldest)->verifiedAt, 1000);
    EXPECT_EQ(catalog->Archive(middle)->verifiedAt, 1000);
    EXPECT_EQ(catalog->Archive(newest)->verifiedAt, 300);

    // Next time the one left over comes first.
    test::WriteFile(home / "store" / "sales" / "c.r", "rotted");
    fs::remove(home / "store" / "depot" / "b.r");
    seen.clear();
    // With 0 all three are checked; c.r now has the oldest time (300 against 1000), so it goes
    // first. The rotted c.r and the removed b.r make the two failures.
    r = Reverify(*catalog, home.path(), pw, check, {"", 0, 0}, 2000, quiet);
    EXPECT_EQ(r.checked, 3);
    EXPECT_EQ(r.failed, 2);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "c.r");
    bool missing = false;
    for (const auto& p : r.problems)
        missing = missing || p.find("missing") != std::string::npos;
    EXPECT_TRUE(missing);
    // Two events are expected after the two failures.
    EXPECT_EQ(catalog->Events(10).size(), 2u);

    seen.clear();
    // Naming "depot" restricts the round to that branch's single archive.
    r = Reverify(*catalog, home.path(), pw, check, {"depot", 0, 0}, 3000, quiet);
    EXPECT_EQ(r.checked, 1);
}

} // namespace
} // namespace linkhub::fleet
