// A file's identity on POSIX: device and inode through lstat, links never followed.
#include "platform/FileIdentity.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;

namespace {

TEST(FileIdentityPosix, TheEntryItselfNeverThroughALink)
{
    TempDir dir;
    const std::string file = (dir.path() / "daily.cds").string();
    const std::string link = (dir.path() / "linked.cds").string();
    WriteFile(file, "12345");
    // The link holds the file's full path, so following it reaches the very entry that was just
    // written.
    fs::create_symlink(file, link);

    const auto entry = linkhub::IdentityOfEntry(file);
    ASSERT_TRUE(entry.has_value());
    // A link is not what it points to: no identity, though following it gives the file's.
    EXPECT_FALSE(linkhub::IdentityOfEntry(link).has_value());
    EXPECT_EQ(linkhub::IdentityOf(link, "test"), *entry);
}

TEST(FileIdentityPosix, TheSecondsAreThoseStatGivesTheNanosecondsKept)
{
    TempDir dir;
    const std::string file = (dir.path() / "daily.cds").string();
    WriteFile(file, "x");
    // The access and modification times are both set to one whole second plus 0.7 s, so a fraction
    // exists that the seconds must drop.
    const timespec times[2] = {{1765600000, 700000000}, {1765600000, 700000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    // The expected values come from the system's own lstat rather than fixed numbers.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    const auto id = linkhub::IdentityOfEntry(file);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->MtimeSeconds(), static_cast<std::int64_t>(st.st_mtime));
    // 1765600000 s times 10^9 plus 700000000 ns gives 1765600000700000000: mtimeNs keeps the
    // fraction that MtimeSeconds drops.
    EXPECT_EQ(id->mtimeNs, 1765600000700000000);
    // The device and inode are widened to 64 bits for the comparison.
    EXPECT_EQ(id->volume, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(id->file, static_cast<std::uint64_t>(st.st_ino));
}

} // namespace
