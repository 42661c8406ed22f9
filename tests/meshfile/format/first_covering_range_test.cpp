// The lookup of the object of a voxel or preview face: the first range of a
// list that holds a number, against a scan of the list.
#include "meshfile/format/first_covering_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using ZkUtils::FirstCoveringRange;
using Ranges = std::vector<FirstCoveringRange::Range>;

int scan(const Ranges& ranges, int64_t x) {
    for (size_t i = 0; i < ranges.size(); ++i)
        if (x >= ranges[i].begin && x < ranges[i].end) return int(i);
    return -1;
}

TEST(FirstCoveringRange, OverlapsGapsAndEmptyRangesAnswerAsAScan) {
    // Sorted object ranges as a file writes them, then the shapes a damaged
    // file can hold: overlaps where the earlier range wins, a later range
    // inside an earlier one, empty and reversed ranges, negative numbers.
    const Ranges cases[] = {
        {{0, 3}, {3, 5}, {7, 9}},
        {{2, 10}, {0, 4}, {5, 6}, {8, 12}},
        {{5, 5}, {6, 2}, {-4, -1}, {-2, 3}},
        {{0, 10}, {0, 10}, {1, 2}},
        {},
    };
    for (const Ranges& ranges : cases) {
        const FirstCoveringRange index(ranges);
        for (int64_t x = -6; x <= 14; ++x) EXPECT_EQ(index.find(x), scan(ranges, x)) << "at " << x;
    }

    std::mt19937 random(65);
    for (int round = 0; round < 200; ++round) {
        Ranges ranges(random() % 12);
        for (auto& r : ranges) {
            r.begin = int64_t(random() % 40) - 5;
            r.end = r.begin + int64_t(random() % 15) - 2;
        }
        const FirstCoveringRange index(ranges);
        for (int64_t x = -8; x <= 50; ++x) ASSERT_EQ(index.find(x), scan(ranges, x)) << "round " << round << " at " << x;
    }
}

TEST(FirstCoveringRange, RangesReachingTheEndsOfTheNumbers) {
    // Face ranges of a damaged preview may span most of the 64-bit numbers.
    const Ranges ranges = {{INT64_MIN / 2, INT64_MAX / 2}, {-5, 5}, {INT64_MAX / 2, INT64_MAX}};
    const FirstCoveringRange index(ranges);
    EXPECT_EQ(index.find(0), 0);
    EXPECT_EQ(index.find(INT64_MAX / 2), 2);
    EXPECT_EQ(index.find(INT64_MAX - 1), 2);
    EXPECT_EQ(index.find(INT64_MAX), -1);
    EXPECT_EQ(index.find(INT64_MIN), -1);
}

} // namespace
