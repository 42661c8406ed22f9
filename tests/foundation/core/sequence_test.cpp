#include "foundation/core/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kBlockRecord = int64_t(sizeof(_SequenceBlock<int>));

int blockCount(const Sequence<int>& s)
{
    int n = 0;
    for (auto* b = s.first; b; b = b->next)
        ++n;
    return n;
}

TEST(Sequence, ElementsFillBlocksInOrderAndKeepTheirAddresses)
{
    Sequence<int> pool(4);
    std::vector<int*> given;
    for (int i = 0; i < 10; ++i) {
        int* e = pool.newElement();
        *e = i;
        given.push_back(e);
    }
    // 4 + 4 + 2: consecutive within a block
    EXPECT_EQ(given[1], given[0] + 1);
    EXPECT_EQ(given[3], given[0] + 3);
    EXPECT_EQ(given[0], pool.first->data);
    EXPECT_EQ(blockCount(pool), 3);
    EXPECT_EQ(pool.count, 10);
    EXPECT_EQ(pool.bytes, 3 * (4 * int64_t(sizeof(int)) + kBlockRecord));

    for (int i = 0; i < 1000; ++i)
        *pool.newElement() = -1;   // growth never moves what was handed out
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(*given[i], i);

    // Iteration visits exactly count elements in allocation order.
    pool.startIteration();
    int visited = 0;
    while (int* e = pool.nextIteration()) {
        if (visited < 10) {
            EXPECT_EQ(e, given[visited]);
        }
        ++visited;
    }
    EXPECT_EQ(visited, pool.count);
}

TEST(Sequence, NewArrayPlacesRunsInOneBlock)
{
    struct Step {
        bool array;
        int n;
        int expectBlocks;     // after the step
        int expectCapacity;   // of the block the elements came from
    };
    // block size 8
    const Step steps[] = {
        {false, 1, 1, 8},
        {true, 5, 1, 8},    // fits: used 6
        {true, 3, 2, 8},    // 2 left: they stay unused, new block
        {true, 20, 3, 20},  // larger than the block size: a block of exactly 20
        {false, 1, 4, 8},   // that block is full: a new block of 8
    };
    Sequence<int> pool(8);
    int expectCount = 0;
    for (const Step& s : steps) {
        int* p = s.array ? pool.newArray(s.n) : pool.newElement();
        expectCount += s.n;
        EXPECT_EQ(blockCount(pool), s.expectBlocks);
        EXPECT_EQ(pool.current->capacity, s.expectCapacity);
        EXPECT_EQ(p + s.n, pool.current->data + pool.current->used);
        EXPECT_EQ(pool.count, expectCount);
    }
    EXPECT_EQ(pool.first->used, 6);   // the two left behind are never used
    EXPECT_EQ(pool.bytes, 3 * (8 * int64_t(sizeof(int)) + kBlockRecord) +
                              20 * int64_t(sizeof(int)) + kBlockRecord);
    EXPECT_EQ(pool.newArray(0), nullptr);
    EXPECT_EQ(pool.count, expectCount);
}

TEST(Sequence, TakeLastAndResetReuseTheSameStorage)
{
    Sequence<int> pool(3);
    std::vector<int*> given;
    for (int i = 0; i < 7; ++i)   // blocks of 3, 3, 1
        given.push_back(pool.newElement());
    const int64_t bytes = pool.bytes;

    // Taking back walks backwards over block ends; the element stays readable.
    *given[6] = 66;
    EXPECT_EQ(pool.takeLast(), given[6]);
    EXPECT_EQ(*given[6], 66);
    EXPECT_EQ(pool.takeLast(), given[5]);   // steps back into the second block
    EXPECT_EQ(pool.takeLast(), given[4]);
    EXPECT_EQ(pool.count, 4);
    EXPECT_EQ(pool.newElement(), given[4]);   // a stack: same addresses again
    EXPECT_EQ(pool.newElement(), given[5]);
    EXPECT_EQ(pool.newElement(), given[6]);   // the emptied third block is reused
    EXPECT_EQ(pool.bytes, bytes);

    pool.reset();
    EXPECT_EQ(pool.count, 0);
    EXPECT_EQ(blockCount(pool), 3);
    pool.startIteration();
    EXPECT_EQ(pool.nextIteration(), nullptr);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(pool.newElement(), given[i]) << i;
    EXPECT_EQ(pool.bytes, bytes);
    EXPECT_EQ(blockCount(pool), 3);

    while (pool.takeLast()) {
    }
    EXPECT_EQ(pool.count, 0);
    EXPECT_EQ(pool.takeLast(), nullptr);
    EXPECT_EQ(pool.newElement(), given[0]);
}

