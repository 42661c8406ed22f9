// MurmurHash3, x64 128-bit variant (Austin Appleby's public-domain hash).
//
// Sample payloads in an archive begin with this hash of their value bytes
// (seed 0, the two 64-bit halves stored little-endian, h1 first); it serves as
// a cache key and as a check for damaged samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZkUtils {

// The 128-bit hash of length bytes at data, as h1 then h2.
void murmur3x64_128(const void* data, size_t length, uint32_t seed, uint64_t out[2]);

} // namespace ZkUtils
