// linkhub-pack against 7z: archives that open with the password and only
// with it, restore byte for byte, and never appear half-written.
#include "Bzip2Blocks.hpp"
#include "LibzipRead.hpp"
#include "Wildcard.hpp"
#include "cycle/ArchiveContents.hpp"
#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <bzlib.h>
#include <zip.h>
#include <zlib.h>

namespace fs = std::filesystem;
using linkhub::test::ReadFile;
using linkhub::test::RunResult;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;
using ::testing::HasSubstr;

namespace {

RunResult Exec(const std::vector<std::string>& argv) { return linkhub::test::Run(argv); }

std::string Pack() { return LINKHUB_PACK_PROGRAM; }

std::set<std::string> Names(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Text that compresses like an export, several deflate chunks long.
std::string DatasetLike(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    static const char* const words[] = {"قيد", "يومية", "مبيعات", "ledger", "2026-12-13", "branch", "0000417"};
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 7];
        s += static_cast<char>(rng() % 256);
        s += std::to_string(rng() % 100000);
    }
    s.resize(size);
    return s;
}

// Every entry as libzip's reader gives it back with `password`.
std::map<std::string, std::string> ReadWithLibzip(const fs::path& archive, const std::string& password)
{
    std::string error;
    std::map<std::string, std::string> files;
    for (auto& [name, entry] : linkhub::test::ReadWithLibzip(archive.string(), password, false, error))
        files[name] = std::move(entry.data);
    EXPECT_EQ(error, "");
    return files;
}

TEST(PackTest, AnArchiveOpensWithItsPasswordOnlyAndRestoresEveryByte)
{
    std::mt19937_64 rng(3);
    std::string noise(5 << 19, '\0'); // stored, not compressed, where deflate gains nothing
    for (auto& c : noise)
        c = static_cast<char>(rng());
    const std::map<std::string, std::string> files = {
        {"gnledger.cds", DatasetLike(9 << 20, 1)},
        {"items.cds", DatasetLike(70000, 2)},
        {"noise.cds", noise},
        {"حساب عام.cds", "Arabic name with a blank"},
        {"empty.cds", ""},
    };
    // The chunk size as built, and small chunks: large files are compressed
    // in pieces that are joined into one stream per entry, so both readers
    // must restore pieces that end in every kind of block.
    for (const char* chunk : {"", "1048576", "65536"}) {
        SCOPED_TRACE(std::string("chunk ") + chunk);
        TempDir t;
        const fs::path dir = t / "dir with blank";
        for (const auto& [name, content] : files)
            WriteFile(dir / name, content);
        WriteFile(dir / "notes.txt", "not matched");
        WriteFile(dir / ".hidden.cds", "a wildcard skips hidden files");

        const RunResult r = linkhub::test::Run({Pack(), "a", "-m", "deflate", "-pX", (dir / "db.r").string(),
                                                (dir / "*.cds").string()},
                                               {std::string("LINKHUB_PACK_CHUNK=") + chunk});
        ASSERT_EQ(r.status, 0) << r.err;

        EXPECT_EQ(Exec({"7z", "t", "-pX", (dir / "db.r").string()}).status, 0);
        const RunResult wrong = Exec({"7z", "t", "-pY", (dir / "db.r").string()});
        EXPECT_NE(wrong.status, 0);
        EXPECT_THAT(wrong.out + wrong.err, HasSubstr("Wrong password"));

        const fs::path out = t / "out";
        ASSERT_EQ(Exec({"7z", "x", "-pX", "-o" + out.string(), (dir / "db.r").string()}).status, 0);
        std::set<std::string> expected;
        for (const auto& [name, content] : files) {
            EXPECT_EQ(ReadFile(out / name), content) << name;
            expected.insert(name);
        }
        EXPECT_EQ(Names(out), expected);
        EXPECT_THAT(Exec({"7z", "l", "-slt", "-pX", (dir / "db.r").string()}).out,
                    HasSubstr("Method = AES-256 Deflate"));
        EXPECT_TRUE(ReadWithLibzip(dir / "db.r", "X") == files);
        // libarchive as well (bsdtar); its ZIP reader decrypts stored and
        // deflate entries only, so bzip2 archives are read by 7z and libzip.
        const fs::path viaBsdtar = t / "bsdtar";
        fs::create_directories(viaBsdtar);
        const RunResult b = Exec(
            {"bsdtar", "-x", "--passphrase", "X", "-C", viaBsdtar.string(), "-f", (dir / "db.r").string()});
        ASSERT_EQ(b.status, 0) << b.err;
        for (const auto& [name, content] : files)
            EXPECT_TRUE(ReadFile(viaBsdtar / name) == content) << name;
        EXPECT_EQ(Names(viaBsdtar), expected);
    }
}

