#include "foundation/core/large_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Small and large blocks are whole, shared like any RefArray and freed by
// their last handle (the sanitizers check that the free matches); large ones
// start on the huge-page boundary.
TEST(LargeArray, BlocksOfEverySizeAreUsableSharedAndFreed) {
    const int sizes[] = {0, 1, 1000, int(kLargeBlockMinimum / sizeof(int)) - 1,
                         int(kLargeBlockMinimum / sizeof(int)) + 3};
    for (int n : sizes) {
        RefArray<int> a;
        a.allocate(2); // released by the large allocation
        allocateLargeArray(a, n);
        ASSERT_EQ(a.count, n);
        ASSERT_NE(a.data, nullptr);
        if (size_t(n) * sizeof(int) >= kLargeBlockMinimum) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % kLargeBlockAlign, 0u);
        }
        std::memset(a.data, 0x5A, sizeof(int) * size_t(n));
        RefArray<int> shared = a;
        a.freeMem();
        EXPECT_EQ(shared.counter->refcount.load(), 1);
        if (n > 0) {
            EXPECT_EQ(shared.data[n - 1], 0x5A5A5A5A);
        }
    }
    EXPECT_EQ(allocateLarge(SIZE_MAX - 10), nullptr);
}

} // namespace
