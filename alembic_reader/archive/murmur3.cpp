// MurmurHash3_x64_128: 16-byte blocks mixed into two lanes, the tail folded
// in, both lanes finalised with fmix64.
//   Austin Appleby, "MurmurHash3", SMHasher (public domain).
#include "alembic_reader/archive/murmur3.h"

#include <cstring>

namespace ZkUtils {

namespace {

// Rotates x left by r bits; r must lie in 1..63, since a shift by 64 is undefined, and the callers
// here pass only 27, 31 and 33.
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Alternates xor-shifts and multiplies so that each input bit spreads over the whole word; both
// lanes go through it once, at the end.
inline uint64_t fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

} // namespace

// Processes length / 16 full blocks, then the 0 to 15 leftover bytes. For example, length 37 gives
// two blocks and a 5-byte tail; length 0 skips both and mixes only the seed and the length.
void murmur3x64_128(const void* data, size_t length, uint32_t seed, uint64_t out[2])
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const size_t blocks = length / 16;
    uint64_t h1 = seed, h2 = seed;
    const uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;

    for (size_t i = 0; i < blocks; ++i) {
        uint64_t k1, k2;
        // The memcpy loads read each 8-byte half at any alignment, in host byte order.
        std::memcpy(&k1, bytes + i * 16, 8);
        std::memcpy(&k2, bytes + i * 16 + 8, 8);
        k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
        h1 = rotl64(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
        k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
        h2 = rotl64(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
    }

    const uint8_t* tail = bytes + blocks * 16;
    uint64_t k1 = 0, k2 = 0;
    // The cases fall through, so case n takes tail bytes n-1 down to 0. Bytes 8 to 14 go into k2,
    // which is mixed at case 9, and bytes 0 to 7 go into k1, which is mixed at case 1. For a
    // 5-byte tail, only k1 gets tail[4]..tail[0].
    switch (length & 15) {
    case 15: k2 ^= uint64_t(tail[14]) << 48; [[fallthrough]];
    case 14: k2 ^= uint64_t(tail[13]) << 40; [[fallthrough]];
    case 13: k2 ^= uint64_t(tail[12]) << 32; [[fallthrough]];
    case 12: k2 ^= uint64_t(tail[11]) << 24; [[fallthrough]];
    case 11: k2 ^= uint64_t(tail[10]) << 16; [[fallthrough]];
    case 10: k2 ^= uint64_t(tail[9]) << 8; [[fallthrough]];
    case 9:
        k2 ^= uint64_t(tail[8]);
        k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
        [[fallthrough]];
    case 8: k1 ^= uint64_t(tail[7]) << 56; [[fallthrough]];
    case 7: k1 ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: k1 ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: k1 ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: k1 ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: k1 ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        k1 ^= uint64_t(tail[0]);
        k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
        break;
    default: break;
    }

    // Mixing in the length keeps inputs apart whose tails differ only by trailing zero bytes,
    // since the tail fold reads missing bytes as zero.
    h1 ^= uint64_t(length);
    h2 ^= uint64_t(length);
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    // h1 comes first; keyMatches compares these two words, byte for byte, with the stored key.
    out[0] = h1;
    out[1] = h2;
}

} // namespace ZkUtils