// An entry past 4 GiB needs the ZIP64 fields; the file is sparse (zeros and a
// tail), so it costs compression time, not disk.
TEST(PackTest, AnEntryPast4GiBIsWrittenWithZip64AndRestoresByteForByte)
{
    TempDir t;
    const fs::path big = t / "big.cds";
    constexpr std::uintmax_t kZeros = (std::uintmax_t{1} << 32) + (1 << 20);
    const std::string tail = "the last bytes, past 4 GiB";
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(kZeros));
        out << tail;
    }
    ASSERT_EQ(fs::file_size(big), kZeros + tail.size());
    WriteFile(t / "items.cds", "a small file beside it");
    // Minutes on a busy machine: 4 GiB through bzip2's block sort.
    const RunResult r = linkhub::test::Run({Pack(), "a", "-pX", (t / "db.r").string(), (t / "*.cds").string()}, {},
                                           800);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string listing = Exec({"7z", "l", "-slt", "-pX", (t / "db.r").string()}).out;
    EXPECT_THAT(listing, HasSubstr("Size = " + std::to_string(kZeros + tail.size())));
    EXPECT_THAT(listing, HasSubstr("Zip64"));
    EXPECT_THAT(listing, HasSubstr("Method = AES-256 BZip2"));
    // 7z's extraction checks the code and the CRC; cmp the bytes.
    const std::string db = (t / "db.r").string();
    EXPECT_EQ(linkhub::test::Run({"sh", "-c", "7z x -so -pX \"$1\" big.cds | cmp - \"$2\"", "sh", db, big.string()}, {},
                                 800)
                  .status,
              0);

    // libzip, streamed: every byte, then the code and the CRC at the end.
    int err = 0;
    zip_t* za = zip_open(db.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr) << err;
    zip_stat_t st;
    ASSERT_EQ(zip_stat(za, "big.cds", 0, &st), 0);
    EXPECT_EQ(st.size, kZeros + tail.size());
    zip_file_t* f = zip_fopen_encrypted(za, "big.cds", 0, "X");
    ASSERT_NE(f, nullptr) << zip_strerror(za);
    std::vector<char> buffer(1 << 20);
    std::uintmax_t at = 0, notZero = 0;
    std::string end;
    for (zip_int64_t n; (n = zip_fread(f, buffer.data(), buffer.size())) > 0; at += static_cast<std::uintmax_t>(n)) {
        for (zip_int64_t i = 0; i < n; ++i) {
            const std::uintmax_t pos = at + static_cast<std::uintmax_t>(i);
            if (pos >= kZeros)
                end += buffer[static_cast<std::size_t>(i)];
            else if (buffer[static_cast<std::size_t>(i)] != 0)
                ++notZero;
        }
    }
    EXPECT_EQ(zip_fclose(f), 0) << "the code or the CRC did not hold";
    zip_close(za);
    EXPECT_EQ(at, kZeros + tail.size());
    EXPECT_EQ(notZero, 0u);
    EXPECT_EQ(end, tail);
}

