#include "platform/renderhost/render_host.h"
#include "render_geometry/core/primitive_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using ZkUtils::PrimitivePool;

struct CountingRegistry : renderhost::SceneRegistry {};

TEST(PrimitivePool, BlockRules) {
    PrimitivePool pool(40);
    const int per = pool.slotsPerBlock();
    ASSERT_LE(per, 65535);
    std::vector<void*> els;
    for (int i = 0; i < per; ++i) els.push_back(pool.alloc());
    EXPECT_EQ(1, pool.blockCount());
    for (void* e : els) EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(e) % 16); // aligned elements
    void* extra = pool.alloc();
    EXPECT_EQ(2, pool.blockCount());
    // Freeing from the full first block makes it first: the slot comes back.
    PrimitivePool::free(els[10], 40);
    EXPECT_EQ(els[10], pool.alloc());
    // Last-freed first within a block.
    PrimitivePool::free(els[3], 40);
    PrimitivePool::free(els[7], 40);
    EXPECT_EQ(els[7], pool.alloc());
    EXPECT_EQ(els[3], pool.alloc());
    // The only element of a block frees the block.
    PrimitivePool::free(extra, 40);
    EXPECT_EQ(1, pool.blockCount());
    PrimitivePool::free(nullptr, 40);
    for (void* e : els) PrimitivePool::free(e, 40);
    EXPECT_EQ(0, pool.blockCount());
    EXPECT_EQ(0, pool.elementsInUse());
}

// Batches hand out and take back elements exactly as the single calls do,
// across blocks, skipping nulls and switching pools within one call.
TEST(PrimitivePool, BatchesMatchSingleCalls) {
    PrimitivePool pool(40), other(40);
    const int per = pool.slotsPerBlock();
    std::vector<void*> els(size_t(per) + 5);
    pool.allocMany(els.data(), int(els.size()));
    EXPECT_EQ(2, pool.blockCount());
    EXPECT_EQ(int64_t(els.size()), pool.elementsInUse());
    EXPECT_EQ(size_t(els.size()), std::set<void*>(els.begin(), els.end()).size());
    for (void* e : els) EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(e) % 16);
    // The full first block comes first again, last-freed slot first.
    void* const back[] = {els[10], nullptr, els[3], els[7], els[size_t(per) + 1]};
    PrimitivePool::freeMany(back, 5, 40);
    void* again[4];
    pool.allocMany(again, 4);
    EXPECT_EQ(els[7], again[0]);
    EXPECT_EQ(els[3], again[1]);
    EXPECT_EQ(els[10], again[2]);
    EXPECT_EQ(els[size_t(per) + 1], again[3]);
    // One call over two pools.
    void* mine = other.alloc();
    void* const mixed[] = {els[0], mine, els[1]};
    PrimitivePool::freeMany(mixed, 3, 40);
    EXPECT_EQ(0, other.blockCount());
    EXPECT_EQ(int64_t(els.size()) - 2, pool.elementsInUse());
    std::vector<void*> rest(els.begin() + 2, els.end());
    PrimitivePool::freeMany(rest.data(), int(rest.size()), 40);
    EXPECT_EQ(0, pool.blockCount());
    PrimitivePool::freeMany(nullptr, 0, 40);
}

// Eight threads make elements and free each other's.
TEST(PrimitivePool, ThreadsFreeEachOthersElements) {
    PrimitivePool pool(120);
    constexpr int kThreads = 8, kPerThread = 20000;
    std::vector<std::vector<void*>> made(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                void* e = pool.alloc();
                std::memset(e, t, 120);
                made[size_t(t)].push_back(e);
            }
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // Free the next thread's elements.
            for (void* e : made[size_t((t + 1) % kThreads)]) {
                EXPECT_EQ((t + 1) % kThreads, *static_cast<unsigned char*>(e));
                PrimitivePool::free(e, 120);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(0, pool.blockCount());
}

TEST(SceneRegistry, IdsNeverWrap) {
    renderhost::SceneRegistry reg;
    reg.setNextId(2147483600);
    EXPECT_EQ(2147483600, reg.reserveIds(40));
    EXPECT_THROW(reg.reserveIds(100), std::length_error);
    EXPECT_EQ(2147483640, reg.reserveIds(8));
}

} // namespace
