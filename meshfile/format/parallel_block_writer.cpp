// Voxel blocks compressed on worker threads and written in order (see
// parallel_block_writer.h).
//
// One queue of channel tasks, oldest block first and within a block the
// largest channel first (the order of compression never changes a byte). Each
// block counts the channels still to compress; the calling thread writes a
// block once that count is 0. Workers are long-running procedures on a thread
// manager made for the writer; they sleep on the queue and leave when told.
//
// A block whose channels are small together is compressed by the calling
// thread as it is submitted while the workers are busy: handing it to a
// worker (a wake-up, the lock taken on both sides, a wake-up back) costs more
// than its deflate, and many small objects would pay that once per voxel. Or
// it joins a batch: blocks linked in submission order that one task
// compresses, handed over and reported done in one lock round trip each.
// While a worker sleeps with nothing queued, its time is free: a block of
// kHandOffBytes or more goes to the workers at once (split into channel
// tasks), and so does a batch of smaller ones that reaches kHandOffBytes
// while no other batch is in flight (a few frames of small voxels would
// otherwise be compressed by the calling thread alone; many small objects
// still go in full batches, few hand-offs).
#include "meshfile/format/parallel_block_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threads/threads.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/voxels/meshvoxel.h"

namespace {

// Blocks of fewer channel bytes than this are compressed where they are
// submitted, unless a worker is idle.
constexpr uint64_t kInlineBlockBytes = 64 * 1024;
// Blocks, or batches, of at least this many channel bytes go to an idle
// worker at once: their deflate outweighs the wake-up.
constexpr uint64_t kHandOffBytes = 8 * 1024;
// A batch is handed to the workers once it holds this many channel bytes or
// blocks: few enough hand-offs that the workers rarely sleep and wake, and a
// bounded amount of memory in flight.
constexpr uint64_t kBatchBytes = 1024 * 1024;
constexpr int kBatchBlocks = 2048;
// Written blocks kept for the next ones (with the buffers of their
// channels): up to a batch's worth, holding at most kSpareBytes together.
constexpr size_t kSpareBlocks = size_t(kBatchBlocks);
constexpr uint64_t kSpareBytes = 4 * 1024 * 1024;

struct Block {
    MeshVoxel* voxel = nullptr;
    PackedVoxelBlock packed;
    int channels = 0;  // channels to compress (0 for a block that failed its checks)
    int pending = 0;   // channels (or for a batch's block: 1) still to compress; guarded by the queue's mutex
    Block* nextInBatch = nullptr;  // set before the batch is handed over, then only read
    bool endsBatch = false;        // the last block of a sealed batch
};

// One channel of a block, or (channel < 0) the batch of blocks starting at
// `block`.
struct Task {
    Block* block;
    int channel;
};

void packBlock(Block& b, ChannelDeflater& deflater)
{
    for (int c = 0; c < b.channels; ++c)
        packChannel(b.voxel->channels[c], b.packed.channels[size_t(c)], &deflater);
}

// What the workers and the calling thread share.
struct Queue {
    std::mutex mutex;
    std::condition_variable work;  // a task was queued, or the workers must leave
    std::condition_variable done;  // a channel was compressed, or a worker left
    std::deque<Task> tasks;
    bool leave = false;
    int running = 0;  // workers inside their loop
    // Workers asleep on an empty queue; changed under the mutex, read without
    // it by the calling thread as a hint of free hands.
    std::atomic<int> idle{0};

    // Compresses one task's channel or batch outside the lock and counts it
    // done.
    void runTask(const Task& t, ChannelDeflater& deflater, std::unique_lock<std::mutex>& held)
    {
        held.unlock();
        if (t.channel >= 0) {
            const MeshChannel& ch = t.block->voxel->channels[t.channel];
            packChannel(ch, t.block->packed.channels[size_t(t.channel)], &deflater);
        } else {
            for (Block* b = t.block; b; b = b->nextInBatch) packBlock(*b, deflater);
        }
        held.lock();
        if (t.channel >= 0)
            --t.block->pending;
        else
            for (Block* b = t.block; b; b = b->nextInBatch) b->pending = 0;
        done.notify_all();
    }
    // Forgets a task not started.
    static void forget(const Task& t)
    {
        if (t.channel >= 0)
            --t.block->pending;
        else
            for (Block* b = t.block; b; b = b->nextInBatch) b->pending = 0;
    }
};

class Packer : public ZkUtils::ThreadProcedure {
public:
    void run(void* data) override
    {
        Queue& q = *static_cast<Queue*>(data);
        ChannelDeflater deflater;
        std::unique_lock<std::mutex> held(q.mutex);
        for (;;) {
            if (!q.leave && q.tasks.empty()) {
                ++q.idle;
                q.work.wait(held, [&] { return q.leave || !q.tasks.empty(); });
                --q.idle;
            }
            if (q.leave) break;
            const Task t = q.tasks.front();
            q.tasks.pop_front();
            q.runTask(t, deflater, held);
        }
        --q.running;
        q.done.notify_all();
    }
    const char* getName() override { return "zk block packer"; }
};

} // namespace