// zlib's smallest raw deflate of `data` (level 9, one stream).
std::size_t ZlibBest(const std::string& data)
{
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    const std::size_t n = out.size() - zs.avail_out;
    deflateEnd(&zs);
    return n;
}

TEST(PackTest, EntriesAreSmallerThanZlibsBestDeflate)
{
    // On a slow uplink the archive's size is the cycle's cost: the archiver
    // spends CPU to beat what zlib's best level makes of the same bytes.
    TempDir t;
    const std::string data = DatasetLike(3 << 20, 5);
    WriteFile(t / "gnledger.cds", data);
    ASSERT_EQ(Exec({Pack(), "a", "-m", "deflate", "-pX", (t / "db.r").string(), (t / "*.cds").string()}).status, 0);
    int err = 0;
    zip_t* za = zip_open((t / "db.r").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    zip_discard(za);
    // AES-256 adds a 16-byte salt, a 2-byte verifier and a 10-byte MAC.
    const std::size_t deflated = static_cast<std::size_t>(st.comp_size) - 28;
    EXPECT_LT(deflated, ZlibBest(data));
}

// Text with runs of exactly four equal bytes, which bzip2's first step
// lengthens: a block fills before 900 kB of it.
std::string RunsOfFour(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size)
        s.append(4, static_cast<char>(rng() % 7 == 0 ? 0 : 'a' + rng() % 26));
    s.resize(size);
    return s;
}

TEST(PackTest, Bzip2EntriesOfEverySizeRestoreByteForByte)
{
    // Without runs, one bzip2 block holds 900,000 - 19 bytes and, at the end of
    // the input, the one that libbz2's run-length step holds back: 899,982
    // bytes fill exactly one block, one more starts a second.
    constexpr std::size_t kBlock = 900000 - 18;
    std::mt19937_64 rng(5);
    std::string noise(kBlock + 1, '\0');
    for (auto& c : noise)
        c = static_cast<char>(rng());
    const std::map<std::string, std::string> files = {
        {"empty.cds", ""},
        {"one byte.cds", "x"},
        {"one block.cds", noise.substr(0, kBlock)},
        {"one block and a byte.cds", noise},
        {"many blocks.cds", DatasetLike(7 << 20, 9)},
        {"three pieces.cds", DatasetLike(3 * 900000 * 3, 10)},
        {"runs.cds", RunsOfFour(3 << 20, 11)},
        {"حساب.cds", DatasetLike(200000, 12)},
    };
    // As built, small pieces (each ends in a block of its own, so blocks of
    // every length and bit offset are joined), and pieces larger than any file.
    for (const char* piece : {"", "100000", "65537", "1000000000"}) {
        SCOPED_TRACE(std::string("piece ") + piece);
        TempDir t;
        for (const auto& [name, content] : files)
            WriteFile(t / "in" / name, content);
        const RunResult r = linkhub::test::Run({Pack(), "a", "-m", "bzip2", "-pكلمة سر", (t / "db.r").string(),
                                                (t / "in" / "*.cds").string()},
                                               {std::string("LINKHUB_PACK_CHUNK=") + piece});
        ASSERT_EQ(r.status, 0) << r.err;

        EXPECT_EQ(Exec({"7z", "t", "-pكلمة سر", (t / "db.r").string()}).status, 0);
        const fs::path out = t / "out";
        ASSERT_EQ(Exec({"7z", "x", "-pكلمة سر", "-o" + out.string(), (t / "db.r").string()}).status, 0);
        for (const auto& [name, content] : files)
            EXPECT_TRUE(ReadFile(out / name) == content) << name;
        const std::string listing = Exec({"7z", "l", "-slt", "-pكلمة سر", (t / "db.r").string()}).out;
        EXPECT_THAT(listing, HasSubstr("Method = AES-256 BZip2"));
        EXPECT_THAT(listing, ::testing::Not(HasSubstr("Deflate")));
        // libzip decompresses with libbz2, which checks every block's CRC and
        // the stream's combined one.
        EXPECT_TRUE(ReadWithLibzip(t / "db.r", "كلمة سر") == files);
    }
}

