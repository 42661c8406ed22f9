/*
 * Exercises the lock types under real threads: the reentrant CriticalSection with its ScopedLock,
 * the reader-writer RWSpinLock with its waiting-writer mark, CountingSpinLock, the slot-per-thread
 * PerThreadLock, and setThreadName. Blocking is judged two ways. settle() gives a thread a short
 * time to wrongly pass its lock, and the test then checks that it has not. waitFor() bounds every
 * wait, so a lock that never lets go fails a test instead of hanging it. Shared values are plain,
 * so only the lock under test keeps them consistent, and a torn pair or a lost increment shows up
 * in the counts.
 */
#include "foundation/os/locks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Spins (yielding) until pred() holds; fails the test after a generous limit.
template <class Pred>
bool waitFor(Pred pred)
{
    // Twenty seconds is far beyond any correct hand-over, so only a lock that never lets go
    // reaches it.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        // Returning false instead of asserting lets each caller wrap it in ASSERT_TRUE and stop at
        // its own line.
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Gives a thread that should stay blocked some time to (wrongly) get through.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads)
{
    CriticalSection cs;
    cs.initSpin();
    // The spin and the plain entry take the same lock: after enterSpin, enter and tryEnter the
    // owner holds it three times, and three leave calls are needed before another thread gets in.
    cs.enterSpin();
    cs.enter();
    EXPECT_NE(cs.tryEnter(), 0);   // the owner may enter again

    // tryEnter from a fresh thread gives 0 while any hold by this thread remains; on success that
    // thread leaves at once, so the main thread's count is untouched.
    auto otherTry = [&] {
        int got = 0;
        std::thread t([&] {
            got = cs.tryEnter();
            if (got)
                cs.leave();
        });
        t.join();
        return got;
    };
    EXPECT_EQ(otherTry(), 0);
    cs.leave();
    cs.leave();
    EXPECT_EQ(otherTry(), 0);   // still held once
    cs.leave();
    EXPECT_NE(otherTry(), 0);
    cs.destroy();
}

TEST(CriticalSection, ScopedLockSerialisesCounterUnderContention)
{
    for (bool spin : {false, true}) {
        CriticalSection cs;
        if (spin)
            cs.initSpin();
        else
            cs.init();
        long counter = 0;   // plain: only the lock protects it
        constexpr int kThreads = 6, kIterations = 20000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kIterations; ++i) {
                    // Both ScopedLock forms, by reference and by pointer, are used; the inner one
                    // is taken while the outer is held, which would deadlock a lock that is not
                    // reentrant.
                    ScopedLock lock(cs);
                    ScopedLock again(&cs);   // nested hold by the same thread
                    ++counter;
                }
            });
        for (auto& t : threads)
            t.join();
        // 6 threads of 20000 increments give 120000; two threads inside at once could lose an
        // update and leave fewer.
        EXPECT_EQ(counter, long(kThreads) * kIterations) << "spin " << spin;
    }
}

TEST(RWSpinLock, WaitingWriterKeepsNewReadersOutAndClearsMark)
{
    RWSpinLock lock;
    lock.init();
    lock.lockRead();
    lock.lockRead();
    // The word counts readers directly: two read holds read as 2.
    EXPECT_EQ(lock.word(), 2u);

    std::atomic<int> order{0};
    std::atomic<int> writerAt{0}, readerAt{0};
    std::atomic<bool> writerRelease{false};
    std::thread writer([&] {
        lock.lockWrite();
        writerAt = ++order;
        EXPECT_EQ(lock.word(), RWSpinLock::kWriter);   // taking it cleared the mark
        while (!writerRelease)
            std::this_thread::yield();
        lock.unlockWrite();
    });
    // The writer cannot get in while two reads are held, so it sets kWaiting; the new reader is
    // started only once that mark is seen.
    ASSERT_TRUE(waitFor([&] { return (lock.word() & RWSpinLock::kWaiting) != 0; }));

    std::thread reader([&] {
        lock.lockRead();
        readerAt = ++order;
        lock.unlockRead();
    });
    settle();
    EXPECT_EQ(readerAt.load(), 0);   // the waiting mark keeps it out
    lock.unlockRead();
    lock.unlockRead();
    // Only after both reads are given back can the writer take the lock.
    ASSERT_TRUE(waitFor([&] { return writerAt.load() != 0; }));
    settle();
    EXPECT_EQ(readerAt.load(), 0);   // the writer holds it now
    writerRelease = true;
    writer.join();
    reader.join();
    // The writer came first, ahead of the reader that arrived while it waited, and once both are
    // done no bit of the word is left set.
    EXPECT_EQ(writerAt.load(), 1);
    EXPECT_EQ(readerAt.load(), 2);
    EXPECT_EQ(lock.word(), 0u);
}

TEST(RWSpinLock, UnlockReadWithoutReadersChangesNothing)
{
    RWSpinLock lock;
    // A read unlock with no readers must not wrap the count into the writer or waiting bits.
    lock.unlockRead();
    EXPECT_EQ(lock.word(), 0u);
    lock.lockWrite();
    lock.unlockRead();   // count 0: the writer bit stays
    EXPECT_EQ(lock.word(), RWSpinLock::kWriter);
    lock.unlockWrite();
    EXPECT_EQ(lock.word(), 0u);
}

