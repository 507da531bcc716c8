// What each pass's listing tells of the uploads in progress, against a real
// FTP server: a .part's size and when it last grew, and how many archives
// wait in the customer directory — the facts a stuck upload and the
// max_waiting alert are judged by.
#include "fleet/BranchState.hpp"
#include "fleet/Catalog.hpp"
#include "fleet/Intake.hpp"
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace linkhub::fleet {
namespace {

TEST(UploadWatch, EachListingRecordsTheSizeOfEveryPartAndWhenItLastGrew)
{
    test::FtpServer server;
    test::TempDir home;
    auto catalog = OpenSqliteCatalog(home / "catalog.sqlite");
    IntakeSettings s;
    s.ftp = server.Settings();
    s.home = home.path();
    s.passwordOf = [](const std::string&) { return std::optional<std::string>("pw"); };
    // The file times are the machine's: the clock starts there and is moved by the test.
    const std::int64_t t0 = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t now = t0;
    Intake intake(
        s, *catalog,
        [](const std::filesystem::path&, const std::string&) {
            Verdict v;
            v.ok = true;
            v.gnledgerRows = 1;
            return v;
        },
        [](const std::string&) {}, [&now] { return now; });
    intake.Start();

    server.PutFile("west.r.part", "abc");
    server.PutFile("sales.r", "one");
    server.PutFile("depot.r", "two");
    auto west = [&] {
        for (const auto& b : catalog->Branches())
            if (b.branch == "west")
                return b;
        ADD_FAILURE() << "no branch west";
        return BranchSummary{};
    };

    auto report = intake.CollectOnce();
    EXPECT_EQ(report.waiting, 2);
    EXPECT_EQ(report.uploading, 1);
    EXPECT_EQ(west().partBytes, std::optional<std::int64_t>(3));
    EXPECT_NEAR(static_cast<double>(west().partGrewAt), static_cast<double>(t0), 5.0)
        << "first seen: it last grew at its modification time";

    now = t0 + 600;
    report = intake.CollectOnce();
    EXPECT_EQ(report.waiting, 0) << "both were taken";
    EXPECT_NEAR(static_cast<double>(west().partGrewAt), static_cast<double>(t0), 5.0) << "the same size";

    std::ofstream(server.CustomerDir() / "west.r.part", std::ios::app) << "def";
    now = t0 + 1200;
    intake.CollectOnce();
    EXPECT_EQ(west().partBytes, std::optional<std::int64_t>(6));
    EXPECT_EQ(west().partGrewAt, t0 + 1200) << "it grew since the last listing";

    const ExpectConfig expect;
    EXPECT_EQ(JudgeBranch(west(), expect, t0 + 1200 + 6 * 3600 - 1).state, BranchState::Uploading);
    now = t0 + 1200 + 6 * 3600;
    intake.CollectOnce();
    EXPECT_EQ(JudgeBranch(west(), expect, now).state, BranchState::StuckUpload) << "6 hours without growing";

    std::filesystem::remove(server.CustomerDir() / "west.r.part");
    intake.CollectOnce();
    EXPECT_EQ(west().uploadSeenAt, 0);
    EXPECT_EQ(JudgeBranch(west(), expect, now).state, BranchState::NeverCollected);
}

} // namespace
} // namespace linkhub::fleet