TEST(Sequence, FreeAllStartsAgainAndKeepsTheLock)
{
    Sequence<int> pool(5);
    for (int i = 0; i < 12; ++i)
        pool.newElement();
    pool.freeAll();
    EXPECT_EQ(pool.first, nullptr);
    EXPECT_EQ(pool.count, 0);
    EXPECT_EQ(pool.bytes, 0);
    pool.startIteration();
    EXPECT_EQ(pool.nextIteration(), nullptr);
    EXPECT_EQ(pool.takeLast(), nullptr);
    pool.lockedNewElement();
    EXPECT_EQ(blockCount(pool), 1);
    EXPECT_EQ(pool.blockSize, 5);
}

// Element storage that can never be had.
struct Unobtainable {
    int x = 0;
    static void* operator new[](size_t, const std::nothrow_t&) noexcept { return nullptr; }
    static void operator delete[](void* p) noexcept { ::operator delete[](p); }
};

struct ThrowsOnConstruction {
    ThrowsOnConstruction() { throw std::runtime_error("element"); }
};

// Gets small blocks, but no block of more than a megabyte.
struct OnlySmallBlocks {
    char c = 0;
    static void* operator new[](size_t n, const std::nothrow_t&) noexcept
    {
        return n > (1u << 20) ? nullptr : ::operator new[](n, std::nothrow);
    }
    static void operator delete[](void* p) noexcept { ::operator delete[](p); }
};

TEST(Sequence, RunLongerThanAnyRoomIsAskedOfANewBlock)
{
    // With the block partly used, a run near the int limit must not wrap
    // around and "fit" into the room that is left.
    Sequence<OnlySmallBlocks> pool(4);
    OnlySmallBlocks* first = pool.newElement();
    for (int n : {INT_MAX, INT_MAX - 1, INT_MAX - 3}) {
        SCOPED_TRACE(n);
        EXPECT_THROW(pool.newArray(n), ZkUtils::ExceptionMsg);
        EXPECT_EQ(pool.count, 1);
        EXPECT_EQ(pool.first->used, 1);
        EXPECT_EQ(pool.first->next, nullptr);
    }
    EXPECT_EQ(pool.newArray(3), first + 1);   // the room is still there
}

TEST(Sequence, FailedBlockThrowsAndLeavesPoolAsItWas)
{
    Sequence<Unobtainable> pool(10);
    try {
        pool.newElement();
        FAIL() << "no exception";
    } catch (const ZkUtils::ExceptionMsg& e) {
        EXPECT_STREQ(e.getMessage(), "[_SequenceBlock] Could not allocate memory");
    }
    EXPECT_THROW(pool.newArray(3), ZkUtils::ExceptionMsg);
    EXPECT_THROW(pool.lockedNewElement(), ZkUtils::ExceptionMsg);
    EXPECT_EQ(pool.first, nullptr);
    EXPECT_EQ(pool.count, 0);
    EXPECT_EQ(pool.bytes, 0);
    // The locked form gave its lock back.
    int other = 0;
    std::thread t([&] {
        other = pool.lock.tryEnter();
        if (other)
            pool.lock.leave();
    });
    t.join();
    EXPECT_NE(other, 0);

    Sequence<ThrowsOnConstruction> throwing(4);
    EXPECT_THROW(throwing.newElement(), std::runtime_error);   // propagated unchanged
    EXPECT_EQ(throwing.first, nullptr);
}

TEST(Sequence, LockedNewElementFromSeveralThreads)
{
    Sequence<long> pool(100);
    constexpr int kThreads = 6, kEach = 2000;
    std::vector<std::vector<long*>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                long* e = pool.lockedNewElement();
                *e = t;
                got[t].push_back(e);
            }
        });
    for (auto& t : threads)
        t.join();
    std::set<long*> distinct;
    for (int t = 0; t < kThreads; ++t)
        for (long* e : got[t]) {
            EXPECT_EQ(*e, t);
            distinct.insert(e);
        }
    EXPECT_EQ(distinct.size(), size_t(kThreads) * kEach);
    EXPECT_EQ(pool.count, kThreads * kEach);
}

TEST(PooledList, IsFifoAndRecyclesNodes)
{
    PooledList<int> list(4);
    EXPECT_TRUE(list.empty());
    int out = -1;
    EXPECT_FALSE(list.popFront(&out));
    EXPECT_EQ(out, -1);

    for (int i = 0; i < 6; ++i)
        list.pushBack(i);
    EXPECT_EQ(list.count, 6);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(list.popFront(&out));
        EXPECT_EQ(out, i);
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.tail, nullptr);

    const int64_t bytes = list.nodes.bytes;
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 6; ++i)
            list.pushBack(round * 10 + i);
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(list.popFront(&out));
            ASSERT_EQ(out, round * 10 + i);
        }
    }
    EXPECT_EQ(list.nodes.bytes, bytes);   // only recycled nodes were used
    EXPECT_EQ(list.nodes.count, 6);
}

} // namespace