struct ParallelBlockWriter::State {
    Queue queue;
    Packer packer;
    ZkUtils::ThreadManager* manager = nullptr;
    int workers = 0;
    ChannelDeflater deflater;  // the calling thread's
    std::deque<std::unique_ptr<Block>> blocks;
    std::vector<std::unique_ptr<Block>> spare;  // written blocks, to be used again
    // The batch being gathered on the calling thread: its blocks are in
    // `blocks`, pending 1, and no task names them yet.
    Block* batchFirst = nullptr;
    Block* batchLast = nullptr;
    uint64_t batchBytes = 0;
    int batchCount = 0;
    int sealed = 0;  // sealed batches not yet written or dropped

    // A block made ready for the voxel: prepared, in `blocks`; the bytes of
    // its channels in *bytes.
    Block* add(MeshVoxel* voxel, uint64_t* bytes)
    {
        std::unique_ptr<Block> block = newBlock();
        block->voxel = voxel;
        block->pending = 0;
        block->nextInBatch = nullptr;
        block->endsBatch = false;
        prepareVoxelBlock(voxel, block->packed);
        block->channels = block->packed.error ? 0 : voxel->numChannels;
        *bytes = 0;
        for (int c = 0; c < block->channels; ++c) *bytes += voxel->channels[c].dataSize();
        blocks.push_back(std::move(block));
        return blocks.back().get();
    }
    // Queues the channels of a large block, largest first.
    void queueChannels(Block* b)
    {
        std::vector<int> order(static_cast<size_t>(b->channels));
        for (int i = 0; i < b->channels; ++i) order[size_t(i)] = i;
        const MeshVoxel* voxel = b->voxel;
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
            return voxel->channels[x].dataSize() > voxel->channels[y].dataSize();
        });
        std::lock_guard<std::mutex> hold(queue.mutex);
        b->pending = int(order.size());
        for (int c : order) queue.tasks.push_back(Task{b, c});
        if (!order.empty()) queue.work.notify_all();
    }
    // The channel bytes of a block that passed its checks.
    static uint64_t channelBytes(const Block& b)
    {
        uint64_t n = 0;
        for (int c = 0; c < b.channels; ++c) n += b.voxel->channels[c].dataSize();
        return n;
    }
    // Hands the first block of the batch being gathered to the workers as
    // channel tasks (a batch of its own), and the rest as a batch after it.
    void sealFirstAsChannels()
    {
        Block* first = batchFirst;
        batchFirst = first->nextInBatch;
        if (!batchFirst) batchLast = nullptr;
        batchBytes -= channelBytes(*first);
        --batchCount;
        first->nextInBatch = nullptr;
        first->endsBatch = true;
        first->pending = 0;  // no task names it until queueChannels counts its channels
        ++sealed;
        queueChannels(first);
        seal();
    }
    void seal()
    {
        if (!batchFirst) return;
        batchLast->endsBatch = true;
        ++sealed;
        {
            std::lock_guard<std::mutex> hold(queue.mutex);
            queue.tasks.push_back(Task{batchFirst, -1});
            queue.work.notify_one();  // one task: one worker
        }
        batchFirst = batchLast = nullptr;
        batchBytes = 0;
        batchCount = 0;
    }

    uint64_t spareBytes = 0;  // channel buffers held by `spare`

    // A worker sleeps with nothing queued for it.
    bool workerIdle() const { return queue.idle.load(std::memory_order_relaxed) > 0; }

    static uint64_t held(const Block& b)
    {
        uint64_t n = 0;
        for (const PackedChannel& c : b.packed.channels) n += c.capacity;
        return n;
    }
    std::unique_ptr<Block> newBlock()
    {
        if (spare.empty()) return std::unique_ptr<Block>(new Block);
        std::unique_ptr<Block> b = std::move(spare.back());
        spare.pop_back();
        spareBytes -= held(*b);
        return b;
    }
    void keep(std::unique_ptr<Block> b)
    {
        const uint64_t n = held(*b);
        if (spare.size() >= kSpareBlocks || spareBytes + n > kSpareBytes) return;
        spareBytes += n;
        spare.push_back(std::move(b));
    }
};

ParallelBlockWriter::ParallelBlockWriter(int numThreads) : state_(new State)
{
    State& s = *state_;
    s.manager = createThreadManager();
    for (int i = 1; i < numThreads; ++i) {
        {
            std::lock_guard<std::mutex> hold(s.queue.mutex);
            ++s.queue.running;
        }
        if (s.manager->runProcedure(&s.packer, &s.queue) != 0) {
            std::lock_guard<std::mutex> hold(s.queue.mutex);
            --s.queue.running;
            break;
        }
        ++s.workers;
    }
}

