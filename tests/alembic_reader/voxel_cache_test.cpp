// The shared voxel cache over a stand-in source: one build per holder
// group, freeing with the last user, empty builds remembered until the time
// changes, held voxels across changes of time, failed builds and builds that
// throw (with their reasons), refused releases, and many threads on the same
// and other voxels, also while the time changes.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alembic_reader/voxels/voxel_cache.h"

using namespace ZkUtils;

namespace {

// Builds a voxel with one 12-byte-per-element channel of index + 1
// elements whose first word is the generation at the build; counts its
// builds; can have nothing (null), fail with a reason or throw.
class CountingSource : public VoxelBuildSource {
public:
    std::atomic<int> builds{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    int nullIndex = -1;
    int failIndex = -1;
    std::atomic<int> throwsLeft{0};
    std::atomic<int> generation{0};

    MeshVoxel* buildVoxel(int index, SubframeKey, ErrorChain& why) override
    {
        const int now = ++concurrent;
        int seen = maxConcurrent.load();
        while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
        }
        ++builds;
        struct Leave {
            std::atomic<int>& c;
            ~Leave() { --c; }
        } leave{concurrent};
        if (throwsLeft.load() > 0) {
            --throwsLeft;
            throw std::runtime_error("damaged sample");
        }
        if (index == nullIndex) return nullptr;
        if (index == failIndex) {
            makeError(why, "test", -1, "vertex index 812 is past the 600 points");
            return nullptr;
        }
        MeshVoxel* v = new MeshVoxel;
        v->index = index;
        v->numChannels = 1;
        v->channels = new MeshChannel[1];
        v->channels[0].init(12, index + 1, 0, 1, 1, true);
        static_cast<int*>(v->channels[0].data)[0] = generation.load();
        return v;
    }
};

} // namespace

TEST(AlembicVoxelCache, SharedUntilTheLastRelease)
{
    AlembicVoxelCache cache;
    CountingSource src;
    uint64_t mem1 = 7, mem2 = 7;
    MeshVoxel* a = cache.acquire(src, 2, 0, &mem1, nullptr);
    MeshVoxel* b = cache.acquire(src, 2, 0, &mem2, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(src.builds.load(), 1);
    EXPECT_EQ(mem1, a->getMemUsage());
    EXPECT_GT(mem1, 0u);
    EXPECT_EQ(mem2, 0u);
    uint32_t state = 0;
    ASSERT_TRUE(cache.entryState(2, 0, &state));
    EXPECT_EQ(state, AlembicVoxelCache::kLoadedBit + 2);

    uint64_t freed = 7;
    cache.release(a, &freed);
    EXPECT_EQ(freed, 0u);
    cache.release(b, &freed);
    EXPECT_EQ(freed, mem1);
    ASSERT_TRUE(cache.entryState(2, 0, &state));
    EXPECT_EQ(state, 0u);

    // Asked for again: built again, the figure reported again.
    uint64_t mem3 = 0;
    MeshVoxel* c = cache.acquire(src, 2, 0, &mem3, nullptr);
    EXPECT_EQ(src.builds.load(), 2);
    EXPECT_EQ(mem3, mem1);
    cache.release(c, nullptr);
}

TEST(AlembicVoxelCache, KeysAreIndependentAndStampTheVoxel)
{
    AlembicVoxelCache cache;
    CountingSource src;
    MeshVoxel* a = cache.acquire(src, 1, 0, nullptr, nullptr);
    MeshVoxel* b = cache.acquire(src, 1, 0x20001, nullptr, reinterpret_cast<ViewParams*>(&src));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->sampleKey, 0x20001u);
    EXPECT_EQ(b->view, reinterpret_cast<ViewParams*>(&src));
    EXPECT_EQ(src.builds.load(), 2);
    cache.release(a, nullptr);
    cache.release(b, nullptr);
}