// libbz2's own one-stream compression of `data` at 900 kB blocks.
std::string Bzip2Whole(const std::string& data)
{
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    auto n = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

std::string Join(const std::string& data, std::size_t piece)
{
    linkhub::pack::Bzip2Joiner joiner;
    std::string out;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(piece, data.size() - at);
        for (const auto& block : linkhub::pack::CompressBzip2Blocks(data.data() + at, n))
            joiner.Append(block);
        out += joiner.Take();
        at += n;
    } while (at < data.size());
    joiner.Finish();
    return out + joiner.Take();
}

TEST(Bzip2Blocks, JoinedBlocksAreTheStreamLibbz2WritesAndPiecesDecodeToo)
{
    std::mt19937 rng(8);
    std::string sparse(50 << 20, '\0'); // runs of 255: each block holds some 45 MB
    for (int i = 0; i < 20; ++i)
        sparse[rng() % sparse.size()] = 'x';
    const std::map<std::string, std::string> inputs = {
        {"empty", ""},
        {"one byte", "x"},
        {"text", DatasetLike(3 << 20, 6)},
        {"runs of four", RunsOfFour(3 << 20, 7)},
        {"sparse", sparse},
    };
    for (const auto& [what, data] : inputs) {
        // In one piece the blocks are cut where libbz2 cuts them: its very stream.
        EXPECT_TRUE(Join(data, data.size() + 1) == Bzip2Whole(data)) << what;
        // In pieces the stream differs but must decode to the same bytes, CRCs and all.
        for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{77777}}) {
            const std::string joined = Join(data, piece);
            std::string back(data.size() + 1, '\0');
            auto n = static_cast<unsigned>(back.size());
            EXPECT_EQ(BZ2_bzBuffToBuffDecompress(back.data(), &n, const_cast<char*>(joined.data()),
                                                 static_cast<unsigned>(joined.size()), 0, 0),
                      BZ_OK)
                << what << ", piece " << piece;
            back.resize(n);
            EXPECT_TRUE(back == data) << what << ", piece " << piece;
        }
    }
}

TEST(PackTest, TheMethodIsBzip2UnlessDeflateIsAskedFor)
{
    struct Case {
        std::vector<std::string> method;
        int status;
        const char* expect; // in 7z's listing, or in the error
    } cases[] = {
        {{}, 0, "Method = AES-256 BZip2"},
        {{"-m", "bzip2"}, 0, "Method = AES-256 BZip2"},
        {{"-m", "deflate"}, 0, "Method = AES-256 Deflate"},
        {{"-m", "lzma"}, 2, "unknown method 'lzma'"},
        {{"-m"}, 2, "unknown method '-pX'"},
    };
    for (const auto& c : cases) {
        TempDir t;
        WriteFile(t / "a.cds", DatasetLike(100000, 1));
        std::vector<std::string> argv = {Pack(), "a"};
        argv.insert(argv.end(), c.method.begin(), c.method.end());
        argv.insert(argv.end(), {"-pX", (t / "db.r").string(), (t / "*.cds").string()});
        const RunResult r = Exec(argv);
        ASSERT_EQ(r.status, c.status) << c.expect << ": " << r.err;
        if (c.status == 0)
            EXPECT_THAT(Exec({"7z", "l", "-slt", "-pX", (t / "db.r").string()}).out, HasSubstr(c.expect));
        else
            EXPECT_THAT(r.err, HasSubstr(c.expect));
    }
}

