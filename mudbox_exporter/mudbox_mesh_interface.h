// MudboxMeshInterface: the exporter's host meshes as a voxel source.
//
// One frame; one voxel of kind mesh per entry of the exporter's `meshes`
// table (in table order, each with the empty box: the voxelizer measures the
// pieces itself), then one preview voxel with the preview's box. A mesh
// voxel's channels are built from the host levels when it is asked for
// (MudboxMeshLevels) and freed when it is given back; the preview geometry,
// the object infos, the set names and the material ids are made once by the
// constructor (buildPreview), so the preview voxel, whenever it is asked for,
// names every material that the mesh triangles use.
//
// A returned voxel stays valid until the next request for a voxel of the same
// kind or its release. Not for concurrent use.
#pragma once

#include <QString>

#include <cstdint>

#include "foundation/core/charstring.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/format/meshsets.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/format/objectinfo.h"

class ZKMESHExporter;

namespace mudbox {
class Geometry;
class Mesh;
class SubdivisionLevel;
}  // namespace mudbox

class MudboxMeshInterface : public ZkUtils::MeshInterface {
public:
    MudboxMeshInterface(ZKMESHExporter* exporter, int previewType, int previewFaces, bool worldSpace,
                        bool useLowerLevelPreview, int previewLevelIndex, bool exportColorSets,
                        bool exportLodSet);
    ~MudboxMeshInterface() override;
    MudboxMeshInterface(const MudboxMeshInterface&) = delete;
    MudboxMeshInterface& operator=(const MudboxMeshInterface&) = delete;

    int getNumVoxels() override;
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int index) override;
    uint32_t getVoxelFlags(int index) override;
    MeshVoxel* getVoxel(int index, uint64_t* memUsage) override;
    void releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) override;

    // The preview builders, run once by the constructor.
    void buildPreview();
    void buildLevelPreview(int meshCount, int levelIndex);
    void buildFaceSkippingPreview(int meshCount);
    void buildSimplifiedPreview(int meshCount);

    ZKMESHExporter* exporter;  // borrowed
    MeshVoxel meshVoxel;
    MeshVoxel previewVoxel;
    int previewVertexCount = 0;
    int previewFaceCount = 0;
    int previewMapVertexCount = 0;
    ZkUtils::Vector* previewVertexArray = nullptr;     // new[]
    int* previewFaceArray = nullptr;                   // new[], 3 per triangle
    ZkUtils::Vector* previewMapVertexArray = nullptr;  // new[], (u, v, 0)
    int* previewMapFaceArray = nullptr;                // new[], 3 per triangle
    ZkUtils::StaticBox previewBox;
    ObjectInfoList objectInfos;
    ZkUtils::DefaultMeshSetsData setsData;
    Table<int> edgeBits{100};  // 3 bits per preview triangle, 10 triangles per word
    int nextMaterialId = 0;
    int previewType;
    int previewFaces;
    bool worldSpace;
    bool exportColorSets;
    bool useLowerLevelPreview;
    bool exportLodSet;
    int previewLevelIndex;

private:
    int meshCount() const;
    mudbox::Mesh* meshAt(int index) const;
    // The material id of a mesh, given out in first-use order; -1 without a
    // material.
    int materialIdOf(mudbox::Mesh* mesh);
    // Channel 51: triangles per exported level over all meshes.
    void fillLevelTriangleCounts(MeshChannel& channel);
};

// The mesh's world transform: the 3x3 part row by row, then the translation
// (a point p maps to p.x*row0 + p.y*row1 + p.z*row2 + row3). The geometry's
// own transformation applies first, then those of the transformations above
// it; nodes of the hierarchy that are not transformations are passed over.
// Identity for a mesh without geometry or transformation.
void getMeshWorldMatrix(mudbox::Mesh* mesh, float out[12]);

// --- Helpers shared by the adapter, the level channels and the previews ----

// The level object behind a host mesh, or null.
mudbox::SubdivisionLevel* levelOfMesh(mudbox::Mesh* mesh);
// Number of levels a mesh exports: 1 without the LOD set; with it the levels
// from previewLevelIndex up, less the lowest when that is not made of quads,
// and at least 1.
int exportedLevelCount(mudbox::Geometry* geometry, bool exportLodSet, int previewLevelIndex);
// Triangles of a level: two per quad, one per triangle.
int64_t levelTriangleCount(const mudbox::Mesh* level);
// Latin-1 bytes of a host text, as stored in the file's names.
CharString latin1Name(const QString& text);

// A transform in row form (see getMeshWorldMatrix).
struct RowTransform {
    float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    ZkUtils::Vector apply(float x, float y, float z) const {
        return {x * m[0] + y * m[3] + z * m[6] + m[9], x * m[1] + y * m[4] + z * m[7] + m[10],
                x * m[2] + y * m[5] + z * m[8] + m[11]};
    }
};
// The transform a builder uses: the world matrix when worldSpace, else the
// identity.
RowTransform meshTransform(mudbox::Mesh* mesh, bool worldSpace);
