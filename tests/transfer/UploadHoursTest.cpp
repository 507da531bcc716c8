// [ftp] upload_hours: which minutes of the day an upload may start in, and
// which values the settings refuse.
#include "platform/CalendarTime.hpp"
#include "transfer/UploadHours.hpp"

#include <gtest/gtest.h>

namespace linkhub {
namespace {

int At(int hour, int minute = 0) { return hour * 60 + minute; }

TEST(UploadHours, AnUploadStartsOnlyInsideTheWindow)
{
    struct Row {
        const char* value;
        int minute;
        bool inside;
    };
    const Row rows[] = {
        // Across midnight: the evening and the early morning.
        {"20-06", At(20), true},      // the first minute
        {"20-06", At(19, 59), false}, // just before
        {"20-06", At(23, 59), true},
        {"20-06", At(0), true},     // midnight
        {"20-06", At(5, 59), true}, // the last minute
        {"20-06", At(6), false},    // the end is not part of it
        {"20-06", At(12), false},
        // Within one day.
        {"09:30-17:15", At(9, 29), false},
        {"09:30-17:15", At(9, 30), true},
        {"09:30-17:15", At(17, 14), true},
        {"09:30-17:15", At(17, 15), false},
        {"09:30-17:15", At(23), false},
        {"9-17", At(8, 59), false},
        {"9-17", At(9), true},
        // To midnight, from midnight, and every hour.
        {"22-24", At(23, 59), true},
        {"22-24", At(0), false},
        {"0-6", At(0), true},
        {"0-6", At(6), false},
        {"00-24", At(0), true},
        {"00-24", At(12), true},
        {"00-24", At(23, 59), true},
        // No window: any time.
        {"", At(3), true},
        {"", At(15), true},
    };
    for (const Row& r : rows) {
        UploadHours h;
        ASSERT_EQ(ParseUploadHours("upload_hours", r.value, h), "") << r.value;
        EXPECT_EQ(h.Contains(r.minute), r.inside) << r.value << " at minute " << r.minute;
    }
}

TEST(UploadHours, IsReadAsTheLogShowsIt)
{
    struct Row {
        const char* value;
        const char* text;
    };
    for (const Row& r : {Row{"20-06", "20:00-06:00"}, Row{"9-17", "09:00-17:00"}, Row{"21:30-05:45", "21:30-05:45"},
                         Row{"22 - 24", "22:00-24:00"}, Row{"00-24", "00:00-24:00"}}) {
        UploadHours h;
        ASSERT_EQ(ParseUploadHours("upload_hours", r.value, h), "") << r.value;
        EXPECT_EQ(h.Text(), r.text) << r.value;
        EXPECT_TRUE(h.Limited()) << r.value;
    }
    UploadHours none;
    ASSERT_EQ(ParseUploadHours("upload_hours", "", none), "");
    EXPECT_FALSE(none.Limited());
}

TEST(UploadHours, BadValuesAreRefusedAndLeaveTheWindowAsItWas)
{
    const char* const bad[] = {
        "20",                                                  // one end
        "20-",      "-06",         "20-06-08",                 // ends missing or too many
        "25-06",    "20-25",                                   // no such hour
        "24-06",    "24:00-06",                                // 24 only ends a window
        "20-24:30", "20:60-06",    "20:5-06",     "20:055-06", // minutes
        "8pm-6am",  "20h-06h",     "20.00-06.00", "123-4",     // not the form
        "06-06",    "06:30-06:30",                             // begins where it ends
    };
    for (const char* value : bad) {
        UploadHours h;
        h.from = At(1);
        h.to = At(2);
        const std::string why = ParseUploadHours("upload_hours", value, h);
        EXPECT_NE(why, "") << value << ": taken";
        EXPECT_NE(why.find("'upload_hours'"), std::string::npos) << why;
        EXPECT_NE(why.find(value), std::string::npos) << why;
        EXPECT_EQ(h.from, At(1)) << value;
        EXPECT_EQ(h.to, At(2)) << value;
    }
}

// The agent's clock gives seconds: the window is in the machine's local time.
TEST(UploadHours, SecondsAreJudgedInLocalTime)
{
    UploadHours h;
    ASSERT_EQ(ParseUploadHours("upload_hours", "20-06", h), "");
    const std::int64_t base = 1'800'000'000;
    const std::tm local = LocalCalendar(base);
    const std::int64_t midnight = base - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    EXPECT_TRUE(h.ContainsTime(midnight + 21 * 3600));
    EXPECT_FALSE(h.ContainsTime(midnight + 12 * 3600));
    EXPECT_TRUE(h.ContainsTime(midnight + 5 * 3600 + 59 * 60 + 59));
    EXPECT_FALSE(h.ContainsTime(midnight + 6 * 3600));
}

} // namespace
} // namespace linkhub
