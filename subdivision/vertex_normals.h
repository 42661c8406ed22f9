// Area-weighted vertex normals of a triangle mesh.
//
// Each triangle (a, b, c) adds its unnormalised normal (b - a) x (c - a),
// whose length is twice its area, to its three vertices; each sum is then
// divided by its length. A vertex whose sum has no length (no triangle uses
// it, or only degenerate ones do) keeps a zero normal, never NaN. Triangles
// with a vertex outside the vertices are skipped.
#pragma once

#include "foundation/core/vecmath.h"

// Writes numVertices normals into `normals`.
void computeVertexNormals(const ZkUtils::Vector* vertices, int numVertices, const int* triangles,
                          int numTriangles, ZkUtils::Vector* normals);