// Writers keep two plain values equal; readers must never see them differ.
TEST(RWSpinLock, ReadersNeverSeeHalfWrittenState)
{
    RWSpinLock lock;
    long a = 0, b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // Threads 0 and 3 write and the other four read; two writers of 5000 rounds each
                // bring a to 10000.
                if (t % 3 == 0) {
                    lock.lockWrite();
                    ++a;
                    ++b;
                    lock.unlockWrite();
                } else {
                    lock.lockRead();
                    // a and b differ only between the two increments, and the write lock keeps
                    // readers out during that time.
                    if (a != b)
                        ++torn;
                    lock.unlockRead();
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 2 * 5000);
}

TEST(CountingSpinLock, SharedAndExclusiveHoldersExcludeEachOther)
{
    CountingSpinLock lock;
    lock.init();
    lock.lockShared();
    lock.lockShared();
    // Shared holds are counted in the word: two give 2.
    EXPECT_EQ(lock.word(), 2);

    std::atomic<bool> exclusiveHeld{false}, releaseExclusive{false};
    std::thread writer([&] {
        lock.lockExclusive();
        exclusiveHeld = true;
        while (!releaseExclusive)
            std::this_thread::yield();
        lock.unlockExclusive();
    });
    // lockExclusive keeps waiting while any shared hold remains; the check repeats after the first
    // of the two is released.
    settle();
    EXPECT_FALSE(exclusiveHeld.load());
    lock.unlockShared();
    settle();
    EXPECT_FALSE(exclusiveHeld.load());
    lock.unlockShared();
    ASSERT_TRUE(waitFor([&] { return exclusiveHeld.load(); }));

    std::atomic<bool> sharedHeld{false};
    std::thread reader([&] {
        lock.lockShared();
        sharedHeld = true;
        lock.unlockShared();
    });
    // The exclusive holder keeps a new shared holder out until it lets go.
    settle();
    EXPECT_FALSE(sharedHeld.load());
    releaseExclusive = true;
    writer.join();
    reader.join();
    EXPECT_TRUE(sharedHeld.load());
    EXPECT_EQ(lock.word(), 0);
}

TEST(PerThreadLock, SlotsAreSeparate128ByteBlocks)
{
    PerThreadLock lock;
    lock.setNumThreads(5);
    ASSERT_EQ(lock.numSlots(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(lock.slot(i)) % 128, 0u) << i;
    EXPECT_EQ(reinterpret_cast<char*>(lock.slot(1)) - reinterpret_cast<char*>(lock.slot(0)), 128);
    lock.setNumThreads(2);   // replaces the slots
    EXPECT_EQ(lock.numSlots(), 2);
}

TEST(PerThreadLock, WriterKeepsOwnReadsAndNests)
{
    PerThreadLock lock;
    lock.setNumThreads(3);
    // lockReadCount takes a read on the slot and returns how many reads it held before: 0, then 1.
    EXPECT_EQ(lock.lockReadCount(0), 0);
    EXPECT_EQ(lock.lockReadCount(0), 1);

    lock.lockWrite(0);   // must not wait for its own two reads
    // While the write is held, the writer's own reads are set aside, leaving its slot's count at
    // 0.
    EXPECT_EQ(lock.slot(0)->readCount.load(), 0);
    lock.lockWrite(0);   // nested: only deepens
    // One unlockWrite of two: the write is still held.
    lock.unlockWrite(0);

    // Another thread cannot start reading while the write is held.
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        lock.lockRead(1);
        readerIn = true;
        lock.unlockRead(1);
    });
    settle();
    // The reader on slot 1 stays out while slot 0 holds the write.
    EXPECT_FALSE(readerIn.load());
    lock.unlockWrite(0);
    reader.join();
    EXPECT_TRUE(readerIn.load());
    EXPECT_EQ(lock.slot(0)->readCount.load(), 2);   // reads given back
    lock.unlockRead(0);
    lock.unlockRead(0);
    EXPECT_EQ(lock.slot(0)->readCount.load(), 0);
}

TEST(PerThreadLock, WritersExcludeReadersOfEverySlot)
{
    constexpr int kThreads = 4;
    PerThreadLock lock;
    lock.setNumThreads(kThreads);
    long a = 0, b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Every fourth round writes: 750 of 3000 rounds per thread, so 4 threads make 3000
                // writes in all.
                if (i % 4 == 0) {
                    lock.lockWrite(t);
                    ++a;
                    ++b;
                    lock.unlockWrite(t);
                } else {
                    lock.lockRead(t);
                    lock.lockRead(t);   // nested read of the same slot
                    if (a != b)
                        ++torn;
                    lock.unlockRead(t);
                    lock.unlockRead(t);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, long(kThreads) * 750);
}

TEST(ThreadName, NamesTheCallingThreadCutTo15Bytes)
{
    struct Case {
        const char* given;
        const char* expected;
    };
    // Linux thread names hold 15 bytes plus the terminator, so the 21-character name keeps its
    // first 15.
    for (Case c : {Case{"worker", "worker"}, Case{"a-name-longer-than-15", "a-name-longer-t"}}) {
        std::string seen;
        std::thread t([&] {
            setThreadName(c.given);
            // A null name after a real one must leave the real one in place.
            setThreadName(nullptr);   // ignored
            char buf[64] = {};
            pthread_getname_np(pthread_self(), buf, sizeof(buf));
            seen = buf;
        });
        t.join();
        EXPECT_EQ(seen, c.expected);
    }
}

} // namespace
