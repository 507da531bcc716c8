// Staging and clean-up in real directories: what moves, what stays, what is
// logged and recorded in zfilnm.txt.
#include "platform/Clock.hpp"
#include "platform/Error.hpp"
#include "shell/FrontEnd.hpp"
#include "shell/TMainW.hpp"
#include "support/TestSupport.hpp"
#include "transfer/PartOrigin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <set>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using linkhub::test::ReadFile;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Header lines that the window writes to Memo1: kStaging when staging begins, kCleanUp when
// clean-up begins, and kCleanedUp near the end of a finished clean-up.
const std::string kStaging = "نءسخ الملفات";
const std::string kCleanUp = "حذف الملفات";
const std::string kCleanedUp = "تم حذف جميع الملفات";

// Direct children of dir by file name only. The set loses listing order, so tests that check order
// read the Memo1 log instead.
std::set<std::string> Names(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Every path under `dir`, for "nothing changed" checks.
std::set<std::string> Tree(const fs::path& dir)
{
    // Full path strings of every entry at any depth. Two snapshots show whether anything was
    // added, removed or renamed, though not whether content changed.
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        all.insert(e.path().string());
    return all;
}

// A window whose working directory is <home>/db1mysql for database db1, with an empty log, a
// recording clock and a null front end. home, clock and ui are declared before w so the window is
// built after what it refers to.
class StagingTest : public ::testing::Test {
protected:
    StagingTest() : w(home.path(), linkhub::Config{}, clock, ui)
    {
        w.databaseName = "db1";
        w.workDir = (home / "db1mysql").string();
        fs::create_directories(w.workDir);
        // Cleared so that each test's log expectations start from the first line that staging or
        // clean-up writes.
        w.Memo1.Clear();
    }

    fs::path Work(const std::string& name = "") const { return fs::path(w.workDir) / name; }
    fs::path Backup(const std::string& name = "") const { return Work("backup") / name; }
    // zfilnm.txt lives in home, not in the working directory.
    std::string Zfilnm() const { return ReadFile(home / "zfilnm.txt"); }

    TempDir home;
    linkhub::RecordingClock clock;
    linkhub::NullFrontEnd ui;
    linkhub::TMainW w;
};

// Staging creates backup and backup/bak if needed, lists the working directory, and records the
// last processed entry's name with CRLF in zfilnm.txt. Here backup is the only entry, so it is the
// one counted, logged and recorded.
TEST_F(StagingTest, WorkingDirectoryWithOnlyBackupMovesNothingAndRecordsBackup)
{
    fs::create_directories(Backup());

    w.StageLocalFiles();

    EXPECT_THAT(w.Memo1.Lines(), ElementsAre(kStaging, w.workDir + "/backup"));
    EXPECT_EQ(w.stagedCount, 1);
    EXPECT_EQ(w.lastFileName, "backup");
    EXPECT_EQ(Zfilnm(), "backup\r\n");
    EXPECT_EQ(w.backupDir, w.workDir + "/backup/");
    EXPECT_EQ(w.bakDir, w.workDir + "/backup/bak");
    EXPECT_TRUE(fs::is_directory(Backup("bak")));
    // The clock records one wait of 3000 instead of sleeping.
    EXPECT_THAT(clock.waits, ElementsAre(3000));
    // The view shows the listed directory, and it moved there once.
    EXPECT_EQ(w.edSizeFilter.text, w.workDir);
    EXPECT_EQ(w.ShellList.folder, w.workDir + "/");
    EXPECT_THAT(w.ShellList.items, ElementsAre("backup"));
    // processed counts the requests for the front end to process events, and a staging with
    // entries makes one such request.
    EXPECT_EQ(ui.processed, 1);
}

// Entries are visited in byte order of their names, so ".hidden" and "A.txt" come before the
// lowercase names, with "backup" falling among them. Regular files move into backup; directories
// such as backup and sub are logged and counted but stay where they are, and sub's contents are
// untouched.
TEST_F(StagingTest, MovesFilesInFolderOrderAndLeavesDirectories)
{
    WriteFile(Work("b.txt"), "bee");
    WriteFile(Work("A.txt"), "ay");
    WriteFile(Work(".hidden"), "h");
    WriteFile(Work("c d.txt"), "blank inside");
    WriteFile(Work("sub/inner.txt"), "stays");

    w.StageLocalFiles();

    EXPECT_THAT(w.Memo1.Lines(),
                ElementsAre(kStaging, w.workDir + "/.hidden", w.workDir + "/A.txt", w.workDir + "/b.txt",
                            w.workDir + "/backup", w.workDir + "/c d.txt", w.workDir + "/sub"));
    EXPECT_EQ(Names(Work()), (std::set<std::string>{"backup", "sub"}));
    EXPECT_EQ(ReadFile(Work("sub/inner.txt")), "stays");
    EXPECT_EQ(Names(Backup()), (std::set<std::string>{".hidden", "A.txt", "b.txt", "bak", "c d.txt"}));
    EXPECT_EQ(ReadFile(Backup("c d.txt")), "blank inside");
    EXPECT_EQ(ReadFile(Backup("b.txt")), "bee");
    // Six entries are counted, backup and sub included, though only four moved.
    EXPECT_EQ(w.stagedCount, 6);
    EXPECT_EQ(w.lastFileName, "sub");
    EXPECT_EQ(Zfilnm(), "sub\r\n");
}

// stagedCount counts every listed entry, while processing stops after 1999 of them. The log holds
// its header plus 1999 entry lines, and zfilnm.txt records the last processed entry, not the last
// listed one.
TEST_F(StagingTest, At2500EntriesTheFirst1999AreMovedAndAllCounted)
{
    fs::create_directories(Backup());
    char name[16];
    for (int i = 0; i < 2499; ++i) {
        std::snprintf(name, sizeof name, "f%04d", i);
        WriteFile(Work(name), name);
    }

    w.StageLocalFiles();

    // "backup" sorts first, so f0000 .. f1997 are the 2nd .. 1999th entries.
    EXPECT_EQ(w.stagedCount, 2500);
    EXPECT_EQ(w.lastFileName, "f1997");
    EXPECT_EQ(Zfilnm(), "f1997\r\n");
    EXPECT_EQ(w.Memo1.Count(), 1u + 1999u);
    EXPECT_EQ(w.Memo1.Lines().back(), w.workDir + "/f1997");
    EXPECT_EQ(Names(Backup()).size(), 1998u + 1u); // the files and bak
    EXPECT_EQ(Names(Work()).size(), 501u + 1u);    // f1998 .. f2498 and backup
    EXPECT_TRUE(fs::exists(Backup("f1997")));
    EXPECT_TRUE(fs::exists(Work("f1998")));
    EXPECT_EQ(ui.processed, 1);
}

// Names are used byte for byte and never trimmed. A control character is written to the log as
// \xNN, so the tab appears as \x09, while the file itself keeps its name.
TEST_F(StagingTest, AnEntryIsAddressedByItsRealName)
{
    WriteFile(Work("  spaced.txt "), "surrounded");
    WriteFile(Work("tail.txt\t "), "trailing");

    w.StageLocalFiles();

    // Blanks belong to the name: both move, and the log shows the real names.
    EXPECT_THAT(w.Memo1.Lines(), ElementsAre(kStaging, w.workDir + "/  spaced.txt ", w.workDir + "/backup",
                                             w.workDir + "/tail.txt\\x09 "));
    EXPECT_EQ(ReadFile(Backup("  spaced.txt ")), "surrounded");
    EXPECT_EQ(ReadFile(Backup("tail.txt\t ")), "trailing");
    EXPECT_EQ(Names(Work()), (std::set<std::string>{"backup"}));
    EXPECT_EQ(w.lastFileName, "tail.txt\t ");
}

// Staging never overwrites: a name the agent writes itself, or one already in
// the backup set, travels under another name or waits in the working directory.
TEST_F(StagingTest, NoStagedFileReplacesAnother)
{
    struct Case {
        std::string name;     // in the working directory
        std::string waiting;  // content already in backup under that name ("" = none)
        std::string stagedAs; // where the new file lands ("" = it stays in the working directory)
        std::string logged;
    };
    // When the target name is taken, the file lands as "stem (2).ext". For "Nul.tar.gz" the stem
    // ends at the first dot, and names starting with a dot get the suffix at the end. Names the
    // agent writes in backup (the dataset .cds files, db1.r, dot-prefixed temporary names and bak)
    // are matched without regard to case, as are Windows device names. In these cases a waiting
    // notes.txt causes a rename, while a waiting data.cds keeps the new file in the working
    // directory.
    const std::vector<Case> cases = {
        {"notes.txt", "MONDAY", "notes (2).txt", "staged under another name"},
        {"data.cds", "MONDAY", "", "still waits in the backup set"},
        {"gnledger.cds", "", "gnledger (2).cds", "is the agent's own"},
        {"items.cds", "", "items (2).cds", "is the agent's own"},
        {"db1.r", "", "db1 (2).r", "is the agent's own"},
        {".notes.tmp-abcd1234", "", ".notes.tmp-abcd1234 (2)", "is the agent's own"},
        {".db1.r.scratch-abcd1234", "", ".db1.r.scratch-abcd1234 (2)", "is the agent's own"},
        {"bak", "", "bak (2)", "is the agent's own"},
        // Case means nothing on Windows: these are the agent's names there too.
        {"GNLEDGER.CDS", "", "GNLEDGER (2).CDS", "is the agent's own"},
        {"DB1.R", "", "DB1 (2).R", "is the agent's own"},
        // Windows device names: no file can take them, in any case, with any extension.
        {"AUX.cds", "", "AUX (2).cds", "is the agent's own"},
        {"com1.cds", "", "com1 (2).cds", "is the agent's own"},
        {"Nul.tar.gz", "", "Nul (2).tar.gz", "is the agent's own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case so that no file from an earlier case remains in either directory.
        fs::remove_all(Work());
        fs::create_directories(Work());
        w.Memo1.Clear();
        if (!c.waiting.empty())
            WriteFile(Backup(c.name), c.waiting);
        WriteFile(Work(c.name), "TUESDAY");

        w.StageLocalFiles();

        if (!c.waiting.empty()) {
            EXPECT_EQ(ReadFile(Backup(c.name)), c.waiting);
        }
        if (c.stagedAs.empty()) {
            EXPECT_EQ(ReadFile(Work(c.name)), "TUESDAY");
        } else {
            EXPECT_FALSE(fs::exists(Work(c.name)));
            EXPECT_EQ(ReadFile(Backup(c.stagedAs)), "TUESDAY");
        }
        EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr(c.logged)));
    }
}

