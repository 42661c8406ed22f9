// ZK_SANITIZED is defined in a build under AddressSanitizer or
// ThreadSanitizer, whose allocators do not return null when memory runs out
// and whose shadow memory needs more address space than a tight limit
// leaves.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZK_SANITIZED 1
#endif
#endif
