// The topology of one refinement, made acceptable to OpenSubdiv.
//
// A TopologyDescriptor describes an object to refine, the geometry
// (GeometryDescriptor, below) or a map channel, through its polygons,
// triangles and vertices, and prepares it on a working copy, leaving the
// described object untouched until commitResult:
//
//   checkInput()              refuses triangles that use a vertex outside the
//                             vertices; drops polygons OpenSubdiv must not see
//                             (fewer than 3 corners, more than it takes, a
//                             corner outside the vertices, a triangle range
//                             past the triangles, a corner used twice unless
//                             keepsRepeatedCorners), corners outside the
//                             vertices and creases that are no polygon edge;
//                             copies the usable polygons.
//   sharpenBoundaryCorners()  pins every vertex with exactly two boundary edges.
//   prepare()                 splits non-manifold vertices (below).
//
// The edge table holds one record per polygon edge, sorted by (low vertex,
// high vertex, polygon, corner), so equal edges stand side by side; unique
// edges are its runs; boundary counts give per vertex the unique edges used
// once that touch it. Each table is filled once and reused, in the numbering
// of the working polygons; a split clears them, so that whoever asks for them
// afterwards (seams, borders, creases of map channels) gets them in the new
// numbering.
//
// prepare: the topology is non-manifold when a vertex touches more than two
// boundary edges, an edge is used by more than two polygons or a kept
// polygon uses a vertex twice. Then both ends of such edges and such
// vertices are flagged, flags spread over edges used
// twice to every vertex that would otherwise end up with more than two
// boundary edges, and every flagged vertex is split into one copy per polygon
// corner that uses it (each copy a corner of sharpness 100). Corners move to
// their vertex's first copy; a crease keeps its ends when neither is split,
// becomes one crease per polygon along it when one end is split, and is
// dropped when both are. The working polygons, the split triangles,
// vertices and velocities then use the new numbering (vertexOrigin gives the
// vertex each copy was made from); the described object still holds the old
// one until commitResult.
//
// Not thread-safe; a descriptor lives for one subdivision run.
#pragma once

#include "foundation/core/error.h"
#include "foundation/core/refarray.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "subdivision/mesh_info.h"

#include <string>
#include <vector>

// One polygon edge: from the polygon's corner `corner` to corner + 1 (mod n).
struct TopologyEdge {
    int lowVertex;  // the smaller vertex index
    int highVertex; // the larger
    int polygon;    // index among the working polygons
    int corner;
};

// The polygon edges that join the same two vertices: `useCount` records of
// the sorted edge table from `first` on.
struct UniqueEdge {
    int useCount;
    TopologyEdge* first;
};

// Sharpness given to every pinned vertex.
constexpr float kPinnedSharpness = 100.0f;

class TopologyDescriptor {
public:
    // Corners and creases (each pair of arrays replaced together).
    RefArray<int> cornerVertices;
    RefArray<float> cornerWeights;
    RefArray<int> creaseVertices; // two vertices a crease
    RefArray<float> creaseWeights;
    // The result of a split (empty when nothing was split).
    RefArray<ZkUtils::Vector> splitVertices;
    RefArray<int> splitTriangles;
    RefArray<ZkUtils::Vector> splitVelocities;
    // Sum of the working polygons' corner counts.
    int totalFaceVertices = 0;
    Table<TopologyEdge> edges{100};
    // Per vertex + 1: the first edge record whose low vertex it is.
    Table<int> edgeOffsets{100};
    Table<UniqueEdge> uniqueEdges{100};
    Table<int> boundaryCounts{100};
    // Counted with the boundary counts: unique edges, and the most polygon
    // edges that join one pair of vertices.
    int numUniqueEdges = 0;
    int maxEdgeUse = 0;
    Table<int> splitFlags{100};
    // Per vertex + 1: the first new index of each vertex, closed by the new count.
    Table<int> splitOffsets{100};
    Table<int> cornerUses{100};
    // After a split, per new vertex the vertex it copies; empty otherwise.
    Table<int> vertexOrigin{100};
    MeshInfoSubdiv* mesh;

    explicit TopologyDescriptor(MeshInfoSubdiv* described);
    virtual ~TopologyDescriptor() = default;
    TopologyDescriptor(const TopologyDescriptor&) = delete;
    TopologyDescriptor& operator=(const TopologyDescriptor&) = delete;