TEST(PackTest, AByteChangedInABzip2BlockIsCaught)
{
    TempDir t;
    WriteFile(t / "a.cds", DatasetLike(2 << 20, 4));
    ASSERT_EQ(linkhub::test::Run({Pack(), "a", "-m", "bzip2", "-pX", (t / "db.r").string(), (t / "*.cds").string()},
                                 {"LINKHUB_PACK_CHUNK=100000"})
                  .status,
              0);
    ASSERT_EQ(Exec({"7z", "t", "-pX", (t / "db.r").string()}).status, 0);
    std::string bytes = ReadFile(t / "db.r");
    bytes[bytes.size() / 2] ^= 0x10; // well inside the one entry's blocks
    WriteFile(t / "db.r", bytes);
    const RunResult r = Exec({"7z", "t", "-pX", (t / "db.r").string()});
    EXPECT_NE(r.status, 0) << r.out;
}

TEST(PackTest, TheAgentsCheckTakesBzip2AndNamesAMethodItDoesNotKnow)
{
    TempDir t;
    WriteFile(t / "a.cds", DatasetLike(300000, 3));
    ASSERT_EQ(Exec({Pack(), "a", "-m", "bzip2", "-pX", (t / "db.r").string(), (t / "*.cds").string()}).status, 0);
    std::string why;
    EXPECT_TRUE(linkhub::ArchiveOpensWithPassword((t / "db.r").string(), "X", why)) << why;

    // The method under the encryption made 98 (PPMd) in the local header's
    // and the directory's AES field.
    std::string bytes = ReadFile(t / "db.r");
    const std::string field(
        "\x01\x99\x07\x00\x02\x00"
        "AE\x03\x0c",
        10);
    int patched = 0;
    for (std::size_t at = bytes.find(field); at != std::string::npos; at = bytes.find(field, at + 1), ++patched)
        bytes[at + 9] = 98;
    ASSERT_EQ(patched, 2);
    WriteFile(t / "db.r", bytes);
    why.clear();
    EXPECT_FALSE(linkhub::ArchiveOpensWithPassword((t / "db.r").string(), "X", why));
    EXPECT_THAT(why, HasSubstr("entry 0 is compressed with method 98"));
}

