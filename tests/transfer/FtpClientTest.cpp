// The client's operations, one suite run against every server.
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"
#include "transfer/FtpClient.hpp"
#include "transfer/ListingParser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace linkhub::transfer {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;
using Kind = FtpError::Kind;

class FtpClientOn : public ::testing::TestWithParam<FtpServer::Kind> {
protected:
    FtpServer::Options Options() const
    {
        FtpServer::Options o;
        o.kind = GetParam();
        return o;
    }
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpClientOn, ::testing::ValuesIn(test::AllFtpServers()), test::FtpServerParamName());

TEST_P(FtpClientOn, DirectoriesSizesUploadAppendRename)
{
    FtpServer server(Options());
    server.PutFile("with blank.r", "12345");
    const std::string dir = "/public_html/cust/videruve";
    FtpClient ftp(server.Settings());
    EXPECT_FALSE(ftp.Connected());
    ftp.Connect();
    EXPECT_TRUE(ftp.Connected());
    EXPECT_EQ(ftp.CurrentDir(), "/");

    try {
        ftp.ChangeDir("/public_html/nosuchdir/");
        FAIL() << "changed into a missing directory";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.kind(), Kind::Directory);
        EXPECT_EQ(e.reply(), 550);
    }
    ftp.ChangeDir(dir + "/");
    EXPECT_EQ(ftp.CurrentDir(), dir);

    EXPECT_EQ(ftp.Size(dir + "/with blank.r"), std::optional<std::int64_t>(5));
    EXPECT_EQ(ftp.Size(dir + "/missing.r"), std::nullopt);

    test::TempDir local;
    test::WriteFile(local / "a.r", "0123456789");
    ftp.Upload(local / "a.r", dir + "/a.r.part", 0);
    EXPECT_EQ(test::ReadFile(server.CustomerDir() / "a.r.part"), "0123456789");
    ftp.Upload(local / "a.r", dir + "/a.r.part", 0); // STOR replaces
    EXPECT_EQ(fs::file_size(server.CustomerDir() / "a.r.part"), 10u);
    if (GetParam() == FtpServer::Kind::Proftpd) {
        // Stock proftpd never appends to an existing file; the refusal leaves
        // the file and the session as they were.
        try {
            ftp.Upload(local / "a.r", dir + "/a.r.part", 7);
            FAIL() << "proftpd appended";
        } catch (const FtpError& e) {
            EXPECT_EQ(e.kind(), Kind::Transfer);
            EXPECT_EQ(e.reply(), 451);
            EXPECT_TRUE(e.Refused()) << e.what();
        }
        EXPECT_EQ(test::ReadFile(server.CustomerDir() / "a.r.part"), "0123456789");
        ftp.Upload(local / "a.r", dir + "/a.r.part", 0);
        test::WriteFile(server.CustomerDir() / "a.r.part", "0123456789789"); // as the others leave it
    } else {
        ftp.Upload(local / "a.r", dir + "/a.r.part", 7); // APPE adds the rest
        EXPECT_EQ(test::ReadFile(server.CustomerDir() / "a.r.part"), "0123456789789");
    }

    ftp.Rename(dir + "/a.r.part", dir + "/a b.r");
    EXPECT_TRUE(fs::exists(server.CustomerDir() / "a b.r"));
    try {
        ftp.Rename(dir + "/a.r.part", dir + "/x.r");
        FAIL() << "renamed a missing file";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.kind(), Kind::Rename);
        EXPECT_EQ(e.reply(), 550);
    }

    bool named = false;
    for (const auto& line : ftp.List(""))
        named = named || line.find("a b.r") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_TRUE(ftp.Connected()) << "refusals leave the session usable";

    // Never smuggle a second command in through a name.
    EXPECT_THROW(ftp.Size(dir + "/x\r\nDELE a b.r"), FtpError);
    EXPECT_TRUE(fs::exists(server.CustomerDir() / "a b.r"));

    ftp.Quit();
    EXPECT_FALSE(ftp.Connected());
    EXPECT_THROW(ftp.CurrentDir(), FtpError);
}

