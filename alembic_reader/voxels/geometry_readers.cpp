// Which reader a geometry object gets, and the transforms above it.
#include <algorithm>
#include <memory>
#include <utility>

#include "alembic_reader/sampling/sample_interval.h"
#include "alembic_reader/schema/xform_schema.h"
#include "alembic_reader/voxels/alembic_hair.h"
#include "alembic_reader/voxels/alembic_mesh.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/alembic_particle.h"
#include "foundation/core/error.h"

namespace ZkUtils {
namespace {

// The most samples one property of the compound holds in the file: what an
// object that widens the time range brings to it (see alembic_options.h).
uint64_t heldSamples(const PropertyCompound& compound)
{
    uint64_t n = 0;
    for (size_t i = 0; compound.valid() && i < compound.numProperties(); ++i) {
        const PropertyInfo& p = compound.info(i);
        if (!p.isCompound()) n = std::max(n, p.storedSamples());
    }
    return n;
}

// Opens a schema of kind S and makes its reader R; null (with why) when the
// object does not match, null without reason when it has no samples.
template <class S, class R>
AlembicVoxel* makeReader(AlembicMeshFile* file, const ArchiveObject& object, uint64_t (*count)(const S&),
                         ErrorChain* why)
{
    S schema;
    ErrorChain err = S::open(object, schema);
    if (err.isError()) {
        if (why) *why = err;
        return nullptr;
    }
    const uint64_t n = count(schema);
    if (n < 1) return nullptr;
    file->editOptions().widenTimeRange(schema.timing().sampleTime(0), schema.timing().sampleTime(n - 1),
                                       heldSamples(schema.properties()));
    return new R(file, std::move(schema));
}

} // namespace

void throwIfError(const ErrorChain& err)
{
    if (!err.isError()) return;
    char text[512];
    errorChainToText(err, text, sizeof text);
    throw ExceptionMsg("%s", text);
}

void throwIfUnreadable(const ErrorChain& err)
{
    if (errorCode(err, 0) != SCHEMA_ERR_NOT_MATCHING) throwIfError(err);
}

AlembicVoxel* AlembicMeshFile::createGeometryReader(const ArchiveObject& object, ErrorChain* why)
{
    switch (geomSchemaKind(object.metadata())) {
    case GeomSchemaKind::PolyMesh:
        return makeReader<PolyMeshSchema, AlembicPolyMesh>(
            this, object, [](const PolyMeshSchema& s) { return s.positions().numSamples(); }, why);
    case GeomSchemaKind::SubD:
        return makeReader<SubDSchema, AlembicSubDMesh>(
            this, object, [](const SubDSchema& s) { return s.numSamples(); }, why);
    case GeomSchemaKind::Curves:
        return makeReader<CurvesSchema, AlembicHair>(
            this, object, [](const CurvesSchema& s) { return s.positions().numSamples(); }, why);
    case GeomSchemaKind::Points:
        // The larger of the positions' and the ids' sample counts.
        return makeReader<PointsSchema, AlembicParticle>(
            this, object, [](const PointsSchema& s) { return s.numSamples(); }, why);
    default:
        return nullptr;
    }
}

void AlembicMeshFile::collectParentXforms(AlembicVoxel* reader, const Table<ArchiveObject>& parents)
{
    // Room for the transforms on the stack, no more: every reader keeps its
    // table, and the objects of an archive can be many.
    int candidates = 0;
    for (int i = 0; i < parents.count; ++i)
        if (XformSchema::matches(parents[i].metadata())) ++candidates;
    reader->parentXforms.count = 0;
    reader->parentXforms.setCount(candidates, true);
    reader->parentXforms.count = 0;
    for (int i = parents.count - 1; i >= 0; --i) {
        if (!XformSchema::matches(parents[i].metadata())) continue;
        // A transform is opened for the first object below it and kept for
        // the others (walkXforms follows parents). One that cannot be read
        // would put the object elsewhere: the reader is refused with the
        // reason rather than made without it, and so is every later reader
        // below it (each tries again).
        const XformSchema*& opened = walkXforms[i];
        const bool first = opened == nullptr;
        if (first) {
            auto xform = std::make_unique<XformSchema>();
            throwIfError(XformSchema::open(parents[i], *xform));
            xformStore.push_back(std::move(xform));
            opened = xformStore.back().get();
        }
        const XformSchema& xform = *opened;
        const uint64_t n = xform.numSamples();
        if (n < 1) continue;
        reader->parentXforms.append(&xform);
        if (n > 1) reader->staticXform = 0;
        // A transform above several objects counts its samples once: each
        // path is walked once, so at its first object.
        options.widenTimeRange(xform.timing().sampleTime(0), xform.timing().sampleTime(n - 1),
                               first ? heldSamples(xform.properties()) : 0);
    }
}

TransformKey AlembicVoxel::getWorldTransform(double t) const
{
    TransformKey world;
    world.m = Matrix::identity();
    world.offs[0] = world.offs[1] = world.offs[2] = 0.0;
    for (int i = 0; i < parentXforms.count; ++i) {
        const XformSchema& xform = *parentXforms[i];
        const uint64_t n = xform.numSamples();
        if (n == 0) continue;
        int64_t floorIndex = 0, ceilIndex = 0;
        const double alpha = findSampleInterval(t, xform.timing(), n, floorIndex, ceilIndex);
        XformSample floorSample;
        throwIfError(xform.readSample(uint64_t(floorIndex), floorSample));
        TransformKey key;
        toTransformKey(floorSample.matrix, key);
        bool inherits = floorSample.inherits;
        if (alpha != 0.0 && ceilIndex != floorIndex) {
            XformSample ceilSample;
            throwIfError(xform.readSample(uint64_t(ceilIndex), ceilSample));
            TransformKey ceilKey;
            toTransformKey(ceilSample.matrix, ceilKey);
            key = interpolateTransform(key, ceilKey, alpha);
            inherits = floorSample.inherits || ceilSample.inherits;
        }
        world = composeTransforms(key, world);
        if (!inherits) break;
    }
    return world;
}

void AlembicVoxel::getWorldTransforms(double t, float dt, TransformKey out[2]) const
{
    out[0] = getWorldTransform(t);
    // Transforms of one sample each read the same at every time.
    out[1] = staticXform ? out[0] : getWorldTransform(t + double(dt));
}

} // namespace ZkUtils
