#include "transfer/FtpClient.hpp"

#include <gtest/gtest.h>

namespace linkhub::transfer {
namespace {

TEST(UploadDeadline, AMinutePlusTheBytesAtTheMinimumRate)
{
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

// A cap near or below the minimum rate would cut every capped upload of a
// large archive as stuck: the deadline then assumes half the cap.
TEST(UploadDeadline, ACappedUploadIsGivenTimeForItsCap)
{
    struct Row {
        int minKbps;
        int maxKbps; // 0: no cap
        int rate;
    };
    const Row rows[] = {
        {16, 0, 16}, {16, 1000, 16}, {16, 32, 16}, {16, 31, 15}, {16, 8, 4}, {16, 1, 1},
    };
    for (const Row& r : rows) {
        FtpConfig c;
        c.minRateKbps = r.minKbps;
        c.maxRateKbps = r.maxKbps;
        EXPECT_EQ(UploadDeadlineRateKbps(c), r.rate) << r.minKbps << " min, " << r.maxKbps << " max";
    }
    // 10 MiB at a cap of 8 KiB/s take 1280 s: the deadline is far beyond.
    FtpConfig capped;
    capped.maxRateKbps = 8;
    EXPECT_GT(UploadDeadlineSeconds(std::int64_t{10} << 20, UploadDeadlineRateKbps(capped)), 1280 * 3 / 2);
}

} // namespace
} // namespace linkhub::transfer
