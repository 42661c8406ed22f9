// The hair reader of curves objects.
#include "alembic_reader/voxels/alembic_hair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <utility>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/sampling/sample_interval.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/channel_list.h"
#include "alembic_reader/voxels/point_channels.h"
#include "meshfile/voxels/renderdata.h"

namespace ZkUtils {

// The widths come from the curves' own "width" when it has samples, else from a ".radius"
// parameter bound as a one-value float32. Velocities are flagged by the schema's velocities being
// valid alone, and the UV and colour set names are gathered once here for every build.
AlembicHair::AlembicHair(AlembicMeshFile* file, CurvesSchema s) : AlembicVoxel(file), schema(std::move(s))
{
    // Fewer than two position samples marks the curves static, which later stops velocities from
    // being derived from positions.
    staticGeometry = schema.positions().numSamples() < 2 ? 1 : 0;
    topologyVariance = schema.topologyVariance();
    homogeneousTopology = topologyVariance == TopologyVariance::Homogeneous;
    widths = schema.widths();
    // The curves' own widths are diameters and are halved when read. The fallback below clears the
    // flag because a radius is taken as it is.
    widthsHalved = true;
    if (!widths.valid() || widths.numSamples() == 0) {
        widthsHalved = false;
        widths = GeomParam();
        GeomParam radius;
        // When the bind fails, widths stays invalid. getBBox then takes the motion box, and
        // readWidths fails, so fillWidths gives every point the width scale.
        if (!bindTypedParam(schema.arbGeomParams(), schema.object().fullName(), ".radius", PodType::Float32, 1,
                            radius).isError())
            widths = radius;
    }
    hasVelocities = schema.velocities().valid() ? 1 : 0;
    collectColorSetNames(schema.arbGeomParams());
    collectUvSetNames(schema.properties());
}

AlembicHair::~AlembicHair() = default;

uint64_t AlembicHair::floorSampleIndex(double t) const
{
    // Only the floor index is kept. Counts and strands always come from the floor sample even when
    // points are blended.
    int64_t floorIndex = 0, ceilIndex = 0;
    findSampleInterval(t, schema.timing(), schema.positions().numSamples(), floorIndex, ceilIndex);
    return uint64_t(floorIndex);
}

int AlembicHair::getPrimitiveCount(double t) const
{
    SampleView counts;
    // An unreadable counts sample reports 0 curves rather than failing.
    if (schema.vertexCounts().readSample(floorSampleIndex(t), counts).isError()) return 0;
    // The element count of the counts sample is the number of curves, capped at kMaxChannelCount.
    return int(std::min<uint64_t>(counts.elementCount(), kMaxChannelCount));
}

// ------------------------------------------------------------------ channels

bool AlembicHair::readPoints(MeshChannel& out, double t)
{
    // Sets numVertices, which the strand, width, velocity and UV reads compare against, so this
    // must run first in a build.
    return readPointPositions(out, kHairPointLayout, schema.positions(), t, homogeneousTopology, &numVertices);
}

bool AlembicHair::readStrandCounts(MeshChannel& out, const CurvesTopologySample& topology)
{
    // The topology read has checked the counts against the points of its
    // sample; a blended read keeps that count.
    if (topology.numCurves <= 0 || topology.numPoints != numVertices) return false;
    // Kept for makeMaterialChannel, which writes one id per strand of this build.
    strandCount = topology.numCurves;
    // Four bytes per strand, each value the point count of one curve.
    out.init(4, strandCount, CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS, true);
    topology.vertexCounts.copyValues(out.data);
    return true;
}

bool AlembicHair::readWidths(MeshChannel& out, double t, float scale, ErrorChain* leftOut) const
{
    // Stays -1 unless readPointWidths reports the value count of a width parameter that did not
    // fit.
    int stored = -1;
    if (readPointWidths(out, kHairPointLayout, widths, t, homogeneousTopology, numVertices, scale, widthsHalved,
                        &stored))
        return true;
    // Widths of another count (one per curve, per varying vertex of cubic
    // curves) give way to the constant width: said so.
    if (stored >= 0) {
        char outcome[64];
        // A 64-byte buffer; snprintf truncates a longer text.
        std::snprintf(outcome, sizeof outcome, "left out, every point takes the radius %g", double(scale));
        noteMisfit(leftOut, "width parameter", widths.name().c_str(), stored, "value", "values",
                   ("the " + std::to_string(numVertices) + " points").c_str(), outcome);
    }
    return false;
}

void AlembicHair::fillWidths(MeshChannel& out, float value) const
{
    fillPointWidths(out, kHairPointLayout, numVertices, value);
}

bool AlembicHair::readVelocities(MeshChannel& out, double t, float dt) const
{
    return readPointVelocities(out, kHairPointLayout, schema.velocities(), t, dt, homogeneousTopology, numVertices,
                               owner->getOptions().velocityScale);
}

bool AlembicHair::velocitiesFromPositions(MeshChannel& out, const MeshChannel& points, double t, float dt) const
{
    return pointVelocitiesFromPositions(out, kHairPointLayout, schema.positions(), points, t, dt, homogeneousTopology,
                                        owner->getOptions().velocityScale);
}

bool AlembicHair::makeObjectIdChannel(MeshChannel& out) const
{
    // One whole-object value of four bytes, the reader's objectId.
    out.init(4, 1, CH_HAIR_OBJECT_ID, 0, CHF_WHOLE, true);
    std::memcpy(out.data, &objectId, 4);
    return true;
}

bool AlembicHair::makeMaterialChannel(MeshChannel& out) const
{
    // Every strand takes firstMaterialId. This relies on strandCount set by readStrandCounts in
    // the same build.
    out.init(4, strandCount, CH_HAIR_MATERIAL_IDS, 0, CHF_PER_STRAND, true);
    int* ids = static_cast<int*>(out.data);
    std::fill(ids, ids + strandCount, firstMaterialId);
    return true;
}

bool AlembicHair::readUvSet(MeshChannel& out, int set, double t, ErrorChain* leftOut) const
{
    // Sets outside the collected UV names make no channel.
    if (set < 0 || set >= uvSetNames.count) return false;
    SharedRef<Vector2Sampler> uv;
    ErrorChain unreadable;
    if (!sampleGeomParam<V2fTPTraits>(t, schema.properties(), uvSetNames[set], homogeneousTopology, uv, nullptr,
                                      &unreadable)) {
        // Throws when the set exists but cannot be read. An absent set only gives false.
        throwIfUnreadable(unreadable);
        return false;
    }
    // Values of another count (per curve, per varying vertex of cubic
    // curves, indexed) do not run over the points: left out, and said so.
    const int n = uv->size();
    if (n <= 0) return false;
    // For example, 3 curves of 4 points make 12 points, so a per-curve UV set of 3 values is left
    // out.
    if (n != numVertices) {
        noteLeftOut(leftOut, "UV set", uvSetNames[set].cStr(), n, numVertices);
        return false;
    }
    // Twelve bytes per value, three floats (u, v, 0), depending on CH_HAIR_STRANDS.
    out.init(12, n, uint16_t(CH_MAP_VERTICES + set), CH_HAIR_STRANDS, CHF_PER_VERTEX, true);
    float* d = static_cast<float*>(out.data);
    for (int i = 0; i < n; ++i) {
        const UVPair p = uv->get(i);
        d[3 * i] = p.u;
        d[3 * i + 1] = p.v;
        d[3 * i + 2] = 0.0f;
    }
    return true;
}

// --------------------------------------------------------------------- voxel

MeshVoxel* AlembicHair::readVoxel(int voxelIndex, double t, float dt)
{
    const AlembicFileOptions& o = owner->getOptions();
    ChannelList list;
    makeTransformChannel(list.add(), t, dt);
    // An instance voxel carries only its transform and the reference to its source.
    if (instanceOf != -1) {
        makeReferenceChannel(list.add());
    } else {
        // The instance list channel is dropped when the maker reports nothing to list.
        if (!makeInstanceListChannel(list.add())) list.dropLast();
        // Counts without samples give points only; counts, points or a basis
        // that cannot be read, or counts that do not add up to the points,
        // fail the build like any damaged sample.
        CurvesTopologySample topology;
        // Topology is read only when the counts have samples. Without them the voxel keeps its
        // points and no strands.
        const bool haveTopology = schema.vertexCounts().numSamples() > 0;
        if (haveTopology) throwIfError(schema.readTopology(floorSampleIndex(t), topology));
        // A sample without points gives a null voxel; the channels gathered so far go with the
        // list.
        if (!readPoints(list.add(), t)) return nullptr;
        // An index rather than a reference, because later add calls may move the list's storage.
        const int points = list.channels.count - 1;
        // Cleared so a failed strand read does not leave the previous build's count for the
        // material channel.
        strandCount = 0;
        const bool strands = haveTopology && readStrandCounts(list.add(), topology);
        // A topology read that does not fit the points drops its channel and builds no per-strand
        // data.
        if (haveTopology && !strands) list.dropLast();
        // The preview keeps only points and strands.
        if (strands && !o.buildingPreview) {
            ErrorChain leftOut;
            if (!readWidths(list.add(), t, o.hairWidthScale, &leftOut)) {
                list.dropLast();
                // Widths that cannot be used are replaced by the width scale for every point, so a
                // full build always has widths.
                fillWidths(list.add(), o.hairWidthScale);
            }
            requirePointCount(schema.velocities(), t, numVertices, false);
            bool moves = readVelocities(list.add(), t, dt);
            if (!moves) {
                list.dropLast();
                // Velocities are derived from positions only for moving curves whose point count
                // stays the same across samples.
                if (topologyVariance != TopologyVariance::Heterogeneous && !staticGeometry) {
                    MeshChannel& velocities = list.add();   // may move the list: points taken after
                    moves = velocitiesFromPositions(velocities, list.channels[points], t, dt);
                    if (!moves) list.dropLast();
                }
            }
            // The velocity map is built in a separate channel and then copied in, because add may
            // move the velocities just referenced.
            if (moves) {
                const MeshChannel& velocities = list.channels[list.channels.count - 1];
                MeshChannel map;
                if (makeVelocityMapChannel(map, velocities)) list.add() = map;
            }
            makeObjectIdChannel(list.add());
            makeMaterialChannel(list.add());
            for (int j = 0; j < uvSetNames.count; ++j)
                if (!readUvSet(list.add(), j, t, &leftOut)) list.dropLast();
            addPointColorSets(list, schema.arbGeomParams(), t, leftOut);
            // The names gathered by the width, UV and colour reads become the reader's note.
            keepLeftOutNote(leftOut);
        }
    }
    // finishVoxel takes ownership of the built voxel.
    return finishVoxel(std::unique_ptr<MeshVoxel>(list.makeVoxel(voxelIndex)));
}

// ---------------------------------------------------------------------- boxes

void AlembicHair::getBBox(StaticBox& out, double t, float dt) const
{
    const AlembicFileOptions& o = owner->getOptions();
    // The stored box holds the file's own widths, so it is used only when those widths exist, are
    // unscaled, and precise bounds are not asked for.
    if (o.preciseBounds || !widths.valid() || widths.numSamples() == 0 || o.hairWidthScale != 1.0f)
        getMotionBBox(out, t, dt);
    else
        getSchemaBBox(out, t, dt);
    // An empty box is left as it is rather than grown.
    if (o.noHairInstancing && !out.isEmpty()) {
        // For example, x from 0 to 10 gives e.x = 0.5, so the box becomes -0.5 to 10.5.
        const Vector e{0.05f * (out.pmax.x - out.pmin.x), 0.05f * (out.pmax.y - out.pmin.y),
                       0.05f * (out.pmax.z - out.pmin.z)};
        out.pmin = Vector{out.pmin.x - e.x, out.pmin.y - e.y, out.pmin.z - e.z};
        out.pmax = Vector{out.pmax.x + e.x, out.pmax.y + e.y, out.pmax.z + e.z};
    }
}

void AlembicHair::getMotionBBox(StaticBox& out, double t, float dt) const
{
    const AlembicFileOptions& o = owner->getOptions();
    // The sixth field is true only for homogeneous curves with more than one position sample.
    PointBoxSource source{&schema.positions(),
                          &schema.velocities(),
                          &widths,
                          widthsHalved,
                          homogeneousTopology,
                          homogeneousTopology && !staticGeometry,
                          o.hairWidthScale,
                          o.velocityScale};
    pointMotionBox(out, *this, source, t, dt);
}

void AlembicHair::getSchemaBBox(StaticBox& out, double t, float dt) const
{
    // The box stored with the curves, looked up by their own timing and position sample count.
    storedPointBox(out, *this, schema.selfBounds(), schema.timing(), schema.positions().numSamples(), t, dt,
                   homogeneousTopology);
}

} // namespace ZkUtils
