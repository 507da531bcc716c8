#include "transfer/FtpClient.hpp"

#include <gtest/gtest.h>

namespace linkhub::transfer {
namespace {

TEST(UploadDeadline, AMinutePlusTheBytesAtTheMinimumRate) {
    struct Row {
        std::int64_t bytes;
        int kbps;
        long seconds;
    };
    const Row rows[] = {
        {0, 16, 60},
        {1, 16, 61},
        {16 * 1024, 16, 61},
        {16 * 1024 + 1, 16, 62},
        {std::int64_t{10} << 20, 16, 60 + 640},
        {std::int64_t{10} << 20, 1024, 70},
        {std::int64_t{4} << 30, 16, 60 + 262144}, // a 4 GiB archive on a slow link
    };
    for (const Row& r : rows)
        EXPECT_EQ(UploadDeadlineSeconds(r.bytes, r.kbps), r.seconds) << r.bytes << " bytes at " << r.kbps;
}

} // namespace
} // namespace linkhub::transfer
