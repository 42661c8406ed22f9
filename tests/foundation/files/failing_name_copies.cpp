// The test executable's strdup, failing on request (see
// failing_name_copies.h).
#include "tests/foundation/files/failing_name_copies.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace failing_name_copies {
namespace {

std::atomic<bool> armed{false};
std::atomic<long> seen{0};
std::atomic<long> missed{0};
std::atomic<long> toFail{-1};

} // namespace

void arm(long fail)
{
    armed.store(false);
    seen.store(0);
    missed.store(0);
    toFail.store(fail);
    armed.store(true);
}

void disarm() { armed.store(false); }
long failed() { return missed.load(); }

} // namespace failing_name_copies

// Defined in the executable, it is the one every strdup of the executable
// and its static libraries calls; it takes its memory from malloc, as the C
// library's does (a sanitizer's malloc under the sanitizers).
extern "C" char* strdup(const char* text) noexcept
{
    using namespace failing_name_copies;
    if (armed.load() && seen.fetch_add(1) == toFail.load()) {
        missed.fetch_add(1);
        errno = ENOMEM;
        return nullptr;
    }
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}
