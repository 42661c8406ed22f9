// Fixed-size element pools for primitives that are made and dropped in large
// numbers while rendering. A pool hands out elements from large blocks, takes
// them back in any order and from any thread, and gives a block back to the
// heap as soon as its last element is returned.
//
// Layout: a block is one heap allocation holding a header and up to 65,535
// slots; a slot is a 16-byte slot header (its number in the block, or the next
// free slot's number while it is free) followed by the element, so every
// element is aligned to 16 bytes. free() finds the block from the element's
// slot number, so it needs no pool argument, only the element size the
// element was allocated with.
//
// The pools of the primitive classes live for the whole process (they are
// never torn down, so no element can outlive its pool); a pool whose elements
// are all returned holds no memory.
#pragma once

#include "foundation/os/locks.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace ZkUtils {

class PrimitivePool {
public:
    // Elements of `elementSize` bytes. Blocks hold at most 10 MiB of slots and
    // fewer than 65,536 slots.
    explicit PrimitivePool(int elementSize);
    // Frees every block, whether or not it still holds elements.
    ~PrimitivePool();
    PrimitivePool(const PrimitivePool&) = delete;
    PrimitivePool& operator=(const PrimitivePool&) = delete;

    // An uninitialised element; never null. Throws ZkUtils::ExceptionMsg
    // "[PrimitivePool] Could not allocate memory" when no block can be had
    // (the pool stays as it was).
    void* alloc();
    // `count` elements, the same as `count` calls of alloc() would hand out,
    // taking the lock once. On failure the elements taken are given back
    // and the exception of alloc() is thrown.
    void allocMany(void** out, int count);
    // Returns an element to the pool it came from; null is ignored.
    // `elementSize` must be the size of the pool it came from.
    static void free(void* element, int elementSize);
    // Returns elements as free() called on each in turn would, taking each
    // pool's lock once for a run of elements of that pool.
    static void freeMany(void* const* elements, int count, int elementSize);

    int elementSize() const { return elementSize_; }
    int slotSize() const { return slotSize_; }
    int slotsPerBlock() const;
    int blockCount();
    // Elements handed out and not returned (for tests and memory figures).
    int64_t elementsInUse();

    struct Block;

private:
    void* allocLocked();
    void freeLocked(Block* b, unsigned char* slot, uint32_t n);
    void releaseBlock(Block* b);

    int elementSize_;
    int slotSize_;     // 16-byte slot header + element, rounded to 16
    int blockBytes_;   // usable slot bytes of one block
    Block* newest_ = nullptr;
    Block* available_ = nullptr;
    int blockCount_ = 0;
    CriticalSection lock_;
};

// The pool of a pooled primitive class T (elements of sizeof(T) bytes), made
// on first use and kept for the life of the process.
template <class T>
PrimitivePool& poolOf() {
    static PrimitivePool* pool = new PrimitivePool(int(sizeof(T)));
    return *pool;
}

// Takes an element of T's pool and constructs a T in it.
template <class T, class... Args>
T* poolNew(Args&&... args) {
    static_assert(alignof(T) <= 16, "pool elements are aligned to 16 bytes");
    void* p = poolOf<T>().alloc();
    return new (p) T(static_cast<Args&&>(args)...);
}

// Takes `count` elements of T's pool at once and default-constructs a T in
// each.
template <class T>
void poolNewMany(T** out, int count) {
    static_assert(alignof(T) <= 16, "pool elements are aligned to 16 bytes");
    void** mem = reinterpret_cast<void**>(out);
    poolOf<T>().allocMany(mem, count);
    for (int k = 0; k < count; ++k) out[k] = new (mem[k]) T();
}

// Destroys a pooled T and returns its element.
template <class T>
void poolDelete(T* p) {
    if (!p) return;
    p->~T();
    PrimitivePool::free(p, int(sizeof(T)));
}

} // namespace ZkUtils