// 251 'l's plus ".txt" make 255 bytes, so adding " (2)" cannot give a usable name. With a
// directory already at the target, the move fails and the file stays, while other.txt still moves
// and the single wait still happens.
TEST_F(StagingTest, AMoveThatFailsLeavesTheSourceInPlace)
{
    // A directory of the same name in backup, and a name so long that no
    // other name can be made from it: the file cannot be staged.
    const std::string longName = std::string(251, 'l') + ".txt";
    fs::create_directories(Backup(longName));
    WriteFile(Work(longName), "the branch's only copy");
    WriteFile(Work("other.txt"), "moves");

    w.StageLocalFiles();

    EXPECT_EQ(ReadFile(Work(longName)), "the branch's only copy");
    EXPECT_TRUE(fs::is_directory(Backup(longName)));
    EXPECT_EQ(ReadFile(Backup("other.txt")), "moves");
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr("not moved, left in place")));
    EXPECT_THAT(clock.waits, ElementsAre(3000));
}

// If backup or backup/bak is a symbolic link, staging throws before moving anything, and the
// directory the link points to stays exactly as it was.
TEST_F(StagingTest, ABackupDirectoryThatIsALinkStopsTheRunAndMovesNothing)
{
    TempDir elsewhere;
    WriteFile(elsewhere / "foreign.cds", "not the branch's");
    for (const std::string link : {"backup", "backup/bak"}) {
        SCOPED_TRACE(link);
        fs::remove_all(Work());
        fs::create_directories(Work());
        // In the bak case a real backup directory exists, so only bak is the link.
        if (link != "backup")
            fs::create_directories(Work("backup"));
        fs::create_directory_symlink(elsewhere.path(), Work(link));
        WriteFile(Work("a.cds"), "stays");
        const auto before = Tree(elsewhere.path());

        EXPECT_THROW(w.StageLocalFiles(), linkhub::Error);

        EXPECT_EQ(ReadFile(Work("a.cds")), "stays");
        EXPECT_EQ(Tree(elsewhere.path()), before);
    }
}

