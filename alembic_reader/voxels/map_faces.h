// How the values of a geometry parameter (UVs, colours, normals) attach to
// the triangles of a mesh voxel.
//
// attachMapValues tries, in this order:
//   1. indexed: the parameter's indices at the sample the values came from
//      (every index checked below the value count), fanned like the polygons;
//      taken when the fan gives exactly the voxel's triangle count: the
//      triangles hold the index triples;
//   2. per vertex: as many values as vertices (the voxel's triangles index
//      them);
//   3. per face corner: as many values as face corners, fanned with the
//      corners numbered through the mesh, taken when that gives the triangle
//      count;
//   4. constant (only when asked): a single value that none of the above
//      took becomes the value of every corner (all index triples 0).
// Indices of a count that does not fit fall back to rules 2 to 4. Values
// that no rule takes are left out, and named in leftOut (when given) as
// "UV set "uv" holds 3 indices, not one for each of the 7 corners: left out"
// (indexed) or "... holds 8 values, not one for each of the 5 points or the
// 7 corners: left out". An index past the values throws, naming the
// parameter (paramName), the sample and the index: the build fails with the
// reason rather than read the values in another order; so do indices whose
// sample cannot be read (a damaged block).
//
// readMapFaces attaches a values channel: rule 1, 3 or 4 fills the face
// channel (values.depId = faces.id), rule 2 leaves it without data
// (values.depId = CH_FACES); when nothing fits the values' data is freed and
// the result is false. The caller sets faces.id (and nothing else) before
// the call. Triangles are in reading order, before any winding flip.
#pragma once

#include <cstdint>

#include "alembic_reader/archive/archive.h"
#include "foundation/core/error.h"
#include "foundation/core/table.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

// The polygons and counts of the voxel being read.
struct MeshCornerLayout {
    const int32_t* faceCounts = nullptr;
    int64_t numPolygons = 0;
    int numVertices = 0;
    int numFaceVertices = 0;
    int numTriangles = 0;
    // CH_FACES as the voxel holds it: corners 0 and 2 swapped when flipped.
    const int32_t* vertexTriangles = nullptr;
    bool windingFlipped = false;
};

// A parameter as notes name it: its kind ("UV set", "normals") and name.
struct MapParamName {
    const char* what;
    const char* name;
};

// How count values attach (rules above): None, PerVertex, or OwnTriangles
// with the value index of every triangle corner in triangles (3 per
// triangle, numTriangles triangles).
enum class MapAttachment { None, PerVertex, OwnTriangles };

MapAttachment attachMapValues(int count, const ArrayProperty& indices, const MapParamName& param,
                              const MeshCornerLayout& layout, double t, bool allowConstant, Table<int32_t>& triangles,
                              ErrorChain* leftOut);

bool readMapFaces(MeshChannel& values, MeshChannel& faces, const ArrayProperty& indices, const MapParamName& param,
                  const MeshCornerLayout& layout, double t, bool allowConstant, ErrorChain* leftOut);

// Swaps the first and third index of every triple (flipped winding).
void swapCorners(MeshChannel& faces);

} // namespace ZkUtils
