// Storage of an open archive's nodes (internal to this folder).
//
// NodeStore<T> hands out runs of items side by side in chunks that never
// move, so an item's address holds for the store's life and a node's
// children can be one run (NodeRun) instead of a list of pointers. Chunks
// double in size up to 8 MB, so a store makes a few allocations per 8 MB of
// nodes and frees as few when it goes; an archive of many objects neither
// calls the allocator per node on open nor per node at close.
//
// Items are made (value-initialised) when their run is handed out and
// destroyed with the store; the room of a chunk that is never handed out is
// never touched. Chunks come from allocateLarge, so the big ones fault in
// huge pages where the kernel has them: the first touch of a node's memory
// is most of what making it costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "foundation/os/large_blocks.h"

namespace ZkUtils {

// count items side by side (first may be null when count is 0).
template <class T>
struct NodeRun {
    T* first = nullptr;
    size_t count = 0;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](size_t i) const { return first[i]; }
    T* begin() const { return first; }
    T* end() const { return first + count; }
};

template <class T>
class NodeStore {
public:
    NodeStore() = default;
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;
    ~NodeStore()
    {
        for (Chunk& c : chunks_) {
            for (size_t i = 0; i < c.used; ++i) c.items[i].~T();
            std::free(c.items);
        }
    }

    // A run of n new items side by side (an empty run for n = 0).
    NodeRun<T> addRun(size_t n)
    {
        NodeRun<T> run;
        if (n == 0) return run;
        if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < n) {
            const size_t doubled = chunks_.empty() ? kFirstChunk : 2 * chunks_.back().capacity;
            const size_t grown = doubled < kLastChunk ? doubled : kLastChunk;
            const size_t capacity = grown < n ? n : grown;
            chunks_.reserve(chunks_.size() + 1);  // so that the push below cannot throw
            if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
            void* block = allocateLarge(capacity * sizeof(T));
            if (!block) throw std::bad_alloc();
            chunks_.push_back(Chunk{static_cast<T*>(block), 0, capacity});
        }
        Chunk& c = chunks_.back();
        run.first = c.items + c.used;
        for (; run.count < n; ++run.count) {
            new (c.items + c.used) T();
            ++c.used;
        }
        size_ += n;
        return run;
    }
    T& add() { return addRun(1)[0]; }

    // Items handed out so far.
    size_t size() const { return size_; }

    // Calls f on every item, in the order the runs were handed out.
    template <class F>
    void forEach(F&& f)
    {
        for (Chunk& c : chunks_)
            for (size_t i = 0; i < c.used; ++i) f(c.items[i]);
    }

private:
    static constexpr size_t kFirstChunk = 64;
    // Growth stops at chunks of 8 MB (four huge pages), so that the room
    // handed out and never used stays below one such chunk.
    static constexpr size_t kLastChunk = (size_t(8) << 20) / sizeof(T) > kFirstChunk ? (size_t(8) << 20) / sizeof(T) : kFirstChunk;

    struct Chunk {
        T* items;
        size_t used;
        size_t capacity;
    };
    std::vector<Chunk> chunks_;
    size_t size_ = 0;
};

} // namespace ZkUtils
