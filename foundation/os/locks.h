// Mutual exclusion for the library.
//
// CriticalSection  recursive mutex with a spinning enter (enterSpin: 1500 plain
//                  tries, 1500 tries each followed by a yield, then a blocking enter).
// ScopedLock       holds a CriticalSection for a block (entered with enterSpin).
// RWSpinLock       reader/writer spin lock in one 32-bit word; waiting writers
//                  keep new readers out. Never waits in the kernel.
// CountingSpinLock shared/exclusive spin lock in one signed word (shared +1,
//                  exclusive -10000); fewer than 10000 shared holders at once.
// PerThreadLock    reader/writer lock with one 128-byte slot per thread, so that
//                  readers on different threads never write the same cache line.
// setThreadName    names the calling thread (cut to 15 bytes) for debuggers.
//
// All lock words are std::atomic with sequentially consistent read-modify-write
// operations. None of these types may be copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ZkUtils {
namespace detail {

// One processor pause (spin-wait hint).
inline void cpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// Gives up the rest of the time slice (the zero-length sleep of enterSpin and
// the switch-to-thread of the spin locks).
void yieldThread();

// Spin policy after a failed attempt of RWSpinLock / CountingSpinLock: a pause,
// and every 20000 failures a yield to another ready thread, else a second pause.
inline void spinBackoff(int& spins)
{
    cpuPause();
    if (++spins >= 20000) {
        spins = 0;
        yieldThread();
    } else {
        cpuPause();
    }
}

} // namespace detail
} // namespace ZkUtils

class CriticalSection {
public:
    static constexpr int kDefaultSpinCount = 2000;

    // A section is usable as soon as it is constructed (as after init()).
    CriticalSection() = default;
    ~CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Plain section: enter() blocks at once when the section is held.
    void init() { spinCount_ = 0; }
    // Section with spin count 2000: enter() spins that often before blocking.
    void initSpin() { spinCount_ = kDefaultSpinCount; }
    // The storage is released by the destructor; kept for symmetry with init().
    void destroy() {}

    void enter()
    {
        for (int i = 0; i < spinCount_; ++i) {
            if (mutex_.try_lock())
                return;
            ZkUtils::detail::cpuPause();
        }
        mutex_.lock();
    }
    void leave() { mutex_.unlock(); }
    // Non-zero when entered (also when the calling thread already holds it).
    int tryEnter() { return mutex_.try_lock() ? 1 : 0; }

    // 1500 non-blocking tries, then 1500 tries each followed by a yield, then enter().
    void enterSpin()
    {
        for (int i = 0; i < 1500; ++i)
            if (mutex_.try_lock())
                return;
        for (int i = 0; i < 1500; ++i) {
            if (mutex_.try_lock())
                return;
            ZkUtils::detail::yieldThread();
        }
        enter();
    }

    int spinCount() const { return spinCount_; }

private:
    std::recursive_mutex mutex_;
    int spinCount_ = 0;   // written only by init/initSpin, before the section is shared
};

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& cs) : cs_(&cs) { cs_->enterSpin(); }
    explicit ScopedLock(CriticalSection* cs) : cs_(cs) { cs_->enterSpin(); }
    ~ScopedLock() { cs_->leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection* cs_;
};

class RWSpinLock {
public:
    static constexpr uint32_t kWriter = 0x80000000u;
    static constexpr uint32_t kWaiting = 0x40000000u;
    static constexpr uint32_t kCountMask = 0x3FFFFFFFu;

    RWSpinLock() = default;
    RWSpinLock(const RWSpinLock&) = delete;
    RWSpinLock& operator=(const RWSpinLock&) = delete;

    void init() { word_.store(0); }
    void reset() { word_.store(0); }
    void destroy() {}