TEST_P(FtpClientOn, ListingOfAFileByItsPathNamesItWhateverTheNameColumnHolds)
{
    // pyftpdlib and vsftpd print the base name; proftpd prints the path as sent.
    FtpServer server(Options());
    server.PutFile("sales.r", "x");
    server.PutFile("with blank.r", "y");
    FtpClient ftp(server.Settings());
    ftp.Connect();
    const std::string dir = "/public_html/cust/videruve";
    for (const std::string name : {"sales.r", "with blank.r"}) {
        const auto lines = ftp.List(dir + "/" + name);
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_TRUE(ListingNames(lines[0], name, dir + "/" + name)) << lines[0];
        EXPECT_FALSE(ListingNames(lines[0], "x" + name, dir + "/x" + name)) << lines[0];
        const bool echoesPath = lines[0].ends_with(" " + dir + "/" + name);
        EXPECT_EQ(echoesPath, GetParam() == FtpServer::Kind::Proftpd) << lines[0];
    }
}

TEST(FtpClient, ListingOfAMissingFileDiffersByServerButNeverLooksLikeTheFile)
{
    // pyftpdlib refuses with 550; vsftpd answers with an empty listing;
    // proftpd opens the listing (150) and ends it with 450.
    for (FtpServer::Kind kind : test::AllFtpServers()) {
        FtpServer::Options o;
        o.kind = kind;
        FtpServer server(o);
        FtpClient ftp(server.Settings());
        ftp.Connect();
        ftp.ChangeDir("/public_html/cust/videruve/");
        try {
            EXPECT_TRUE(ftp.List("/public_html/cust/videruve/missing.r").empty()) << server.Name();
            EXPECT_EQ(kind, FtpServer::Kind::Vsftpd);
        } catch (const FtpError& e) {
            EXPECT_NE(kind, FtpServer::Kind::Vsftpd);
            EXPECT_EQ(e.reply(), kind == FtpServer::Kind::Proftpd ? 450 : 550) << e.what();
            EXPECT_EQ(e.kind(), Kind::Listing) << e.what();
        }
        EXPECT_EQ(ftp.CurrentDir(), "/public_html/cust/videruve") << server.Name() << ": the session goes on";
    }
}

// The run's FTP time bounds every call but the upload's transfer, which has
// its own deadline by size: an upload longer than all of the run's time
// still completes, uncharged, and the next call gets what was left.
TEST(FtpClient, TheRunsTimeBoundsEveryCallButTheUploadsTransfer)
{
    FtpServer::Options o;
    o.faults = {"--max-rate", "100000"};
    FtpServer server(o);
    test::TempDir dir;
    const std::string bytes(250000, 'r'); // about two seconds at that rate
    test::WriteFile(dir / "a.r", bytes);
    FtpConfig c = server.Settings();
    c.runTimeout = 1;
    FtpClient ftp(c);
    std::int64_t spent = 0;
    ftp.ShareRunTime(spent);
    ftp.Connect();
    const std::string path = "/public_html/cust/videruve/a.r";
    ftp.Upload(dir / "a.r", path, 0);
    EXPECT_EQ(test::ReadFile(server.CustomerDir() / "a.r"), bytes);
    EXPECT_LT(spent, 1000) << "the transfer is not charged";
    EXPECT_EQ(ftp.Size(path), std::optional<std::int64_t>(250000));
    spent = 1000; // all used up: nothing more is sent
    try {
        ftp.Size(path);
        ADD_FAILURE() << "a call past the run's time";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.kind(), Kind::Deadline);
        EXPECT_NE(std::string(e.what()).find("the run's 1 s for FTP work are used up"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ftp.Connected());
}

// max_rate_kbps holds the upload back: 64 KiB at 16 KiB/s cannot end before
// three of its four 16 KiB pieces have waited their second each (a slow
// machine only makes it longer), and the file arrives whole.
TEST(FtpClient, AnUploadKeepsBelowTheRateCap)
{
    FtpServer server;
    test::TempDir dir;
    std::string bytes(64 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    test::WriteFile(dir / "a.r", bytes);
    FtpConfig c = server.Settings();
    c.maxRateKbps = 16;
    FtpClient ftp(c);
    ftp.Connect();
    const auto start = std::chrono::steady_clock::now();
    ftp.Upload(dir / "a.r", "/public_html/cust/videruve/a.r", 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(test::ReadFile(server.CustomerDir() / "a.r"), bytes);
    EXPECT_GE(took, std::chrono::seconds(2))
        << "64 KiB sent in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms despite a cap of 16 KiB/s";
}

TEST(FtpClient, JoinRemoteUsesExactlyOneSlash)
{
    EXPECT_EQ(JoinRemote("/", "sales.r"), "/sales.r");
    EXPECT_EQ(JoinRemote("/home/site", "sales.r"), "/home/site/sales.r");
    EXPECT_EQ(JoinRemote("/home/site/", "/sales.r"), "/home/site/sales.r");
}

} // namespace
} // namespace linkhub::transfer