TEST(AlembicVoxelCache, EmptyBuildIsRememberedUntilTheTimeChanges)
{
    AlembicVoxelCache cache;
    CountingSource src;
    src.nullIndex = 3;
    uint64_t mem = 7;
    EXPECT_EQ(cache.acquire(src, 3, 0, &mem, nullptr), nullptr);
    EXPECT_EQ(mem, 0u);
    EXPECT_EQ(cache.acquire(src, 3, 0, &mem, nullptr), nullptr);
    EXPECT_EQ(src.builds.load(), 1);
    EXPECT_FALSE(cache.buildError(3, 0)) << "nothing at that time is no error";

    // Another time: the empty entry is idle again and answers with that
    // time's build.
    cache.timeChanged();
    uint32_t state = 7;
    ASSERT_TRUE(cache.entryState(3, 0, &state));
    EXPECT_EQ(state, 0u);
    src.nullIndex = -1;
    MeshVoxel* v = cache.acquire(src, 3, 0, &mem, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->channels[0].numElements, 4);
    EXPECT_EQ(src.builds.load(), 2);
    cache.release(v, nullptr);
}

// A voxel held across changes of time stays with its holders (their
// releases free it once, the last one), and each new time builds its own.
TEST(AlembicVoxelCache, HeldVoxelsStayWithTheirHoldersWhenTheTimeChanges)
{
    AlembicVoxelCache cache;
    CountingSource src;
    uint64_t memA = 0, memB = 0, memC = 0, freed = 7;
    MeshVoxel* a = cache.acquire(src, 1, 0, &memA, nullptr);
    MeshVoxel* a2 = cache.acquire(src, 1, 0, nullptr, nullptr);
    ASSERT_TRUE(a && a == a2);

    cache.timeChanged();
    uint32_t state = 7;
    ASSERT_TRUE(cache.entryState(1, 0, &state));
    EXPECT_EQ(state, 0u) << "the pair's entry starts anew";
    MeshVoxel* b = cache.acquire(src, 1, 0, &memB, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(src.builds.load(), 2);
    EXPECT_GT(memB, 0u);

    cache.timeChanged();                        // two generations held at once
    MeshVoxel* c = cache.acquire(src, 1, 0, &memC, nullptr);
    ASSERT_TRUE(c && c != a && c != b);
    EXPECT_EQ(src.builds.load(), 3);

    cache.release(a, &freed);
    EXPECT_EQ(freed, 0u) << "one holder left";
    cache.release(b, &freed);
    EXPECT_EQ(freed, memB);
    cache.release(a2, &freed);
    EXPECT_EQ(freed, memA);
    ASSERT_TRUE(cache.entryState(1, 0, &state));
    EXPECT_EQ(state, AlembicVoxelCache::kLoadedBit + 1) << "the current voxel keeps its holder";

    // Entries of earlier times are reused once freed; the current one moves.
    cache.timeChanged();
    MeshVoxel* d = cache.acquire(src, 1, 0, nullptr, nullptr);
    ASSERT_TRUE(d && d != c);
    cache.release(c, &freed);
    EXPECT_EQ(freed, memC);
    cache.release(d, &freed);
    EXPECT_GT(freed, 0u);
    ASSERT_TRUE(cache.entryState(1, 0, &state));
    EXPECT_EQ(state, 0u);
}

TEST(AlembicVoxelCache, FailedBuildsKeepTheirReasonAndLeaveTheEntryIdle)
{
    struct Case {
        const char* what;
        bool throws;
        const char* reason;
    } cases[] = {{"a reason", false, "vertex index 812 is past the 600 points"},
                 {"an exception", true, "Voxel 0 could not be built"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlembicVoxelCache cache;
        CountingSource src;
        if (c.throws)
            src.throwsLeft = 1;
        else
            src.failIndex = 0;
        uint64_t mem = 7;
        EXPECT_EQ(cache.acquire(src, 0, 0, &mem, nullptr), nullptr);
        EXPECT_EQ(mem, 0u);
        uint32_t state = 1;
        ASSERT_TRUE(cache.entryState(0, 0, &state));
        EXPECT_EQ(state, 0u);                       // use given back, not loaded
        EXPECT_NE(std::string(errorChainToString(cache.buildError(0, 0)).cStr()).find(c.reason), std::string::npos);
        EXPECT_FALSE(cache.buildError(0, 0x20001)) << "another key has no reason";

        // The load lock was left: another thread can build, and the retry works.
        src.failIndex = -1;
        std::thread other([&] {
            MeshVoxel* v = cache.acquire(src, 1, 0, nullptr, nullptr);
            EXPECT_NE(v, nullptr);
            cache.release(v, nullptr);
        });
        other.join();
        MeshVoxel* v = cache.acquire(src, 0, 0, &mem, nullptr);
        ASSERT_NE(v, nullptr);
        EXPECT_GT(mem, 0u);
        EXPECT_FALSE(cache.buildError(0, 0)) << "a good build drops the reason";
        cache.release(v, nullptr);
    }
}

TEST(AlembicVoxelCache, RefusedReleases)
{
    AlembicVoxelCache cache;
    CountingSource src;
    uint64_t freed = 7;
    cache.release(nullptr, &freed);
    EXPECT_EQ(freed, 7u);

    MeshVoxel stranger;                         // no entry for its index and key
    stranger.index = 5;
    cache.release(&stranger, &freed);
    EXPECT_EQ(freed, 7u);

    MeshVoxel* v = cache.acquire(src, 5, 0, nullptr, nullptr);
    cache.release(&stranger, &freed);           // same pair, not the entry's voxel
    EXPECT_EQ(freed, 7u);
    uint32_t state = 0;
    cache.entryState(5, 0, &state);
    EXPECT_EQ(state, AlembicVoxelCache::kLoadedBit + 1);
    cache.release(v, &freed);
    EXPECT_GT(freed, 0u);
}

TEST(AlembicVoxelCache, ManyThreadsSameAndOtherVoxels)
{
    AlembicVoxelCache cache;
    CountingSource src;
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> nulls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const int index = (r % 3 == 0) ? 0 : (t + r) % 5;   // one shared, others spread
                const SubframeKey key = (r % 4 == 0) ? 0x20001u : 0u;
                MeshVoxel* a = cache.acquire(src, index, key, nullptr, nullptr);
                MeshVoxel* b = cache.acquire(src, index, key, nullptr, nullptr);
                if (!a || a != b) ++nulls;
                if (a && a->channels[0].numElements != index + 1) ++nulls;
                cache.release(b, nullptr);
                cache.release(a, nullptr);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(nulls.load(), 0);
    EXPECT_EQ(src.maxConcurrent.load(), 1);     // builds never overlap
    for (int i = 0; i < 5; ++i)
        for (SubframeKey key : {0u, 0x20001u}) {
            uint32_t state = 1;
            if (cache.entryState(i, key, &state)) {
                EXPECT_EQ(state, 0u) << i << " " << key;
            }
        }
}

// Holders of the old time give their voxels back on their own threads while
// the time changes, then ask for the new time's voxels: every voxel is freed
// exactly once (the bytes freed add up to the bytes built) and nobody gets a
// voxel of the old time.
TEST(AlembicVoxelCache, ReleasesWhileTheTimeChanges)
{
    for (int round = 0; round < 20; ++round) {
        AlembicVoxelCache cache;
        CountingSource src;
        constexpr int kThreads = 6, kVoxels = 3;
        std::vector<MeshVoxel*> old(kThreads);
        std::atomic<uint64_t> built{0}, freed{0};
        for (int t = 0; t < kThreads; ++t) {
            uint64_t mem = 0;
            old[size_t(t)] = cache.acquire(src, t % kVoxels, 0, &mem, nullptr);
            ASSERT_NE(old[size_t(t)], nullptr);
            built += mem;
        }
        std::atomic<bool> changed{false};
        std::atomic<int> stale{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                uint64_t f = 0;
                cache.release(old[size_t(t)], &f);
                freed += f;
                while (!changed.load()) std::this_thread::yield();
                uint64_t mem = 0;
                MeshVoxel* v = cache.acquire(src, t % kVoxels, 0, &mem, nullptr);
                built += mem;
                if (!v || static_cast<int*>(v->channels[0].data)[0] != 1) ++stale;
                f = 0;
                cache.release(v, &f);
                freed += f;
            });
        }
        src.generation = 1;
        cache.timeChanged();
        changed = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(stale.load(), 0);
        EXPECT_EQ(freed.load(), built.load());
        for (int i = 0; i < kVoxels; ++i) {
            uint32_t state = 1;
            ASSERT_TRUE(cache.entryState(i, 0, &state));
            EXPECT_EQ(state, 0u) << i;
        }
    }
}
