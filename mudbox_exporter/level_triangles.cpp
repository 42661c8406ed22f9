// Triangle positions and edge bits of host levels.
#include "mudbox_exporter/level_triangles.h"

// Each lowest-level quad owns a block of 2*4^level triangles, and the quad index's two bits per
// finer level pick places inside it. For example, at level 1 quads 4 to 7 take (8,12), (9,10),
// (13,14) and (11,15), which fills 8 to 15.
void multiresTrianglePositions(uint32_t quad, int level, int64_t* first, int64_t* second)
{
    const uint64_t i = quad;
    uint64_t e = (i >> (2 * level)) << (2 * level + 1);
    uint64_t f = e + (uint64_t(1) << (2 * level));
    for (int n = level - 1; n >= 0; --n) {
        const uint64_t t = uint64_t(1) << (2 * n);
        switch ((i >> (2 * n)) & 3) {
        case 0: break;
        case 1: e = e + t; f = e + t; break;
        case 2: e = f + t; f = e + t; break;
        default: e = e + 3 * t; f = f + 3 * t; break;
        }
    }
    *first = int64_t(e);
    *second = int64_t(f);
}

void quadTrianglePositions(unsigned n, unsigned i, int level, int64_t* first, int64_t* second)
{
    // For example, n = 32 at level 2 is two whole blocks of 16 quads and takes the multiresolution
    // order, while n = 20 leaves 4 over and takes 2i and 2i+1.
    const bool wholeBlocks = level < 16 && (uint64_t(n) & ((uint64_t(1) << (2 * level)) - 1)) == 0;
    if (wholeBlocks) {
        multiresTrianglePositions(i, level, first, second);
    } else {
        *first = 2 * int64_t(i);
        *second = *first + 1;
    }
}

void setLevelEdgeBits(Table<int>& bits, const mudbox::Mesh* m, int level, int64_t offset)
{
    // Triangle t takes three bits starting at 3*(t%10) of word t/10, so t = 23 sets bits 9 to 11
    // of word 2; bits are only ORed in.
    auto set = [&bits](int64_t t, int value) { bits[int(t / 10)] |= value << (3 * (t % 10)); };
    const unsigned n = m->FaceCount();
    if (m->IsQuadMesh()) {
        for (unsigned i = 0; i < n; ++i) {
            int64_t e, f;
            quadTrianglePositions(n, i, level, &e, &f);
            set(offset + e, 3);  // sides 0-1 and 1-2; 2-0 is the diagonal
            set(offset + f, 6);  // sides 2-3 and 3-0; 0-2 is the diagonal
        }
    } else {
        for (unsigned i = 0; i < n; ++i) set(offset + i, 7);
    }
}
