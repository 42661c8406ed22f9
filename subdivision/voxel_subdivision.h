// The voxel subdivision adapter: a mesh voxel's channels presented as the
// mesh description the subdivider reads and fills (MeshVoxel::subdivide,
// declared in meshfile/voxels/meshvoxel.h, is defined beside it).
//
// fill reads, after checking all of them (a damaged channel is an error and
// nothing is read; a damaged map channel is only left out, see below):
//   0 vertices and 1 triangles (wrapped, not copied); 6 face info (face id =
//   material id, its three edge-visibility bits; without it, face id 0 and
//   every edge visible); 40/41 crease pairs and weights and 42/43 corner
//   vertices and weights (each pair only when both are there); 7 velocities;
//   44 n-gon start vertices; every map channel 1000 ... 1099 with the face
//   channel it depends on (1: the geometry's triangles, else its own).
//   Checked: element sizes (12 bytes for vectors, triangles and face infos;
//   4 for the int and float channels), counts (not negative, data behind
//   every element, face info and map triangles one per triangle), triangle
//   and map-triangle indices within their vertices, one channel per map id
//   and a dependency that exists and is a triangle channel (1 or 2000 ...
//   2999), and no whole-value channel (CHF_WHOLE) under an id that
//   writeBack writes.
//   A map channel that fails its own checks (layout, dependency, triangle
//   count, indices, an id met before) is left out: not read, not written,
//   and noted in leftOut. The rest of the voxel is subdivided.
//   Then the polygons are rebuilt from the triangles and hidden edges.
//
// writeBack replaces the voxel's channels by fresh, owned copies, all made
// before any old data is freed: 0, 1, 6 (edge bits and face ids of the
// refined triangles), 4 (vertex normals, indexed by the triangles; computed
// into the channel itself unless the mesh holds one per vertex), per map
// channel its vertices (depending on 1 when it shares the geometry's
// triangles, else on 2000 + k) and its own triangles 2000 + k right after
// them, 7 when there is one velocity per vertex; then the voxel's
// whole-value channels (CHF_WHOLE) unchanged, in their order; everything
// else is dropped. A sorted voxel is sorted again.
//   A map channel is written only when the subdivider refined it, and one
//   that shares the geometry's triangles only when its refined triangles are
//   the geometry's, index for index: any other is dropped whole, never
//   written against triangles it does not fit, and noted in leftOut with the
//   reason (noteUnwrittenMapChannels).
//
// The adapter lives on the stack of one MeshVoxel::subdivide call; between
// fill and writeBack the voxel must not change. Memory that runs out in fill,
// in the subdivider or in writeBack is no refusal: std::bad_alloc (or the
// pools' out-of-memory ExceptionMsg) goes on to MeshVoxel::subdivide's
// caller, and the voxel stays as it was.
#pragma once

#include "foundation/core/error.h"
#include "foundation/core/refarray.h"
#include "foundation/core/table.h"
#include "meshfile/voxels/meshvoxel.h"
#include "subdivision/mesh_info.h"
#include "subdivision/subdivider.h"

class MeshVoxelMapChannel final : public MapChannelBase {
public:
    RefArray<ZkUtils::Vector> vertices;
    RefArray<int> faces;         // three map-vertex indices a map triangle
    int channelIndex = -1;       // voxel channel id - 1000
    int sharesGeometryFaces = 0; // 1: indexed by the geometry's triangles (dependency 1)
    bool refined = false;        // the subdivider handed in refined triangles

    void setVertices(const RefArray<ZkUtils::Vector>& v) override { vertices = v; }
    int getNumVertices() override { return vertices.count; }
    ZkUtils::Vector* getVertices() override { return vertices.data; }
    void setFaces(const RefArray<int>& f) override {
        faces = f;
        refined = true;
    }
    int getNumFaces() override { return faces.count / 3; }
    int* getFaces() override { return faces.data; }
    int getChannelIndex() override { return channelIndex; }
    int reservedOperation() override { return 0; }
};

