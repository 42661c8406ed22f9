// Voxel blocks compressed on worker threads and written in order (see
// parallel_block_writer.h).
//
// One queue of channel tasks, oldest block first and within a block the
// largest channel first (the order of compression never changes a byte). Each
// block counts the channels still to compress; the calling thread writes a
// block once that count is 0. Workers are long-running procedures on a thread
// manager made for the writer; they sleep on the queue and leave when told.
//
// Failures: memory that runs out while a task compresses (on a worker or on
// the calling thread helping) is caught there; the task still counts itself
// done and its block keeps the exception, which writeOldest throws again on
// the calling thread. A submit that throws leaves nothing of its voxel in
// flight. So a caller unwinding from any of them can drop what is in flight
// and never waits for a count that does not reach 0.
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
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/threads/threads.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/voxels/meshvoxel.h"

namespace {

// Blocks of fewer channel bytes than this are compressed where they are
// submitted, unless a worker is idle.
constexpr uint64_t kInlineBlockBytes = 64 * 1024;
// A batch is handed to the workers once it holds ParallelBlockWriter's
// kBatchBytes channel bytes or kBatchBlocks blocks: few enough hand-offs that
// the workers rarely sleep and wake, and a bounded amount of memory in
// flight.
// Blocks, or batches, of at least this many channel bytes go to an idle
// worker at once: their deflate outweighs the wake-up.
constexpr uint64_t kHandOffBytes = 8 * 1024;
// Written blocks kept for the next ones (with the buffers of their
// channels): up to a batch's worth, holding at most kSpareBytes together.
constexpr size_t kSpareBlocks = size_t(ParallelBlockWriter::kBatchBlocks);
constexpr uint64_t kSpareBytes = 4 * 1024 * 1024;

struct Block {
    MeshVoxel* voxel = nullptr;
    PackedVoxelBlock packed;
    int channels = 0;  // channels to compress (0 for a block that failed its checks)
    int pending = 0;   // channels (or for a batch's block: 1) still to compress; guarded by the queue's mutex
    Block* nextInBatch = nullptr;  // set before the batch is handed over, then only read
    bool endsBatch = false;        // the last block of a sealed batch
    // What a task of the block threw (its channels are then not all
    // compressed); set before pending reaches 0, read after.
    std::exception_ptr failure;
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

// The queued tasks, oldest first: a vector read from `head`. Taking a task
// frees nothing (the vector is emptied, keeping its room, once every task is
// taken; the taken ones are moved out of the way when a task is queued), so
// that a worker never calls into the heap: only the calling thread, which
// queues, allocates.
struct TaskList {
    std::vector<Task> items;
    size_t head = 0;

    bool empty() const { return head == items.size(); }
    const Task& front() const { return items[head]; }
    std::vector<Task>::const_iterator begin() const { return items.begin() + std::ptrdiff_t(head); }
    std::vector<Task>::const_iterator end() const { return items.end(); }
    void pop_front()
    {
        if (++head == items.size()) clear();
    }
    void push_back(const Task& t)
    {
        if (head >= 1024 && head * 2 >= items.size()) {
            items.erase(items.begin(), items.begin() + std::ptrdiff_t(head));
            head = 0;
        }
        items.push_back(t);
    }
    void pop_back() { items.pop_back(); }
    void clear()
    {
        items.clear();
        head = 0;
    }
};

// What the workers and the calling thread share.
struct Queue {
    std::mutex mutex;
    std::condition_variable work;  // a task was queued, or the workers must leave
    std::condition_variable done;  // a channel was compressed, or a worker left
    TaskList tasks;
    bool leave = false;
    int running = 0;  // workers inside their loop
    // Deflate states made by the calling thread for the workers (a thread
    // that calls into the heap is given an arena of its own by the C
    // library, tens of MB of address space each); the first `handedOut` are
    // the workers'. Room for one per worker is made before any starts.
    std::vector<std::unique_ptr<ChannelDeflater>> deflaters;
    size_t handedOut = 0;