TEST(PackTest, ThePatternsTheAgentPassesWork)
{
    // The call as the agent makes it, relative names and all.
    TempDir t;
    const fs::path dir = t / "dir with blank";
    WriteFile(dir / "a.cds", "a");
    WriteFile(dir / "b.cds", "b");
    const RunResult r = Exec(
        {"/bin/sh", "-c",
         "cd '" + t.path().string() + "' && '" + Pack() + "' a -pX 'dir with blank/db.r' 'dir with blank/*.cds'"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Exec({"7z", "t", "-pX", (dir / "db.r").string()}).status, 0);
    EXPECT_NE(Exec({"7z", "t", "-pY", (dir / "db.r").string()}).status, 0);
}

TEST(PackTest, AThreadCountStandsBeforeOrAfterThePassword)
{
    for (const std::vector<std::string>& switches :
         {std::vector<std::string>{"-mt1", "-pX"}, std::vector<std::string>{"-pX", "-mt2"}}) {
        TempDir t;
        WriteFile(t / "a.cds", std::string(100000, 'a'));
        std::vector<std::string> argv = {Pack(), "a"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        argv.push_back((t / "db.r").string());
        argv.push_back((t / "*.cds").string());
        const RunResult r = Exec(argv);
        ASSERT_EQ(r.status, 0) << switches[0] << " " << r.err;
        EXPECT_EQ(Exec({"7z", "t", "-pX", (t / "db.r").string()}).status, 0) << switches[0];
    }
}

TEST(PackTest, FailuresLeaveNoArchiveAndNoTemporaryFile)
{
    struct Case {
        const char* what;
        std::vector<std::string> args; // after the program; {dir} is replaced
        int status;
        const char* message;
    } cases[] = {
        {"nothing matches", {"a", "-pX", "{dir}/db.r", "{dir}/*.cds"}, 1, "no file matches"},
        {"one of two patterns matches nothing",
         {"a", "-pX", "{dir}/db.r", "{dir}/*.txt", "{dir}/*.cds"},
         1,
         "no file matches"},
        {"a missing file", {"a", "-pX", "{dir}/db.r", "{dir}/gone.txt"}, 1, "gone.txt"},
        {"an empty password", {"a", "-p", "{dir}/db.r", "{dir}/*.txt"}, 2, "empty password"},
        {"no pattern", {"a", "-pX", "{dir}/db.r"}, 2, "usage"},
        {"another command", {"x", "-pX", "{dir}/db.r", "{dir}/*.txt"}, 2, "usage"},
        {"a thread count missing", {"a", "-mt", "-pX", "{dir}/db.r", "{dir}/*.txt"}, 2, "-mt takes"},
        {"no threads", {"a", "-mt0", "-pX", "{dir}/db.r", "{dir}/*.txt"}, 2, "-mt takes"},
        {"too many threads", {"a", "-pX", "-mt1025", "{dir}/db.r", "{dir}/*.txt"}, 2, "-mt takes"},
        {"a thread count in words", {"a", "-mttwo", "-pX", "{dir}/db.r", "{dir}/*.txt"}, 2, "-mt takes"},
        {"threads but no password", {"a", "-mt2", "{dir}/db.r", "{dir}/*.txt"}, 2, "usage"},
        {"an archive in a missing directory", {"a", "-pX", "{dir}/none/db.r", "{dir}/*.txt"}, 1, "cannot create"},
    };
    for (const auto& c : cases) {
        TempDir t;
        WriteFile(t / "a.txt", "a");
        std::vector<std::string> argv = {Pack()};
        for (std::string a : c.args) {
            if (const auto p = a.find("{dir}"); p != std::string::npos)
                a.replace(p, 5, t.path().string());
            argv.push_back(a);
        }
        const RunResult r = Exec(argv);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
        EXPECT_EQ(Names(t.path()), std::set<std::string>{"a.txt"}) << c.what;
    }
}

TEST(PackTest, AFailureKeepsAnEarlierArchiveAndSuccessReplacesIt)
{
    TempDir t;
    WriteFile(t / "db.r", "earlier archive");
    WriteFile(t / "one.cds", "1");
    EXPECT_EQ(Exec({Pack(), "a", "-pX", (t / "db.r").string(), (t / "*.nothing").string()}).status, 1);
    EXPECT_EQ(ReadFile(t / "db.r"), "earlier archive");

    ASSERT_EQ(Exec({Pack(), "a", "-pX", (t / "db.r").string(), (t / "*").string()}).status, 0);
    const std::string listing = Exec({"7z", "l", "-slt", "-pX", (t / "db.r").string()}).out;
    EXPECT_THAT(listing, HasSubstr("Path = one.cds"));
    // The archive is not an input of itself.
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("Path = db.r")));
}

