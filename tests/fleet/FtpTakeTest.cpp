// What the collector asks of the FTP client on top of the agent's operations:
// download with resume, delete, make directory, modification time; against
// every test server.
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"
#include "transfer/FtpClient.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>

namespace linkhub::transfer {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;
using Kind = FtpError::Kind;

const std::string kDir = "/public_html/cust/videruve";

// Each test gets a fresh server of the kind under test, because Options sets only the kind, taken
// from GetParam, and leaves every other option at its default.
class FtpTakeOn : public ::testing::TestWithParam<FtpServer::Kind> {
protected:
    FtpServer::Options Options() const
    {
        FtpServer::Options o;
        o.kind = GetParam();
        return o;
    }
};

// One instantiation per kind listed by AllFtpServers, each named by FtpServerParamName, so every
// test below runs once against each server.
INSTANTIATE_TEST_SUITE_P(Ftp, FtpTakeOn, ::testing::ValuesIn(test::AllFtpServers()), test::FtpServerParamName());

// Deterministic for a given n and seed, because mt19937 yields a fixed sequence; each char keeps
// the low byte of a 32-bit draw. Seeds 7 and 9 give the two tests different contents.
std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

TEST_P(FtpTakeOn, DownloadsWholeAndResumesFromAnyOffset)
{
    FtpServer server(Options());
    // 3 * 1024 * 1024 + 17 = 3,145,745 bytes, which is odd, so any power-of-two chunking ends on a
    // short final piece.
    const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 7);
    server.PutFile("sales.r", content);
    FtpClient ftp(server.Settings());
    ftp.Connect();
    test::TempDir local;

