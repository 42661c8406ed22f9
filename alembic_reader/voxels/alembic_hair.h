// The hair reader: one curves object of the archive as a hair voxel.
//
// A voxel holds, sorted by id: CH_HAIR_VERTICES (points at t), CH_HAIR_STRANDS
// (points per curve, from the floor sample of t), CH_HAIR_WIDTHS (a width
// per point), CH_HAIR_VELOCITIES (movement over dt per point) and its copy
// as the map channel of the colour set "velocity", CH_HAIR_OBJECT_ID,
// CH_HAIR_MATERIAL_IDS (one per strand), a map channel (u, v, 0) per UV set
// and one per colour set, besides CH_TRANSFORMS and the instance channels.
// An instance voxel holds CH_TRANSFORMS and CH_VOXEL_REFERENCE only. While
// the file builds its preview a voxel holds the points and strands only.
//
// Widths: the curves' own "width" values are diameters and are halved; a
// float ".radius" parameter among the arbitrary parameters is taken as it
// is; both are scaled by the file's hair width scale. A width parameter of
// a single value (a constant width) gives it to every point. Widths of any
// other count than the points' (named in the reader's leftOutNote), and
// curves without widths, give every point the width scale itself.
//
// Blending: with homogeneous topology (same counts, moving points) every
// value is blended between the samples around t; otherwise the floor
// sample is read.
//
// Checks: the curves' point counts must add up to the points of the sample.
// A sample whose counts, points or curve basis cannot be read, or whose
// counts do not add up, is damaged: the build throws with the reason. Counts
// without any sample give a voxel with its points and no strands.
// Velocities, widths, UV sets and colour sets whose value count differs from
// the point count (one per curve, one per varying vertex of cubic curves)
// are left out, the UV and colour sets named in the reader's leftOutNote;
// one the file has but that cannot be read fails the build too. UV and
// colour sets follow the strands per point, as the points do. A sample without points gives no voxel (null).
#pragma once

#include "alembic_reader/schema/curves_schema.h"
#include "alembic_reader/voxels/alembic_voxel.h"

namespace ZkUtils {

class AlembicHair : public AlembicVoxel {
public:
    AlembicHair(AlembicMeshFile* owner, CurvesSchema schema);
    ~AlembicHair() override;

    uint32_t getFlags() const override { return VF_HAIR | extraFlags; }
    // The precise box when the file asks for precise bounds, the widths
    // cannot come from the file or are scaled; else the stored box. Grown by
    // 5% of its extent on each side when hair is never instanced. Reads no
    // reader state that builds change.
    void getBBox(StaticBox& out, double t, float dt) const override;
    MeshVoxel* readVoxel(int voxelIndex, double t, float dt) override;
    // Curves of the floor sample of t.
    int getPrimitiveCount(double t) const override;
    CharString getName() const override { return CharString(schema.object().name().c_str()); }
    CharString getFullName() const override { return CharString(schema.object().fullName().c_str()); }

    // Channel makers of a build; each returns whether it made its channel.
    bool readPoints(MeshChannel& out, double t);
    bool readStrandCounts(MeshChannel& out, const CurvesTopologySample& topology);
    // Names widths of another count in leftOut (when given): every point
    // then takes the radius `scale` (fillWidths).
    bool readWidths(MeshChannel& out, double t, float scale, ErrorChain* leftOut = nullptr) const;
    void fillWidths(MeshChannel& out, float value) const;
    bool readVelocities(MeshChannel& out, double t, float dt) const;
    bool velocitiesFromPositions(MeshChannel& out, const MeshChannel& points, double t, float dt) const;
    bool makeObjectIdChannel(MeshChannel& out) const;
    bool makeMaterialChannel(MeshChannel& out) const;
    // Names a set of another count in leftOut (when given).
    bool readUvSet(MeshChannel& out, int set, double t, ErrorChain* leftOut = nullptr) const;

    // The two boxes getBBox chooses from.
    void getMotionBBox(StaticBox& out, double t, float dt) const;
    void getSchemaBBox(StaticBox& out, double t, float dt) const;

    int strandCount = 0;            // strands of the last build
    bool widthsHalved = false;      // widths are the curves' own (diameters)
    bool homogeneousTopology = false;
    TopologyVariance topologyVariance = TopologyVariance::Constant;
    GeomParam widths;               // "width", else ".radius", else invalid
    CurvesSchema schema;

private:
    uint64_t floorSampleIndex(double t) const;
};

} // namespace ZkUtils
