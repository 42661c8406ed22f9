// Area-weighted vertex normals. See vertex_normals.h.
#include "subdivision/vertex_normals.h"

#include <algorithm>

using ZkUtils::Vector;

void computeVertexNormals(const Vector* vertices, int numVertices, const int* triangles,
                          int numTriangles, Vector* normals) {
    // Zeroing first lets the triangle loop add into each normal, and it leaves a zero normal on
    // any vertex that no kept triangle uses.
    std::fill(normals, normals + numVertices, Vector(0.0f, 0.0f, 0.0f));
    for (int t = 0; t < numTriangles; ++t) {
        const int a = triangles[3 * t], b = triangles[3 * t + 1], c = triangles[3 * t + 2];
        // Cast to unsigned, a negative index becomes a huge value, so one compare per corner
        // rejects both negative and too-large indices.
        if (unsigned(a) >= unsigned(numVertices) || unsigned(b) >= unsigned(numVertices) ||
            unsigned(c) >= unsigned(numVertices))
            continue;
        // The winding order a, b, c sets which way the sum points, and larger triangles pull the
        // vertex normal harder.
        const Vector n = cross(vertices[b] - vertices[a], vertices[c] - vertices[a]);
        normals[a] += n;
        normals[b] += n;
        normals[c] += n;
    }
    for (int v = 0; v < numVertices; ++v) {
        const float len = length(normals[v]);
        if (len > 0.0f)
            normals[v] = normals[v] / len;
        else
            normals[v] = Vector(0.0f, 0.0f, 0.0f); // also a NaN sum
    }
}