    // A worker's deflater: one made for it, else its own.
    ChannelDeflater* takeDeflater(ChannelDeflater* own)
    {
        return handedOut < deflaters.size() ? deflaters[handedOut++].get() : own;
    }
    // Workers asleep on an empty queue; changed under the mutex, read without
    // it by the calling thread as a hint of free hands.
    std::atomic<int> idle{0};

    // Compresses one task's channel or batch outside the lock and counts it
    // done, also when it throws (its block keeps the exception).
    void runTask(const Task& t, ChannelDeflater& deflater, std::unique_lock<std::mutex>& held)
    {
        held.unlock();
        std::exception_ptr failure;
        if (t.channel >= 0) {
            try {
                const MeshChannel& ch = t.block->voxel->channels[t.channel];
                packChannel(ch, t.block->packed.channels[size_t(t.channel)], &deflater);
            } catch (...) {
                failure = std::current_exception();
            }
        } else {
            // The blocks of a batch are this task's alone until it is done.
            for (Block* b = t.block; b; b = b->nextInBatch) {
                try {
                    packBlock(*b, deflater);
                } catch (...) {
                    b->failure = std::current_exception();
                }
            }
        }
        held.lock();
        if (t.channel >= 0) {
            // Other channels of the block may be compressed at the same time.
            if (failure && !t.block->failure) t.block->failure = failure;
            --t.block->pending;
        } else {
            for (Block* b = t.block; b; b = b->nextInBatch) b->pending = 0;
        }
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
        // The worker is counted out however its loop ends (the writer waits
        // for that before it goes); after it nothing of the queue is touched.
        struct Leave {
            Queue& q;
            ~Leave()
            {
                std::lock_guard<std::mutex> hold(q.mutex);
                --q.running;
                q.done.notify_all();
            }
        } leave{q};
        ChannelDeflater own;  // when the calling thread made none for it
        ChannelDeflater* deflater = nullptr;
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
            if (!deflater) deflater = q.takeDeflater(&own);
            q.runTask(t, *deflater, held);
        }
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
    // its channels in *bytes. Nothing changes when it throws.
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
    // Deflaters made for the workers that the queued tasks may wake, up to
    // one per worker (under the queue's lock; nothing is made when there is
    // no memory: a worker then makes its own).
    void readyDeflaters()
    {
        const size_t queued = size_t(queue.tasks.end() - queue.tasks.begin());
        const size_t wanted = std::min(size_t(workers), queue.handedOut + queued);
        while (queue.deflaters.size() < wanted) {
            std::unique_ptr<ChannelDeflater> d(new (std::nothrow) ChannelDeflater);
            if (!d || !d->prepare()) return;
            queue.deflaters.push_back(std::move(d));  // into the room made for it
        }
    }
    // Queues the channels of a large block, largest first. Nothing is
    // queued when it throws.
    void queueChannels(Block* b)
    {
        std::vector<int> order(static_cast<size_t>(b->channels));
        for (int i = 0; i < b->channels; ++i) order[size_t(i)] = i;
        const MeshVoxel* voxel = b->voxel;
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
            return voxel->channels[x].dataSize() > voxel->channels[y].dataSize();
        });
        std::lock_guard<std::mutex> hold(queue.mutex);
        // No worker takes a task before the lock is let go: the tasks queued
        // before a push that throws are taken back.
        size_t queued = 0;
        try {
            for (int c : order) {
                queue.tasks.push_back(Task{b, c});
                ++queued;
            }
        } catch (...) {
            for (; queued > 0; --queued) queue.tasks.pop_back();
            throw;
        }
        b->pending = int(order.size());
        readyDeflaters();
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
    // When it throws, the first block is back at the head of the batch as
    // before, or (the rest failing to seal) is sealed alone.
    void sealFirstAsChannels()
    {
        Block* const first = batchFirst;
        Block* const next = first->nextInBatch;
        const uint64_t bytes = channelBytes(*first);
        batchFirst = next;
        if (!batchFirst) batchLast = nullptr;
        batchBytes -= bytes;
        --batchCount;
        first->nextInBatch = nullptr;
        try {
            queueChannels(first);  // counts its channels as pending
        } catch (...) {
            first->nextInBatch = next;
            batchFirst = first;
            if (!batchLast) batchLast = first;
            batchBytes += bytes;
            ++batchCount;
            throw;
        }
        first->endsBatch = true;
        ++sealed;
        seal();
    }
    // Hands the batch being gathered to the workers; nothing changes when it
    // throws.
    void seal()
    {
        if (!batchFirst) return;
        {
            std::lock_guard<std::mutex> hold(queue.mutex);
            queue.tasks.push_back(Task{batchFirst, -1});
            readyDeflaters();
            queue.work.notify_one();  // one task: one worker
        }
        batchLast->endsBatch = true;
        ++sealed;
        batchFirst = batchLast = nullptr;
        batchBytes = 0;
        batchCount = 0;
    }
    // Takes back the newest block, which no task names.
    void dropNewest()
    {
        blocks.pop_back();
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
        try {
            spare.push_back(std::move(b));
        } catch (const std::bad_alloc&) {
            return;  // no room to keep it: it is freed
        }
        spareBytes += n;
    }
};

ParallelBlockWriter::ParallelBlockWriter(int numThreads) : state_(new State)
{
    State& s = *state_;
    if (numThreads > 1) s.queue.deflaters.reserve(size_t(numThreads - 1));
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
    try {
        if (!handOff || s.workers == 0) {
            packBlock(*b, s.deflater);
            return;  // pending stays 0: ready to be written
        }
        s.queueChannels(b);
    } catch (...) {
        s.dropNewest();
        throw;
    }
}

void ParallelBlockWriter::submitToBatch(MeshVoxel* voxel)
{
    State& s = *state_;
    uint64_t bytes = 0;
    Block* b = s.add(voxel, &bytes);
    if (s.workers == 0 || bytes >= kInlineBlockBytes) {
        try {
            if (s.workers == 0) {
                packBlock(*b, s.deflater);
                return;
            }
            // Its channels are tasks of their own, after the batch before it.
            s.seal();
            s.queueChannels(b);
        } catch (...) {
            s.dropNewest();
            throw;
        }
        b->endsBatch = true;
        ++s.sealed;
        return;
    }
    b->pending = 1;
    Block* const before = s.batchLast;
    if (before)
        before->nextInBatch = b;
    else
        s.batchFirst = b;
    s.batchLast = b;
    s.batchBytes += bytes;
    ++s.batchCount;
    // The batch as it was before the block joined it, the block dropped.
    const auto undo = [&] {
        if (before)
            before->nextInBatch = nullptr;
        else
            s.batchFirst = nullptr;
        s.batchLast = before;
        s.batchBytes -= bytes;
        --s.batchCount;
        s.dropNewest();
    };
    if (s.batchBytes >= kBatchBytes || s.batchCount >= kBatchBlocks) {
        try {
            s.seal();
        } catch (...) {
            undo();
            throw;
        }
    } else if (s.batchBytes >= kHandOffBytes && s.workerIdle()) {
        // A block of a few kilobytes alone goes at once, shared out by its
        // channels as submit does; a batch of smaller ones only while no
        // other batch is in the workers' hands (a run of many small blocks
        // still goes in full batches after it).
        try {
            if (s.batchCount == 1 && b->channels > 1)
                s.sealFirstAsChannels();
            else if (s.sealed == 0)
                s.seal();
        } catch (...) {
            undo();
            throw;
        }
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
            // with the blocks after it (unless no worker is left).
            const bool help = !s.queue.tasks.empty() &&
                              (s.queue.tasks.front().channel >= 0 || s.queue.tasks.front().block == &b ||
                               s.queue.running == 0);
            if (help) {
                const Task t = s.queue.tasks.front();
                s.queue.tasks.pop_front();
                s.queue.runTask(t, s.deflater, held);
            } else {
                s.queue.done.wait(held);
            }
        }
    }
    // The block leaves the queue whatever happens next.
    std::unique_ptr<Block> written = std::move(s.blocks.front());
    s.blocks.pop_front();
    if (b.endsBatch) --s.sealed;
    if (b.failure) std::rethrow_exception(b.failure);
    const int rc = incrementalSaveAddPackedVoxel(save, b.packed, box, flags);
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
