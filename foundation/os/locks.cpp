// Out-of-line parts of the locks: the yield used while spinning, thread naming
// and the slot management of PerThreadLock.
#include "foundation/os/locks.h"

#include "foundation/os/platform.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <new>

void ZkUtils::detail::yieldThread()
{
    sched_yield();
}

void setThreadName(const char* name)
{
    if (!name)
        return;
    char cut[16];   // the system keeps at most 15 bytes and the terminator
    std::strncpy(cut, name, sizeof(cut) - 1);
    cut[sizeof(cut) - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

void PerThreadLock::init()
{
    globalLock_.initSpin();
    writerDepth_ = 0;
    writerIndex_ = -1;
    numSlots_ = 0;
    slots_ = nullptr;
}

void PerThreadLock::freeSlots()
{
    for (int i = 0; i < numSlots_; ++i)
        slots_[i].~Slot();
    alignedFree(slots_);
    slots_ = nullptr;
    numSlots_ = 0;
}

void PerThreadLock::destroy()
{
    freeSlots();
    globalLock_.destroy();
}

void PerThreadLock::setNumThreads(int n)
{
    freeSlots();
    if (n <= 0)
        return;
    // alignedAlloc starts on a 128-byte boundary and keeps its own address in
    // the 8 bytes before the block.
    void* mem = alignedAlloc(static_cast<size_t>(n) * sizeof(Slot));
    if (!mem)
        throw std::bad_alloc();
    slots_ = static_cast<Slot*>(mem);
    for (int i = 0; i < n; ++i) {
        Slot* s = new (&slots_[i]) Slot;
        s->lock.initSpin();
    }
    numSlots_ = n;
}

int PerThreadLock::lockReadCount(int index)
{
    Slot& s = slots_[index];
    int before = s.readCount.load(std::memory_order_relaxed);
    if (before < 1) {
        // First read of this thread: a writer may be looking at the slot.
        s.lock.enterSpin();
        before = s.readCount.fetch_add(1);
        s.lock.leave();
    } else {
        // The thread already reads, so no writer can hold the slot.
        s.readCount.fetch_add(1);
    }
    return before;
}

void PerThreadLock::unlockRead(int index)
{
    Slot& s = slots_[index];
    if (s.readCount.load(std::memory_order_relaxed) < 2) {
        s.lock.enterSpin();
        s.readCount.fetch_sub(1);
        s.lock.leave();
    } else {
        s.readCount.fetch_sub(1);
    }
}

void PerThreadLock::lockWrite(int index)
{
    Slot& own = slots_[index];
    own.lock.enterSpin();
    int remembered = own.readCount.exchange(0);
    own.lock.leave();

    globalLock_.enterSpin();
    if (writerIndex_ == index) {
        ++writerDepth_;
        return;
    }
    own.savedReadCount = remembered;
    for (int i = 0; i < numSlots_; ++i) {
        if (i == index)
            continue;
        Slot& s = slots_[i];
        s.lock.enterSpin();
        while (s.readCount.load() != 0) {
            s.lock.leave();
            ZkUtils::detail::yieldThread();
            s.lock.enterSpin();
        }
    }
    ++writerDepth_;
    writerIndex_ = index;
}

void PerThreadLock::unlockWrite(int index)
{
    if (--writerDepth_ == 0) {
        writerIndex_ = -1;
        slots_[index].readCount.store(slots_[index].savedReadCount);
        for (int i = 0; i < numSlots_; ++i)
            if (i != index)
                slots_[i].lock.leave();
    }
    globalLock_.leave();
}
