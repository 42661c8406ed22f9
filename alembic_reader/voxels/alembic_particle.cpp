// The particle reader of points objects.
#include "alembic_reader/voxels/alembic_particle.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "alembic_reader/sampling/sample_interval.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/channel_list.h"
#include "alembic_reader/voxels/point_channels.h"
#include "meshfile/voxels/renderdata.h"

namespace ZkUtils {

AlembicParticle::AlembicParticle(AlembicMeshFile* file, PointsSchema s) : AlembicVoxel(file), schema(std::move(s))
{
    // With fewer than two samples the points never move. getMotionBBox passes the negation of this
    // flag to the box source.
    staticGeometry = schema.numSamples() < 2 ? 1 : 0;
    widths = schema.widths();
    // The points' own widths are tried first and taken as diameters. Without them, a one-component
    // float ".radius" parameter is bound and used unhalved. If binding fails, widths stays
    // invalid.
    widthsHalved = true;
    if (!widths.valid() || widths.numSamples() == 0) {
        widthsHalved = false;
        widths = GeomParam();
        GeomParam radius;
        if (!bindTypedParam(schema.arbGeomParams(), schema.object().fullName(), ".radius", PodType::Float32, 1,
                            radius).isError())
            widths = radius;
    }
    hasVelocities = schema.velocities().valid() ? 1 : 0;
    collectColorSetNames(schema.arbGeomParams());
}

AlembicParticle::~AlembicParticle() = default;

int AlembicParticle::getPrimitiveCount(double t) const
{
    int64_t floorIndex = 0, ceilIndex = 0;
    findSampleInterval(t, schema.timing(), schema.numSamples(), floorIndex, ceilIndex);
    SampleView positions;
    // Only the floor sample of t is counted. A failed read counts 0, and the count is capped at
    // kMaxChannelCount before it is narrowed to int.
    if (schema.positions().readSample(uint64_t(floorIndex), positions).isError()) return 0;
    return int(std::min<uint64_t>(positions.elementCount(), kMaxChannelCount));
}

// ------------------------------------------------------------------ channels

bool AlembicParticle::readPositions(MeshChannel& out, double t)
{
    // This read sets numVertices. The radii, velocity, material and count checks all use that
    // value, so it must run before them in a build.
    return readPointPositions(out, kParticleLayout, schema.positions(), t, true, &numVertices);
}

bool AlembicParticle::readRadii(MeshChannel& out, double t, float scale) const
{
    return readPointWidths(out, kParticleLayout, widths, t, true, numVertices, scale, widthsHalved);
}

void AlembicParticle::fillRadii(MeshChannel& out, float value) const
{
    fillPointWidths(out, kParticleLayout, numVertices, value);
}

bool AlembicParticle::readVelocities(MeshChannel& out, double t, float dt) const
{
    return readPointVelocities(out, kParticleLayout, schema.velocities(), t, dt, true, numVertices,
                               owner->getOptions().velocityScale);
}

bool AlembicParticle::makeObjectIdChannel(MeshChannel& out) const
{
    out.init(4, 1, CH_PARTICLE_OBJECT_ID, 0, CHF_WHOLE, true);
    // The object id is one 4-byte value for the whole voxel.
    std::memcpy(out.data, &objectId, 4);
    return true;
}

bool AlembicParticle::makeMaterialChannel(MeshChannel& out) const
{
    out.init(4, numVertices, CH_PARTICLE_MATERIAL_IDS, 0, CHF_PER_PARTICLE, true);
    int* ids = static_cast<int*>(out.data);
    // Every particle gets the reader's first material id.
    std::fill(ids, ids + numVertices, firstMaterialId);
    return true;
}

// --------------------------------------------------------------------- voxel

MeshVoxel* AlembicParticle::readVoxel(int voxelIndex, double t, float dt)
{
    const AlembicFileOptions& o = owner->getOptions();
    ChannelList list;
    // Every voxel, instance or not, starts with the transform channel.
    makeTransformChannel(list.add(), t, dt);
    if (instanceOf != -1) {
        makeReferenceChannel(list.add());
    } else {
        // When no instance list channel is made, its empty slot is removed.
        if (!makeInstanceListChannel(list.add())) list.dropLast();
        // Ids, velocities and widths hold a value per point: another count
        // (also values without points) is a damaged sample.
        const bool points = readPositions(list.add(), t);
        // The count checks follow readPositions because they compare against the numVertices it
        // just set. They run even when positions failed, before the null return.
        requirePointCount(schema.ids(), t, numVertices, false);
        requirePointCount(schema.velocities(), t, numVertices, false);
        if (widths.valid() && !widths.isIndexed()) requirePointCount(widths.values(), t, numVertices, true);
        if (!points) return nullptr;
        // When the radii cannot be read, the failed slot is replaced by one that gives each
        // particle the size scale.
        if (!readRadii(list.add(), t, o.particleSizeScale)) {
            list.dropLast();
            fillRadii(list.add(), o.particleSizeScale);
        }
        // A preview build stops after positions and radii.
        if (!o.buildingPreview) {
            if (readVelocities(list.add(), t, dt)) {
                MeshChannel map;
                // The map channel is derived from the last channel added, which is the velocities
                // just read.
                if (makeVelocityMapChannel(map, list.channels[list.channels.count - 1])) list.add() = map;
            } else {
                list.dropLast();
            }
            makeObjectIdChannel(list.add());
            makeMaterialChannel(list.add());
            ErrorChain leftOut;
            addPointColorSets(list, schema.arbGeomParams(), t, leftOut);
            // Colour sets left out for a count mismatch are kept in the reader's note and do not
            // fail the build.
            keepLeftOutNote(leftOut);
        }
    }
    // Ownership of the new voxel passes to finishVoxel.
    return finishVoxel(std::unique_ptr<MeshVoxel>(list.makeVoxel(voxelIndex)));
}

// ---------------------------------------------------------------------- boxes

void AlembicParticle::getBBox(StaticBox& out, double t, float dt) const
{
    const AlembicFileOptions& o = owner->getOptions();
    // The stored schema box is used only when precise bounds are off, the widths have samples and
    // the size scale is exactly 1. A scale of 2, for example, sends the query to the motion box.
    if (o.preciseBounds || !widths.valid() || widths.numSamples() == 0 || o.particleSizeScale != 1.0f)
        getMotionBBox(out, t, dt);
    else
        getSchemaBBox(out, t, dt);
}

void AlembicParticle::getMotionBBox(StaticBox& out, double t, float dt) const
{
    const AlembicFileOptions& o = owner->getOptions();
    // The positions move only when the geometry is not static; velocities and the two scales
    // enlarge the box.
    PointBoxSource source{&schema.positions(), &schema.velocities(), &widths, widthsHalved, true,
                          !staticGeometry,     o.particleSizeScale,  o.velocityScale};
    pointMotionBox(out, *this, source, t, dt);
}

void AlembicParticle::getSchemaBBox(StaticBox& out, double t, float dt) const
{
    storedPointBox(out, *this, schema.selfBounds(), schema.timing(), schema.numSamples(), t, dt, true);
}

} // namespace ZkUtils
