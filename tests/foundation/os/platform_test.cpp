/*
 * Checks the platform layer: debugPrint with its capture and length limit, the 128-aligned
 * allocator and the block address it stores, and thread starting with its wait, close and refusal
 * cases. A DebugPrintCapture collects every debugPrint made while it lives, from any thread. When
 * it ends, the capture that was active before it is back in place.
 */
#include "foundation/os/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DebugPrint, DiscardsByDefaultAndCapturesFormattedText)
{
    // With no capture the text goes nowhere, and none of it reaches the capture made next.
    debugPrint("[Nobody] listens %d\n", 1);   // no sink: nothing happens
    DebugPrintCapture capture;
    debugPrint("[WinThreadManager] Terminating thread %i\n", 3);
    debugPrint("%s=%.1f;", "x", 2.5);
    EXPECT_EQ(capture.text(), "[WinThreadManager] Terminating thread 3\nx=2.5;");
    capture.clear();
    EXPECT_EQ(capture.text(), "");
}

TEST(DebugPrint, CutsAt4095Characters)
{
    DebugPrintCapture capture;
    std::string longText(5000, 'q');
    debugPrint("%s", longText.c_str());
    // 5000 characters come out as the first 4095; a text of exactly 4095 passes whole.
    EXPECT_EQ(capture.text(), std::string(4095, 'q'));
    capture.clear();
    std::string exact(4095, 'e');
    debugPrint("%s", exact.c_str());
    EXPECT_EQ(capture.text(), exact);
}

TEST(DebugPrint, NestedCaptureRestoresOuterAndTakesAllThreads)
{
    DebugPrintCapture outer;
    {
        DebugPrintCapture inner;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 50; ++i)
                    debugPrint("ab");
            });
        for (auto& t : threads)
            t.join();
        std::string got = inner.text();
        // 4 threads times 50 calls times 2 characters is 400; the pair check finds any call whose
        // text was split by another call's.
        ASSERT_EQ(got.size(), 400u);
        for (size_t i = 0; i < got.size(); i += 2)
            ASSERT_EQ(got.compare(i, 2, "ab"), 0) << "interleaved at " << i;
    }
    // Text sent while the inner capture lived went to it alone.
    EXPECT_EQ(outer.text(), "");
    debugPrint("back");
    EXPECT_EQ(outer.text(), "back");
}

TEST(AlignedAlloc, BlocksAre128AlignedWithTheirAddressBefore)
{
    for (size_t size : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(1000), size_t(1) << 20}) {
        // Several allocations per size, so that different start offsets occur.
        std::vector<void*> blocks;
        for (int i = 0; i < 8; ++i) {
            void* block = alignedAlloc(size);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 128, 0u);
            void* raw;
            // The 8 bytes just before the block hold the address of the underlying allocation,
            // which lies at least 8 bytes earlier and no more than 256 bytes earlier.
            std::memcpy(&raw, static_cast<char*>(block) - 8, 8);
            EXPECT_LE(static_cast<char*>(raw) + 8, static_cast<char*>(block));
            EXPECT_LE(static_cast<char*>(block) + size, static_cast<char*>(raw) + size + 256);
            std::memset(block, 0xAB, size);   // the whole block is usable
            blocks.push_back(block);
        }
        for (void* b : blocks)
            alignedFree(b);
    }
    alignedFree(nullptr);
    // Adding the alignment room to a size this close to SIZE_MAX would overflow, and the call must
    // give null.
    EXPECT_EQ(alignedAlloc(SIZE_MAX - 10), nullptr);
}

unsigned addOne(void* arg)
{
    auto* value = static_cast<int*>(arg);
    *value += 1;
    return 42;
}

unsigned reportStack(void* arg)
{
    pthread_attr_t attr;
    size_t size = 0;
    // The thread's stack size as the system set it; if it cannot be read, size stays 0 and the
    // test fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(arg) = size;
    return 0;
}

TEST(StartThread, RunsEntryAndReportsItsResult)
{
    int value = 1;
    unsigned id = 0;
    ThreadHandle t = startThread(nullptr, 0, &addOne, &value, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    unsigned code = 0;
    EXPECT_TRUE(waitThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(value, 2);
    // A thread can be waited for once; a second wait reports false.
    EXPECT_FALSE(waitThread(t, &code));   // only once
    closeThread(t);

    unsigned id2 = 0;
    ThreadHandle t2 = startThread(nullptr, 0, &addOne, &value, 0, &id2);
    ASSERT_NE(t2, nullptr);
    // Each started thread gets its own id.
    EXPECT_NE(id2, id);
    waitThread(t2);
    closeThread(t2);
}

TEST(StartThread, UsesTheRequestedStackSize)
{
    size_t seen = 0;
    ThreadHandle t = startThread(nullptr, 3u << 20, &reportStack, &seen, 0, nullptr);
    ASSERT_NE(t, nullptr);
    waitThread(t);
    closeThread(t);
    // The system may round the size up, so only a lower bound is checked.
    EXPECT_GE(seen, size_t(3) << 20);
}

TEST(StartThread, RefusesWhatItCannotDo)
{
    int value = 0;
    // A missing entry function and the suspended flag are both refused with null, and the entry
    // never runs, so value stays 0.
    EXPECT_EQ(startThread(nullptr, 0, nullptr, &value, 0, nullptr), nullptr);
    EXPECT_EQ(startThread(nullptr, 0, &addOne, &value, 4 /* suspended */, nullptr), nullptr);
    EXPECT_EQ(value, 0);
    closeThread(nullptr);
    EXPECT_FALSE(waitThread(nullptr));
}

} // namespace