    std::string seen;
    // Download takes the remote path, the local file, the offset to start at, a per-chunk callback
    // and the size the server is expected to report. It returns the count of bytes it moved, here
    // all 3,145,745.
    const auto got = ftp.Download(
        kDir + "/sales.r", local / "whole", 0, [&seen](const char* d, std::size_t n) { seen.append(d, n); },
        static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(got, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(test::ReadFile(local / "whole"), content);
    EXPECT_EQ(seen, content) << "the callback sees every byte, in order";

    // A cut transfer left a prefix, possibly followed by garbage past the
    // offset the caller trusts: the rest is appended at the offset.
    const std::size_t offset = 1234567;
    // 1,234,567 correct bytes followed by 23 bytes of junk. Writing resumes at the offset and
    // overwrites the junk, so the file's length beyond the offset is never taken as data.
    test::WriteFile(local / "part", content.substr(0, offset) + "garbage past the offset");
    seen.clear();
    const auto rest = ftp.Download(kDir + "/sales.r", local / "part", static_cast<std::int64_t>(offset),
                                   [&seen](const char* d, std::size_t n) { seen.append(d, n); });
    // Only the resumed part is counted: 3,145,745 − 1,234,567 = 1,911,178. The callback sees those
    // bytes alone.
    EXPECT_EQ(rest, static_cast<std::int64_t>(content.size() - offset));
    EXPECT_EQ(test::ReadFile(local / "part"), content);
    EXPECT_EQ(seen, content.substr(offset));

    // The server's size differs from what came: a failed download.
    try {
        // The transfer itself completes, but 3,145,745 arrived against an expected 3,145,746, so
        // it ends in FtpError of kind Download. The local file "short" is still left behind.
        ftp.Download(kDir + "/sales.r", local / "short", 0, {}, static_cast<std::int64_t>(content.size() + 1));
        FAIL() << "a download shorter than the server's size passed";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.kind(), Kind::Download) << e.what();
    }

    // The end of the file alone, into the callback (an archive's directory
    // before its download), and the session goes on to a whole download.
    const std::size_t end = 256 * 1024;
    seen.clear();
    // Fetch streams from the offset to the end into the callback alone and writes no local file.
    // The offset is size − 262,144, so it returns 262,144.
    const auto tail = ftp.Fetch(
        kDir + "/sales.r", static_cast<std::int64_t>(content.size() - end),
        [&seen](const char* d, std::size_t n) { seen.append(d, n); }, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(tail, static_cast<std::int64_t>(end));
    EXPECT_EQ(seen, content.substr(content.size() - end));
    // With no callback and no expected size, on the same connection the Fetch used, which must
    // still accept a whole transfer.
    EXPECT_EQ(ftp.Download(kDir + "/sales.r", local / "again", 0), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(test::ReadFile(local / "again"), content);
    // The four files are whole, part, short and again. Fetch added none.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 4) << "no file of its own";
}

// What the caller does with the bytes may fail (its hash, its check): the
// download ends with that failure, the file keeps a prefix of the file, and
// the session goes on.
TEST_P(FtpTakeOn, AFailureOfTheCallbackEndsTheDownloadAndTheSessionGoesOn)
{
    FtpServer server(Options());
    const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 9);
    server.PutFile("sales.r", content);
    FtpClient ftp(server.Settings());
    ftp.Connect();
    test::TempDir local;

    // A type of the test's own: only Refused is caught, so an FtpError or any other exception
    // escaping Download fails the test.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    std::string seen;
    try {
        ftp.Download(
            kDir + "/sales.r", local / "cut", 0,
            [&seen](const char* d, std::size_t n) {
                // The refusing chunk is never appended, so seen ends on a chunk boundary at 1 MiB
                // or more.
                if (seen.size() >= 1024 * 1024)
                    throw Refused("no more");
                seen.append(d, n);
            },
            static_cast<std::int64_t>(content.size()));
        FAIL() << "the download went on past the callback's failure";
    } catch (const Refused&) {
    }
    const std::string kept = test::ReadFile(local / "cut");
    // The file may hold the refused chunk or more beyond what the callback kept, but it must stay
    // short of the whole and be a prefix of it.
    EXPECT_GE(kept.size(), seen.size());
    EXPECT_LT(kept.size(), content.size());
    EXPECT_TRUE(content.starts_with(kept)) << "the file holds what arrived, in order";
    EXPECT_TRUE(content.starts_with(seen));

    // Resuming at the kept length with the same client shows that the aborted transfer left the
    // control connection usable. It returns the bytes still missing.
    EXPECT_EQ(ftp.Download(kDir + "/sales.r", local / "cut", static_cast<std::int64_t>(kept.size())),
              static_cast<std::int64_t>(content.size() - kept.size()));
    EXPECT_EQ(test::ReadFile(local / "cut"), content);
}

TEST_P(FtpTakeOn, RefusalsOfRetrDeleMkdKeepTheSessionAndSayWhy)
{
    FtpServer server(Options());
    server.PutFile("a.r", "12345");
    // A directory under an archive's name: RETR on it must be reported the same way as a missing
    // file.
    fs::create_directory(server.CustomerDir() / "dir.r");
    FtpClient ftp(server.Settings());
    ftp.Connect();
    test::TempDir local;

    // Both names must give kind Download with NotFound set. The local target x is never required
    // to exist.
    for (const std::string name : {"missing.r", "dir.r"}) {
        try {
            ftp.Download(kDir + "/" + name, local / "x", 0);
            FAIL() << "downloaded " << name;
        } catch (const FtpError& e) {
            EXPECT_EQ(e.kind(), Kind::Download) << e.what();
            EXPECT_TRUE(e.NotFound()) << e.what();
        }
    }

    // The path climbs out of kDir with "..". The next line finds the new directory beside
    // CustomerDir, so kDir is served from CustomerDir. A second MakeDir returns false instead of
    // throwing.
    EXPECT_TRUE(ftp.MakeDir(kDir + "/../videruve.intake"));
    EXPECT_TRUE(fs::is_directory(server.CustomerDir().parent_path() / "videruve.intake"));
    EXPECT_FALSE(ftp.MakeDir(kDir + "/../videruve.intake")) << "it is there already";
    EXPECT_TRUE(ftp.Connected());

    ftp.Delete(kDir + "/a.r");
    EXPECT_FALSE(fs::exists(server.CustomerDir() / "a.r"));
    // Deleting the now-missing file must throw kind Delete with both NotFound and Refused true.
    try {
        ftp.Delete(kDir + "/a.r");
        FAIL() << "deleted a missing file";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.kind(), Kind::Delete);
        EXPECT_TRUE(e.NotFound()) << e.what();
        EXPECT_TRUE(e.Refused());
    }
    EXPECT_TRUE(ftp.Connected()) << "a refused DELE leaves the session";
    // A path carrying CR LF must end in FtpError.
    EXPECT_THROW(ftp.Delete(kDir + "/a.r\r\nDELE b.r"), FtpError);
}

TEST_P(FtpTakeOn, ModificationTimeIsTheFilesInUtc)
{
    FtpServer server(Options());
    server.PutFile("a.r", "12345");
    const std::time_t when = 1700000000; // 2023-11-14 22:13:20 UTC
    const fs::path file = server.CustomerDir() / "a.r";
    // Both the access time and the modification time are set to when, with zero nanoseconds, on
    // the server-side file. ASSERT stops the test if this fails.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    FtpClient ftp(server.Settings());
    ftp.Connect();
    // The time comes back as whole seconds since the epoch. A missing file gives nullopt, not an
    // exception, and the session stays connected.
    EXPECT_EQ(ftp.ModificationTime(kDir + "/a.r"), std::optional<std::int64_t>(when));
    EXPECT_EQ(ftp.ModificationTime(kDir + "/missing.r"), std::nullopt);
    EXPECT_TRUE(ftp.Connected());
}

} // namespace
} // namespace linkhub::transfer
