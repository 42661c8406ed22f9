// The particle reader: one points object of the archive as a particle voxel.
//
// A voxel holds, sorted by id: CH_PARTICLE_POSITIONS (positions at t),
// CH_PARTICLE_WIDTHS (a radius per particle), CH_PARTICLE_VELOCITIES
// (movement over dt) and its copy as the map channel of the colour set
// "velocity", CH_PARTICLE_OBJECT_ID, CH_PARTICLE_MATERIAL_IDS (one per
// particle) and a map channel per colour set, besides CH_TRANSFORMS and the
// instance channels. An instance voxel holds CH_TRANSFORMS and
// CH_VOXEL_REFERENCE only. While the file builds its preview a voxel holds
// the positions and radii only.
//
// Radii: the points' own ".widths" values are diameters and are halved; a
// float ".radius" parameter among the arbitrary parameters is taken as it
// is; both are scaled by the file's particle size scale. A width parameter
// of a single value gives it to every particle. Widths of any other count
// than the particles', and points without widths, give every particle the
// size scale itself.
//
// Every value is blended between the samples around t. The sample count is
// the larger of the positions' and the ids' counts. Velocities whose count
// differs from the particles' are left out (they are not derived from
// positions). Colour sets of another count are left out and named in the
// reader's leftOutNote. A sample without positions gives no voxel (null).
#pragma once

#include "alembic_reader/schema/curves_schema.h"
#include "alembic_reader/voxels/alembic_voxel.h"

namespace ZkUtils {

class AlembicParticle : public AlembicVoxel {
public:
    AlembicParticle(AlembicMeshFile* owner, PointsSchema schema);
    ~AlembicParticle() override;

    uint32_t getFlags() const override { return VF_PARTICLES | extraFlags; }
    // The precise box when the file asks for precise bounds, the radii
    // cannot come from the file or are scaled; else the stored box. Reads no
    // reader state that builds change.
    void getBBox(StaticBox& out, double t, float dt) const override;
    MeshVoxel* readVoxel(int voxelIndex, double t, float dt) override;
    // Positions of the floor sample of t.
    int getPrimitiveCount(double t) const override;
    CharString getName() const override { return CharString(schema.object().name().c_str()); }
    CharString getFullName() const override { return CharString(schema.object().fullName().c_str()); }

    // Channel makers of a build; each returns whether it made its channel.
    bool readPositions(MeshChannel& out, double t);
    bool readRadii(MeshChannel& out, double t, float scale) const;
    void fillRadii(MeshChannel& out, float value) const;
    bool readVelocities(MeshChannel& out, double t, float dt) const;
    bool makeObjectIdChannel(MeshChannel& out) const;
    bool makeMaterialChannel(MeshChannel& out) const;

    // The two boxes getBBox chooses from.
    void getMotionBBox(StaticBox& out, double t, float dt) const;
    void getSchemaBBox(StaticBox& out, double t, float dt) const;

    bool widthsHalved = false;   // widths are the points' own (diameters)
    GeomParam widths;            // ".widths", else ".radius", else invalid
    PointsSchema schema;
};

} // namespace ZkUtils
