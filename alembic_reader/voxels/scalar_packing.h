// Packing up to three scalar parameters of a mesh into one colour set.
//
// A colour set of a mesh holds three floats per value and the value of each
// triangle corner through one index array (or the voxel's triangles). The
// scalars packed into it each come with their own values and their own
// attachment (map_faces.h: per vertex, or index triples of their own), and
// packScalars places each through its own:
//   - when every scalar is attached the same way (all per vertex, or all
//     through equal triples) with as many values, value i holds the i-th
//     value of each, and the set keeps that attachment;
//   - otherwise the set gets one value for each distinct combination of the
//     scalars' value indices met at a corner, in the order the corners are
//     met (triangle by triangle, corner by corner), and triples of its own
//     that index them. Corners that share the value of every scalar share
//     one value, so the set is continuous wherever each scalar is.
// The component of a scalar that is not used (no values) is 0 everywhere.
#pragma once

#include <cstdint>
#include <vector>

#include "alembic_reader/voxels/map_faces.h"
#include "foundation/core/table.h"

namespace ZkUtils {

// One scalar of the set: unused when it has no values.
struct ScalarPart {
    std::vector<float> values;
    MapAttachment attachment = MapAttachment::None;
    Table<int32_t> triangles{-1};   // OwnTriangles: 3 value indices per triangle
};

struct PackedScalars {
    std::vector<float> values;       // 3 floats per value
    bool perVertex = false;          // indexed by the voxel's triangles
    std::vector<int32_t> triangles;  // otherwise 3 value indices per triangle
};

// Packs numParts (at most 3) parts over numTriangles triangles into out.
// vertexTriangles: the voxel's triangles in reading order (3 vertex indices
// each), read for the parts attached per vertex when the set cannot keep
// their attachment. Parts attached OwnTriangles hold numTriangles triples.
void packScalars(const ScalarPart* parts, int numParts, const int32_t* vertexTriangles, int numTriangles,
                 PackedScalars& out);

} // namespace ZkUtils
