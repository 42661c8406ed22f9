// Blocks compressed on worker threads: the bytes, table entries and failures
// of the plain incremental save, and a deflate state kept between channels
// that gives the bytes of zlib's compress().
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/failing_allocations.h"
#include "tests/meshfile/grid_meshes.h"
#include "tests/meshfile/memstream.h"
#include "tests/sanitized.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/format/parallel_block_writer.h"

namespace {

std::vector<unsigned char> compressed(const std::vector<unsigned char>& in)
{
    uLongf n = compressBound(uLong(in.size()));
    std::vector<unsigned char> out(n);
    static const unsigned char empty = 0;
    EXPECT_EQ(compress(out.data(), &n, in.empty() ? &empty : in.data(), uLong(in.size())), Z_OK);
    out.resize(n);
    return out;
}

TEST(ParallelBlockWriter, AKeptDeflateStateGivesTheBytesOfCompress)
{
    std::mt19937 rng(7);
    std::vector<std::vector<unsigned char>> inputs;
    inputs.push_back({});
    inputs.push_back({42});
    std::vector<unsigned char> noise(300000), runs(200000), floats(120000);
    for (auto& b : noise) b = uint8_t(rng());
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = uint8_t((i / 1000) % 7);
    for (size_t i = 0; i < floats.size() / 4; ++i) {
        const float f = float(i % 977) * 0.013f;
        std::memcpy(&floats[4 * i], &f, 4);
    }
    inputs.push_back(noise);
    inputs.push_back(runs);
    inputs.push_back(floats);
    inputs.push_back({1, 2, 3});
    ChannelDeflater deflater;
    for (int round = 0; round < 2; ++round)
        for (const auto& in : inputs) {
            SCOPED_TRACE(in.size());
            std::vector<unsigned char> out(compressBound(uLong(in.size())) + 64);
            unsigned long n = out.size();
            static const unsigned char empty = 0;
            ASSERT_EQ(deflater.compress(out.data(), &n, in.empty() ? &empty : in.data(), in.size()), Z_OK);
            out.resize(n);
            EXPECT_TRUE(out == compressed(in));
        }
    // Too little room: compress()'s answer, and the state stays usable.
    std::vector<unsigned char> small(16);
    unsigned long n = small.size();
    EXPECT_EQ(deflater.compress(small.data(), &n, noise.data(), noise.size()), Z_BUF_ERROR);
    std::vector<unsigned char> out(compressBound(uLong(runs.size())));
    n = out.size();
    ASSERT_EQ(deflater.compress(out.data(), &n, runs.data(), runs.size()), Z_OK);
    out.resize(n);
    EXPECT_TRUE(out == compressed(runs));
}

// Voxels of sizes that grow and shrink (a block written makes room for a
// later one), small ones side by side (a batch of several), one of them
// broken when `broken` is set.
std::vector<std::unique_ptr<MeshVoxel>> makeVoxels(bool broken)
{
    std::vector<std::unique_ptr<MeshVoxel>> voxels;
    for (int i = 0; i < 7; ++i) {
        const int k = i % 2 == 0 ? i : 7 - i;
        grid::GridSpec s;
        s.nx = 4 + 3 * k + (k == 6 ? 40 : 0);  // the largest two over 64 KB
        s.ny = 3 + 2 * k;
        s.wavy = true;
        s.normals = i % 2 == 0;
        s.maps = {0};
        voxels.emplace_back(new MeshVoxel);
        grid::buildGrid(*voxels.back(), s);
    }
    if (broken) voxels[4]->getChannel(CH_VERTICES)->freeData();
    return voxels;
}

// The save of the voxels through the plain writer or the parallel one.
struct Saved {
    std::vector<unsigned char> bytes;
    std::string error;
    int written = 0;
};

// batched: the blocks go through submitToBatch, sealed as a batch every
// third block.
Saved saveVoxels(const std::vector<std::unique_ptr<MeshVoxel>>& voxels, int threads, int64_t writeLimit,
                 bool batched)
{
    Saved out;
    MemStream stream;
    grid::VoxelListSource none;
    IncrementalSaveState* state = none.incrementalSave_begin(&stream, 0);
    stream.writeLimit = writeLimit;
    std::unique_ptr<ParallelBlockWriter> writer;
    try {
        writer.reset(threads > 1 ? new ParallelBlockWriter(threads) : nullptr);
        size_t next = 0;
        for (size_t i = 0; i < voxels.size(); ++i) {
            ZkUtils::StaticBox box = grid::boxOf(*voxels[i], CH_VERTICES);
            int ok;
            if (!writer) {
                ok = none.incrementalSave_addVoxel(voxels[i].get(), box, VF_MESH, state);
            } else {
                // Keep three blocks in flight.
                while (next < voxels.size() && writer->inFlight() < 3) {
                    if (!batched) {
                        writer->submit(voxels[next++].get());
                        continue;
                    }
                    writer->submitToBatch(voxels[next++].get());
                    if (next % 3 == 0) writer->sealBatch();
                }
                ok = writer->writeOldest(state, box, VF_MESH);
            }
            if (!ok) break;
            ++out.written;
        }
        if (writer) writer->dropAll();
    } catch (...) {
        // Memory ran out: the writer goes before the voxels, the save ends
        // writing nothing more.
        writer.reset();
        state->failed = true;
        none.incrementalSave_end(state);
        throw;
    }
    if (state->failed) out.error = errorChainToString(state->error).cStr();
    none.incrementalSave_end(state);
    out.bytes = stream.bytes;
    return out;
}

Saved save(int threads, bool broken, int64_t writeLimit, bool batched = false)
{
    return saveVoxels(makeVoxels(broken), threads, writeLimit, batched);
}

// Four of the voxels of makeVoxels: a block of over 64 KB first, its
// channels queued as tasks before any batch (so that with batches the
// caller's first compression, which makes its deflate state, is a channel
// task's), then a small block, one of a few kilobytes (given to an idle
// worker at once) and a tiny one. The large block's bytes are zeroed, quick
// to compress.
std::vector<std::unique_ptr<MeshVoxel>> largeFirst()
{
    std::vector<std::unique_ptr<MeshVoxel>> all = makeVoxels(false), voxels;
    for (size_t i : {1, 2, 3, 0}) voxels.push_back(std::move(all[i]));
    for (int c = 0; c < voxels[0]->numChannels; ++c)
        std::memset(voxels[0]->channels[c].data, 0, size_t(voxels[0]->channels[c].dataSize()));
    return voxels;
}

TEST(ParallelBlockWriter, WritesWhatThePlainSaveWrites)
{
    const struct {
        const char* what;
        bool broken;
        int64_t writeLimit;
    } cases[] = {
        {"whole save", false, -1},
        {"a voxel that fails its checks", true, -1},
        {"a write failing part-way", false, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Saved plain = save(1, c.broken, c.writeLimit);
        for (int threads : {2, 4, 8})
            for (bool batched : {false, true}) {
                SCOPED_TRACE(threads);
                SCOPED_TRACE(batched ? "batched" : "one by one");
                const Saved parallel = save(threads, c.broken, c.writeLimit, batched);
                EXPECT_EQ(parallel.written, plain.written);
                EXPECT_EQ(parallel.error, plain.error);
                EXPECT_TRUE(parallel.bytes == plain.bytes) << parallel.bytes.size() << " / " << plain.bytes.size();
            }
        if (c.broken || c.writeLimit >= 0) {
            EXPECT_LT(plain.written, 7);
            EXPECT_NE(plain.error, "");
        } else {
            EXPECT_EQ(plain.written, 7);
        }
    }
}

// Memory that runs out at each allocation of a save in turn, for small
// blocks gathered in batches and for blocks split into channel tasks, at
// several thread counts: that allocation and every later one on a worker
// (a worker whose deflate state the calling thread could not make makes its
// own), or it and every later one on any thread. The save either writes what
// it writes without the failure, or fails a channel for want of memory, or
// the failure reaches the caller as std::bad_alloc; nothing hangs, and no
// worker reads a voxel once the writer is gone (the sanitizer builds see
// that). A failure that a task swallows leaves a channel unwritten under a
// save that says nothing of it.
TEST(ParallelBlockWriter, MemoryRunningOutAnywhereEndsTheSaveCleanly)
{
    int workerFailures = 0;  // saves where a worker's allocation failed too
    for (int threads : {2, 8})
        for (bool batched : {false, true}) {
            SCOPED_TRACE(threads);
            SCOPED_TRACE(batched ? "batched" : "one by one");
            const Saved whole = saveVoxels(largeFirst(), threads, -1, batched);
            long allocations = 0;
            {
                const auto voxels = largeFirst();
                failing_allocations::Armed counting(LONG_MAX, false);
                saveVoxels(voxels, threads, -1, batched);
                allocations = failing_allocations::counted();
            }
            ASSERT_GT(allocations, 20);
            int thrown = 0, failedChannels = 0;
            // Every allocation; memory that stays gone on every thread at
            // points spread over the save (and only those under a
            // sanitizer, where each save is slow).
#ifdef ZK_SANITIZED
            const long steps[] = {std::max(1L, allocations / 12), std::max(1L, allocations / 12)};
#else
            const long steps[] = {1, std::max(1L, allocations / 24)};
#endif
            for (bool all : {false, true})
                for (long first = 0; first <= allocations; first += steps[all]) {
                    SCOPED_TRACE(first);
                    SCOPED_TRACE(all ? "it and every later one" : "it and every later one on a worker");
                    Saved saved;
                    bool threw = false;
                    const auto voxels = largeFirst();
                    {
                        failing_allocations::Armed failing(first, all, true);
                        try {
                            saved = saveVoxels(voxels, threads, -1, batched);
                        } catch (const std::bad_alloc&) {
                            threw = true;
                        }
                        if (!all && failing_allocations::failed() > 1) ++workerFailures;
                    }
                    if (threw) {
                        ++thrown;
                    } else if (!saved.error.empty()) {
                        ++failedChannels;
                        EXPECT_NE(saved.error.find("out of memory"), std::string::npos) << saved.error;
                    } else {
                        EXPECT_EQ(saved.written, whole.written);
                        EXPECT_TRUE(saved.bytes == whole.bytes);
                    }
                }
            EXPECT_GT(thrown, 0);
        }
    EXPECT_GT(workerFailures, 0);
}

TEST(ParallelBlockWriter, DroppedBlocksAreNeverWritten)
{
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "one by one");
        auto voxels = makeVoxels(false);
        MemStream stream;
        grid::VoxelListSource none;
        IncrementalSaveState* state = none.incrementalSave_begin(&stream, 0);
        ParallelBlockWriter writer(4);
        // Batched: sealed batches (a large block is one of its own), then
        // one still gathered.
        for (size_t i = 0; i < voxels.size(); ++i) {
            if (!batched) {
                writer.submit(voxels[i].get());
                continue;
            }
            writer.submitToBatch(voxels[i].get());
            if (i == 1 || i == 3) writer.sealBatch();
        }
        EXPECT_EQ(writer.inFlight(), 7);
        EXPECT_EQ(writer.sealedBatches() > 0, batched);
        ASSERT_EQ(writer.writeOldest(state, grid::boxOf(*voxels[0], CH_VERTICES), VF_MESH), 1);
        const size_t afterOne = stream.bytes.size();
        writer.dropAll();
        EXPECT_EQ(writer.inFlight(), 0);
        EXPECT_EQ(writer.sealedBatches(), 0);
        EXPECT_FALSE(writer.oldestReady());
        EXPECT_EQ(stream.bytes.size(), afterOne);
        EXPECT_EQ(state->tables.frames.data[0]->count, 1);
        // The writer goes on with new blocks after a drop.
        writer.submitToBatch(voxels[6].get());
        ASSERT_EQ(writer.writeOldest(state, grid::boxOf(*voxels[6], CH_VERTICES), VF_MESH), 1);
        EXPECT_EQ(state->tables.frames.data[0]->count, 2);
        none.incrementalSave_end(state);
    }
}