TEST(PackTest, DashPAloneTakesThePasswordFromTheEnvironment)
{
    TempDir t;
    WriteFile(t / "one.cds", "1");
    const std::vector<std::string> call = {Pack(), "a", "-p", (t / "db.r").string(), (t / "*.cds").string()};
    for (const char* env : {"LINKHUB_ARCHIVE_PASSWORD=", "LINKHUB_ARCHIVE_PASSWORD_UNSET=1"}) {
        const RunResult none = linkhub::test::Run(call, {env});
        EXPECT_EQ(none.status, 2) << env;
        EXPECT_THAT(none.err, HasSubstr("LINKHUB_ARCHIVE_PASSWORD")) << env;
        EXPECT_EQ(Names(t.path()), std::set<std::string>{"one.cds"}) << env;
    }
    const RunResult r = linkhub::test::Run(call, {"LINKHUB_ARCHIVE_PASSWORD=s3 cret"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Exec({"7z", "t", "-ps3 cret", (t / "db.r").string()}).status, 0);
    EXPECT_NE(Exec({"7z", "t", "-p", (t / "db.r").string()}).status, 0);
}

TEST(PackTest, HelpDescribesTheCall)
{
    const RunResult r = Exec({Pack(), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("linkhub-pack a [-m METHOD] [-mtTHREADS] -pPASSWORD ARCHIVE PATTERN..."));
}

// Starts linkhub-pack on a large input and kills it with `sig` while it works.
// `namedTemp`: as on a file system without unnamed files, where the archive
// grows under a hidden temporary name.
void KillMidway(int sig, bool namedTemp)
{
    TempDir t;
    std::mt19937_64 rng(7);
    std::string big(96 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
        const auto v = rng();
        std::memcpy(&big[i], &v, 8);
    }
    WriteFile(t / "big.cds", big);
    big.clear();

    const std::string pack = Pack(), archive = (t / "db.r").string(), pattern = (t / "*.cds").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (namedTemp)
            ::setenv("LINKHUB_PACK_NAMED_TEMP", "1", 1);
        ::execl(pack.c_str(), pack.c_str(), "a", "-pX", archive.c_str(), pattern.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (namedTemp) {
        // Strike while the archive is being written under its temporary name.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < end) {
            for (const auto& n : Names(t.path()))
                seen = seen || n.rfind(".db.r.tmp-", 0) == 0;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_TRUE(seen) << "the archive's temporary file never appeared";
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "linkhub-pack ended before the signal; the input is too small";
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(t / "db.r"));
    std::set<std::string> left = Names(t.path());
    if (sig == SIGKILL && namedTemp) {
        // Nothing can clean up after kill -9: a hidden temporary file may stay,
        // never a file under the archive's name.
        std::erase_if(left, [](const std::string& n) { return n.rfind(".db.r.tmp-", 0) == 0; });
    }
    EXPECT_EQ(left, std::set<std::string>{"big.cds"});
}

TEST(PackTest, KilledMidwayItLeavesNoArchive)
{
    for (bool namedTemp : {false, true}) {
        for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (namedTemp ? ", named temporary file" : ""));
            KillMidway(sig, namedTemp);
        }
    }
}

TEST(Wildcard, MatchesStarAndQuestionMarkOnly)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.cds", "gnledger.cds", true},
        {"*.cds", "gnledger.cds.tmp", false},
        {"*.cds", ".cds", true}, // the leading-dot rule belongs to the expansion, not the matcher
        {"*", "", true},
        {"?", "", false},
        {"?.r", "ب.r", true}, // one Arabic character is one `?`
        {"??.r", "ب.r", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"[1].cds", "[1].cds", true}, // brackets are plain characters
        {"[1].cds", "1.cds", false},
        {"d?b.r", "d b.r", true},
        // Case means nothing to a branch on Windows: every dataset file is one.
        {"*.cds", "REPORT.CDS", true},
        {"*.cds", "Mixed.Cds", true},
        {"A?.R", "ab.r", true},
        {"*.cds", "report.cdx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkhub::pack::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(Wildcard, ExpansionSkipsHiddenFilesDirectoriesAndTheArchive)
{
    TempDir t;
    WriteFile(t / "a.cds", "");
    WriteFile(t / ".a.cds.tmp-1.cds", "");
    WriteFile(t / "db.r", "");
    fs::create_directories(t / "dir.cds");
    const auto inputs = linkhub::pack::ExpandPatterns({(t / "*").string()}, (t / "db.r").string());
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].name, "a.cds");
    EXPECT_EQ(inputs[0].path, (t / "a.cds").string());
}

