// Voxel blocks compressed on worker threads and written in order.
//
// The calling thread submits voxels one after another; each voxel's channels
// are checked and its headers made at once (prepareVoxelBlock, so the voxel
// carries CHF_COMPRESSED as after the plain writer), and its channels are
// queued for compression. Workers of a thread manager made for the writer
// take channels from the queue, oldest voxel first, each with its own deflate
// state, and so does the calling thread while it waits for the oldest block.
// writeOldest writes the oldest block through the incremental save on the
// calling thread: the file receives the bytes, the table entries and the
// failures that MeshInterface::incrementalSave_addVoxel gives for the same
// voxels in the same order (each channel is its own zlib stream at the same
// level, so where it is compressed does not change it).
//
// Small blocks come in two ways. submit compresses a block of few channel
// bytes at once on the calling thread while the workers are busy (a hand-off
// per block would cost more than its deflate). submitToBatch gathers small
// blocks into a batch that is handed to the workers whole, in one lock round
// trip, once it holds kBatchBytes of channel bytes or kBatchBlocks blocks, or
// when the caller seals it (sealBatch, and writeOldest for a block in it); a
// worker compresses the batch while the caller goes on. Large blocks are
// split into channel tasks either way. While a worker sleeps with nothing
// queued, a block of a few kilobytes goes to the workers at once, and so does
// a batch of a few kilobytes while no other batch is in flight (a block alone
// split into channel tasks), so that a few small voxels that the caller waits
// for are not compressed by the caller alone.
//
// Threads: workers only read the channel data of submitted voxels and write
// the private buffers of their blocks. The stream, the save state, the
// voxels' owners and any progress callback are used by the calling thread
// alone. A submitted voxel must stay unchanged and alive until its block has
// been written or dropped; memory is bounded by the blocks the caller keeps
// in flight.
//
// Memory that runs out (std::bad_alloc, or any exception) reaches the
// calling thread: from submit, submitToBatch or sealBatch, with nothing of
// that voxel left in flight, or from writeOldest, which throws again what
// the compression of the block threw on a worker, the block having left the
// queue. A caller that unwinds must drop what is still in flight (dropAll,
// or the destructor) before the voxels go: neither waits for a worker that
// failed.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/core/vecmath.h"

class MeshVoxel;
struct IncrementalSaveState;

class ParallelBlockWriter {
public:
    // numThreads: the calling thread and numThreads - 1 workers compress (at
    // least the calling thread, also when no worker can be started).
    explicit ParallelBlockWriter(int numThreads);
    // Drops what is still in flight and ends the workers.
    ~ParallelBlockWriter();
    ParallelBlockWriter(const ParallelBlockWriter&) = delete;
    ParallelBlockWriter& operator=(const ParallelBlockWriter&) = delete;

    // A batch is handed to the workers once it holds this many channel bytes
    // or blocks: what a caller keeps in flight in two batches (the
    // voxelizer's one-piece voxels) stays within twice these.
    static constexpr uint64_t kBatchBytes = 1024 * 1024;
    static constexpr int kBatchBlocks = 2048;

    // Prepares the voxel's block and queues its channels. When it throws,
    // the voxel is not in flight.
    void submit(MeshVoxel* voxel);
    // Prepares the voxel's block and adds it to the batch being gathered; a
    // large block (whose channels are queued as by submit) ends the batch
    // before it and counts as a batch of its own. When it throws, the voxel
    // is not in flight (the batch before it may have been sealed).
    void submitToBatch(MeshVoxel* voxel);
    // Hands the batch being gathered to the workers (nothing when there is
    // none).
    void sealBatch();
    // Batches handed to the workers (sealed) whose blocks are not all written
    // or dropped.
    int sealedBatches() const;
    // Blocks submitted and not yet written or dropped.
    int inFlight() const;
    // True when the oldest block is compressed (false when none is in flight).
    bool oldestReady();
    // Waits for the oldest block, compressing queued channels meanwhile, and
    // writes it with its box and flags: 1, or 0 with the state failed (as
    // MeshInterface::incrementalSave_addVoxel). The block leaves the queue
    // either way, also when it throws (what its compression threw, or the
    // save's own failure to get memory); a throw from sealing its batch
    // leaves it in flight. There must be a block in flight.
    int writeOldest(IncrementalSaveState* state, const ZkUtils::StaticBox& box, uint32_t flags);
    // Forgets every block in flight; returns once no worker reads their voxels.
    void dropAll();

    // Workers that could be started.
    int workers() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
