// The agent's own check of an archive before it is sent (is it ours: does
// every entry open with the password?) on linkhub-pack's archives of both
// methods. On Windows the check goes through the Windows build's libzip,
// which opens an entry only if it can decompress its method.
#include "cycle/ArchiveContents.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace linkhub {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(ArchiveCheck, EveryEntryOfLinkhubPacksArchivesOpensWithThePasswordOnly)
{
    std::mt19937 rng(4);
    std::string text;
    while (text.size() < 300000)
        text += "قيد " + std::to_string(rng() % 100000) + ";";
    for (const char* method : {"bzip2", "deflate"}) {
        SCOPED_TRACE(method);
        TempDir dir;
        WriteFile(dir / "gnledger.cds", text);
        WriteFile(dir / "empty.cds", "");
        const std::string archive = (dir / "a.r").string();
        const auto r = test::Run(
            {LINKHUB_PACK_PROGRAM, "a", "-m", method, "-psecret", archive, (dir / "*.cds").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string why;
        EXPECT_TRUE(ArchiveOpensWithPassword(archive, "secret", why)) << why;
        why.clear();
        EXPECT_FALSE(ArchiveOpensWithPassword(archive, "other", why));
        EXPECT_NE(why.find("entry 0"), std::string::npos) << why;
    }
}

} // namespace
} // namespace linkhub
