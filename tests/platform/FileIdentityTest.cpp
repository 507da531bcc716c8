// Which file a path names: the identity the upload's resume record and the
// clean-up's comparison with the archive rest on.
#include "platform/Error.hpp"
#include "platform/FileIdentity.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using linkhub::FileIdentity;
using linkhub::test::TempDir;
using linkhub::test::WriteFile;

namespace {

TEST(FileIdentity, TheEntryItselfNeverThroughALink)
{
    TempDir dir;
    const std::string file = (dir.path() / "daily.cds").string();
    const std::string link = (dir.path() / "linked.cds").string();
    WriteFile(file, "12345");
    fs::create_symlink(file, link);

    const auto entry = linkhub::IdentityOfEntry(file);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, linkhub::IdentityOf(file, "test"));
    EXPECT_EQ(entry->size, 5u);
    // A link is not what it points to: no identity, though following it gives the file's.
    EXPECT_FALSE(linkhub::IdentityOfEntry(link).has_value());
    EXPECT_EQ(linkhub::IdentityOf(link, "test"), *entry);
    EXPECT_FALSE(linkhub::IdentityOfEntry((dir.path() / "missing").string()).has_value());
    EXPECT_THROW(linkhub::IdentityOf((dir.path() / "missing").string(), "test"), linkhub::FileError);
}

TEST(FileIdentity, WholeSecondsRoundDownAlsoBefore1970)
{
    struct Case {
        std::int64_t ns;
        std::int64_t seconds;
    } cases[] = {
        {1765600000700000000, 1765600000},
        {1765600000000000000, 1765600000},
        {0, 0},
        {-1, -1},
        {-1000000000, -1},
        {-1500000000, -2},
    };
    for (const auto& c : cases) {
        FileIdentity id;
        id.mtimeNs = c.ns;
        EXPECT_EQ(id.MtimeSeconds(), c.seconds) << c.ns;
    }
}

TEST(FileIdentity, TheSecondsAreThoseStatGives)
{
    TempDir dir;
    const std::string file = (dir.path() / "daily.cds").string();
    WriteFile(file, "x");
    const timespec times[2] = {{1765600000, 700000000}, {1765600000, 700000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    const auto id = linkhub::IdentityOfEntry(file);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->MtimeSeconds(), static_cast<std::int64_t>(st.st_mtime));
    EXPECT_EQ(id->mtimeNs, 1765600000700000000);
}

} // namespace
