#include "foundation/text/framelist.h"
#include "foundation/core/keyedsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<int> framesOf(const FrameList& list) {
    return std::vector<int>(list.frames.data, list.frames.data + list.frames.count);
}

std::string errorText(const ErrorChain& e) {
    return e.isError() ? e.newest()->text : "";
}

TEST(FrameRanges, ParsesItemsAndReportsTheFirstError) {
    struct Case {
        const char* text;
        std::vector<int> frames;
        const char* error;  // "" = none
    };
    const Case cases[] = {
        {"5", {5}, ""},
        {"-5", {-5}, ""},
        {"+5", {5}, ""},
        {"1-5", {1, 2, 3, 4, 5}, ""},
        {"1-10,3", {1, 4, 7, 10}, ""},
        {"10-1,-3", {1, 4, 7, 10}, ""},
        {"-3--1", {-3, -2, -1}, ""},
        {"1-3,", {1, 2, 3}, ""},
        {"3-3,0", {3}, ""},
        {"3-3", {3}, ""},
        {"1-5,0", {},
         "Frame increment cannot be 0 if start and end frames are different in frame range "
         "\"1-5,0\""},
        {"1-5,-1", {}, "Wrong sign for frame increment in frame range \"1-5,-1\""},
        {"5-1", {}, "Wrong sign for frame increment in frame range \"5-1\""},
        {"1-", {}, "Error in frame range"},
        {"-", {}, "No frame number specified"},
        {";5", {}, "No frame number specified"},
        {"5;;6", {5}, "No frame number specified"},
        {"", {}, ""},
        {"5;", {5}, ""},
        {"1-3;2-4", {1, 2, 3, 4}, ""},
        {"5;1", {5, 1}, ""},
        {"7abc", {7}, ""},
        {"1;x;2", {1}, "No frame number specified"},
        // 32-bit limits: the extremes are frames, one beyond them is an error.
        {"2147483647", {INT_MAX}, ""},
        {"-2147483648", {INT_MIN}, ""},
        {"2147483647-2147483647", {INT_MAX}, ""},
        {"2147483645-2147483647", {INT_MAX - 2, INT_MAX - 1, INT_MAX}, ""},
        {"2147483640-2147483647,5", {INT_MAX - 7, INT_MAX - 2}, ""},
        {"-2147483648--2147483647", {INT_MIN, INT_MIN + 1}, ""},
        {"2147483648", {}, "Frame number out of range in frame range \"2147483648\""},
        {"1-99999999999", {}, "Frame number out of range in frame range \"1-99999999999\""},
        {"2-1,-2147483648", {},
         "Frame number out of range in frame range \"2-1,-2147483648\""},
        // A range that would ask for billions of frames is refused up front.
        {"-2147483648-2147483647", {},
         "Too many frames in frame range \"-2147483648-2147483647\""},
        {"0-10000000", {}, "Too many frames in frame range \"0-10000000\""},
    };
    for (const Case& c : cases) {
        FrameList list;
        ErrorChain err;
        parseFrameRanges(err, c.text, list);
        EXPECT_EQ(errorText(err), c.error) << c.text;
        if (err.isError()) {
            EXPECT_EQ(err.newest()->code, -1);
        }
        EXPECT_EQ(framesOf(list), c.frames) << c.text;
        if (!c.frames.empty()) {
            EXPECT_EQ(list.maxFrame, *std::max_element(c.frames.begin(), c.frames.end()));
        }
    }
}

