// Shared arrays in large blocks.
//
// allocateLargeArray(a, n) gives the RefArray `a` (after releasing what it
// held) a new counter with one reference and storage for n elements from
// allocateLarge (foundation/os/large_blocks.h): for big arrays of plain types
// that are filled once, so that filling them faults in huge pages where the
// kernel has them. The elements are not initialised; the counter frees them
// with std::free. Throws std::bad_alloc, with `a` empty, when there is no
// memory.
#pragma once

#include <cstdlib>
#include <new>
#include <type_traits>

#include "foundation/core/refarray.h"
#include "foundation/os/large_blocks.h"

namespace ZkUtils {

template <class T>
class LargeBlockCounter final : public RefCounter<T> {
public:
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "large blocks hold plain types");
    T* allocate(int n) override {
        void* block = ::allocateLarge(sizeof(T) * size_t(n < 0 ? 0 : n));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void free(T* data) override { std::free(data); }
};

} // namespace ZkUtils

template <class T>
void allocateLargeArray(RefArray<T>& a, int n) {
    a.freeMem();
    ZkUtils::RefCounter<T>* fresh = new ZkUtils::LargeBlockCounter<T>;
    try {
        a.data = fresh->allocate(n);
    } catch (...) {
        fresh->destroy();
        throw;
    }
    a.counter = fresh;
    a.count = n;
}
