// The mesh description that subdivision reads and fills.
//
// The subdivider never touches a voxel: it reads a triangle mesh through
// MeshInfoBase / MeshInfoSubdiv and writes its result back through the
// setters of MeshInfoSubdiv. MapChannelBase is one map channel with vertices
// and triangles of its own (map triangle i belongs to geometry triangle i).
//
// Arrays travel as RefArray<T>: a getter returning a RefArray hands out a new
// counted reference (a wrapped array carries no counter and is never freed
// through it); a setter keeps its own reference and releases the array it
// held. Raw-pointer getters point into arrays that stay valid until the next
// setter or release call for that array.
//
// Edge-visibility word table: triangle t owns the three bits at bit
// 3 * (t % 10) of word t / 10 (ten triangles a word, bits 30 and 31 clear); a
// table for n triangles has n / 10 + 1 words. Bit e describes the edge from
// the triangle's vertex e to vertex (e + 1) % 3: set = a real edge of the
// triangle's polygon, clear = a hidden diagonal inside it. No table at all
// means every edge is visible.
//
// Polygons: a polygon of n corners covers the n - 2 consecutive triangles
// from firstTriangle on; buildPolygons (build_polygons.h) rebuilds them from
// the hidden edges.
#pragma once

#include "foundation/plugins/plugin.h"
#include "foundation/core/refarray.h"
#include "foundation/core/vecmath.h"

// One polygon rebuilt from consecutive triangles.
struct SubdivPolygon {
    int numVertices = 0;    // corners
    int* vertices = nullptr; // corner vertex indices in loop order (shared corner array)
    int firstTriangle = 0;  // first of the numVertices - 2 triangles it covers
};

// The polygons of a mesh: `count` records in triangle order and one corner
// array (triangles + 2 * count ints) that they point into. Both are plain
// array allocations, freed together by releasePolygonList.
struct SubdivPolygonList {
    int count = 0;
    SubdivPolygon* polygons = nullptr;
    int* vertices = nullptr;
};

// Frees both arrays of the list and empties it.
void releasePolygonList(SubdivPolygonList& list);

// ---------------------------------------------------------------- edge visibility

// Words of an edge-visibility table for numTriangles triangles.
inline int edgeVisibilityWordCount(int numTriangles) { return numTriangles / 10 + 1; }

// The three visibility bits of a triangle (0 to 7). The word must exist.
inline int edgeVisibilityBits(const int* words, int triangle) {
    return int((unsigned(words[unsigned(triangle) / 10u]) >> (3u * (unsigned(triangle) % 10u))) & 7u);
}

// ORs a triangle's bits, masked to three, into its word.
inline void addEdgeVisibilityBits(int* words, int triangle, int bits) {
    words[unsigned(triangle) / 10u] |= int((unsigned(bits) & 7u) << (3u * (unsigned(triangle) % 10u)));
}

// The isEdgeVisible rule over a table held as a RefArray: 1 without a table
// (and for a triangle the table does not reach), else bit `edge` of the
// triangle's bits (non-zero when visible).
inline int edgeVisibleInTable(const RefArray<int>& words, int triangle, int edge) {
    if (!words.data || triangle < 0 || unsigned(triangle) / 10u >= unsigned(words.count)) return 1;
    return edgeVisibilityBits(words.data, triangle) & (1 << edge);
}

// ---------------------------------------------------------------- interfaces

// One map channel: its own vertices and one map triangle per geometry
// triangle, corner by corner.
class MapChannelBase {
public:
    virtual ~MapChannelBase() = default;
    virtual void setVertices(const RefArray<ZkUtils::Vector>& vertices) = 0;
    virtual int getNumVertices() = 0;
    virtual ZkUtils::Vector* getVertices() = 0;
    // Map triangles, three map-vertex indices each.
    virtual void setFaces(const RefArray<int>& faces) = 0;
    // Number of map triangles.
    virtual int getNumFaces() = 0;
    virtual int* getFaces() = 0;
    // The channel's number in its source (0 for the first); negative: the
    // subdivider leaves the channel alone.
    virtual int getChannelIndex() = 0;
    // Not called by the library.
    virtual int reservedOperation() = 0;

protected:
    MapChannelBase() = default;
    MapChannelBase(const MapChannelBase&) = default;
    MapChannelBase& operator=(const MapChannelBase&) = default;
};

// A triangle mesh with normals and map channels.
class MeshInfoBase : public PluginBase {
public:
    virtual int getNumVertices() = 0;
    // Number of triangles.
    virtual int getNumFaces() = 0;
    virtual int getNumNormals() = 0;
    virtual ZkUtils::Vector* getVertices() = 0;
    virtual ZkUtils::Vector* getNormals() = 0;
    // Three vertex indices a triangle.
    virtual int* getFaces() = 0;
    // Three normal indices a triangle.
    virtual int* getNormalFaces() = 0;
    virtual int getNumMapChannels() = 0;
    // The i-th map channel, 0 <= i < getNumMapChannels().
    virtual MapChannelBase* getMapChannel(int i) = 0;
    // Not called by the library.
    virtual void reservedOperation() = 0;
};

// The mesh description the subdivider reads and writes back into.
class MeshInfoSubdiv : public MeshInfoBase {
public:
    virtual int getNumPolygons() = 0;
    virtual SubdivPolygon* getPolygons() = 0;
    // Frees the polygon list; the count becomes 0.
    virtual void releasePolygons() = 0;
    virtual void setVertices(const RefArray<ZkUtils::Vector>& vertices) = 0;
    // Triangles, three ints each.
    virtual void setFaces(const RefArray<int>& faces) = 0;
    // Called last once a result has been stored.
    virtual void finishOutput() = 0;
    // Rebuilds the normals from the current vertices and triangles.
    virtual void computeNormals() = 0;
    // Called right after computeNormals.
    virtual void computeNormalFaces() = 0;
    virtual void releaseNormals() = 0;
    // One id per triangle, or null when the mesh has none.
    virtual int* getFaceIds() = 0;
    virtual void setFaceIds(const RefArray<int>& ids) = 0;
    // Non-zero when edge `edge` of `triangle` is visible (edgeVisibleInTable).
    virtual int isEdgeVisible(int triangle, int edge) = 0;
    // A word table as described on top.
    virtual void setEdgeVisibility(const RefArray<int>& words) = 0;
    // Drops the table: every edge becomes visible.
    virtual void releaseEdgeVisibility() = 0;
    // Drops every map channel; the count becomes 0.
    virtual void releaseMapChannels() = 0;
    // Crease vertex pairs and one sharpness per pair; empty by default.
    virtual RefArray<int> getCreaseEdges() { return RefArray<int>(); }
    virtual RefArray<float> getCreaseWeights() { return RefArray<float>(); }
    // Corner vertices and one sharpness per corner; empty by default.
    virtual RefArray<int> getCornerVertices() { return RefArray<int>(); }
    virtual RefArray<float> getCornerWeights() { return RefArray<float>(); }
    // One velocity per vertex; empty by default.
    virtual RefArray<ZkUtils::Vector> getVertexVelocities() { return RefArray<ZkUtils::Vector>(); }
    virtual void setVertexVelocities(const RefArray<ZkUtils::Vector>&) {}
    // For every polygon of more than four corners, in polygon order, the
    // vertex its corner loop starts at; empty by default.
    virtual RefArray<int> getNgonStartVertices() { return RefArray<int>(); }
    // Not called by the library.
    virtual void reservedOperation2() = 0;
    virtual void reservedOperation3() = 0;
};
