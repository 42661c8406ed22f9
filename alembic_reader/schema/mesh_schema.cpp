// Poly mesh, subdivision surface and face-set views; checked topology reads.
#include "alembic_reader/schema/mesh_schema.h"

#include <algorithm>
#include <cinttypes>

namespace ZkUtils {

namespace {

const char* const kPolyMesh = "AbcGeom_PolyMesh_v1";
const char* const kSubD = "AbcGeom_SubD_v1";
const char* const kFaceSet = "AbcGeom_FaceSet_v1";

} // namespace

// ---- face sets

bool FaceSetSchema::matches(const ArchiveMetadata& md) { return matchesSchema(md, kFaceSet, ".faceset"); }

ErrorChain FaceSetSchema::open(const ArchiveObject& object, FaceSetSchema& out)
{
    static const char* const src = "FaceSetSchema::open";
    ErrorChain err;
    // Fails before any property lookup when the object is invalid or its metadata is not a face
    // set.
    if (!object.valid() || !matches(object.metadata()))
        return makeError(err, src, SCHEMA_ERR_NOT_MATCHING, "%s: not a face set",
                         object.valid() ? object.fullName().c_str() : "(no object)");
    PropertyCompound c;
    const PropertyInfo* h = object.properties().find(".faceset");
    const PropertyInfo* faces = nullptr;
    // compound() returns an error on failure, so .faces is looked up only when .faceset opened;
    // any other outcome leaves faces null.
    if (h && h->isCompound() && !object.properties().compound(".faceset", c)) faces = c.find(".faces");
    if (!faces || !hasType(*faces, kIndexArrayType))
        return makeError(err, src, SCHEMA_ERR_NOT_MATCHING, "%s: no int32 array .faces in .faceset",
                         object.fullName().c_str());
    FaceSetSchema s;
    s.object_ = object;
    // s is moved to out only when .faces binds, so a failed open leaves out as it was.
    err = c.array(".faces", s.faces_);
    if (!err) out = std::move(s);
    return err;
}

ErrorChain FaceSetSchema::readFaces(uint64_t index, int numFaces, SampleView& out) const
{
    // A face set with no samples yields an empty view and success rather than an error.
    if (faces_.numSamples() == 0) {
        out = SampleView();
        return ErrorChain();
    }
    // numFaces goes to readIndexArray as the count, a negative one as 0. Only a
    // SCHEMA_ERR_BAD_SAMPLE failure gets the face set's name added.
    ErrorChain err = readIndexArray(faces_, index, uint64_t(numFaces < 0 ? 0 : numFaces), out);
    if (errorCode(err, 0) == SCHEMA_ERR_BAD_SAMPLE)
        addError(err, "FaceSetSchema::readFaces", SCHEMA_ERR_BAD_SAMPLE, "face set %s", object_.fullName().c_str());
    return err;
}

// ---- meshes

ErrorChain MeshSchemaBase::bindMesh(const ArchiveObject& object, const char* title, const char* source)
{
    ErrorChain err = bindBase(object, title, source);
    if (!err) err = bindRequired("P", kPointsType, positions_, source);
    if (!err) err = bindRequired(".faceIndices", kIndexArrayType, faceIndices_, source);
    if (!err) err = bindRequired(".faceCounts", kIndexArrayType, faceCounts_, source);
    if (err) return err;
    // uv is bound into a local only so a mistyped uv fails here; uvs() binds it again on each
    // call.
    GeomParam uvs;
    err = bindTypedParam(properties_, object_.fullName(), "uv", PodType::Float32, 2, uvs);
    if (err) return err;
    // Count and timing follow P; SubDSchema::open later replaces the count.
    numSamples_ = positions_.numSamples();
    timing_ = &positions_.timing();
    return err;
}

std::vector<std::string> MeshSchemaBase::faceSetNames() const
{
    std::vector<std::string> names;
    // The valid() test in the loop condition yields no names for an unbound object. Sorting makes
    // the result independent of child order.
    for (size_t i = 0; object_.valid() && i < object_.numChildren(); ++i)
        if (FaceSetSchema::matches(object_.childMetadata(i))) names.push_back(object_.childName(i));
    std::sort(names.begin(), names.end());
    return names;
}

GeomParam MeshSchemaBase::uvs() const
{
    GeomParam out;
    (void)bindTypedParam(properties_, object_.fullName(), "uv", PodType::Float32, 2, out);
    return out;
}

TopologyVariance MeshSchemaBase::topologyVariance() const
{
    // Constant when indices, counts and P never change, homogeneous when only P moves, otherwise
    // heterogeneous.
    if (faceIndices_.isConstant() && faceCounts_.isConstant())
        return positions_.isConstant() ? TopologyVariance::Constant : TopologyVariance::Homogeneous;
    return TopologyVariance::Heterogeneous;
}

ErrorChain MeshSchemaBase::faceSet(std::string_view name, FaceSetSchema& out) const
{
    ArchiveObject child;
    // The error comes from the child lookup or from FaceSetSchema::open, whichever fails first.
    ErrorChain err = object_.child(name, child);
    if (!err) err = FaceSetSchema::open(child, out);
    return err;
}

ErrorChain MeshSchemaBase::readTopology(uint64_t index, MeshTopologySample& out) const
{
    static const char* const src = "MeshSchema::readTopology";
    out = MeshTopologySample();
    SampleView counts, indices, points;
    ErrorChain err = faceCounts_.readSample(index, counts);
    if (!err) err = faceIndices_.readSample(index, indices);
    if (!err) err = positions_.readSample(index, points);
    if (err) return err;
    // 4 bytes per int32 count or index and 12 per float32 x 3 point. An oversized sample fails
    // with the object and sample index added.
    if (!checkChannelCount(counts.elementCount(), 4, ".faceCounts", err) ||
        !checkChannelCount(indices.elementCount(), 4, ".faceIndices", err) ||
        !checkChannelCount(points.elementCount(), 12, "P", err))
        return addError(err, src, SCHEMA_ERR_BAD_SAMPLE, "%s sample %" PRIu64, object_.fullName().c_str(), index);

    // 64-bit sums so large counts cannot wrap. A face of c corners adds c - 2 triangles: a quad
    // adds 2, a triangle 1, and faces of 0 to 2 corners add none.
    uint64_t sum = 0, triangles = 0;
    for (uint64_t f = 0, n = counts.elementCount(); f < n; ++f) {
        const int32_t c = counts.value<int32_t>(f);
        if (c < 0) return sampleError(src, object_, index, "face %" PRIu64 " has %d corners", f, c);
        sum += uint64_t(c);
        if (c > 2) triangles += uint64_t(c) - 2;
    }
    // For example, counts {4, 3} require exactly 7 face indices.
    if (sum != indices.elementCount())
        return sampleError(src, object_, index, "the face counts add up to %" PRIu64 ", there are %" PRIu64
                         " face indices", sum, indices.elementCount());
    const uint64_t numPoints = points.elementCount();
    // Every corner must name a point of P at the same index, so indexing P by any face index stays
    // in range. For example, with 5 points, an index of 5 or -1 fails.
    for (uint64_t k = 0, n = indices.elementCount(); k < n; ++k) {
        const int32_t v = indices.value<int32_t>(k);
        if (v < 0 || uint64_t(v) >= numPoints)
            return sampleError(src, object_, index, "face index %d at corner %" PRIu64 " is outside the %" PRIu64 " points",
                             v, k, numPoints);
    }
    out.faceCounts = std::move(counts);
    out.faceIndices = std::move(indices);
    out.numFaces = int(out.faceCounts.elementCount());
    out.numFaceVertices = int(sum);
    out.numPoints = int(numPoints);
    out.numTriangles = int(triangles);
    return err;
}

bool PolyMeshSchema::matches(const ArchiveMetadata& md) { return matchesSchema(md, kPolyMesh, ".geom"); }

ErrorChain PolyMeshSchema::open(const ArchiveObject& object, PolyMeshSchema& out)
{
    static const char* const src = "PolyMeshSchema::open";
    PolyMeshSchema s;
    ErrorChain err = s.bindMesh(object, kPolyMesh, src);
    if (err) return err;
    // A present N of another type fails the open; out is written only on success.
    err = bindTypedParam(s.properties_, s.object_.fullName(), "N", PodType::Float32, 3, s.normals_);
    if (!err) out = std::move(s);
    return err;
}

bool SubDSchema::matches(const ArchiveMetadata& md) { return matchesSchema(md, kSubD, ".geom"); }

ErrorChain SubDSchema::open(const ArchiveObject& object, SubDSchema& out)
{
    static const char* const src = "SubDSchema::open";
    SubDSchema s;
    ErrorChain err = s.bindMesh(object, kSubD, src);
    if (err) return err;
    (void)s.bindOptional(".creaseIndices", kIndexArrayType, s.creaseIndices_, false, src);
    (void)s.bindOptional(".creaseLengths", kIndexArrayType, s.creaseLengths_, false, src);
    (void)s.bindOptional(".creaseSharpnesses", kFloatArrayType, s.creaseSharpnesses_, false, src);
    (void)s.bindOptional(".cornerIndices", kIndexArrayType, s.cornerIndices_, false, src);
    (void)s.bindOptional(".cornerSharpnesses", kFloatArrayType, s.cornerSharpnesses_, false, src);
    (void)s.bindOptional(".holes", kIndexArrayType, s.holes_, false, src);
    (void)s.bindOptional(".scheme", PropertyType{PropertyKind::Scalar, PodType::String, 1}, s.scheme_, false, src);
    // The sample count is the largest over every non-compound property of the schema, not only P,
    // while the timing stays P's.
    uint64_t n = 0;
    for (size_t i = 0; i < s.properties_.numProperties(); ++i) {
        const PropertyInfo& p = s.properties_.info(i);
        if (!p.isCompound()) n = std::max(n, p.numSamples);
    }
    s.numSamples_ = n;
    out = std::move(s);
    return err;
}

std::string SubDSchema::scheme() const
{
    SampleView v;
    std::vector<std::string> texts;
    // Each step gives a falsy error on success. Any failure, no sample or an empty text list falls
    // back to "catmull-clark".
    if (scheme_.valid() && scheme_.numSamples() > 0 && !scheme_.readSample(0, v) && !v.readStrings(texts) &&
        !texts.empty())
        return texts[0];
    return "catmull-clark";
}

ErrorChain SubDSchema::readCreaseIndices(uint64_t index, uint64_t numPoints, SampleView& out) const
{
    ErrorChain err;
    // A SubD without .creaseIndices fails with SCHEMA_ERR_NOT_MATCHING. Otherwise numPoints is
    // passed to readIndexArray as the point count.
    if (!creaseIndices_.valid())
        return makeError(err, "SubDSchema::readCreaseIndices", SCHEMA_ERR_NOT_MATCHING, "%s has no creases",
                         object_.fullName().c_str());
    return readIndexArray(creaseIndices_, index, numPoints, out);
}

ErrorChain SubDSchema::readCornerIndices(uint64_t index, uint64_t numPoints, SampleView& out) const
{
    ErrorChain err;
    // As for creases, but for .cornerIndices.
    if (!cornerIndices_.valid())
        return makeError(err, "SubDSchema::readCornerIndices", SCHEMA_ERR_NOT_MATCHING, "%s has no corners",
                         object_.fullName().c_str());
    return readIndexArray(cornerIndices_, index, numPoints, out);
}

} // namespace ZkUtils
