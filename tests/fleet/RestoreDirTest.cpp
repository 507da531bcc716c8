// Restoring an archive's files into a directory: byte for byte from real
// archives of linkhub-pack (and bzip2 ones), and every kind of bad archive
// refused with nothing written.
#include "fleet/Restore.hpp"
#include "transfer/RestoreArchive.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <functional>
#include <random>

namespace linkhub::fleet {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using transfer::EntryNameProblem;

std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Every path under `root`, relative, sorted: what a restore left behind.
std::vector<std::string> Tree(const fs::path& root)
{
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root))
        paths.push_back(fs::relative(e.path(), root).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct ZipEntry {
    std::string name, data;
};

// An archive written with libzip: AES-256 under `password` (or none), with
// the given compression, entries in the given order and under exactly the
// given names, as no well-behaved archiver would write them.
void WriteZip(const fs::path& file, const std::vector<ZipEntry>& entries, const char* password,
              zip_int32_t method = ZIP_CM_DEFLATE)
{
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const ZipEntry& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0) << zip_strerror(za);
        const auto i = static_cast<zip_uint64_t>(idx);
        ASSERT_EQ(zip_set_file_compression(za, i, method, 0), 0);
        if (password) {
            ASSERT_EQ(zip_file_set_encryption(za, i, ZIP_EM_AES_256, password), 0);
        }
    }
    ASSERT_EQ(zip_close(za), 0);
}

// Packs `files` (name, content) with linkhub-pack under the password "secret".
fs::path Pack(const TempDir& tmp, const std::vector<ZipEntry>& files)
{
    const fs::path src = tmp / "src";
    fs::create_directories(src);
    for (const ZipEntry& f : files)
        WriteFile(src / f.name, f.data);
    const fs::path archive = tmp / "branch.r";
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-psecret", archive.string(), (src / "*").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return archive;
}

std::vector<ZipEntry> BranchFiles()
{
    return {{"gnledger.cds", RandomBytes(70000, 3) + std::string(300000, 'g')},
            {"items.cds", "a small dataset file"},
            {"ملاحظات الفرع.txt", "قيد افتتاحي\n"},
            {"empty.txt", ""},
            {"photo.bin", RandomBytes(400000, 4)}};
}

void ExpectRestored(const fs::path& dir, const std::vector<ZipEntry>& files, const std::vector<RestoredFile>& got)
{
    std::vector<std::string> names, expectedNames;
    for (const RestoredFile& f : got) {
        names.push_back(f.name + " " + std::to_string(f.bytes));
        EXPECT_EQ(ReadFile(dir / f.name),
                  std::find_if(files.begin(), files.end(), [&](const ZipEntry& e) { return e.name == f.name; })->data)
            << f.name;
    }
    for (const ZipEntry& f : files)
        expectedNames.push_back(f.name + " " + std::to_string(f.data.size()));
    std::sort(names.begin(), names.end());
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(names, expectedNames);
    std::size_t regular = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        regular += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(regular, files.size()) << "no temporary file stays";
}

TEST(FleetRestoreDir, TheFilesComeBackByteForByteIntoANewOrEmptyDirectory)
{
    TempDir tmp;
    const std::vector<ZipEntry> files = BranchFiles();
    const fs::path archive = Pack(tmp, files);

    const fs::path fresh = tmp / "restored/branch/2026-12-13";
    ExpectRestored(fresh, files, RestoreToDir(archive, "secret", fresh));

    const fs::path empty = tmp / "empty";
    fs::create_directories(empty);
    ExpectRestored(empty, files, RestoreToDir(archive, "secret", empty));
}

TEST(FleetRestoreDir, Bzip2EntriesAndSubdirectoriesAreRestoredToo)
{
    TempDir tmp;
    const std::vector<ZipEntry> files = {{"gnledger.cds", std::string(500000, 'x') + RandomBytes(1000, 5)},
                                         {"staged/notes.txt", "staged file"}};
    WriteZip(tmp / "b.r", files, "secret", ZIP_CM_BZIP2);
    const fs::path out = tmp / "out";
    const std::vector<RestoredFile> got = RestoreToDir(tmp / "b.r", "secret", out);
    ExpectRestored(out, files, got);
}

