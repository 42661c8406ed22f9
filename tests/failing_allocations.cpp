// The test executable's operator new and the library's large blocks, failing
// on request (see failing_allocations.h).
#include "tests/failing_allocations.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace failing_allocations {
namespace {

std::atomic<bool> armed{false};
std::atomic<long> seen{0};
std::atomic<long> missed{0};
std::atomic<long> firstToFail{0};
std::atomic<bool> failAll{false};
std::atomic<bool> failElsewhere{false};
thread_local bool armingThread = false;

// True when this allocation is to fail.
bool failNow()
{
    if (!armed.load(std::memory_order_relaxed)) return false;
    const long n = seen.fetch_add(1, std::memory_order_relaxed);
    const long first = firstToFail.load(std::memory_order_relaxed);
    if (n == first || (n > first && (failAll.load(std::memory_order_relaxed) ||
                                     (!armingThread && failElsewhere.load(std::memory_order_relaxed))))) {
        missed.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

using Plain = void* (*)(std::size_t);
using NoThrow = void* (*)(std::size_t, const std::nothrow_t&);

// The operator new found after this executable's (the C++ library's, or a
// sanitizer's), looked up once.
template <class F>
F next(const char* name, std::atomic<F>& cache)
{
    F f = cache.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        if (!f) std::abort();  // nothing to pass allocations on to
        cache.store(f, std::memory_order_release);
    }
    return f;
}

std::atomic<Plain> plainNew{nullptr}, arrayNew{nullptr};
std::atomic<NoThrow> plainNewNoThrow{nullptr}, arrayNewNoThrow{nullptr};

} // namespace

void arm(long first, bool all, bool laterElsewhere)
{
    armed.store(false);
    seen.store(0);
    missed.store(0);
    firstToFail.store(first);
    failAll.store(all);
    failElsewhere.store(laterElsewhere);
    armingThread = true;
    armed.store(true);
}

void disarm()
{
    armed.store(false);
    armingThread = false;
}
long counted() { return seen.load(); }
long failed() { return missed.load(); }

} // namespace failing_allocations

using failing_allocations::failNow;
using failing_allocations::next;

void* operator new(std::size_t n)
{
    if (failNow()) throw std::bad_alloc();
    return next("_Znwm", failing_allocations::plainNew)(n);
}

void* operator new[](std::size_t n)
{
    if (failNow()) throw std::bad_alloc();
    return next("_Znam", failing_allocations::arrayNew)(n);
}

void* operator new(std::size_t n, const std::nothrow_t& t) noexcept
{
    if (failNow()) return nullptr;
    return next("_ZnwmRKSt9nothrow_t", failing_allocations::plainNewNoThrow)(n, t);
}

void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept
{
    if (failNow()) return nullptr;
    return next("_ZnamRKSt9nothrow_t", failing_allocations::arrayNewNoThrow)(n, t);
}

// allocateLarge(size_t) under its mangled name, which the link option of
// zk_fail_allocations names: every call of it made in the library or the
// tests comes to __wrap_..., and __real_... is the library's own.
static_assert(std::is_same<std::size_t, unsigned long>::value, "allocateLarge(size_t) is _Z13allocateLargem");

extern "C" {

void* __real__Z13allocateLargem(std::size_t size);

void* __wrap__Z13allocateLargem(std::size_t size)
{
    if (failNow()) return nullptr;
    return __real__Z13allocateLargem(size);
}

}  // extern "C"
