// Large blocks: plain heap memory for big arrays that are filled once.
//
// allocateLarge  `size` bytes from the C heap, or null; std::free releases
//                them like any malloc block. Blocks of kLargeBlockMinimum bytes
//                and more start on a kLargeBlockAlign boundary, are rounded up
//                to a whole number of those, and the kernel is asked to back
//                them with huge pages, so that filling them takes one page
//                fault per 2 MB instead of one per 4 KB. The request is only a
//                hint: where huge pages are off or none are free the block
//                is an ordinary one. The contents are not initialised.
#pragma once

#include <cstddef>

constexpr size_t kLargeBlockAlign = size_t(2) << 20;
constexpr size_t kLargeBlockMinimum = size_t(4) << 20;

void* allocateLarge(size_t size);
