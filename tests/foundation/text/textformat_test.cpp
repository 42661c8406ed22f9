/*
 * Checks printToBuffer, a bounded formatter that reports cut text as -1, and Timer. Timer holds
 * the start and lastLap counter ticks together with a tick frequency. elapsed measures from start,
 * lap from lastLap, and restart resets both. The Timer tests move start and lastLap back by
 * multiples of the frequency to fake past time without waiting.
 */
#include "foundation/text/textformat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(PrintToBuffer, ReportsCutTextWithMinusOneAndAlwaysTerminates) {
    struct Case {
        int size;
        const char* text;
        int result;
        const char* content;
    };
    // The text and its terminator must both fit: 8 characters in 8 bytes give "0123456" and -1. A
    // terminator is always written within the size.
    const Case cases[] = {
        {8, "0123456789", -1, "0123456"},  // cut
        {8, "01234567", -1, "0123456"},    // fits only without its terminator
        {8, "0123456", 7, "0123456"},
        {8, "", 0, ""},
        {1, "x", -1, ""},
        {1, "", 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(printToBuffer(buf, c.size, "%s", c.text), c.result) << c.size << " " << c.text;
        EXPECT_STREQ(buf, c.content);
        EXPECT_EQ(buf[c.size], '#') << "wrote past the bound";
    }
    char untouched[4] = {'a', 'b', 'c', 0};
    // A size of 0 or below writes nothing and returns 0.
    EXPECT_EQ(printToBuffer(untouched, 0, "%s", "xyz"), 0);
    EXPECT_EQ(printToBuffer(untouched, -5, "%s", "xyz"), 0);
    EXPECT_STREQ(untouched, "abc");

    char buf[32];
    EXPECT_EQ(printToBuffer(buf, sizeof buf, "%x.%02x.%02x", 3, 2, 1), 7);
    EXPECT_STREQ(buf, "3.02.01");
}

TEST(Timer, UnitsResolutionAndMissingCounter) {
    Timer t;
    EXPECT_GT(t.frequency, 0);
    EXPECT_EQ(t.start, t.lastLap);
    // A fresh timer reports 0 for each of these unit values.
    for (int unit : {0, 4, -1})
        EXPECT_EQ(t.elapsed(unit), 0) << unit;

    struct Case {
        int64_t frequency;
        int finest;
        int64_t resolutionNs;
    };
    // The resolution is 10^9 divided by the frequency in integer arithmetic: 999 Hz gives 1001001
    // ns and 999999 Hz gives 1000. The finest unit steps from 3 at 10^9 Hz down to 2 from 10^6 Hz,
    // 1 from 1000 Hz and 0 below that. A frequency of 0 gives 0 for both.
    const Case cases[] = {{1000000000, 3, 1}, {10000000, 2, 100}, {1000000, 2, 1000},
                          {999999, 1, 1000}, {1000, 1, 1000000}, {999, 0, 1001001}, {0, 0, 0}};
    for (const Case& c : cases) {
        t.frequency = c.frequency;
        EXPECT_EQ(t.getFinestUnit(), c.finest) << c.frequency;
        EXPECT_EQ(t.getResolutionNs(), c.resolutionNs) << c.frequency;
    }
    // Without a counter every measurement is 0.
    t.start -= 1000000000;
    for (int unit : {1, 2, 3}) {
        EXPECT_EQ(t.elapsed(unit), 0);
        EXPECT_EQ(t.lap(unit), 0);
        EXPECT_EQ(t.restart(unit), 0);
    }
}

TEST(Timer, LongIntervalsInNanosecondsDoNotOverflow) {
    Timer t;
    // Pretend the timer started 20 seconds of ticks ago: ticks x 10^9 no
    // longer fits in 64 bits.
    const int64_t twentySeconds = 20 * t.frequency;
    t.start -= twentySeconds;
    t.lastLap = t.start;
    const int64_t ns = t.elapsed(Timer::NANOSECONDS);
    EXPECT_GE(ns, 20000000000LL);
    // The upper bound shows the result did not wrap into a wrong value.
    EXPECT_LT(ns, 3600000000000LL);
    EXPECT_GE(t.elapsed(Timer::MICROSECONDS), 20000000);
    EXPECT_GE(t.elapsed(Timer::MILLISECONDS), 20000);
}

TEST(Timer, LapMeasuresSinceLastLapAndElapsedSinceStart) {
    Timer t;
    // lapping measures from lastLap and moves it; elapsed always measures from start; restart
    // returns the time since start and sets start and lastLap to the same tick.
    t.start -= 10 * t.frequency;
    t.lastLap -= 5 * t.frequency;
    const int64_t firstLap = t.lap(Timer::MILLISECONDS);
    EXPECT_GE(firstLap, 5000);
    EXPECT_LT(firstLap, 10000);
    EXPECT_LT(t.lap(Timer::MILLISECONDS), 5000);  // only the time between the two laps
    EXPECT_GE(t.elapsed(Timer::MILLISECONDS), 10000);  // laps leave start alone
    EXPECT_GE(t.restart(Timer::MILLISECONDS), 10000);
    EXPECT_EQ(t.start, t.lastLap);
    EXPECT_LT(t.elapsed(Timer::MILLISECONDS), 5000);
}
