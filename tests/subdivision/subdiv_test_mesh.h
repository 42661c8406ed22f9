// A MeshInfoSubdiv over plain arrays for the subdivision tests, with
// builders for polygon meshes (triangulated as fans with hidden diagonals),
// a cube, a torus and OBJ files.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "subdivision/build_polygons.h"
#include "subdivision/mesh_info.h"
#include "subdivision/vertex_normals.h"

namespace subdiv_test {

using ZkUtils::Vector;

// Allocates exactly values.size() elements and copies them one by one; an empty vector gives
// allocate(0).
template <class T>
RefArray<T> makeArray(const std::vector<T>& values) {
    RefArray<T> a;
    a.allocate(int(values.size()));
    for (size_t i = 0; i < values.size(); ++i) a.data[i] = values[i];
    return a;
}

// A null data pointer gives an empty vector whatever count says.
template <class T>
std::vector<T> toVector(const RefArray<T>& a) {
    return a.data ? std::vector<T>(a.data, a.data + a.count) : std::vector<T>();
}

// Each getter reads one public array and each setter replaces it, so tests can build input and
// read output directly. Faces hold three vertex indices per triangle and also serve as the normal
// faces. The call counters let tests see how often finishOutput and releaseMapChannels ran.
class TestMesh : public MeshInfoSubdiv {
public:
    RefArray<Vector> vertices, normals, velocities;
    RefArray<int> faces, faceIds, visibility, creases, corners, ngonStarts;
    RefArray<float> creaseWeights, cornerWeights;
    SubdivPolygonList polygons;
    int finishCalls = 0;
    int releaseMapChannelCalls = 0;

    TestMesh() = default;
    // The polygon list is not one of the RefArray members, so it is released here.
    ~TestMesh() override { releasePolygonList(polygons); }

    // Builds the polygon list from the triangles and the visibility table.
    void rebuildPolygons() {
        // Releasing first keeps a rebuild from losing the previous list.
        releasePolygonList(polygons);
        polygons = buildPolygons(*this);
    }

    int getNumVertices() override { return vertices.count; }
    int getNumFaces() override { return faces.count / 3; }
    int getNumNormals() override { return normals.count; }
    Vector* getVertices() override { return vertices.data; }
    Vector* getNormals() override { return normals.data; }
    int* getFaces() override { return faces.data; }
    int* getNormalFaces() override { return faces.data; }
    int getNumMapChannels() override { return 0; }
    MapChannelBase* getMapChannel(int) override { return nullptr; }
    void reservedOperation() override {}