// A pattern never matches a link, dangling or not: nothing is left out, the
// archiver ends with 0. A link named on its own is refused (exit 3).
TEST(PackTest, EachEntryCarriesItsExactTimeAndThePatternMatchesNoLink)
{
    TempDir t;
    WriteFile(t / "odd.cds", "an odd second");
    const auto odd = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000001)));
    fs::last_write_time(t / "odd.cds", odd);
    TempDir elsewhere;
    WriteFile(elsewhere / "outside.txt", "not ours");
    fs::create_symlink(elsewhere / "outside.txt", t / "link.cds");
    fs::create_symlink(elsewhere / "gone.cds", t / "dangling.CDS");

    const RunResult named = Exec(
        {Pack(), "a", "-pX", (t / "named.r").string(), (t / "odd.cds").string(), (t / "link.cds").string()});
    EXPECT_EQ(named.status, 3) << named.err;
    EXPECT_THAT(named.err, HasSubstr("link.cds' is a symbolic link"));

    const RunResult r = Exec({Pack(), "a", "-pX", (t / "db.r").string(), (t / "*.cds").string()});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string why;
    const auto entries = linkhub::ArchiveEntries((t / "db.r").string(), why);
    ASSERT_TRUE(entries) << why;
    ASSERT_EQ(entries->size(), 1u);
    ASSERT_TRUE(entries->count("odd.cds"));
    EXPECT_EQ(entries->at("odd.cds").mtime, std::optional<std::int64_t>(1700000001));
    EXPECT_EQ(entries->at("odd.cds").size, 13u);
}

TEST(PackTest, AFileItCannotReadIsLeftOutAndTheOthersArePacked)
{
    TempDir t;
    WriteFile(t / "good.cds", "readable");
    WriteFile(t / "locked.cds", "no read permission");
    fs::permissions(t / "locked.cds", fs::perms::none);
    // Permissions do not bind root: pack as an ordinary user then.
    std::vector<std::string> argv = {Pack(), "a", "-pX", (t / "db.r").string(), (t / "*.cds").string()};
    if (::geteuid() == 0) {
        fs::permissions(t.path(), fs::perms::all);
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }

    const RunResult r = Exec(argv);

    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot read '" + (t / "locked.cds").string() + "'"));
    const fs::path out = t / "out";
    ASSERT_EQ(Exec({"7z", "x", "-pX", "-o" + out.string(), (t / "db.r").string()}).status, 0);
    EXPECT_EQ(Names(out), std::set<std::string>{"good.cds"});
    EXPECT_EQ(ReadFile(out / "good.cds"), "readable");
}

} // namespace

namespace {

TEST(PackTest, MoreFilesThanTheOpenFileLimitAllGoIn)
{
    TempDir t;
    constexpr int kFiles = 150;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(t / ("f" + std::to_string(i) + ".cds"), "file " + std::to_string(i));
    // The limit binds the archiver alone: far fewer descriptors than files.
    const RunResult r = Exec(
        {"prlimit", "--nofile=32:32", Pack(), "a", "-pX", (t / "db.r").string(), (t / "*.cds").string()});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto entries = ReadWithLibzip(t / "db.r", "X");
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(entries.at("f" + std::to_string(i) + ".cds"), "file " + std::to_string(i));
}

TEST(PackTest, AFileThatChangesWhileItIsPackedIsLeftOutAndTheOthersArePacked)
{
    TempDir t;
    WriteFile(t / "a-steady.cds", "stays as it is");
    // Large enough that packing it takes far longer than the writer's pauses.
    std::mt19937_64 rng(11);
    std::string big(24 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
        const auto v = rng();
        std::memcpy(&big[i], &v, 8);
    }
    WriteFile(t / "b-growing.cds", big);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // A program still writing the file: a byte now and then.
        while (!done) {
            if (std::FILE* f = std::fopen((t / "b-growing.cds").c_str(), "ab")) {
                std::fputc('+', f);
                std::fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const RunResult r = Exec({Pack(), "a", "-pX", (t / "db.r").string(), (t / "*.cds").string()});
    done = true;
    writer.join();

    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, HasSubstr("'" + (t / "b-growing.cds").string() +
                                 "' changed while it was read: left out of the archive"));
    const auto entries = ReadWithLibzip(t / "db.r", "X");
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"a-steady.cds", "stays as it is"}}));
    EXPECT_GT(fs::file_size(t / "b-growing.cds"), big.size()); // the archiver never touches its inputs
}

} // namespace