// A symbolic link moves as a link with its target unchanged and is not followed. A FIFO stays in
// place with a log line, and a newline in a name is logged as \x0A so every log line stays a
// single line.
TEST_F(StagingTest, LinksMoveAsLinksAndSpecialFilesStay)
{
    TempDir elsewhere;
    WriteFile(elsewhere / "secret.txt", "outside the working directory");
    fs::create_symlink(elsewhere / "secret.txt", Work("link.cds"));
    ASSERT_EQ(::mkfifo(Work("pipe.cds").c_str(), 0600), 0);
    WriteFile(Work("bad\nname.txt"), "escaped in the log");

    w.StageLocalFiles();

    EXPECT_TRUE(fs::is_symlink(Backup("link.cds")));
    EXPECT_EQ(fs::read_symlink(Backup("link.cds")), elsewhere / "secret.txt");
    EXPECT_TRUE(fs::is_fifo(Work("pipe.cds")));
    EXPECT_EQ(ReadFile(Backup("bad\nname.txt")), "escaped in the log");
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains("left in place, not a file: " + w.workDir + "/pipe.cds"));
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(w.workDir + "/bad\\x0Aname.txt"));
    for (const auto& line : w.Memo1.Lines())
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// backup is made read and execute only, so nothing can be created in it. The file must then stay
// in the working directory rather than be lost, and zfilnm.txt still records "backup", the last
// listed entry.
TEST_F(StagingTest, AReadOnlyBackupDirectoryLosesNoFile)
{
    fs::create_directories(Backup("bak"));
    WriteFile(Work("a.txt"), "keep me");
    fs::permissions(Backup(), fs::perms::owner_read | fs::perms::owner_exec);

    // Permissions do not bind root: stage as an ordinary user then.
    if (::geteuid() == 0) {
        // As root, the whole home tree is handed to this uid, with lchown reaching the links
        // themselves. Staging then runs in a forked child that first drops its groups, gid and
        // uid. Exit code 2 marks a failed drop and 3 an exception, and the parent requires 0.
        const uid_t nobody = 65534;
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(home.path().c_str(), nobody, nobody), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child works on its own copy of the process, so only its effects on the file system
        // reach the parent, which checks them below.
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(2);
            try {
                w.StageLocalFiles();
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
        w.StageLocalFiles();
    }

    // Permissions are restored first so that the checks can look into backup.
    fs::permissions(Backup(), fs::perms::owner_all);
    EXPECT_EQ(ReadFile(Work("a.txt")), "keep me");
    EXPECT_FALSE(fs::exists(Backup("a.txt")));
    EXPECT_EQ(Zfilnm(), "backup\r\n");
}

// With an empty workDir, staging and clean-up each log their header and a "not known" line and
// stop. Neither touches the file system, waits or pumps events, and staging sets stagedCount to 0.
// archivePath points at /backup to show that clean-up leaves it alone too.
TEST_F(StagingTest, AnEmptyWorkingDirectoryTouchesNothing)
{
    WriteFile(home / "zfilnm.txt", "earlier\r\n");
    WriteFile(home / "stray.txt", "x");
    w.workDir.clear();
    w.stagedCount = 7;
    w.lastFileName = "earlier";
    const auto before = Tree(home.path());

    w.StageLocalFiles();
    w.archivePath = "/backup/db1.r";
    w.CleanUpBackupSet();

    EXPECT_EQ(Tree(home.path()), before);
    EXPECT_EQ(Zfilnm(), "earlier\r\n");
    EXPECT_EQ(w.stagedCount, 0); // so the run neither exports nor compresses
    EXPECT_FALSE(fs::exists("/backup"));
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(ui.processed, 0);
    // Five lines: two from staging and three from clean-up, the middle one of which is not
    // checked.
    ASSERT_EQ(w.Memo1.Count(), 5u);
    EXPECT_EQ(w.Memo1[0], kStaging);
    EXPECT_THAT(w.Memo1[1], HasSubstr("working directory is not known"));
    EXPECT_EQ(w.Memo1[2], kCleanUp);
    EXPECT_THAT(w.Memo1[4], HasSubstr("working directory is not known"));
}

// ---- clean-up

class CleanUpTest : public StagingTest {
protected:
    // A backup set as a run leaves it: dataset files, a staged file the
    // archiver does not take, and the archive built from the *.cds files.
    void SetUpBackupSet(const std::string& extra = "")
    {
        // Each call rewrites the dataset files, a staged non-.cds file and an older copy in bak,
        // then packs, so the archive differs whenever extra does.
        WriteFile(Backup("gnledger.cds"), "g" + extra);
        WriteFile(Backup("items.cds"), "i");
        WriteFile(Backup("x y.txt"), "staged");
        WriteFile(Backup("bak/older.r"), "kept before");
        Pack();
    }
    // Packs every *.cds file in backup into db1.r with password "test" using the build's pack
    // program. It then records that archive's identity in upload.state as the one the server
    // accepted, which is what clean-up later compares against.
    void Pack()
    {
        w.archivePath = Backup("db1.r").string();
        const auto r = linkhub::test::Run(
            {LINKHUB_PACK_PROGRAM, "a", "-ptest", w.archivePath, Backup("*.cds").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // Kept for comparison with the copy that clean-up leaves in bak.
        archive = ReadFile(w.archivePath);
        // As the upload leaves it: the archive the server confirmed.
        linkhub::transfer::RecordPartOrigin((home / "upload.state").string(),
                                            linkhub::transfer::ArchiveIdentity(w.archivePath));
    }
    std::string archive;
};

// Clean-up names the copy in bak after zfilnm.txt's first line, followed by a UTC stamp from the
// recording clock and ".r". It deletes every backup file the archive holds, plus the leftover
// ".tmp-" file of one of them. Files the archive lacks are kept with a log line, and the archive's
// own removal from backup is logged last.
TEST_F(CleanUpTest, KeepsACopyAndDeletesWhatTheArchiveHolds)
{
    SetUpBackupSet();
    // Staged after the archive was built: it has not left the machine.
    WriteFile(Backup("late.cds"), "late");
    // A dataset file whose export a crash interrupted.
    WriteFile(Backup(".gnledger.cds.tmp-abcd1234"), "half");
    // Only the first line of zfilnm.txt is read for the copy's name.
    WriteFile(home / "zfilnm.txt", "last.txt\r\n");

    w.CleanUpBackupSet();

    EXPECT_EQ(w.lastFileName, "last.txt");
    EXPECT_EQ(w.bakArchivePath, w.workDir + "/backup/bak/last.txt.20270115T080000Z.r");
    EXPECT_EQ(ReadFile(Backup("bak/last.txt.20270115T080000Z.r")), archive);
    EXPECT_EQ(ReadFile(Backup("bak/older.r")), "kept before");
    EXPECT_EQ(Names(Backup()), (std::set<std::string>{"bak", "late.cds", "x y.txt"}));
    // Unlike after staging, backupDir has no trailing slash here.
    EXPECT_EQ(w.backupDir, w.workDir + "/backup");
    const std::string b = w.workDir + "/backup/";
    EXPECT_THAT(w.Memo1.Lines(),
                ElementsAre(kCleanUp, "", "delete t", b + ".gnledger.cds.tmp-abcd1234", "delete t", b + "gnledger.cds",
                            "delete t", b + "items.cds", "kept, not in the uploaded archive: " + b + "late.cds",
                            "kept, not in the uploaded archive: " + b + "x y.txt", "delete t", b + "db1.r", "",
                            kCleanedUp, ""));
    EXPECT_EQ(w.edSizeFilter.text, w.workDir + "/backup");
    EXPECT_EQ(w.ShellList.folder, w.workDir + "/backup/");
    EXPECT_EQ(ui.processed, 1);
    EXPECT_TRUE(clock.waits.empty());
}

// When the archive's listing cannot be read, every staged file stays. The archive still moves to
// bak because it matches the recorded upload.
TEST_F(CleanUpTest, AnArchiveItCannotReadDeletesNothing)
{
    SetUpBackupSet();
    WriteFile(w.archivePath, "not a zip archive");
    linkhub::transfer::RecordPartOrigin((home / "upload.state").string(),
                                        linkhub::transfer::ArchiveIdentity(w.archivePath));
    WriteFile(home / "zfilnm.txt", "last\r\n");

    w.CleanUpBackupSet();

    // The archive itself goes to bak as every uploaded one does; no staged file is deleted.
    EXPECT_EQ(Names(Backup()), (std::set<std::string>{"bak", "gnledger.cds", "items.cds", "x y.txt"}));
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr("cannot read the archive's contents")));
}

// The archive is repacked after upload.state was saved, and the old record is put back. Its
// identity then no longer matches, so nothing is removed, not even db1.r.
TEST_F(CleanUpTest, AnArchiveReplacedSinceItsUploadDeletesNothing)
{
    SetUpBackupSet();
    WriteFile(home / "zfilnm.txt", "last\r\n");
    // A late archiver replaced the uploaded archive with one holding a file the server never got.
    WriteFile(Backup("never-sent.cds"), "n");
    const std::string uploaded = ReadFile(home / "upload.state");
    Pack();
    WriteFile(home / "upload.state", uploaded);

    w.CleanUpBackupSet();

    EXPECT_EQ(Names(Backup()),
              (std::set<std::string>{"bak", "db1.r", "gnledger.cds", "items.cds", "never-sent.cds", "x y.txt"}));
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr("no clean-up, nothing deleted")));
}