TEST(FrameRanges, LongItemsAreRefusedAndLongListsStayLinear) {
    FrameList list;
    ErrorChain err;
    const std::string longItem = "1" + std::string(600, '0');
    parseFrameRanges(err, ("3;" + longItem).c_str(), list);
    EXPECT_EQ(errorText(err), "Frame range is longer than 511 characters");
    EXPECT_EQ(framesOf(list), std::vector<int>{3});

    // An item of exactly 511 characters is read (the rest past the digits ignored).
    const std::string edge = "9" + std::string(510, 'x');
    parseFrameRanges(err, edge.c_str(), list);
    EXPECT_FALSE(err.isError());
    EXPECT_EQ(framesOf(list), (std::vector<int>{3, 9}));

    // Re-adding a large range looks every frame up: must not be quadratic
    // (it would take minutes here).
    FrameList big;
    parseFrameRanges(err, "0-399999;0-399999,7;200000-400001;-2147483648;-9-0", big);
    EXPECT_FALSE(err.isError()) << errorText(err);
    ASSERT_EQ(big.frames.count, 400002 + 1 + 9);
    EXPECT_EQ(big.frames[399999], 399999);
    EXPECT_EQ(big.frames[400001], 400001);
    EXPECT_EQ(big.frames[400002], INT_MIN);
    EXPECT_TRUE(big.contains(INT_MIN));
    EXPECT_TRUE(big.contains(-9));
    EXPECT_FALSE(big.contains(-10));

    // The list as a whole stays within its limit.
    FrameList full;
    full.maxCount = 100;
    parseFrameRanges(err, "0-59;-60--1", full);
    EXPECT_EQ(errorText(err), "Too many frames in frame range \"-60--1\"");
    EXPECT_EQ(full.frames.count, 60);
    // Single frames too, in each form, once the limit is reached; a frame
    // the list holds already is no new frame.
    for (const char* item : {"100", "100-100", "100-100,0"}) {
        SCOPED_TRACE(item);
        FrameList filled;
        filled.maxCount = 100;
        parseFrameRanges(err, (std::string("0-99;5;") + item).c_str(), filled);
        EXPECT_EQ(errorText(err), std::string("Too many frames in frame range \"") + item + "\"");
        EXPECT_EQ(filled.frames.count, 100);
    }
}

TEST(FrameList, AddKeepsInsertionOrderAndMaxFrame) {
    FrameList list;
    for (int f : {5, 1, 5, 9, 1, -3, 9, 7})
        list.add(f);
    EXPECT_EQ(framesOf(list), (std::vector<int>{5, 1, 9, -3, 7}));
    EXPECT_EQ(list.maxFrame, 9);
    // Past the linear-search size the index must agree with the list.
    for (int f = 100; f > -100; --f)
        list.add(f % 50);
    EXPECT_EQ(list.frames.count, 5 + 99 - 5);  // -49..49 less 1, -3, 5, 7, 9 already there
    EXPECT_TRUE(list.contains(-49));
    EXPECT_FALSE(list.contains(50));
    EXPECT_FALSE(list.addRange(1, 5, 0));
    EXPECT_FALSE(list.addRange(1, 5, -1));
    EXPECT_FALSE(list.addRange(5, 1, 1));
    list.clear();
    EXPECT_EQ(list.frames.count, 0);
    EXPECT_FALSE(list.contains(0));
}

TEST(IsCharIn, MatchesTheFirstCountCharsAndNul) {
    EXPECT_TRUE(isCharIn('b', "abc", 3));
    EXPECT_FALSE(isCharIn('c', "abc", 2));
    EXPECT_TRUE(isCharIn('\0', "abc", 0));
    EXPECT_FALSE(isCharIn('a', nullptr, 3));
}

TEST(SortKeyedRecords, SortsEverySizeAndShape) {
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 9, 10, 11, 12, 50, 1000, 100000}) {
        // Shape 3 has few distinct keys, which this quicksort takes in
        // quadratic time: kept to small sizes.
        for (int shape = 0; shape < (n <= 1000 ? 4 : 3); ++shape) {
            std::vector<KeyedRecord> r(size_t(n) + 2);
            for (int i = 0; i < n; ++i) {
                uint64_t key = shape == 0 ? rng() : shape == 1 ? uint64_t(i)
                             : shape == 2 ? uint64_t(n - i) : rng() % 4;
                r[size_t(i) + 1] = KeyedRecord{key, i};
            }
            // Guards on both sides of the sorted range stay untouched.
            r[0] = KeyedRecord{~0ull, -1};
            r[size_t(n) + 1] = KeyedRecord{0, -2};
            std::vector<uint64_t> keys;
            for (int i = 1; i <= n; ++i) keys.push_back(r[size_t(i)].key);
            std::sort(keys.begin(), keys.end());
            sortKeyedRecords(r.data(), 1, n);
            for (int i = 1; i <= n; ++i) {
                ASSERT_EQ(r[size_t(i)].key, keys[size_t(i) - 1]) << n << " " << shape;
                if (shape == 1 || shape == 2) {  // distinct keys: values travel with them
                    ASSERT_EQ(r[size_t(i)].value, shape == 1 ? i - 1 : n - i);
                }
            }
            EXPECT_EQ(r[0].value, -1);
            EXPECT_EQ(r[size_t(n) + 1].value, -2);
        }
    }
}

}  // namespace
