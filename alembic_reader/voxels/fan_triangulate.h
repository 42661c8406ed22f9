// Polygons of a mesh sample as triangles, with the face information of each.
//
// fanTriangulate turns polygon i of n corners (corners s .. s + n - 1 of the
// corner sequence) into the n - 2 triangles
//   (c[s+n-1], c[s+n-2], c[s+n-3]), (c[s+n-1], c[s+n-3], c[s+n-4]), ...,
//   (c[s+n-1], c[s+1], c[s]):
// a fan around the last corner, running backwards, so every triangle winds
// against the polygon's corner order. Polygons of fewer than three corners
// make no triangle (they still use their corners). Without a corner array the
// corners are numbered through the mesh (c[k] = k).
//
// Counts come from a file, so they are checked: a negative polygon size, or a
// corner or triangle total above what an int channel holds, refuses the whole
// sample. A corner array shorter than the sizes require stops at the first
// polygon that does not fit (the polygons before it are kept). Corner values
// are not range-checked here (see checkCorners).
//
// faceInfoEdges gives triangle j of a polygon's fan its edge-visibility bits:
// edge 1 always lies on the polygon, edge 0 on the first triangle, edge 2 on
// the last: a triangle polygon 7, a larger one 3, 2, ..., 2, 6.
#pragma once

#include <cstdint>

#include "foundation/core/table.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

// Triangles of the polygons; false when the counts are refused (out is empty
// then). out receives 3 ints per triangle.
bool fanTriangulate(const int32_t* corners, int64_t numCorners, const int32_t* counts, int64_t numPolygons,
                    Table<int32_t>& out);

// Triangles the polygons make (sum of n - 2 over polygons of 3 or more
// corners), or -1 when a size is negative or the total does not fit an int.
int64_t countFanTriangles(const int32_t* counts, int64_t numPolygons);

// True when every corner lies in [0, numVertices).
bool checkCorners(const int32_t* triangles, int64_t numInts, int numVertices);

// Face information of the first numTriangles fan triangles: edge visibility
// as above and the polygon's material id (materialIds per polygon, or
// defaultId for all). firstTriangle (when given) receives, per polygon, the
// index of its first triangle (-1 for polygons with none or beyond the
// triangles made).
void fillFaceInfo(FaceInfo* out, int numTriangles, const int32_t* counts, int64_t numPolygons,
                  const int32_t* materialIds, int defaultId, Table<int>* firstTriangle);

// Sets the material id of every triangle of the listed polygons; indices
// outside the polygons, or of polygons without triangles, are ignored.
void assignPolygonMaterial(FaceInfo* info, int numTriangles, const int32_t* counts, const Table<int>& firstTriangle,
                           const int32_t* polygons, int64_t numListed, int materialId);

} // namespace ZkUtils