// True once pred() holds, false when it has not within half a minute (workers
// that never start or never become idle; a busy machine may take seconds).
template <class Pred>
bool within(Pred pred)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A block of a few kilobytes that the caller would otherwise compress alone
// (a batch of one that nothing seals) goes to a worker that is idle: it gets
// compressed while the caller does nothing.
TEST(ParallelBlockWriter, AnIdleWorkerTakesABlockOfAFewKilobytesAtOnce)
{
    grid::GridSpec s;
    s.nx = 20;
    s.ny = 15;
    s.wavy = true;
    s.normals = true;
    s.maps = {0};
    MeshVoxel voxel;
    grid::buildGrid(voxel, s);
    uint64_t bytes = 0;
    for (int c = 0; c < voxel.numChannels; ++c) bytes += voxel.channels[c].dataSize();
    ASSERT_GE(bytes, 8u * 1024);  // handed over when a worker is idle
    ASSERT_LT(bytes, 64u * 1024);  // compressed by the caller when none is

    MemStream stream;
    grid::VoxelListSource none;
    IncrementalSaveState* state = none.incrementalSave_begin(&stream, 0);
    const ZkUtils::StaticBox box = grid::boxOf(voxel, CH_VERTICES);
    ParallelBlockWriter writer(3);
    // The workers may take a moment to start and sleep: until then the block
    // stays in the batch, and is written by the caller.
    int written = 0;
    ASSERT_TRUE(within([&] {
        writer.submitToBatch(&voxel);
        if (writer.sealedBatches() == 1) return true;
        written += writer.writeOldest(state, box, VF_MESH);
        return false;
    }));
    EXPECT_TRUE(within([&] { return writer.oldestReady(); }));
    written += writer.writeOldest(state, box, VF_MESH);
    EXPECT_EQ(writer.sealedBatches(), 0);
    // The workers are idle again once it is done.
    EXPECT_TRUE(within([&] {
        writer.submitToBatch(&voxel);
        const bool handed = writer.sealedBatches() == 1;
        written += writer.writeOldest(state, box, VF_MESH);
        return handed;
    }));
    EXPECT_EQ(written, state->tables.frames.data[0]->count);
    none.incrementalSave_end(state);
}

// A channel that could not be compressed is named with zlib's reason;
// memory running out reads as such.
TEST(ParallelBlockWriter, AChannelThatCannotBeCompressedIsNamed)
{
    const struct {
        int rc;
        const char* said;
    } cases[] = {
        {Z_MEM_ERROR, "cannot compress channel 8: out of memory"},
        {Z_STREAM_ERROR, "cannot compress channel 8 (zlib error -2)"},
    };
    for (const auto& c : cases) {
        PackedVoxelBlock block;
        block.head.resize(4);
        block.channels.resize(1);
        block.channels[0].id = 8;
        block.channels[0].rc = c.rc;
        MemStream stream;
        const std::string error = errorChainToString(writePackedVoxelBlock(block, &stream)).cStr();
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

}  // namespace