    // ---- the described object
    virtual SubdivPolygon* getPolygons() = 0;
    // Triangles, three vertex indices each.
    virtual int* getFaces() = 0;
    virtual ZkUtils::Vector* getVertices() = 0;
    virtual int getNumPolygons() = 0;
    virtual int getNumVertices() = 0;
    // Number of triangles.
    virtual int getNumFaces() = 0;
    virtual int getNumVertexVelocities() { return 0; }
    virtual ZkUtils::Vector* getVertexVelocities() { return nullptr; }
    // Whether a second mesh's positions are refined along with this object's.
    virtual bool interpolatesSecondMesh() = 0;
    // Vertices the refined array holds after the refined ones.
    virtual int getExtraOutputVertices() { return 0; }
    // Whether a polygon that uses one vertex at two corners is kept (its
    // vertex is then split by prepare, one copy per corner) instead of dropped.
    virtual bool keepsRepeatedCorners() const { return false; }
    // Hands the split vertices and triangles to the described object.
    virtual void commitResult() = 0;

    // ---- the working topology
    // Checks the described object (see on top). An error when it cannot be
    // used at all; the descriptor is then unusable.
    ErrorChain checkInput();
    // The usable polygons (after checkInput) and their count.
    SubdivPolygon* getTopologyPolygons() { return polygons_.data; }
    int getNumTopologyPolygons() const { return polygons_.count; }
    // Vertices, triangles and velocities in the working numbering.
    int getNumTopologyVertices() const { return numVertices_; }
    const ZkUtils::Vector* getTopologyVertices();
    const int* getTopologyFaces();
    // Null when the object has none or not one per vertex.
    const ZkUtils::Vector* getTopologyVelocities();
    // The described object's vertex a working vertex was made from.
    int originalVertex(int v) const { return vertexOrigin.count ? vertexOrigin.data[v] : v; }
    // Polygons, creases and corners that checkInput dropped.
    int droppedPolygons() const { return droppedPolygons_; }
    // The first polygon checkInput dropped (-1: none), for messages, and why
    // ("has vertex 5 at two corners"; empty when none was).
    int firstDroppedPolygon() const { return firstDroppedPolygon_; }
    const std::string& firstDropReason() const { return firstDropReason_; }
    // The vertices that some kept polygon uses at two corners, each once.
    const std::vector<int>& repeatedCornerVertices() const { return repeatedCornerVertices_; }
    int droppedCreases() const { return droppedCreases_; }
    int droppedCorners() const { return droppedCorners_; }

    void buildEdgeTable();
    void buildUniqueEdges();
    void countBoundaryEdges();
    // The run of edge records joining a and b (count in *runLength), or
    // null; in the numbering of the edge table.
    const TopologyEdge* findEdge(int a, int b, int* runLength) const;
    // Appends a corner of kPinnedSharpness for every vertex with exactly two
    // boundary edges, in vertex order.
    void sharpenBoundaryCorners();
    // Splits non-manifold vertices; true when it split anything.
    bool prepare();
    // Empties the edge table, unique edges and boundary counts.
    void clearEdgeTables();

protected:
    // Replaces the corners (or creases) by the given ones.
    void setCorners(const int* vertices, const float* weights, int count);
    void setCreases(const int* pairs, const float* weights, int count);

private:
    void checkCorners();
    void checkCreases();

    Table<SubdivPolygon> polygons_{100}; // the usable polygons, a working copy
    Table<int> polygonCorners_{100};     // the corners they point into
    int numVertices_ = 0;
    bool velocitiesUsable_ = false;
    int droppedPolygons_ = 0;
    int firstDroppedPolygon_ = -1;
    std::string firstDropReason_;
    std::vector<int> repeatedCornerVertices_;
    int droppedCreases_ = 0;
    int droppedCorners_ = 0;
};

// The geometry of a MeshInfoSubdiv. Its corners and creases are those of
// the mesh; a corner or crease array whose count does not match its weights
// is dropped with its weights. Velocities are used when there is one per
// vertex.
class GeometryDescriptor : public TopologyDescriptor {
public:
    explicit GeometryDescriptor(MeshInfoSubdiv& described);

    SubdivPolygon* getPolygons() override { return mesh->getPolygons(); }
    int* getFaces() override { return mesh->getFaces(); }
    ZkUtils::Vector* getVertices() override { return mesh->getVertices(); }
    int getNumPolygons() override { return mesh->getNumPolygons(); }
    int getNumVertices() override { return mesh->getNumVertices(); }
    int getNumFaces() override { return mesh->getNumFaces(); }
    int getNumVertexVelocities() override { return velocities_.count; }
    ZkUtils::Vector* getVertexVelocities() override { return velocities_.data; }
    bool interpolatesSecondMesh() override { return true; }
    // Sets the split vertices, triangles and velocities and drops the normals.
    void commitResult() override;

private:
    RefArray<ZkUtils::Vector> velocities_; // held for the run
};
