// The mesh reader: one poly mesh or subdivision surface of the archive as a
// mesh voxel.
//
// A voxel holds, sorted by id: CH_TRANSFORMS (the world transform at t and
// t + dt), CH_VOXEL_REFERENCE (instances only: the source's index; an
// instance voxel holds nothing else), CH_INSTANCE_LIST (sources of
// instances), CH_VERTICES (positions at t, blended between samples when the
// topology is fixed), CH_FACES (the fan triangles of the floor sample's
// polygons, winding against the polygon; corners 0 and 2 swapped with the
// file's flip flag 4) and CH_FACE_INFO (edge visibility and material ids from
// ".materialids", else the face sets, else the first material id).
//
// Subdivision: a poly mesh is subdivided when the file's subdivision is
// enabled with a level above 0, a subdivision surface whenever the level is
// above 0; the voxel is then built without normals and handed to the
// subdivider with the file's settings and thread manager.
//
// A sample without polygons or positions, with corners outside the points,
// or with counts that do not fit an int channel gives no voxel (null).
// Damaged samples, and damaged parent transforms, throw ExceptionMsg with the
// reason; the file catches it.
#pragma once

#include "alembic_reader/schema/mesh_schema.h"
#include "alembic_reader/voxels/alembic_voxel.h"

namespace ZkUtils {

template <class Schema>
class AlembicMesh : public AlembicVoxel {
public:
    AlembicMesh(AlembicMeshFile* owner, const Schema& schema);
    ~AlembicMesh() override;

    uint32_t getFlags() const override { return VF_MESH | extraFlags; }
    // The stored self bounds of the floor sample at t, through the world
    // transforms at t and t + dt; reads no reader state that builds change.
    void getBBox(StaticBox& out, double t, float dt) const override;
    MeshVoxel* readVoxel(int voxelIndex, double t, float dt) override;
    int getNumMaterialIds() const override { return faceSetNames.count > 0 ? faceSetNames.count : 1; }
    int getPrimitiveCount(double t) const override;
    CharString getName() const override { return CharString(schema.object().name().c_str()); }
    CharString getFullName() const override { return CharString(schema.object().fullName().c_str()); }
    int getNumFaceSets() const override { return faceSetNames.count; }
    CharString getFaceSetName(int i) const override;

    // Whether a built voxel is handed to the subdivider.
    bool wantsSubdivision() const;

    int numTriangles = 0;       // of the last build
    int numFaceVertices = 0;    // of the last build
    bool homogeneousTopology = false;
    Schema schema;
    Table<CharString> faceSetNames{100};

private:
    uint64_t floorSampleIndex(double t) const;
    bool readVertices(MeshChannel& out, double t);
    bool readFaces(MeshChannel& out, const MeshTopologySample& topo);
    void readFaceInfo(MeshChannel& out, uint64_t sampleIndex, const MeshTopologySample& topo);
};

using AlembicPolyMesh = AlembicMesh<PolyMeshSchema>;
using AlembicSubDMesh = AlembicMesh<SubDSchema>;

} // namespace ZkUtils
