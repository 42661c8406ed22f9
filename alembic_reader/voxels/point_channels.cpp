// Per-point channels of hair and particle voxels, and their boxes.
#include "alembic_reader/voxels/point_channels.h"

#include <algorithm>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/sampling/sample_interval.h"
#include "alembic_reader/voxels/alembic_voxel.h"

namespace ZkUtils {

// Hair channels depend on CH_HAIR_STRANDS and use the per-vertex flag.
const PointChannelLayout kHairPointLayout{CH_HAIR_VERTICES, CH_HAIR_WIDTHS, CH_HAIR_VELOCITIES, CH_HAIR_STRANDS,
                                          CHF_PER_VERTEX};
// A depId of 0 gives particle channels no channel to depend on.
const PointChannelLayout kParticleLayout{CH_PARTICLE_POSITIONS, CH_PARTICLE_WIDTHS, CH_PARTICLE_VELOCITIES, 0,
                                         CHF_PER_PARTICLE};

namespace {

// A channel freed when it goes out of scope.
struct ScratchChannel {
    // The owned channel; the destructor frees its data on every exit, including when a reader
    // throws part way through pointMotionBox.
    MeshChannel channel;
    ScratchChannel() = default;
    // Copying is deleted so that two owners never free the same data.
    ScratchChannel(const ScratchChannel&) = delete;
    ScratchChannel& operator=(const ScratchChannel&) = delete;
    ~ScratchChannel() { channel.freeData(); }
};

// Positions that cannot be read throw: the build fails with the reason.
SharedRef<VectorSampler> samplePositions(const ArrayProperty& positions, double t, bool blend)
{
    SharedRef<VectorSampler> sampler;
    // throwIfError turns a failed sampler build into an exception, so callers treat a null or
    // empty sampler as no points.
    throwIfError(makeAbcSampler<P3fTPTraits>(t, positions, blend, sampler));
    return sampler;
}

void scaleVectors(Vector* v, int n, float velocityScale)
{
    // An exact 1.0 skips the loop and leaves the displacements exactly as computed.
    if (velocityScale == 1.0f) return;
    for (int i = 0; i < n; ++i) {
        v[i].x *= velocityScale;
        v[i].y *= velocityScale;
        v[i].z *= velocityScale;
    }
}

// Point p through the transform key: the matrix part m first, then the offset offs added per axis
// and the sum narrowed to float.
Vector toWorld(const TransformKey& x, const Vector& p)
{
    const Vector q = x.m * p;
    return Vector{float(q.x + x.offs[0]), float(q.y + x.offs[1]), float(q.z + x.offs[2])};
}

} // namespace

void requirePointCount(const ArrayProperty& property, double t, int count, bool oneForAll)
{
    // Without samples there is nothing to check. Only the floor sample is checked; the ceil
    // sample's count is never looked at.
    if (!property.valid() || property.numSamples() == 0) return;
    int64_t floorIndex = 0, ceilIndex = 0;
    findSampleInterval(t, property.timing(), property.numSamples(), floorIndex, ceilIndex);
    SampleView sample;
    throwIfError(property.readSample(uint64_t(floorIndex), sample));
    const uint64_t n = sample.elementCount();
    // Example: count 100 with oneForAll accepts 100 or 1 values; 99 throws with the sample index,
    // the property name and both counts in the message.
    if (n == uint64_t(count) || (oneForAll && n == 1)) return;
    throw ExceptionMsg("sample %lld of %s holds %llu %s for the %d points", static_cast<long long>(floorIndex),
                       property.name().c_str(), static_cast<unsigned long long>(n), n == 1 ? "value" : "values",
                       count);
}

bool readPointPositions(MeshChannel& out, const PointChannelLayout& layout, const ArrayProperty& positions, double t,
                        bool blend, int* count)
{
    *count = 0;
    SharedRef<VectorSampler> p = samplePositions(positions, t, blend);
    // A null or empty sampler leaves *count at 0 and out untouched.
    if (!p || p->size() <= 0) return false;
    const int n = p->size();
    // 12 bytes per element, one Vector per point, tagged with the layout's positions id,
    // dependency and flags.
    out.init(12, n, layout.positionsId, layout.depId, layout.flags, true);
    Vector* v = static_cast<Vector*>(out.data);
    for (int i = 0; i < n; ++i)
        v[i] = p->get(i);
    *count = n;
    return true;
}

bool readPointWidths(MeshChannel& out, const PointChannelLayout& layout, const GeomParam& widths, double t, bool blend,
                     int count, float scale, bool halve, int* valueCount)
{
    // -1 is reported whenever the parameter is skipped before sampling, including when count <= 0.
    if (valueCount) *valueCount = -1;
    if (!widths.valid() || widths.numSamples() == 0 || count <= 0) return false;
    SharedRef<ScalarSampler> w;
    throwIfError(makeAbcSampler<Float32TPTraits>(t, widths.values(), blend, w));
    if (!w) return false;
    const int n = w->size();
    if (valueCount) *valueCount = n;
    // valueCount still reports the mismatched count here, so a caller can explain the rejection;
    // out stays untouched.
    if (n != count && n != 1) return false;
    const float factor = halve ? 0.5f : 1.0f;
    out.init(4, count, layout.widthsId, layout.depId, layout.flags, true);
    float* d = static_cast<float*>(out.data);
    // Example: one value 0.1 with scale 2 and halve gives 0.1 to each of the count points.
    if (n == 1) {
        std::fill(d, d + count, w->get(0) * scale * factor);
    } else {
        for (int i = 0; i < count; ++i)
            d[i] = w->get(i) * scale * factor;
    }
    return true;
}

void fillPointWidths(MeshChannel& out, const PointChannelLayout& layout, int count, float value)
{
    out.init(4, count, layout.widthsId, layout.depId, layout.flags, true);
    float* d = static_cast<float*>(out.data);
    std::fill(d, d + count, value);
}

bool readPointVelocities(MeshChannel& out, const PointChannelLayout& layout, const ArrayProperty& velocities,
                         double t, float dt, bool blend, int count, float velocityScale)
{
    if (!velocities.valid() || velocities.numSamples() == 0 || count <= 0) return false;
    SharedRef<VectorSampler> v;
    throwIfError(makeAbcSampler<V3fTPTraits>(t, velocities, blend, v));
    // A velocity count other than count yields no channel rather than a partial one;
    // requirePointCount is where such a mismatch becomes an error.
    if (!v || v->size() != count) return false;
    out.init(12, count, layout.velocitiesId, layout.depId, layout.flags, true);
    Vector* d = static_cast<Vector*>(out.data);
    for (int i = 0; i < count; ++i) {
        const Vector s = v->get(i);
        // Rate times dt turns velocity into displacement; for example velocity (24, 0, 0) with dt
        // 1/24 gives (1, 0, 0) before the scale.
        d[i] = Vector{s.x * dt, s.y * dt, s.z * dt};
    }
    scaleVectors(d, count, velocityScale);
    return true;
}

bool pointVelocitiesFromPositions(MeshChannel& out, const PointChannelLayout& layout, const ArrayProperty& positions,
                                  const MeshChannel& points, double t, float dt, bool blend, float velocityScale)
{
    const int count = points.numElements;
    // Sampled before the count check, so unreadable end positions throw even when the points
    // channel is empty.
    SharedRef<VectorSampler> end = samplePositions(positions, t + double(dt), blend);
    if (count <= 0 || !end || end->size() != count) return false;
    out.init(12, count, layout.velocitiesId, layout.depId, layout.flags, true);
    Vector* d = static_cast<Vector*>(out.data);
    const Vector* p = static_cast<const Vector*>(points.data);
    for (int i = 0; i < count; ++i) {
        const Vector e = end->get(i);
        // Displacement is end minus start in local space, with no world transform applied.
        d[i] = Vector{e.x - p[i].x, e.y - p[i].y, e.z - p[i].z};
    }
    scaleVectors(d, count, velocityScale);
    return true;
}

void pointMotionBox(StaticBox& out, const AlembicVoxel& reader, const PointBoxSource& s, double t, float dt)
{
    // Reset first so that every early return leaves an empty box.
    out = StaticBox();
    SharedRef<VectorSampler> start = samplePositions(*s.positions, t, s.blend);
    if (!start || start->size() <= 0) return;
    const int n = start->size();
    TransformKey keys[2];
    // keys[0] is the transform at t and keys[1] the one at t + dt.
    reader.getWorldTransforms(t, dt, keys);
    const TransformKey& a = keys[0];
    const TransformKey& b = keys[1];

    ScratchChannel moves;
    // The particle layout serves for the scratch channel whatever the reader is; the channel is
    // freed on return.
    if (readPointVelocities(moves.channel, kParticleLayout, *s.velocities, t, dt, s.blend, n, s.velocityScale)) {
        const Vector* m = static_cast<const Vector*>(moves.channel.data);
        for (int i = 0; i < n; ++i) {
            const Vector p = start->get(i);
            out.expand(toWorld(a, p));
            // The moved point goes through the end transform, so both point motion and object
            // motion widen the box.
            out.expand(toWorld(b, Vector{p.x + m[i].x, p.y + m[i].y, p.z + m[i].z}));
        }
    } else {
        SharedRef<VectorSampler> end;
        if (s.endFromPositions) end = samplePositions(*s.positions, t + double(dt), s.blend);
        // Without a usable end sample the start points are used at t + dt, so the box still covers
        // the object's motion through the two transforms.
        if (!end || end->size() != n) end = start;
        for (int i = 0; i < n; ++i) {
            out.expand(toWorld(a, start->get(i)));
            out.expand(toWorld(b, end->get(i)));
        }
    }

    // When the widths cannot be read, the margin falls back to widthScale itself.
    float margin = s.widthScale;
    ScratchChannel widths;
    if (readPointWidths(widths.channel, kParticleLayout, *s.widths, t, s.blend, n, s.widthScale, s.halveWidths)) {
        const float* w = static_cast<const float*>(widths.channel.data);
        // Example: widths {0.2, 0.5} with widthScale 2 and halving become {0.2, 0.5}, so the box
        // grows by 0.5 on every side.
        margin = *std::max_element(w, w + n);
    }
    if (!(margin > 0.0f)) margin = 0.0f;   // negative or NaN widths never shrink the box
    out.pmin = Vector{out.pmin.x - margin, out.pmin.y - margin, out.pmin.z - margin};
    out.pmax = Vector{out.pmax.x + margin, out.pmax.y + margin, out.pmax.z + margin};
}

void storedPointBox(StaticBox& out, const AlembicVoxel& reader, const ScalarProperty& selfBounds,
                    const SampleTiming& timing, uint64_t numSamples, double t, float dt, bool blend)
{
    // Reset so that an unreadable stored box yields an empty box.
    out = StaticBox();
    int64_t floorIndex = 0, ceilIndex = 0;
    // alpha is the weight of the ceil sample within the interval around t.
    const double alpha = findSampleInterval(t, timing, numSamples, floorIndex, ceilIndex);
    SampleView floorBox;
    // A stored box that cannot be read or holds fewer than six values leaves the box empty instead
    // of throwing.
    if (selfBounds.readSample(uint64_t(floorIndex), floorBox).isError() || floorBox.valueCount() < 6) return;
    double b[6];
    for (int i = 0; i < 6; ++i)
        b[i] = floorBox.value<double>(uint64_t(i));
    SampleView ceilBox;
    // The ceil sample is blended in only when it exists, differs from the floor and reads cleanly;
    // otherwise the floor box is used alone. Example: alpha 0.25 blends 0 and 4 into 1.
    if (blend && alpha != 0.0 && ceilIndex != floorIndex &&
        !selfBounds.readSample(uint64_t(ceilIndex), ceilBox).isError() && ceilBox.valueCount() >= 6) {
        for (int i = 0; i < 6; ++i)
            b[i] = (1.0 - alpha) * b[i] + alpha * ceilBox.value<double>(uint64_t(i));
    }
    // The six local values go to the reader, which expands out through its transforms at t and t +
    // dt.
    reader.expandByLocalBox(out, b, t, dt);
}

} // namespace ZkUtils