    void lockWrite()
    {
        int spins = 0;
        for (;;) {
            uint32_t v = word_.load(std::memory_order_relaxed);
            if ((v & ~kWaiting) == 0) {
                // Taking the lock also clears the waiting mark.
                if (word_.compare_exchange_strong(v, kWriter))
                    return;
            } else if (!(v & kWaiting)) {
                word_.compare_exchange_strong(v, v | kWaiting);   // a failed try is ignored
            }
            ZkUtils::detail::spinBackoff(spins);
        }
    }
    // Writer bit and count cleared; a waiting mark set by another writer stays.
    void unlockWrite() { word_.fetch_and(kWaiting); }

    void lockRead()
    {
        int spins = 0;
        for (;;) {
            uint32_t v = word_.load(std::memory_order_relaxed);
            if ((v & (kWriter | kWaiting)) == 0 && word_.compare_exchange_strong(v, v + 1))
                return;
            ZkUtils::detail::spinBackoff(spins);
        }
    }
    // Does nothing when no reader holds the lock.
    void unlockRead()
    {
        int spins = 0;
        for (;;) {
            uint32_t v = word_.load(std::memory_order_relaxed);
            uint32_t count = v & kCountMask;
            if (count == 0)
                return;
            if (word_.compare_exchange_strong(v, (v & kWaiting) | (count - 1)))
                return;
            ZkUtils::detail::spinBackoff(spins);
        }
    }

    uint32_t word() const { return word_.load(); }

private:
    std::atomic<uint32_t> word_{0};
};

class CountingSpinLock {
public:
    static constexpr int32_t kExclusive = 10000;

    CountingSpinLock() = default;
    CountingSpinLock(const CountingSpinLock&) = delete;
    CountingSpinLock& operator=(const CountingSpinLock&) = delete;

    void init() { word_.store(0); }
    void reset() { word_.store(0); }
    void destroy() {}

    void lockExclusive()
    {
        int spins = 0;
        while (word_.fetch_add(-kExclusive) != 0) {
            word_.fetch_add(kExclusive);
            ZkUtils::detail::spinBackoff(spins);
        }
    }
    void unlockExclusive() { word_.fetch_add(kExclusive); }

    void lockShared()
    {
        int spins = 0;
        while (word_.fetch_add(1) + 1 < 0) {
            word_.fetch_sub(1);
            ZkUtils::detail::spinBackoff(spins);
        }
    }
    void unlockShared() { word_.fetch_sub(1); }

    int32_t word() const { return word_.load(); }

private:
    std::atomic<int32_t> word_{0};
};

// Reader/writer lock with one slot per thread. Every thread passes its own slot
// index (0 .. numSlots-1); a reader touches only its own slot, a writer takes
// the global lock and then every other slot's lock while that slot has no reader.
// Reads and writes nest for the same thread; a writer's own reads never block it.
class PerThreadLock {
public:
    struct alignas(128) Slot {
        CriticalSection lock;
        std::atomic<int> readCount{0};   // read holds of this slot's thread
        int savedReadCount = 0;          // that count, held aside while the thread writes
    };
    static_assert(sizeof(Slot) == 128, "a slot must fill exactly one 128-byte block");

    PerThreadLock() { init(); }
    ~PerThreadLock() { destroy(); }
    PerThreadLock(const PerThreadLock&) = delete;
    PerThreadLock& operator=(const PerThreadLock&) = delete;

    void init();
    void destroy();
    // Replaces the slots by n fresh ones; no thread may hold the lock meanwhile.
    void setNumThreads(int n);

    void lockRead(int index) { lockReadCount(index); }
    // As lockRead; returns the slot's read count before the call.
    int lockReadCount(int index);
    void unlockRead(int index);
    void lockWrite(int index);
    void unlockWrite(int index);

    int numSlots() const { return numSlots_; }
    Slot* slot(int index) const { return &slots_[index]; }

private:
    void freeSlots();

    CriticalSection globalLock_;
    int writerDepth_ = 0;    // changed only under globalLock_
    int writerIndex_ = -1;   // changed only under globalLock_
    int numSlots_ = 0;
    Slot* slots_ = nullptr;
};

// Names the calling thread (the name is cut to 15 bytes); null does nothing.
void setThreadName(const char* name);