// A file that differs from its archived form is kept: gnledger.cds grows, and items.cds keeps its
// size but becomes one second newer.
TEST_F(CleanUpTest, AFileThatChangedSinceItWasArchivedStays)
{
    SetUpBackupSet();
    WriteFile(home / "zfilnm.txt", "last\r\n");
    const auto packedTime = fs::last_write_time(Backup("items.cds"));
    // Appended by a program still writing it; the other rewritten to the same size a second later.
    std::FILE* f = std::fopen(Backup("gnledger.cds").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("appended", f);
    std::fclose(f);
    WriteFile(Backup("items.cds"), "j");
    // It has the same one-byte size as "i", so only the modification time tells the two apart.
    fs::last_write_time(Backup("items.cds"), packedTime + std::chrono::seconds(1));

    w.CleanUpBackupSet();

    EXPECT_EQ(ReadFile(Backup("gnledger.cds")), "gappended");
    EXPECT_EQ(ReadFile(Backup("items.cds")), "j");
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr("kept, changed since it was archived")));
}

// One name holds a byte that is not valid UTF-8 and the other is hidden. Both are packed, matched
// by their raw bytes and deleted, which leaves only bak.
TEST_F(CleanUpTest, ANameThatIsNotUtf8IsRecognisedByItsBytes)
{
    fs::create_directories(Backup("bak"));
    WriteFile(Backup("caf\xE9.cds"), "latin-1 name");
    WriteFile(Backup(".hidden.cds"), "hidden");
    WriteFile(home / "zfilnm.txt", "last\r\n");
    w.archivePath = Backup("db1.r").string();
    const auto r = linkhub::test::Run(
        {LINKHUB_PACK_PROGRAM, "a", "-ptest", w.archivePath, Backup("*.cds").string(), Backup(".hidden.cds").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    linkhub::transfer::RecordPartOrigin((home / "upload.state").string(),
                                        linkhub::transfer::ArchiveIdentity(w.archivePath));

    w.CleanUpBackupSet();

    EXPECT_EQ(Names(Backup()), (std::set<std::string>{"bak"}));
}

// A copy named after nothing, or after the backup directory (the only entry
// of a run that staged nothing else), takes the database's name.
TEST_F(CleanUpTest, AnEmptyOrBackupBaseGivesTheCopyTheDatabasesName)
{
    // An empty first line, or one naming "backup", makes the copy take the database name db1.
    for (const std::string recorded : {"\r\nignored second line\r\n", "backup\r\n"}) {
        SCOPED_TRACE(recorded);
        fs::remove_all(Backup("bak"));
        w.lastFileName.clear();
        SetUpBackupSet();
        WriteFile(home / "zfilnm.txt", recorded);

        w.CleanUpBackupSet();

        EXPECT_EQ(ReadFile(Backup("bak/db1.20270115T080000Z.r")), archive);
        EXPECT_EQ(Names(Backup("bak")), (std::set<std::string>{"db1.20270115T080000Z.r", "older.r"}));
    }
}

// The name of a kept copy fits the file system's 255 bytes whatever the last
// staged name was, and is never cut inside a character.
TEST_F(CleanUpTest, ALongLastNameIsShortenedAndTheCopyIsKept)
{
    const std::string arabic = "\xD8\xB3"; // one two-byte character
    struct Case {
        std::string recorded;
        std::string base; // what the copy's name starts with
    } cases[] = {
        // 255 bytes less ".20270115T080000Z.r" leaves 236 for the base.
        {std::string(240, 'n') + ".cds", std::string(236, 'n')},
        {std::string(255, 'n'), std::string(236, 'n')},
        // Byte 236 is the second of a character: the character goes whole.
        {[&] {
             std::string a = "x";
             for (int i = 0; i < 120; ++i)
                 a += arabic;
             return a;
         }(),
         [&] {
             std::string a = "x";
             for (int i = 0; i < 117; ++i)
                 a += arabic;
             return a;
         }()},
    };
    // The stamp and ".r" take 19 bytes, leaving 236 for the base. Keeping 236 bytes of "x" plus
    // 120 two-byte characters would end inside the 118th character, so 117 characters stay, 235
    // bytes in all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded.size());
        fs::remove_all(Backup());
        SetUpBackupSet();
        WriteFile(home / "zfilnm.txt", c.recorded + "\r\n");

        w.CleanUpBackupSet();

        const std::string kept = c.base + ".20270115T080000Z.r";
        EXPECT_LE(kept.size(), 255u);
        EXPECT_EQ(w.bakArchivePath, w.workDir + "/backup/bak/" + kept);
        EXPECT_EQ(ReadFile(Backup("bak") / kept), archive);
        EXPECT_FALSE(fs::exists(w.archivePath));
        EXPECT_THAT(w.Memo1.Lines(), ::testing::Not(::testing::Contains(HasSubstr("no copy kept"))));
    }
}

// When the copy cannot be made (here: its path is longer than the system
// allows) the archive is not deleted: it stays, the run warns, and the next
// clean-up tries again.
TEST_F(CleanUpTest, AnArchiveThatCannotBeKeptStaysAndTheRunWarns)
{
    // A working directory so deep that backup/db1.r fits the path limit and
    // backup/bak/<name>.<UTC>.r does not.
    fs::path deep = home.path();
    // The path grows by components of at most 200 'd's until it is within 60 bytes of 4096, the
    // usual Linux path limit. backup/db1.r still fits, but bak/ plus 200 'z's, the stamp and ".r"
    // cannot.
    while (deep.string().size() < 4096 - 60)
        deep /= std::string(std::min<std::size_t>(200, 4096 - 60 - deep.string().size()), 'd');
    w.workDir = deep.string();
    w.lastFileName = "staged";
    w.report.Reset(0);
    fs::create_directories(Backup("bak"));
    WriteFile(Backup("gnledger.cds"), "g");
    Pack();
    WriteFile(home / "zfilnm.txt", std::string(200, 'z') + "\r\n");

    w.CleanUpBackupSet();

    EXPECT_EQ(ReadFile(w.archivePath), archive);
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr("no copy kept in bak, the archive stays")));
    ASSERT_EQ(w.report.warnings.size(), 1u);
    EXPECT_THAT(w.report.warnings[0], HasSubstr("could not be kept in bak (tried again at the next run)"));
    EXPECT_FALSE(fs::exists(Backup("gnledger.cds"))) << "what the uploaded archive holds went to the server";
}