class MeshVoxelMeshInfo final : public MeshInfoSubdiv {
public:
    RefArray<ZkUtils::Vector> vertices;
    RefArray<int> faces;
    RefArray<ZkUtils::Vector> normals;
    RefArray<ZkUtils::Vector> velocities;
    RefArray<int> faceIds;
    RefArray<int> edgeVisibility;
    RefArray<int> creaseEdges;
    RefArray<float> creaseWeights;
    RefArray<int> cornerVertices;
    RefArray<float> cornerWeights;
    RefArray<int> ngonStarts;
    Table<MeshVoxelMapChannel> mapChannels{100};
    SubdivPolygonList polygons;
    // One record per map channel left out ("Map channel 1002 is left out of
    // the subdivision: reason"), the latest first.
    ErrorChain leftOut;

    MeshVoxelMeshInfo() = default;
    ~MeshVoxelMeshInfo() override;
    MeshVoxelMeshInfo(const MeshVoxelMeshInfo&) = delete;
    MeshVoxelMeshInfo& operator=(const MeshVoxelMeshInfo&) = delete;

    // Reads the voxel (see on top). *hasMesh is false, with no error, when
    // the voxel has no vertices or no triangles (nothing is filled then).
    ErrorChain fill(MeshVoxel& voxel, bool* hasMesh);
    // Replaces the voxel's channels by the result (see on top). Throws
    // std::bad_alloc, the voxel as it was, when the copies cannot be made.
    void writeBack(MeshVoxel& voxel);
    // After a subdivision: notes in leftOut every map channel that writeBack
    // will not write, with the subdivider's reason.
    void noteUnwrittenMapChannels(const MeshInfoSubdivider& subdivider);

    int getNumVertices() override { return vertices.count; }
    int getNumFaces() override { return faces.count / 3; }
    int getNumNormals() override { return vertices.count; }
    ZkUtils::Vector* getVertices() override { return vertices.data; }
    ZkUtils::Vector* getNormals() override;
    int* getFaces() override { return faces.data; }
    int* getNormalFaces() override { return faces.data; }
    int getNumMapChannels() override { return mapChannels.count; }
    MapChannelBase* getMapChannel(int i) override { return &mapChannels.data[i]; }
    void reservedOperation() override {}

    int getNumPolygons() override { return polygons.count; }
    SubdivPolygon* getPolygons() override { return polygons.polygons; }
    void releasePolygons() override { releasePolygonList(polygons); }
    void setVertices(const RefArray<ZkUtils::Vector>& v) override { vertices = v; }
    void setFaces(const RefArray<int>& f) override { faces = f; }
    void finishOutput() override {}
    // Area-weighted vertex normals of the current triangles. They are made
    // when first asked for (getNormals) or, as after every subdivision,
    // by writeBack straight into the written channel: the same values
    // without a second array to fill and copy.
    void computeNormals() override;
    void computeNormalFaces() override {}
    void releaseNormals() override {
        normals.freeMem();
        normalsPending_ = false;
    }
    int* getFaceIds() override { return faceIds.data; }
    void setFaceIds(const RefArray<int>& ids) override { faceIds = ids; }
    int isEdgeVisible(int triangle, int edge) override {
        return edgeVisibleInTable(edgeVisibility, triangle, edge);
    }
    void setEdgeVisibility(const RefArray<int>& words) override { edgeVisibility = words; }
    void releaseEdgeVisibility() override { edgeVisibility.freeMem(); }
    void releaseMapChannels() override { mapChannels.freeMem(); }
    RefArray<int> getCreaseEdges() override { return creaseEdges; }
    RefArray<float> getCreaseWeights() override { return creaseWeights; }
    RefArray<int> getCornerVertices() override { return cornerVertices; }
    RefArray<float> getCornerWeights() override { return cornerWeights; }
    RefArray<ZkUtils::Vector> getVertexVelocities() override { return velocities; }
    void setVertexVelocities(const RefArray<ZkUtils::Vector>& v) override { velocities = v; }
    RefArray<int> getNgonStartVertices() override { return ngonStarts; }
    void reservedOperation2() override {}
    void reservedOperation3() override {}

private:
    // Whether map channel i goes into the written voxel.
    bool writesMapChannel(int i) const;
    // computeNormals was called and the normals are not made yet.
    bool normalsPending_ = false;
    void noteLeftOut(int id, const ErrorChain& why);
};