    int getNumPolygons() override { return polygons.count; }
    SubdivPolygon* getPolygons() override { return polygons.polygons; }
    void releasePolygons() override { releasePolygonList(polygons); }
    void setVertices(const RefArray<Vector>& v) override { vertices = v; }
    void setFaces(const RefArray<int>& f) override { faces = f; }
    void finishOutput() override { ++finishCalls; }
    // One normal per vertex, computed from the current triangles into a new array that then
    // replaces normals.
    void computeNormals() override {
        RefArray<Vector> n;
        n.allocate(vertices.count);
        computeVertexNormals(vertices.data, vertices.count, faces.data, faces.count / 3, n.data);
        normals = n;
    }
    void computeNormalFaces() override {}
    void releaseNormals() override { normals.freeMem(); }
    int* getFaceIds() override { return faceIds.data; }
    void setFaceIds(const RefArray<int>& ids) override { faceIds = ids; }
    int isEdgeVisible(int triangle, int edge) override { return edgeVisibleInTable(visibility, triangle, edge); }
    void setEdgeVisibility(const RefArray<int>& words) override { visibility = words; }
    void releaseEdgeVisibility() override { visibility.freeMem(); }
    void releaseMapChannels() override { ++releaseMapChannelCalls; }
    RefArray<int> getCreaseEdges() override { return creases; }
    RefArray<float> getCreaseWeights() override { return creaseWeights; }
    RefArray<int> getCornerVertices() override { return corners; }
    RefArray<float> getCornerWeights() override { return cornerWeights; }
    RefArray<Vector> getVertexVelocities() override { return velocities; }
    void setVertexVelocities(const RefArray<Vector>& v) override { velocities = v; }
    RefArray<int> getNgonStartVertices() override { return ngonStarts; }
    void reservedOperation2() override {}
    void reservedOperation3() override {}
};

// The value type of direct OpenSubdiv runs: the subdivider's arithmetic.
struct RawVertex {
    float x, y, z;
    void Clear() { x = y = z = 0.0f; }
    void AddWithWeight(const RawVertex& s, float w) {
        x += s.x * w;
        y += s.y * w;
        z += s.z * w;
    }
};

// A polygon mesh: positions and polygons (corner loops).
struct PolyMesh {
    std::vector<Vector> vertices;
    std::vector<std::vector<int>> polygons;
};

// Fills `mesh` with the polygons as fans (v0, vk, vk+1), inner edges hidden,
// face id 10 + polygon index on every triangle, and builds its polygons.
inline void fillMesh(TestMesh& mesh, const PolyMesh& pm) {
    std::vector<int> faces, ids, bits;
    for (size_t p = 0; p < pm.polygons.size(); ++p) {
        const std::vector<int>& poly = pm.polygons[p];
        const int n = int(poly.size());
        for (int k = 1; k + 1 < n; ++k) {
            faces.insert(faces.end(), {poly[0], poly[size_t(k)], poly[size_t(k) + 1]});
            ids.push_back(10 + int(p));
            bits.push_back((k == 1 ? 1 : 0) | 2 | (k == n - 2 ? 4 : 0));
        }
    }
    // The table starts zeroed and is sized by edgeVisibilityWordCount for the triangle count.
    std::vector<int> words(size_t(edgeVisibilityWordCount(int(bits.size()))), 0);
    for (size_t t = 0; t < bits.size(); ++t) addEdgeVisibilityBits(words.data(), int(t), bits[t]);
    mesh.vertices = makeArray(pm.vertices);
    mesh.faces = makeArray(faces);
    mesh.faceIds = makeArray(ids);
    mesh.visibility = makeArray(words);
    // buildPolygons reads the triangles and visibility stored just above, so it must come last.
    mesh.rebuildPolygons();
}

// The same polygons with every quad split into two triangles of its own.
inline PolyMesh triangulated(const PolyMesh& pm) {
    PolyMesh out;
    out.vertices = pm.vertices;
    for (const std::vector<int>& poly : pm.polygons)
        for (size_t k = 1; k + 1 < poly.size(); ++k) out.polygons.push_back({poly[0], poly[k], poly[k + 1]});
    return out;
}

// A unit cube of six quads, outward winding.
inline PolyMesh cube() {
    PolyMesh m;
    // Bits 0, 1 and 2 of the index are x, y and z, so vertex 6 is (0,1,1).
    for (int i = 0; i < 8; ++i) m.vertices.push_back(Vector(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)));
    m.polygons = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    return m;
}

// A torus of n x m quads.
inline PolyMesh torus(int n, int m) {
    PolyMesh t;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const float u = 6.2831853f * float(i) / float(n), v = 6.2831853f * float(j) / float(m);
            t.vertices.push_back(Vector((2.0f + 0.7f * std::cos(v)) * std::cos(u),
                                        (2.0f + 0.7f * std::cos(v)) * std::sin(u), 0.7f * std::sin(v)));
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const int a = i * m + j, b = ((i + 1) % n) * m + j;
            const int c = ((i + 1) % n) * m + (j + 1) % m, d = i * m + (j + 1) % m;
            t.polygons.push_back({a, b, c, d});
        }
    return t;
}

// ZK_TESTDATA_DIR has to be defined at build time.
inline std::string meshPath(const char* name) { return std::string(ZK_TESTDATA_DIR) + "/meshes/" + name; }

// Positions and polygons of an OBJ file; empty when it cannot be read.
inline PolyMesh loadObj(const char* name) {
    PolyMesh m;
    const std::string path = meshPath(name);
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return m;
    char line[4096];
    while (std::fgets(line, sizeof(line), f)) {
        if (line[0] == 'v' && line[1] == ' ') {
            float x, y, z;
            if (std::sscanf(line + 2, "%f %f %f", &x, &y, &z) == 3) m.vertices.push_back(Vector(x, y, z));
        } else if (line[0] == 'f' && line[1] == ' ') {
            std::vector<int> poly;
            char* p = line + 2;
            for (;;) {
                char* end;
                const long v = std::strtol(p, &end, 10);
                if (end == p) break;
                poly.push_back(int(v) - 1);
                p = end;
                while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
            }
            m.polygons.push_back(poly);
        }
    }
    std::fclose(f);
    return m;
}

} // namespace subdiv_test
