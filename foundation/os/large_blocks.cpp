// Large heap blocks backed by huge pages where the kernel allows it. See
// large_blocks.h.
#include "foundation/os/large_blocks.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

void* allocateLarge(size_t size) {
    if (size < kLargeBlockMinimum) return std::malloc(size ? size : 1);
    if (size > SIZE_MAX - kLargeBlockAlign) return nullptr;
    const size_t rounded = (size + kLargeBlockAlign - 1) & ~(kLargeBlockAlign - 1);
    void* block = nullptr;
    if (posix_memalign(&block, kLargeBlockAlign, rounded) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    // A hint: a kernel without transparent huge pages refuses it, and the
    // block stays an ordinary one.
    (void)madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return block;
}
