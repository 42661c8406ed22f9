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
// thread as it is submitted: handing it to a worker (a wake-up, the lock
// taken on both sides, a wake-up back) costs more than its deflate, and many
// small objects would pay that once per voxel.
#include "meshfile/format/parallel_block_writer.h"

#include <algorithm>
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
// submitted.
constexpr uint64_t kInlineBlockBytes = 64 * 1024;
// Written blocks kept for the next ones (with the buffers of their
// channels), and the most packed bytes a kept block may hold.
constexpr size_t kSpareBlocks = 8;
constexpr uint64_t kSpareBlockBytes = 256 * 1024;

struct Block {
    MeshVoxel* voxel = nullptr;
    PackedVoxelBlock packed;
    int pending = 0;  // channels still to compress; guarded by the queue's mutex
};

struct Task {
    Block* block;
    int channel;
};

// What the workers and the calling thread share.
struct Queue {
    std::mutex mutex;
    std::condition_variable work;  // a task was queued, or the workers must leave
    std::condition_variable done;  // a channel was compressed, or a worker left
    std::deque<Task> tasks;
    bool leave = false;
    int running = 0;  // workers inside their loop

    // Compresses one task's channel outside the lock and counts it done.
    void runTask(const Task& t, ChannelDeflater& deflater, std::unique_lock<std::mutex>& held)
    {
        held.unlock();
        const MeshChannel& ch = t.block->voxel->channels[t.channel];
        packChannel(ch, t.block->packed.channels[size_t(t.channel)], &deflater);
        held.lock();
        --t.block->pending;
        done.notify_all();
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
            q.work.wait(held, [&] { return q.leave || !q.tasks.empty(); });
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

    std::unique_ptr<Block> newBlock()
    {
        if (spare.empty()) return std::unique_ptr<Block>(new Block);
        std::unique_ptr<Block> b = std::move(spare.back());
        spare.pop_back();
        return b;
    }
    void keep(std::unique_ptr<Block> b)
    {
        uint64_t held = 0;
        for (const PackedChannel& c : b->packed.channels) held += c.capacity;
        if (spare.size() < kSpareBlocks && held <= kSpareBlockBytes) spare.push_back(std::move(b));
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
    std::unique_ptr<Block> block = s.newBlock();
    block->voxel = voxel;
    block->pending = 0;
    prepareVoxelBlock(voxel, block->packed);
    Block* b = block.get();
    s.blocks.push_back(std::move(block));
    const int channels = b->packed.error ? 0 : voxel->numChannels;
    uint64_t bytes = 0;
    for (int c = 0; c < channels; ++c) bytes += voxel->channels[c].dataSize();
    if (bytes < kInlineBlockBytes || s.workers == 0) {
        for (int c = 0; c < channels; ++c) packChannel(voxel->channels[c], b->packed.channels[size_t(c)], &s.deflater);
        return;  // pending stays 0: ready to be written
    }
    std::vector<int> order(static_cast<size_t>(channels));
    for (int i = 0; i < channels; ++i) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return voxel->channels[x].dataSize() > voxel->channels[y].dataSize();
    });
    std::lock_guard<std::mutex> hold(s.queue.mutex);
    b->pending = int(order.size());
    for (int c : order) s.queue.tasks.push_back(Task{b, c});
    if (!order.empty()) s.queue.work.notify_all();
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
    {
        std::unique_lock<std::mutex> held(s.queue.mutex);
        while (b.pending > 0) {
            if (!s.queue.tasks.empty()) {
                const Task t = s.queue.tasks.front();
                s.queue.tasks.pop_front();
                s.queue.runTask(t, s.deflater, held);
            } else {
                s.queue.done.wait(held);
            }
        }
    }
    const int rc = incrementalSaveAddPackedVoxel(save, b.packed, box, flags);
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
        for (const Task& t : s.queue.tasks) --t.block->pending;
        s.queue.tasks.clear();
        s.queue.done.wait(held, [&] {
            for (const auto& b : s.blocks)
                if (b->pending > 0) return false;
            return true;
        });
    }
    s.blocks.clear();
}
