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
// ".materialids", else the face sets, else the first material id). A voxel
// read for the preview holds nothing more. Other voxels add:
//   - normals (CH_NORMALS, CH_NORMAL_FACES): a poly mesh's N parameter
//     (negated with flip flag 2), else smoothed normals when the file asks
//     for them (smooth_normals.h); none when the voxel will be subdivided;
//   - CH_VELOCITIES: the displacement of each vertex over [t, t + dt] (a
//     velocity times dt times the file's velocity scale) from the file's
//     velocity parameter, "v", "velocities", "velocity", "Velocity" or the
//     schema's velocities, else (fixed topology, animated points) the
//     difference of the positions at t + dt and t; and its colour-set copy;
//   - map channels of the UV sets (1000 + i) and colour sets (1000 + the
//     file-wide index), with a face channel (2000 + ...) unless the values
//     are per vertex (map_faces.h);
//   - CH_OBJECT_ID ("zelkObjectID" or the reader's id) and
//     CH_USER_ATTRIBUTES (user_attributes.h);
//   - subdivision surfaces: CH_CREASE_EDGES/WEIGHTS and CH_CORNER_VERTICES/
//     WEIGHTS (subd_creases.h).
// Every count and index from the file is checked against the voxel; a
// channel that does not fit is left out and the voxel still builds. UV,
// colour and normal parameters left out so are named in the reader's
// leftOutNote; polygons the subdivision leaves out, in its subdivisionNote.
//
// Time: topology, colour sets, creases and indices come from one stored
// sample (the floor sample of t); positions, normals, UVs and velocities
// are blended with the next sample only when the topology is fixed
// (homogeneous) and both samples have as many elements, so a time between
// samples of different topology reads the floor sample alone.
//
// Subdivision: a poly mesh is subdivided when the file's subdivision is
// enabled with a level above 0, a subdivision surface whenever the level is
// above 0; the voxel is then built without normals and handed to the
// subdivider with the file's settings and thread manager. A mesh the
// subdivider refuses stays unrefined, with the refusal as the reader's
// subdivisionNote; memory that runs out while subdividing (on any thread)
// is thrown on, as anywhere in a read.
//
// A sample without polygons, positions or corners gives no voxel (null):
// the object has nothing at that time. A sample that cannot be read (damaged
// values, corners outside the points, counts that do not fit an int
// channel), and damaged parent transforms, throw ExceptionMsg with the
// reason; the file catches it.
#pragma once

#include "alembic_reader/schema/mesh_schema.h"
#include "alembic_reader/voxels/alembic_voxel.h"
#include "alembic_reader/voxels/map_faces.h"

namespace ZkUtils {

struct ChannelList;

template <class Schema>
class AlembicMesh : public AlembicVoxel {
public:
    AlembicMesh(AlembicMeshFile* owner, Schema schema);
    ~AlembicMesh() override;

    uint32_t getFlags() const override { return VF_MESH | extraFlags; }
    // World box over [t, t + dt]: with the file's precise bounds the motion
    // box, else the stored bounds at t (united with those at t + dt unless
    // the reader is static). Reads no reader state that builds change.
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
    // The schema holds ".materialids" as one int32 per element (looked up
    // once: the archive does not change).
    bool storesMaterialIds = false;
    Schema schema;
    Table<CharString> faceSetNames{-1};   // room for the face sets only

    // Map and colour sets, attributes, normals (see the top of this file);
    // each returns false and leaves no data when it makes no channel, and
    // names values that fit nowhere in leftOut (when given). A colour set of
    // scalars places each scalar through its own indices (scalar_packing.h);
    // a scalar that fits nowhere is left out of it.
    bool readUvSet(MeshChannel& values, MeshChannel& faces, int set, const MeshCornerLayout& layout, double t,
                   ErrorChain* leftOut = nullptr);
    bool readColorSet(MeshChannel& values, MeshChannel& faces, int set, const MeshCornerLayout& layout, double t,
                      ErrorChain* leftOut = nullptr);
    bool readUserAttributes(MeshChannel& out, double t);
    // CH_OBJECT_ID: "zelkObjectID" at t, else objectId. Always true.
    bool makeObjectIdChannel(MeshChannel& out, double t);
    // The N parameter of a poly mesh (false for subdivision surfaces).
    bool readNormals(MeshChannel& normals, MeshChannel& normalFaces, const MeshCornerLayout& layout, double t,
                     ErrorChain* leftOut = nullptr);

    // CH_VELOCITIES for numVertices vertices at t over dt.
    bool readVelocities(MeshChannel& out, double t, float dt) { return sampleVelocities(out, t, dt, numVertices); }
    // CH_VELOCITIES as the positions at t + dt minus vertices.
    bool velocitiesFromPositions(MeshChannel& out, const MeshChannel& vertices, double t, float dt) const;
    // Box of the positions at t and where they are at t + dt, in world space.
    StaticBox getMotionBBox(double t, float dt) const;
    // Box of the stored bounds at t (blended with fixed topology), in world space.
    StaticBox getSchemaBBox(double t) const;

private:
    uint64_t floorSampleIndex(double t) const;
    uint64_t sampleCount() const;
    bool sampleVelocities(MeshChannel& out, double t, float dt, int vertexCount) const;
    // Everything after the face information (skipped for the preview).
    void readOptionalChannels(ChannelList& list, const MeshChannel& vertices, const MeshChannel& faces,
                              const MeshTopologySample& topo, bool withNormals, double t, float dt);
    bool readScalarSet(MeshChannel& values, MeshChannel& faces, int set, const MeshCornerLayout& layout, double t,
                       ErrorChain* leftOut);
    bool readVertices(MeshChannel& out, double t);
    bool readFaces(MeshChannel& out, const MeshTopologySample& topo);
    void readFaceInfo(MeshChannel& out, uint64_t sampleIndex, const MeshTopologySample& topo);
};

using AlembicPolyMesh = AlembicMesh<PolyMeshSchema>;
using AlembicSubDMesh = AlembicMesh<SubDSchema>;

} // namespace ZkUtils
