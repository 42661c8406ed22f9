// How the values of a geometry parameter (UVs, colours, normals) attach to
// the triangles of a mesh voxel.
//
// readMapFaces tries, in this order:
//   1. indexed: the parameter's indices at the sample the values came from
//      (every index checked below the value count), fanned like the polygons;
//      taken when the fan gives exactly the voxel's triangle count: the face
//      channel holds the index triples, values.depId = faces.id;
//   2. per vertex: as many values as vertices; values.depId = CH_FACES and
//      the face channel gets no data;
//   3. per face corner: as many values as face corners, fanned with the
//      corners numbered through the mesh, taken when that gives the triangle
//      count;
//   4. constant (only when asked): a single value that none of the above
//      took becomes the value of every corner (all index triples 0).
// Otherwise the values' data is freed and the result is false. Indices of a
// count that does not fit fall back to rules 2 to 4. An index past the values
// throws, naming the parameter (paramName), the sample and the index: the
// build fails with the reason rather than read the values in another order;
// so do indices whose sample cannot be read (a damaged block). The caller
// sets faces.id (and nothing else) before the call.
#pragma once

#include <cstdint>

#include "alembic_reader/archive/archive.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

// The polygons and counts of the voxel being read.
struct MeshCornerLayout {
    const int32_t* faceCounts = nullptr;
    int64_t numPolygons = 0;
    int numVertices = 0;
    int numFaceVertices = 0;
    int numTriangles = 0;
};

bool readMapFaces(MeshChannel& values, MeshChannel& faces, const ArrayProperty& indices, const char* paramName,
                  const MeshCornerLayout& layout, double t, bool allowConstant);

// Swaps the first and third index of every triple (flipped winding).
void swapCorners(MeshChannel& faces);

} // namespace ZkUtils