TEST(FleetRestoreDir, AHostileEntryNameIsRefusedBeforeAnythingIsWritten)
{
    TempDir tmp;
    const fs::path deep = tmp / "a/b";
    fs::create_directories(deep);
    const std::string absolute = (tmp / "absolute-x").string();
    const struct {
        std::string name;
        const char* says;
    } cases[] = {
        {"../../x", "\"..\""},
        {"sub/../../../x", "\"..\""},
        {"..\\..\\x", "\"..\""},
        {absolute, "absolute"},
        {"\\x", "absolute"},
        {"C:\\x", "drive letter"},
        {"c:x", "drive letter"},
        {"bad\nname", "control character"},
        {"tab\there", "control character"},
        {"a//b", "empty"},
        {"./x", "\".\""},
        // Renamed to gnledger.cds in the bytes (libzip would not write a name twice).
        {"gnledger.cdX", "already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good entry first: a restore that writes as it goes would have written it.
        WriteZip(tmp / "h.r", {{"gnledger.cds", "rows"}, {c.name, "hostile"}}, "secret");
        std::string bytes = ReadFile(tmp / "h.r");
        for (std::size_t at; (at = bytes.find("gnledger.cdX")) != std::string::npos;)
            bytes[at + 11] = 's';
        WriteFile(tmp / "h.r", bytes);
        try {
            RestoreToDir(tmp / "h.r", "secret", deep / "out");
            ADD_FAILURE() << "restored";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "the name is shown escaped";
        }
        EXPECT_EQ(Tree(tmp.path()), (std::vector<std::string>{"a", "a/b", "h.r"}));
    }
}

TEST(FleetRestoreDir, ABadArchiveOrTargetIsRefusedAndLeavesNothing)
{
    TempDir tmp;
    const fs::path archive = Pack(tmp, BranchFiles());
    const std::string bytes = ReadFile(archive);
    const fs::path bad = tmp / "bad.r";
    // Two levels the restore makes: neither may stay after a failure.
    const fs::path out = tmp / "restored/out";
    const struct {
        const char* what;
        std::function<void()> make; // bad.r, and what is at out
        const char* password;
        const char* says;
        bool outStays; // out existed before and must be as it was
    } cases[] = {
        {"another password", [&] { WriteFile(bad, bytes); }, "other", "password", false},
        {"a changed byte in the last entry's data",
         [&] {
             std::string b = bytes;
             // The largest entry lies in the middle of the archive.
             b[b.size() / 2] ^= 0x20;
             WriteFile(bad, b);
         },
         "secret", "entry", false},
        {"a changed byte of a stored entry (only its authentication code can tell)",
         [&] {
             WriteZip(bad, {{"gnledger.cds", RandomBytes(20000, 7)}}, "secret", ZIP_CM_STORE);
             std::string b = ReadFile(bad);
             b[10000] ^= 0x01;
             WriteFile(bad, b);
         },
         "secret", "authentication code", false},
        {"cut short", [&] { WriteFile(bad, bytes.substr(0, bytes.size() - 200)); }, "secret", "ZIP", false},
        {"not a ZIP", [&] { WriteFile(bad, RandomBytes(5000, 9)); }, "secret", "ZIP", false},
        {"a ZIP without encryption",
         [&] {
             WriteZip(bad, {{"gnledger.cds", "rows"}}, nullptr);
         },
         "secret", "not AES-encrypted", false},
        {"a directory that is not empty",
         [&] {
             WriteFile(bad, bytes);
             fs::create_directories(out);
             WriteFile(out / "kept.txt", "the operator's");
         },
         "secret", "not empty", true},
        {"a file where the directory would be",
         [&] {
             WriteFile(bad, bytes);
             fs::create_directories(out.parent_path());
             WriteFile(out, "a file");
         },
         "secret", "not a directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp / "restored");
        fs::remove(bad);
        c.make();
        const std::vector<std::string> before = fs::exists(out) ? Tree(tmp.path()) : std::vector<std::string>{};
        try {
            RestoreToDir(bad, c.password, out);
            ADD_FAILURE() << "restored";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos) << "the password is never shown";
        }
        if (c.outStays) {
            EXPECT_EQ(Tree(tmp.path()), before);
        } else {
            EXPECT_FALSE(fs::exists(tmp / "restored"));
        }
    }
}

TEST(FleetRestoreDir, EntryNamesOfAnArchiveOfOursPass)
{
    for (const char* name : {"gnledger.cds", "ملاحظات.txt", "staged/notes.txt", "dir/", "a..b", "..a", "note:1.txt"})
        EXPECT_EQ(EntryNameProblem(name), "") << name;
}

TEST(FleetMysqlUrl, TheTargetIsReadOrRefusedWithItsReason)
{
    struct Case {
        const char* url;
        const char* user;
        const char* host;
        int port;
        const char* database;
        const char* says; // nullptr: accepted
    } cases[] = {
        {"mysql://root@127.0.0.1:3307/branch_sales", "root", "127.0.0.1", 3307, "branch_sales", nullptr},
        {"mysql://vendor@db.internal/restored", "vendor", "db.internal", 3306, "restored", nullptr},
        {"mysql://vendor@[::1]:3310/r", "vendor", "::1", 3310, "r", nullptr},
        {"mysql://vendor@[::1]/r", "vendor", "::1", 3306, "r", nullptr},
        {"mysql://root:hunter2@127.0.0.1/db", "", "", 0, "", "must not carry a password"},
        {"mysql://root:@127.0.0.1/db", "", "", 0, "", "must not carry a password"},
        {"http://root@127.0.0.1/db", "", "", 0, "", "mysql://"},
        {"mysql://127.0.0.1/db", "", "", 0, "", "USER@"},
        {"mysql://@127.0.0.1/db", "", "", 0, "", "user"},
        {"mysql://root@127.0.0.1", "", "", 0, "", "no database"},
        {"mysql://root@127.0.0.1/", "", "", 0, "", "database"},
        {"mysql://root@127.0.0.1/a/b", "", "", 0, "", "database"},
        {"mysql://root@/db", "", "", 0, "", "host"},
        {"mysql://root@host:/db", "", "", 0, "", "empty port"},
        {"mysql://root@host:0/db", "", "", 0, "", "1 to 65535"},
        {"mysql://root@host:65536/db", "", "", 0, "", "1 to 65535"},
        {"mysql://root@host:33o6/db", "", "", 0, "", "1 to 65535"},
        {"mysql://root@[::1/db", "", "", 0, "", "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.says) {
            const MysqlTarget t = ParseMysqlUrl(c.url);
            EXPECT_EQ(t.user, c.user);
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, c.port);
            EXPECT_EQ(t.database, c.database);
            EXPECT_EQ(t.password, "");
            continue;
        }
        try {
            ParseMysqlUrl(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        }
    }
}

} // namespace
} // namespace linkhub::fleet
