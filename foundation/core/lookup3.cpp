// lookup3 hashlittle (Bob Jenkins, public domain algorithm), general byte form.
//
// The key is read as little-endian 32-bit words in groups of three; the tail is
// read byte by byte, so the result does not depend on the key's alignment and
// nothing beyond the key is read.
#include "foundation/core/hashmap.h"

#include <cstring>

namespace {

inline uint32_t readWord(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval)
{
    using namespace ZkUtils::lookup3;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + uint32_t(length) + initval;
    const uint8_t* k = static_cast<const uint8_t*>(key);

    while (length > 12) {
        a += readWord(k);
        b += readWord(k + 4);
        c += readWord(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    switch (length) {
    case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
    case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    case 0: return c;   // zero-length tail: no final mixing
    }
    final(a, b, c);
    return c;
}

const int HashMapPrimes[kHashMapPrimeCount] = {
    13,       29,       59,        127,       257,       521,       1049,
    2099,     4201,     8419,      16843,     33703,     67409,     134837,
    269683,   539389,   1078787,   2157587,   4315183,   8630387,   17260781,
    34521589, 69043189, 138086407, 276172823, 552345671, 1104691373};
