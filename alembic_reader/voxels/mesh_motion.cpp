// Motion of a mesh voxel: the velocity channel (a displacement over the
// sample interval) and the reader's box over an interval.
#include <cstring>
#include <type_traits>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/voxels/alembic_mesh.h"
#include "alembic_reader/voxels/alembic_meshfile.h"

namespace ZkUtils {
namespace {

Vector applyTransform(const TransformKey& x, const Vector& p)
{
    // The matrix part is applied first, then the double offsets are added; the sum is narrowed to
    // float.
    const Vector q = x.m * p;
    return Vector{float(q.x + x.offs[0]), float(q.y + x.offs[1]), float(q.z + x.offs[2])};
}

// The velocity sampler of one named parameter: an array of three floats
// interpreted as vectors replaces the schema's velocities (property); a
// colour parameter of three or four floats is sampled here. False when the
// name gives neither (another type or kind is skipped, never read).
bool sampleNamedVelocity(double t, const PropertyCompound& params, const CharString& name, bool blend,
                         ArrayProperty& property, SharedRef<VectorSampler>& sampler, bool& found)
{
    found = false;
    // An empty configured name is skipped, and the fixed names after it are tried.
    if (!name.cStr() || !name.cStr()[0]) return false;
    const PropertyInfo* header = params.find(name.cStr());
    if (!header) return false;
    // A float32 vector array is not sampled here. It replaces the schema's velocities in property
    // and returns false with found set, so the caller stops searching and samples property with
    // the V3f traits.
    if (header->interpretation() == "vector" && header->kind == PropertyKind::Array &&
        header->pod == PodType::Float32 && header->extent == 3) {
        ArrayProperty named;
        // A nonzero result from array() is a failure. property and found stay unchanged, and the
        // caller tries the next name.
        if (params.array(name.cStr(), named) || !named.valid()) return false;
        property = named;
        found = true;
        return false;
    }
    // A colour parameter that is not a parameter is skipped; one whose
    // values cannot be read fails the build.
    GeomParam param;
    if (paramHeaderMatches<C3fTPTraits>(*header)) {
        const ErrorChain err = GeomParam::find(params, name.cStr(), param);
        throwIfUnreadable(err);
        // A not-matching error, or a parameter without samples, skips this name without failing
        // the build.
        if (err || param.numSamples() < 1) return false;
        throwIfError(makeAbcSampler<C3fTPTraits>(t, param.values(), blend, sampler));
        // True only when a sampler was made; otherwise the caller tries the next name.
        return bool(sampler);
    }
    if (paramHeaderMatches<C4fTPTraits>(*header)) {
        const ErrorChain err = GeomParam::find(params, name.cStr(), param);
        throwIfUnreadable(err);
        if (err || param.numSamples() < 1) return false;
        throwIfError(makeAbcSampler<C4fTPTraits>(t, param.values(), blend, sampler));
        return bool(sampler);
    }
    return false;
}

// CH_VELOCITIES of count displacements d(i) times the file's velocity scale.
template <class Displacement>
void makeVelocityChannel(MeshChannel& out, int count, float scale, Displacement d)
{
    out.init(12, count, CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, true);
    Vector* v = static_cast<Vector*>(out.data);
    for (int i = 0; i < count; ++i) {
        v[i] = d(i);
        if (scale != 1.0f) v[i] = v[i] * scale;
    }
}

} // namespace

template <class Schema>
bool AlembicMesh<Schema>::sampleVelocities(MeshChannel& out, double t, float dt, int vertexCount) const
{
    const AlembicFileOptions& options = owner->getOptions();
    ArrayProperty property = schema.velocities();
    SharedRef<VectorSampler> sampler;
    const CharString& attrName = options.velocityAttrName;
    const bool named = attrName.cStr() && attrName.cStr()[0];
    const PropertyCompound& params = schema.arbGeomParams();
    // Parameters are searched when the schema has no velocities or a name is configured, so a
    // configured name takes precedence over the schema's property and is tried before the fixed
    // names.
    if ((!property.valid() || named) && params.valid()) {
        const CharString names[] = {attrName, CharString("v"), CharString("velocities"), CharString("velocity"),
                                    CharString("Velocity")};
        for (const CharString& name : names) {
            bool replaced = false;
            if (sampleNamedVelocity(t, params, name, homogeneousTopology, property, sampler, replaced)) break;
            if (replaced) break;
        }
    }
    if (!sampler) {
        if (!property.valid()) return false;
        throwIfError(makeAbcSampler<V3fTPTraits>(t, property, homogeneousTopology, sampler));
        if (!sampler) return false;
    }
    // A count mismatch gives no channel: 100 velocities for 99 vertices return false.
    if (vertexCount <= 0 || sampler->size() != vertexCount) return false;
    const VectorSampler& s = *sampler;
    // Velocity times dt is the displacement over the interval: v = (2, 0, 0) with dt = 0.5 gives
    // (1, 0, 0), which is then multiplied by velocityScale.
    makeVelocityChannel(out, vertexCount, options.velocityScale, [&](int i) { return s.get(i) * dt; });
    return true;
}

template <class Schema>
bool AlembicMesh<Schema>::velocitiesFromPositions(MeshChannel& out, const MeshChannel& vertices, double t,
                                                  float dt) const
{
    AbcVectorSampler<P3fTPTraits> next;
    // Positions at the end of the interval, differenced against the current vertices; the counts
    // must match, and vertices.data is read as Vector triples.
    throwIfError(next.init(t + double(dt), schema.positions(), homogeneousTopology));
    if (next.size() != vertices.numElements || next.size() <= 0) return false;
    const Vector* p = static_cast<const Vector*>(vertices.data);
    makeVelocityChannel(out, next.size(), owner->getOptions().velocityScale,
                        [&](int i) { return next.get(i) - p[i]; });
    return true;
}

template <class Schema>
StaticBox AlembicMesh<Schema>::getMotionBBox(double t, float dt) const
{
    StaticBox box;
    TransformKey keys[2];
    getWorldTransforms(t, dt, keys);
    const TransformKey& x0 = keys[0];
    const TransformKey& x1 = keys[1];
    AbcVectorSampler<P3fTPTraits> now;
    // A nonzero init result is a failure, and the box is returned empty.
    if (now.init(t, schema.positions(), homogeneousTopology)) return box;
    // A count of its own: a build on another thread compares against numVertices.
    const int count = now.size();
    MeshChannel velocities;
    if (sampleVelocities(velocities, t, dt, count)) {
        const Vector* v = static_cast<const Vector*>(velocities.data);
        // Each point enters twice: once under the start transform, and once displaced by its
        // velocity under the end transform.
        for (int i = 0; i < count; ++i) {
            const Vector p = now.get(i);
            box.expand(applyTransform(x0, p));
            box.expand(applyTransform(x1, p + v[i]));
        }
        // The channel is local, so its data is freed here.
        velocities.freeData();
        return box;
    }
    AbcVectorSampler<P3fTPTraits> next;
    // Points move only with homogeneous topology, non-static geometry and a readable next sample
    // of the same count. Otherwise the end transform is applied to the current point, so only the
    // transforms' motion widens the box.
    const bool moves = homogeneousTopology && !staticGeometry &&
                       !next.init(t + double(dt), schema.positions(), homogeneousTopology) && next.size() == count;
    for (int i = 0; i < count; ++i) {
        const Vector p = now.get(i);
        box.expand(applyTransform(x0, p));
        box.expand(applyTransform(x1, moves ? next.get(i) : p));
    }
    return box;
}

template <class Schema>
StaticBox AlembicMesh<Schema>::getSchemaBBox(double t) const
{
    StaticBox box;
    const TransformKey x = getWorldTransform(t);
    int64_t fl = 0, ce = 0;
    // Finds the floor and ceiling samples around t; alpha is the ceiling's weight in the blend
    // below.
    const double alpha = findSampleInterval(t, schema.timing(), sampleCount(), fl, ce);
    SampleView bounds;
    // The sample holds six doubles, the minimum x, y, z and then the maximum x, y, z, as the
    // comparison below reads them. A failed read or a short sample leaves the box empty.
    if (schema.selfBounds().readSample(uint64_t(fl), bounds) || bounds.valueCount() < 6) return box;
    double b[6];
    for (int i = 0; i < 6; ++i)
        b[i] = bounds.value<double>(uint64_t(i));
    SampleView ceil;
    // Blends toward the ceiling only with homogeneous topology; otherwise the floor bounds stand.
    if (alpha != 0.0 && ce != fl && homogeneousTopology &&
        !schema.selfBounds().readSample(uint64_t(ce), ceil) && ceil.valueCount() >= 6)
        for (int i = 0; i < 6; ++i)
            b[i] = b[i] * (1.0 - alpha) + ceil.value<double>(uint64_t(i)) * alpha;
    float f[6];
    for (int i = 0; i < 6; ++i)
        f[i] = float(b[i]);
    // A NaN also fails these comparisons and gives an empty box.
    if (!(f[0] <= f[3] && f[1] <= f[4] && f[2] <= f[5])) return box;   // empty bounds
    // Bit 0 of corner picks max x, bit 1 max y and bit 2 max z, so corner 5 is (max x, min y, max
    // z).
    for (int corner = 0; corner < 8; ++corner)
        box.expand(applyTransform(x, Vector{f[corner & 1 ? 3 : 0], f[corner & 2 ? 4 : 1], f[corner & 4 ? 5 : 2]}));
    return box;
}

template <class Schema>
void AlembicMesh<Schema>::getBBox(StaticBox& out, double t, float dt) const
{
    // With preciseBounds every point is read. Otherwise the stored bounds at t are used, joined
    // with those at t + dt unless the reader is static.
    if (owner->getOptions().preciseBounds) {
        out = getMotionBBox(t, dt);
        return;
    }
    out = getSchemaBBox(t);
    if (!isStatic()) out.expand(getSchemaBBox(t + double(dt)));
}

// The definitions are in this file, so each member is explicitly instantiated for both mesh
// schemas.
#define ZK_MESH_MOTION(S)                                                                                    \
    template bool AlembicMesh<S>::sampleVelocities(MeshChannel&, double, float, int) const;                  \
    template bool AlembicMesh<S>::velocitiesFromPositions(MeshChannel&, const MeshChannel&, double, float) const; \
    template StaticBox AlembicMesh<S>::getMotionBBox(double, float) const;                                    \
    template StaticBox AlembicMesh<S>::getSchemaBBox(double) const;                                           \
    template void AlembicMesh<S>::getBBox(StaticBox&, double, float) const;
ZK_MESH_MOTION(PolyMeshSchema)
ZK_MESH_MOTION(SubDSchema)
#undef ZK_MESH_MOTION

} // namespace ZkUtils
