// Block pools.
//
// Sequence<T> hands out elements of one type from blocks (_SequenceBlock) that
// it allocates as it goes. Elements keep their addresses for the life of the
// pool (owners link them with raw pointers); single elements are never given
// back to the heap, all blocks are freed at once by freeAll.
// - All capacity elements of a block are constructed when the block is made and
//   destroyed when it is freed; handing an element out does not construct it
//   again, so owners initialise what they take.
// - takeLast gives the last handed-out element back to the pool (a stack pop);
//   reset empties the pool but keeps its blocks for reuse. Blocks with room
//   after the current one are used before a new block is made.
// - A block whose element storage cannot be had throws ZkUtils::ExceptionMsg
//   "[_SequenceBlock] Could not allocate memory"; the pool stays as it was.
//   An exception from an element constructor propagates unchanged.
// - Only lockedNewElement, newByte and freeAll take the pool's lock; everything
//   else is for a pool filled from one thread (or locked by its owner).
//
// PooledList<T> is a FIFO list whose nodes come from a Sequence and are recycled
// through a free list. It takes no lock itself; its `lock` is for the owner.
#pragma once

#include "foundation/core/error.h"
#include "foundation/os/locks.h"

#include <cassert>
#include <cstdint>
#include <new>

template <class T>
struct _SequenceBlock {
    _SequenceBlock* next = nullptr;
    _SequenceBlock* prev = nullptr;
    int used = 0;       // data[0] .. data[used-1] are handed out
    int capacity = 0;
    T* data = nullptr;

    explicit _SequenceBlock(int cap)
    {
        data = new (std::nothrow) T[cap];
        if (!data)
            throw ZkUtils::ExceptionMsg("[_SequenceBlock] Could not allocate memory");
        capacity = cap;
    }
    ~_SequenceBlock() { delete[] data; }
    _SequenceBlock(const _SequenceBlock&) = delete;
    _SequenceBlock& operator=(const _SequenceBlock&) = delete;
};

template <class T>
class Sequence {
public:
    using Block = _SequenceBlock<T>;

    _SequenceBlock<T>* first = nullptr;     // null when the pool has no block
    _SequenceBlock<T>* current = nullptr;   // block in which allocation continues
    _SequenceBlock<T>* iterBlock = nullptr; // iteration cursor: block of the next element
    int iterIndex = 0;                      // iteration cursor: index within iterBlock
    int count = 0;                          // elements handed out
    int blockSize;                          // elements per new block
    int64_t bytes = 0;                      // memory held by the blocks
    CriticalSection lock;                   // taken only by the locked operations

    explicit Sequence(int blockSize_ = 1000) : blockSize(blockSize_) { lock.initSpin(); }
    ~Sequence()
    {
        freeAll();
        lock.destroy();
    }
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    T* newElement()
    {
        Block* last = nullptr;
        Block* b = current;
        while (b && b->used >= b->capacity) {
            last = b;
            b = b->next;
        }
        if (!b)
            b = appendBlock(last, blockSize);
        current = b;
        ++count;
        return &b->data[b->used++];
    }

    T* lockedNewElement()
    {
        ScopedLock guard(lock);   // released also when the block cannot be made
        return newElement();
    }

    // n consecutive elements in one block; a block that lacks room keeps it unused
    // and a new block holds max(n, blockSize). Null for n < 1.
    T* newArray(int n)
    {
        if (n < 1)
            return nullptr;
        Block* last = nullptr;
        Block* b = current;
        while (b && n > b->capacity - b->used) {   // no overflow for any n
            last = b;
            b = b->next;
        }
        if (!b)
            b = appendBlock(last, n > blockSize ? n : blockSize);
        current = b;
        count += n;
        T* result = &b->data[b->used];
        b->used += n;
        return result;
    }

    // The byte pool's append: one element under the pool's lock.
    T* newByte() { return lockedNewElement(); }

    // Gives back the element handed out last and returns it (its content is left
    // as it is); null when the pool holds none. Empty blocks stay for reuse.
    T* takeLast()
    {
        Block* b = current;
        while (b && b->used == 0)
            b = b->prev;
        if (!b)
            return nullptr;
        current = b;
        --count;
        return &b->data[--b->used];
    }

    // Empties the pool but keeps its blocks: every block's used count 0, count 0,
    // allocation and iteration restart at the first block. bytes stays.
    void reset()
    {
        for (Block* b = first; b; b = b->next)
            b->used = 0;
        current = first;
        iterBlock = first;
        iterIndex = 0;
        count = 0;
    }

    // Frees every block (destroying its elements); blockSize and the lock stay.
    void freeAll()
    {
        ScopedLock guard(lock);
        Block* b = first;
        while (b) {
            Block* following = b->next;
            delete b;
            b = following;
        }
        first = current = iterBlock = nullptr;
        iterIndex = 0;
        count = 0;
        bytes = 0;
    }

    // Iteration in allocation order over the cursor fields.
    void startIteration()
    {
        iterBlock = first;
        iterIndex = 0;
    }
    // The next element, or null when the iteration has ended.
    T* nextIteration()
    {
        while (iterBlock) {
            if (iterIndex < iterBlock->used)
                return &iterBlock->data[iterIndex++];
            iterBlock = iterBlock->next;
            iterIndex = 0;
        }
        return nullptr;
    }

private:
    // Makes a block of cap elements and links it after `last` (or as the first).
    Block* appendBlock(Block* last, int cap)
    {
        Block* b = new Block(cap);   // the record is freed again when it throws
        b->prev = last;
        if (last)
            last->next = b;
        else
            first = b;
        bytes += int64_t(cap) * int64_t(sizeof(T)) + int64_t(sizeof(Block));
        return b;
    }
};

template <class T>
class PooledList {
public:
    struct Node {
        T value{};
        Node* next = nullptr;
    };

    Sequence<Node> nodes;
    Node* head = nullptr;
    Node* tail = nullptr;
    Node* freeNodes = nullptr;   // nodes taken off the list
    int count = 0;               // nodes on the list
    CriticalSection lock;        // for the owner; made without a spin count

    explicit PooledList(int blockSize) : nodes(blockSize) { lock.init(); }
    ~PooledList() { lock.destroy(); }
    PooledList(const PooledList&) = delete;
    PooledList& operator=(const PooledList&) = delete;

    bool empty() const { return head == nullptr; }

    void pushBack(const T& value)
    {
        Node* node = freeNodes;
        if (node)
            freeNodes = node->next;
        else
            node = nodes.newElement();
        node->value = value;
        node->next = nullptr;
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;
        ++count;
    }

    // Removes the head into *out; false (nothing changed) when the list is empty.
    bool popFront(T* out)
    {
        Node* node = head;
        if (!node)
            return false;
        head = node->next;
        if (!head)
            tail = nullptr;
        node->next = freeNodes;
        freeNodes = node;
        --count;
        *out = node->value;
        return true;
    }
};