// Retention counts copies in the order they were kept: a clock a year ahead
// (then put right) gives one copy a later time in its name than the newer ones.
TEST_F(CleanUpTest, PruningFollowsTheOrderTheCopiesWereKeptIn)
{
    // With keepCopies 2, three runs have the clock a year ahead, then at now, then an hour ahead.
    // The first copy kept carries the latest stamp, yet it is the one pruned, and older.r stays.
    linkhub::Config config;
    config.archive.keepCopies = 2;
    w.config() = config;
    WriteFile(home / "zfilnm.txt", "last\r\n");
    const std::int64_t now = clock.now;
    std::vector<std::string> kept;
    for (std::int64_t at : {now + 365 * 86400, now, now + 3600}) {
        clock.now = at;
        SetUpBackupSet(std::to_string(at));
        w.CleanUpBackupSet();
        w.PruneKeptCopies();
        kept.push_back(fs::path(w.bakArchivePath).filename().string());
    }

    EXPECT_EQ(Names(Backup("bak")), (std::set<std::string>{kept[1], kept[2], "older.r"}));
}

// The first line " name " keeps its blanks in the copy's name. A second copy in the same clock
// second gets "-2" before ".r", and an hour later the stamp itself differs.
TEST_F(CleanUpTest, TheRecordedLineIsUsedUntrimmedAndNoCopyOverwritesAnother)
{
    SetUpBackupSet("first");
    WriteFile(home / "zfilnm.txt", " name \r\n");
    w.CleanUpBackupSet();
    const std::string first = archive;
    SetUpBackupSet("second");
    w.CleanUpBackupSet(); // the same second: a serial tells them apart
    const std::string second = archive;
    clock.now += 3600;
    SetUpBackupSet("third");
    w.CleanUpBackupSet();

    EXPECT_EQ(ReadFile(Backup("bak/ name .20270115T080000Z.r")), first);
    EXPECT_EQ(ReadFile(Backup("bak/ name .20270115T080000Z-2.r")), second);
    EXPECT_EQ(ReadFile(Backup("bak/ name .20270115T090000Z.r")), archive);
    EXPECT_EQ(Names(Backup("bak")), (std::set<std::string>{" name .20270115T080000Z.r", " name .20270115T080000Z-2.r",
                                                           " name .20270115T090000Z.r", "older.r"}));
}

