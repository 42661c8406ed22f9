// Pool blocks keep two lists: every block (for tear-down) and the blocks with
// a free slot (the available list, whose first block serves the next
// allocation). Freed slots form a chain through their slot headers, reused
// last-freed first; never-used slots are handed out in ascending order.
#include "render_geometry/core/primitive_pool.h"

#include "foundation/core/error.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ZkUtils {

namespace {

constexpr int kSlotHeader = 16;
constexpr int kMaxBlockBytes = 10485760;
constexpr int kMaxSlots = 65535;

int roundUp16(int n) { return (n + 15) & ~15; }

} // namespace

struct PrimitivePool::Block {
    int capacity;
    int used;
    int freeHead;   // number of the first free slot used before, -1 none
    int nextFresh;  // first slot never handed out
    Block* prev;
    Block* next;
    Block* prevAvailable;
    Block* nextAvailable;
    PrimitivePool* pool;
    void* allocation;  // what the heap gave
    alignas(64) unsigned char slots[1];
};

namespace {

constexpr size_t kSlotsOffset = offsetof(PrimitivePool::Block, slots);

uint32_t& slotWord(unsigned char* slot) { return *reinterpret_cast<uint32_t*>(slot); }

} // namespace

PrimitivePool::PrimitivePool(int elementSize)
    : elementSize_(elementSize), slotSize_(kSlotHeader + roundUp16(std::max(elementSize, 1))) {
    const int64_t bySlots = int64_t(slotSize_) * kMaxSlots;
    blockBytes_ = int(std::min<int64_t>(kMaxBlockBytes, bySlots));
    lock_.initSpin();
}

PrimitivePool::~PrimitivePool() {
    ScopedLock guard(lock_);
    while (newest_) {
        Block* b = newest_;
        newest_ = b->next;
        std::free(b->allocation);
    }
    available_ = nullptr;
    blockCount_ = 0;
}

int PrimitivePool::slotsPerBlock() const { return std::min(kMaxSlots, blockBytes_ / slotSize_); }

int PrimitivePool::blockCount() {
    ScopedLock guard(lock_);
    return blockCount_;
}

int64_t PrimitivePool::elementsInUse() {
    ScopedLock guard(lock_);
    int64_t n = 0;
    for (Block* b = newest_; b; b = b->next) n += b->used;
    return n;
}

void* PrimitivePool::alloc() {
    ScopedLock guard(lock_);
    return allocLocked();
}

namespace {

// The block an element lies in, its slot and the slot's number.
PrimitivePool::Block* blockOf(void* element, int elementSize, unsigned char*& slot, uint32_t& n) {
    slot = static_cast<unsigned char*>(element) - kSlotHeader;
    n = slotWord(slot);
    const int slotSize = kSlotHeader + roundUp16(std::max(elementSize, 1));
    return reinterpret_cast<PrimitivePool::Block*>(slot - size_t(n) * slotSize - kSlotsOffset);
}

} // namespace

void PrimitivePool::allocMany(void** out, int count) {
    ScopedLock guard(lock_);
    int made = 0;
    try {
        for (; made < count; ++made) out[made] = allocLocked();
    } catch (...) {
        // Given back newest first, so the pool is as it was before the call.
        while (made > 0) {
            unsigned char* slot;
            uint32_t n;
            Block* b = blockOf(out[--made], elementSize_, slot, n);
            freeLocked(b, slot, n);
        }
        throw;
    }
}

void* PrimitivePool::allocLocked() {
    if (!available_) {
        const size_t bytes = kSlotsOffset + size_t(blockBytes_) + 63;
        void* mem = std::malloc(bytes);
        if (!mem) throw ExceptionMsg("[PrimitivePool] Could not allocate memory");
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(mem) + 63) & ~uintptr_t(63);
        Block* b = reinterpret_cast<Block*>(aligned);
        b->capacity = slotsPerBlock();
        b->used = 0;
        b->freeHead = -1;
        b->nextFresh = 0;
        b->prev = nullptr;
        b->next = newest_;
        if (newest_) newest_->prev = b;
        b->prevAvailable = nullptr;
        b->nextAvailable = nullptr;
        b->pool = this;
        b->allocation = mem;
        newest_ = b;
        available_ = b;
        ++blockCount_;
    }
    Block* b = available_;
    int n;
    if (b->freeHead != -1) {
        n = b->freeHead;
        b->freeHead = int(slotWord(b->slots + size_t(n) * slotSize_));
    } else {
        n = b->nextFresh++;
    }
    ++b->used;
    unsigned char* slot = b->slots + size_t(n) * slotSize_;
    slotWord(slot) = uint32_t(n);
    if (b->used == b->capacity) {
        available_ = b->nextAvailable;
        if (available_) available_->prevAvailable = nullptr;
        b->nextAvailable = nullptr;
    }
    return slot + kSlotHeader;
}

void PrimitivePool::free(void* element, int elementSize) {
    if (!element) return;
    unsigned char* slot;
    uint32_t n;
    Block* b = blockOf(element, elementSize, slot, n);
    PrimitivePool* pool = b->pool;
    ScopedLock guard(pool->lock_);
    pool->freeLocked(b, slot, n);
}

void PrimitivePool::freeMany(void* const* elements, int count, int elementSize) {
    int k = 0;
    while (k < count) {
        if (!elements[k]) {
            ++k;
            continue;
        }
        unsigned char* slot;
        uint32_t n;
        Block* b = blockOf(elements[k], elementSize, slot, n);
        PrimitivePool* pool = b->pool;
        ScopedLock guard(pool->lock_);
        for (;;) {
            pool->freeLocked(b, slot, n);
            // The run goes on while the next elements come from this pool.
            while (++k < count && !elements[k]) {
            }
            if (k >= count) break;
            b = blockOf(elements[k], elementSize, slot, n);
            if (b->pool != pool) break;
        }
    }
}

void PrimitivePool::freeLocked(Block* b, unsigned char* slot, uint32_t n) {
    if (b->used == b->capacity) {
        // A full block becomes the first place of the next allocation.
        b->prevAvailable = nullptr;
        b->nextAvailable = available_;
        if (available_) available_->prevAvailable = b;
        available_ = b;
    }
    slotWord(slot) = uint32_t(b->freeHead);
    b->freeHead = int(n);
    if (--b->used == 0) releaseBlock(b);
}

void PrimitivePool::releaseBlock(Block* b) {
    if (b->prev) b->prev->next = b->next;
    else newest_ = b->next;
    if (b->next) b->next->prev = b->prev;
    if (b->prevAvailable) b->prevAvailable->nextAvailable = b->nextAvailable;
    else if (available_ == b) available_ = b->nextAvailable;
    if (b->nextAvailable) b->nextAvailable->prevAvailable = b->prevAvailable;
    --blockCount_;
    std::free(b->allocation);
}

} // namespace ZkUtils
