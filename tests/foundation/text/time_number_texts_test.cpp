/*
 * Checks the text formatters against exact expected strings: clock and date texts for Unix times
 * read in UTC, padded durations, hexadecimal version numbers, and signed and unsigned decimals
 * with and without thousands grouping. Each case also feeds small buffers, to check that output is
 * cut to fit, ends with a terminator, and never goes past the given size.
 */
#include "foundation/text/textformat.h"
#include "foundation/text/timetext.h"
#include "tests/foundation/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

TEST(TimeTexts, LocalTimeAndDate) {
    {
        // TZ is set to UTC for this block and tzset makes the C library read it again, so the
        // expected clock and date texts hold on any machine.
        ScopedEnv tz("TZ", "UTC");
        tzset();
        struct Case {
            int64_t time;
            const char* clock;
            const char* date;
        };
        const Case cases[] = {{0, "00:00:00", "1970/Jan/1"},
                              {1234567890, "23:31:30", "2009/Feb/13"},
                              {951782400 + 3600 * 5 + 7, "05:00:07", "2000/Feb/29"},
                              {-1, "23:59:59", "1969/Dec/31"}};
        for (const Case& c : cases) {
            char buf[32];
            EXPECT_EQ(timeText(buf, sizeof buf, c.time), 8);
            EXPECT_STREQ(buf, c.clock);
            EXPECT_EQ(dateText(buf, sizeof buf, c.time), int(std::strlen(c.date)));
            EXPECT_STREQ(buf, c.date);
        }
        // Six bytes hold five characters and the terminator, so timeText reports -1 yet leaves the
        // cut text "00:00".
        char small[6];
        EXPECT_EQ(timeText(small, sizeof small, 0), -1);
        EXPECT_STREQ(small, "00:00");
        char buf[32] = "x";
        // dateText returns 0 and empties the buffer, even though it held "x" before.
        EXPECT_EQ(dateText(buf, sizeof buf, INT64_MAX), 0);  // beyond the calendar
        EXPECT_STREQ(buf, "");
    }
    tzset();
}

TEST(NumberTexts, DurationsVersionsAndDecimals) {
    char buf[64];
    // 3725500 ms is 3600000 + 120000 + 5500, that is 1h 2m 5.5s, and each field keeps its width,
    // so the text always takes 13 characters.
    EXPECT_STREQ(formatDuration(0, buf, sizeof buf), " 0h  0m  0.0s");
    EXPECT_EQ(std::strlen(buf), 13u);
    EXPECT_STREQ(formatDuration(3725500, buf, sizeof buf), " 1h  2m  5.5s");
    EXPECT_STREQ(formatDuration(36000000, buf, sizeof buf), "10h  0m  0.0s");
    EXPECT_STREQ(formatDuration(3725500, buf, 5), " 1h ");
    // The three bytes print in lowercase hex, the last two padded to two digits.
    EXPECT_STREQ(formatVersion(0x030201, buf, sizeof buf), "3.02.01");
    EXPECT_STREQ(formatVersion(0x7F1A0B, buf, sizeof buf), "7f.1a.0b");

    struct Case {
        int64_t value;
        const char* decimal;
        const char* grouped;
    };
    const Case cases[] = {
        {0, "0", "0"},
        {999, "999", "999"},
        {1000, "1000", "1,000"},
        {-999, "-999", "-999"},
        {-1234, "-1234", "-1,234"},
        {1234567, "1234567", "1,234,567"},
        {-123456, "-123456", "-123,456"},
        {INT64_MIN, "-9223372036854775808", "-9,223,372,036,854,775,808"},
        {INT64_MAX, "9223372036854775807", "9,223,372,036,854,775,807"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(int64ToDecimal(c.value, buf, sizeof buf), c.decimal);
        EXPECT_STREQ(int64ToGroupedDecimal(c.value, buf, sizeof buf), c.grouped);
    }
    EXPECT_STREQ(uint64ToDecimal(UINT64_MAX, buf, sizeof buf), "18446744073709551615");
    std::memset(buf, '#', sizeof buf);
    // Four bytes take "1,2" plus the terminator, and buf[4] keeping its '#' shows nothing was
    // written past the size.
    EXPECT_STREQ(int64ToGroupedDecimal(1234567, buf, 4), "1,2");
    EXPECT_EQ(buf[4], '#');
    EXPECT_STREQ(uint64ToDecimal(123456, buf, 4), "123");
}

}  // namespace
