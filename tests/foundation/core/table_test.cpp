#include "foundation/core/table.h"
#include "foundation/core/charstring.h"

#include <gtest/gtest.h>

namespace {

struct GrowthCase {
    int step;
    int startCapacity; // reached first with an exact setCount (0: none)
    int n;
    bool exact;
    int capacity; // expected after setCount(n, exact)
};

TEST(Table, GrowthRule) {
    const GrowthCase cases[] = {
        // step rounding: the smallest multiple of step strictly above n
        {100, 0, 1, false, 100},
        {100, 0, 100, false, 200},
        {100, 0, 101, false, 200},
        {100, 100, 200, false, 300},
        {100, 150, 151, false, 200},
        {1000, 0, 13, true, 13},
        {100, 0, 150, true, 150},
        // step 0 or less: exact first growth, then doubling
        {0, 0, 7, false, 7},
        {-1, 0, 7, false, 7},
        {0, 4, 9, false, 16},
        {-1, 5, 6, false, 10},
        {-1, 5, 21, false, 40},
        {-1, 5, 21, true, 21},
        // within the capacity nothing grows
        {100, 100, 100, false, 100},
        {0, 8, 3, false, 8},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " from " << c.startCapacity << " n "
                                        << c.n << (c.exact ? " exact" : ""));
        Table<int> t(c.step);
        if (c.startCapacity > 0) t.setCount(c.startCapacity, true);
        t.setCount(c.n, c.exact);
        EXPECT_EQ(c.capacity, t.capacity);
        EXPECT_EQ(c.n, t.count);
        EXPECT_EQ(c.step, t.step);
    }
}

TEST(Table, GrowthRuleDoesNotOverflowNearIntMax) {
    // Only the rule: the arrays themselves would be gigabytes.
    Table<int> doubling(-1);
    doubling.capacity = (1 << 30) + 1;
    EXPECT_EQ(INT_MAX, doubling.grownCapacity(INT_MAX, false));
    doubling.capacity = 0;

    Table<int> stepped(1000);
    EXPECT_EQ(INT_MAX, stepped.grownCapacity(INT_MAX - 5, false));
}

TEST(Table, GrowthKeepsElementsAndWithinCapacityDoesNotReallocate) {
    Table<int> t(100);
    for (int i = 0; i < 250; ++i) t.append(i * 3);
    EXPECT_EQ(300, t.capacity);
    for (int i = 0; i < 250; ++i) ASSERT_EQ(i * 3, t[i]);

    const int* before = t.data;
    t.setCount(0);
    t.setCount(t.capacity); // n equal to capacity allocates nothing
    EXPECT_EQ(before, t.data);
    EXPECT_EQ(3 * 249, t[249]); // lowering the count destroyed nothing

    t.freeMem();
    EXPECT_EQ(nullptr, t.data);
    EXPECT_EQ(0, t.capacity);
    t.freeMem(); // harmless when empty
    t.setCount(1);
    EXPECT_EQ(100, t.capacity); // the step survives freeMem
}

TEST(Table, TextHandlesKeepCorrectReferences) {
    CharString a("alpha"), b("beta");
    {
        Table<CharString> t(2);
        t.append(a);
        t.append(b);
        t.append(a); // grows: the copies move over, counts stay right
        EXPECT_EQ(3, a.buffer()->refcount.load());
        EXPECT_EQ(2, b.buffer()->refcount.load());

        t.setCount(0); // handles beyond the count stay alive
        EXPECT_EQ(3, a.buffer()->refcount.load());
        t.append(b); // overwrites slot 0, which held a
        EXPECT_EQ(2, a.buffer()->refcount.load());
        EXPECT_EQ(3, b.buffer()->refcount.load());
        EXPECT_STREQ("beta", t[0].cStr());

        Table<CharString> copy(t); // a copy holds its own references
        copy.append(copy);         // appending a table to itself
        EXPECT_EQ(2, copy.count);
        EXPECT_STREQ("beta", copy[1].cStr());
        EXPECT_EQ(5, b.buffer()->refcount.load());

        t.freeMem(); // releases every handle of the capacity, beyond the count too
        EXPECT_EQ(1, a.buffer()->refcount.load());
        EXPECT_EQ(3, b.buffer()->refcount.load());
    }
    EXPECT_EQ(1, b.buffer()->refcount.load());
}

TEST(Table, AppendOfOwnElementAcrossGrowth) {
    Table<CharString> t(-1);
    t.append(CharString("x"));
    for (int i = 0; i < 6; ++i) t.append(t[0]); // the source lives in the old array
    ASSERT_EQ(7, t.count);
    for (int i = 0; i < t.count; ++i) EXPECT_STREQ("x", t[i].cStr());
}

struct Throwing {
    static int budget;
    int v = 0;
    Throwing& operator=(const Throwing& o) {
        if (--budget < 0) throw std::runtime_error("copy failed");
        v = o.v;
        return *this;
    }
};
int Throwing::budget = 0;

TEST(Table, FailedGrowthLeavesTableIntact) {
    Table<Throwing> t(-1);
    t.setCount(4);
    for (int i = 0; i < 4; ++i) t.data[i].v = i + 1;
    Throwing::budget = 2;
    EXPECT_THROW(t.setCount(5), std::runtime_error);
    EXPECT_EQ(4, t.count);
    EXPECT_EQ(4, t.capacity);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i + 1, t.data[i].v);
}

} // namespace