ParallelBlockWriter::~ParallelBlockWriter()
{
    State& s = *state_;
    dropAll();
    {
        std::unique_lock<std::mutex> held(s.queue.mutex);
        s.queue.leave = true;
        s.queue.work.notify_all();
        s.queue.done.wait(held, [&] { return s.queue.running == 0; });
    }
    deleteThreadManager(s.manager);
}

int ParallelBlockWriter::workers() const
{
    return state_->workers;
}

int ParallelBlockWriter::inFlight() const
{
    return int(state_->blocks.size());
}

void ParallelBlockWriter::submit(MeshVoxel* voxel)
{
    State& s = *state_;
    uint64_t bytes = 0;
    Block* b = s.add(voxel, &bytes);
    const bool handOff = bytes >= kInlineBlockBytes || (bytes >= kHandOffBytes && s.workerIdle());
    if (!handOff || s.workers == 0) {
        packBlock(*b, s.deflater);
        return;  // pending stays 0: ready to be written
    }
    s.queueChannels(b);
}

void ParallelBlockWriter::submitToBatch(MeshVoxel* voxel)
{
    State& s = *state_;
    uint64_t bytes = 0;
    Block* b = s.add(voxel, &bytes);
    if (s.workers == 0) {
        packBlock(*b, s.deflater);
        return;
    }
    if (bytes >= kInlineBlockBytes) {
        // Its channels are tasks of their own, after the batch before it.
        s.seal();
        b->endsBatch = true;
        ++s.sealed;
        s.queueChannels(b);
        return;
    }
    b->pending = 1;
    if (s.batchLast)
        s.batchLast->nextInBatch = b;
    else
        s.batchFirst = b;
    s.batchLast = b;
    s.batchBytes += bytes;
    ++s.batchCount;
    if (s.batchBytes >= kBatchBytes || s.batchCount >= kBatchBlocks) {
        s.seal();
    } else if (s.batchBytes >= kHandOffBytes && s.workerIdle()) {
        // A block of a few kilobytes alone goes at once, shared out by its
        // channels as submit does; a batch of smaller ones only while no
        // other batch is in the workers' hands (a run of many small blocks
        // still goes in full batches after it).
        if (s.batchCount == 1 && b->channels > 1)
            s.sealFirstAsChannels();
        else if (s.sealed == 0)
            s.seal();
    }
}

void ParallelBlockWriter::sealBatch()
{
    state_->seal();
}

int ParallelBlockWriter::sealedBatches() const
{
    return state_->sealed;
}

bool ParallelBlockWriter::oldestReady()
{
    State& s = *state_;
    if (s.blocks.empty()) return false;
    std::lock_guard<std::mutex> hold(s.queue.mutex);
    return s.blocks.front()->pending == 0;
}

int ParallelBlockWriter::writeOldest(IncrementalSaveState* save, const ZkUtils::StaticBox& box, uint32_t flags)
{
    State& s = *state_;
    Block& b = *s.blocks.front();
    // A block of the batch still being gathered: the batch goes to the
    // workers now, and this thread takes its share below. While a worker is
    // idle, the block's channels are shared out rather than left to this
    // thread alone.
    if (s.batchFirst == &b) {
        if (b.channels > 1 && s.workerIdle() && State::channelBytes(b) >= kHandOffBytes)
            s.sealFirstAsChannels();
        else
            s.seal();
    }
    {
        std::unique_lock<std::mutex> held(s.queue.mutex);
        while (b.pending > 0) {
            // A channel task helps whatever block it is of; a later batch is
            // left to the workers, who compress it while this thread goes on
            // with the blocks after it.
            const bool help = !s.queue.tasks.empty() &&
                              (s.queue.tasks.front().channel >= 0 || s.queue.tasks.front().block == &b);
            if (help) {
                const Task t = s.queue.tasks.front();
                s.queue.tasks.pop_front();
                s.queue.runTask(t, s.deflater, held);
            } else {
                s.queue.done.wait(held);
            }
        }
    }
    const int rc = incrementalSaveAddPackedVoxel(save, b.packed, box, flags);
    if (b.endsBatch) --s.sealed;
    std::unique_ptr<Block> written = std::move(s.blocks.front());
    s.blocks.pop_front();
    s.keep(std::move(written));
    return rc;
}

void ParallelBlockWriter::dropAll()
{
    State& s = *state_;
    if (s.blocks.empty()) return;
    {
        std::unique_lock<std::mutex> held(s.queue.mutex);
        // Tasks not started are forgotten; those running are waited for.
        for (const Task& t : s.queue.tasks) Queue::forget(t);
        s.queue.tasks.clear();
        for (Block* b = s.batchFirst; b; b = b->nextInBatch) b->pending = 0;
        s.queue.done.wait(held, [&] {
            for (const auto& b : s.blocks)
                if (b->pending > 0) return false;
            return true;
        });
    }
    s.blocks.clear();
    s.batchFirst = s.batchLast = nullptr;
    s.batchBytes = 0;
    s.batchCount = 0;
    s.sealed = 0;
}
