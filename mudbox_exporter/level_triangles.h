// Triangles of a host level: each quad as its corners (0, 1, 2) and
// (0, 2, 3), each triangle as it is, and the edge bits that tell polygon
// sides from quad diagonals. Quad levels of a level stack put their triangles
// in the multiresolution order, in which the 2*4^L triangles made from one
// lowest-level quad lie together.
#pragma once

#include <cstdint>

#include "foundation/core/table.h"
#include "platform/mudbox/scene.h"

// Quad i of level L of a multiresolution stack puts its first triangle
// (corners 0, 1, 2) at *first and its second (0, 2, 3) at *second.
void multiresTrianglePositions(uint32_t quad, int level, int64_t* first, int64_t* second);

// The positions of the two triangles of quad i of a quad level of n faces:
// the multiresolution positions of `level` when the level splits into whole
// blocks of 4^level quads, as a level refined `level` times does, else 2i
// and 2i+1, so that no position falls outside the level's triangles.
void quadTrianglePositions(unsigned n, unsigned i, int level, int64_t* first, int64_t* second);

// Writes the triangles of a level's faces into `out` (3 ints per triangle):
// quads at the positions of quadTrianglePositions, triangles in host order.
// `corner` (face, corner) gives the index written for each corner.
template <class Corner>
void writeLevelTriangles(const mudbox::Mesh* m, int level, int* out, Corner corner)
{
    const unsigned n = m->FaceCount();
    if (m->IsQuadMesh()) {
        for (unsigned i = 0; i < n; ++i) {
            int64_t e, f;
            quadTrianglePositions(n, i, level, &e, &f);
            int* a = out + 3 * e;
            int* b = out + 3 * f;
            a[0] = b[0] = int(corner(i, 0));
            a[1] = int(corner(i, 1));
            a[2] = b[1] = int(corner(i, 2));
            b[2] = int(corner(i, 3));
        }
    } else {
        for (unsigned i = 0; i < n; ++i)
            for (unsigned k = 0; k < 3; ++k) out[3 * i + k] = int(corner(i, k));
    }
}

// Sets the edge bits of a level's triangles, written as writeLevelTriangles
// writes them, with triangle t at position offset + t of `bits` (3 bits per
// triangle, 10 triangles per word; the words must exist): 3 (sides 0-1 and
// 1-2) and 6 (sides 2-3 and 3-0) for the two triangles of a quad, 7 for a
// triangle.
void setLevelEdgeBits(Table<int>& bits, const mudbox::Mesh* m, int level, int64_t offset);