// The inode is the same before and after, so the archive was renamed into bak, not copied.
TEST_F(CleanUpTest, TheKeptCopyIsTheUploadedArchiveMovedNotCopied)
{
    SetUpBackupSet();
    WriteFile(home / "zfilnm.txt", "last\r\n");
    struct stat before {};
    ASSERT_EQ(::stat(w.archivePath.c_str(), &before), 0);

    w.CleanUpBackupSet();

    struct stat after {};
    ASSERT_EQ(::stat(w.bakArchivePath.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(w.archivePath));
}

// keep_copies: the newest copies stay, the oldest beyond the number go, and
// names the rule did not make are not counted or touched.
TEST_F(CleanUpTest, PruningKeepsTheNewestCopies)
{
    struct Case {
        int keep;
        std::set<std::string> left;
    };
    // In these cases the copies with the latest stamps stay, with "-2" ranking after the same
    // second without a serial. keep 0 and keep 9 both remove nothing, and older.r and notes.txt
    // are never counted.
    const Case cases[] = {
        {2, {"a.20270101T000000Z.r", "b.20270101T000000Z-2.r", "older.r", "notes.txt"}},
        {1, {"b.20270101T000000Z-2.r", "older.r", "notes.txt"}},
        {0,
         {"a.20261231T235959Z.r", "a.20270101T000000Z.r", "b.20270101T000000Z-2.r", "z.20261130T120000Z.r", "older.r",
          "notes.txt"}},
        {9,
         {"a.20261231T235959Z.r", "a.20270101T000000Z.r", "b.20270101T000000Z-2.r", "z.20261130T120000Z.r", "older.r",
          "notes.txt"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(Backup("bak"));
        fs::create_directories(Backup("bak"));
        for (const char* name : {"a.20261231T235959Z.r", "a.20270101T000000Z.r", "b.20270101T000000Z-2.r",
                                 "z.20261130T120000Z.r", "older.r", "notes.txt"})
            WriteFile(Backup("bak") / name, name);
        linkhub::Config config;
        config.archive.keepCopies = c.keep;
        w.config() = config;

        w.PruneKeptCopies();

        EXPECT_EQ(Names(Backup("bak")), c.left) << "keep_copies " << c.keep;
    }
}

// A first line containing path separators is refused with a log line. The name falls back to
// lastFileName, so the copy stays inside bak.
TEST_F(CleanUpTest, ARecordedNameThatLeadsOutOfBakIsNotUsed)
{
    SetUpBackupSet();
    w.lastFileName = "staged";
    WriteFile(home / "zfilnm.txt", "../../../escaped\r\n");

    w.CleanUpBackupSet();

    EXPECT_EQ(ReadFile(Backup("bak/staged.20270115T080000Z.r")), archive);
    EXPECT_FALSE(fs::exists(home / "escaped.r"));
    EXPECT_THAT(w.Memo1.Lines(), ::testing::Contains(HasSubstr("names no plain file name")));
}

// Without zfilnm.txt, clean-up throws FileError after its header and a blank line, before any file
// is moved or deleted.
TEST_F(CleanUpTest, WithoutZfilnmTheFileOpenErrorLeavesTheRunBeforeAnyChange)
{
    SetUpBackupSet();
    const auto before = Tree(home.path());

    EXPECT_THROW(w.CleanUpBackupSet(), linkhub::FileError);

    EXPECT_EQ(Tree(home.path()), before);
    EXPECT_THAT(w.Memo1.Lines(), ElementsAre(kCleanUp, ""));
}

// Staging records branch.cds in zfilnm.txt, so the copy is named after it. Both .cds files are in
// the archive and are deleted, leaving only bak in backup and only backup in the working
// directory.
TEST_F(CleanUpTest, AfterStagingAndCleanUpOnlyBakRemains)
{
    WriteFile(Work("branch.cds"), "d");
    w.StageLocalFiles();
    WriteFile(Backup("gnledger.cds"), "g");
    Pack();

    w.CleanUpBackupSet();

    EXPECT_EQ(Names(Backup()), (std::set<std::string>{"bak"}));
    EXPECT_EQ(Names(Backup("bak")), (std::set<std::string>{"branch.cds.20270115T080000Z.r"}));
    EXPECT_EQ(Names(Work()), (std::set<std::string>{"backup"}));
}

// With password "test", SetAsideForeignArchive leaves an archive packed with that password alone
// and writes nothing to the log. An archive with another password, no encryption or a damaged body
// is renamed to "db1 (2).r" with one log line.
TEST_F(CleanUpTest, AnArchiveThatIsNotOursIsSetAsideNotSent)
{
    struct Case {
        std::string what;
        std::function<void()> make;
        bool ours;
    };
    const std::vector<Case> cases = {
        {"ours", [this] { Pack(); }, true},
        {"another password",
         [this] {
             ASSERT_EQ(linkhub::test::Run(
                           {LINKHUB_PACK_PROGRAM, "a", "-pother", w.archivePath, Backup("*.cds").string()})
                           .status,
                       0);
         },
         false},
        {"not encrypted",
         [this] {
             // 7z with -tzip and no -p option writes an unencrypted zip.
             ASSERT_EQ(linkhub::test::Run({"7z", "a", "-tzip", w.archivePath, Backup("items.cds").string()}).status, 0);
         },
         false},
        {"damaged", [this] { WriteFile(w.archivePath, "PK\x03\x04 and then nothing"); }, false},
    };
    w.config().archive.password = "test";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a backup holding only items.cds, so the set-aside name is always
        // "db1 (2).r".
        fs::remove_all(Backup());
        WriteFile(Backup("items.cds"), "i");
        w.archivePath = Backup("db1.r").string();
        c.make();
        const std::string before = ReadFile(w.archivePath);
        w.Memo1.Clear();

        w.SetAsideForeignArchive();

        if (c.ours) {
            EXPECT_EQ(ReadFile(w.archivePath), before);
            EXPECT_TRUE(w.Memo1.Lines().empty());
        } else {
            EXPECT_FALSE(fs::exists(w.archivePath));
            EXPECT_EQ(ReadFile(Backup("db1 (2).r")), before);
            EXPECT_THAT(w.Memo1.Lines(), ElementsAre(HasSubstr("set aside as " + Backup("db1 (2).r").string())));
        }
    }
}

} // namespace
