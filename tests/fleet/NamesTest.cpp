#include "fleet/Names.hpp"

#include <gtest/gtest.h>

namespace linkhub::fleet {
namespace {

TEST(FleetNames, ArchiveAndUploadNamesGiveTheBranch)
{
    struct Case {
        const char* name;
        const char* archive; // nullptr: not a branch's archive
        const char* upload;  // nullptr: not a branch's upload
    } cases[] = {
        {"sales.r", "sales", nullptr},     {"sales.r.part", nullptr, "sales"},
        {"فرع جدة.r", "فرع جدة", nullptr}, {".r", nullptr, nullptr},
        {"..r", nullptr, nullptr},         {".hidden.r", nullptr, nullptr},
        {"a/b.r", nullptr, nullptr},       {"a\\b.r", nullptr, nullptr},
        {"bad\nname.r", nullptr, nullptr}, {"sales.rar", nullptr, nullptr},
        {"sales.R", nullptr, nullptr},     {"sales.r.part.r", "sales.r.part", nullptr},
    };
    for (const Case& c : cases) {
        const auto a = BranchOfArchive(c.name);
        const auto u = BranchOfUpload(c.name);
        EXPECT_EQ(a.has_value(), c.archive != nullptr) << c.name;
        EXPECT_EQ(u.has_value(), c.upload != nullptr) << c.name;
        if (a && c.archive) {
            EXPECT_EQ(*a, c.archive);
        }
        if (u && c.upload) {
            EXPECT_EQ(*u, c.upload);
        }
    }
    EXPECT_FALSE(BranchOfArchive(std::string(201, 'x') + ".r"));
}

} // namespace
} // namespace linkhub::fleet
