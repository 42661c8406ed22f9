// Curves and points views; checked curve topology reads.
#include "alembic_reader/schema/curves_schema.h"

#include <algorithm>
#include <cinttypes>

namespace ZkUtils {

namespace {

const char* const kCurves = "AbcGeom_Curve_v2";
const char* const kPoints = "AbcGeom_Points_v1";

// A float parameter of another type counts as absent.
void bindWidths(const PropertyCompound& c, const std::string& path, const char* name, GeomParam& out)
{
    GeomParam p;
    if (!bindTypedParam(c, path, name, PodType::Float32, 1, p)) out = std::move(p);
}

} // namespace

bool CurvesSchema::matches(const ArchiveMetadata& md) { return matchesSchema(md, kCurves, ".geom"); }

ErrorChain CurvesSchema::open(const ArchiveObject& object, CurvesSchema& out)
{
    static const char* const src = "CurvesSchema::open";
    CurvesSchema s;
    // Each required bind runs only while err is empty, so the first failure is returned. A
    // mistyped uv or N fails the open, while width, w, .orders and .knots are optional and their
    // errors are dropped.
    ErrorChain err = s.bindBase(object, kCurves, src);
    if (!err) err = s.bindRequired("P", kPointsType, s.positions_, src);
    if (!err) err = s.bindRequired("nVertices", kIndexArrayType, s.vertexCounts_, src);
    if (!err)
        err = s.bindRequired("curveBasisAndType", PropertyType{PropertyKind::Scalar, PodType::Uint8, 4}, s.basisAndType_,
                             src);
    const std::string& path = s.object_.fullName();
    if (!err) err = bindTypedParam(s.properties_, path, "uv", PodType::Float32, 2, s.uvs_);
    if (!err) err = bindTypedParam(s.properties_, path, "N", PodType::Float32, 3, s.normals_);
    if (err) return err;
    bindWidths(s.properties_, path, "width", s.widths_);
    (void)s.bindOptional("w", kFloatArrayType, s.positionWeights_, false, src);
    (void)s.bindOptional(".orders", PropertyType{PropertyKind::Array, PodType::Uint8, 1}, s.orders_, false, src);
    (void)s.bindOptional(".knots", kFloatArrayType, s.knots_, false, src);
    // Sample count and timing come from P alone, even when nVertices or the basis has more
    // samples.
    s.numSamples_ = s.positions_.numSamples();
    s.timing_ = &s.positions_.timing();
    out = std::move(s);
    return err;
}

ErrorChain CurvesSchema::readTopology(uint64_t index, CurvesTopologySample& out) const
{
    static const char* const src = "CurvesSchema::readTopology";
    // Reset first so any failure returns an empty sample.
    out = CurvesTopologySample();
    SampleView counts, points, basis;
    ErrorChain err = vertexCounts_.readSample(index, counts);
    if (!err) err = positions_.readSample(index, points);
    if (!err) err = basisAndType_.readSample(index, basis);
    if (err) return err;
    // 4 bytes per int32 count and 12 per float32 x 3 point. A sample too large for a channel
    // fails, with the object name and sample index added.
    if (!checkChannelCount(counts.elementCount(), 4, "nVertices", err) ||
        !checkChannelCount(points.elementCount(), 12, "P", err))
        return addError(err, src, SCHEMA_ERR_BAD_SAMPLE, "%s sample %" PRIu64, object_.fullName().c_str(), index);
    // Summed in 64 bits so many large counts cannot wrap. For example, counts {3, 4} need P to
    // hold exactly 7 points.
    uint64_t sum = 0;
    for (uint64_t c = 0, n = counts.elementCount(); c < n; ++c) {
        const int32_t v = counts.value<int32_t>(c);
        if (v < 0) return sampleError(src, object_, index, "curve %" PRIu64 " has %d points", c, v);
        sum += uint64_t(v);
    }
    if (sum != points.elementCount())
        return sampleError(src, object_, index, "the curves have %" PRIu64 " points, P holds %" PRIu64, sum,
                           points.elementCount());
    // Bytes 0, 1 and 2 of curveBasisAndType are type, wrap and basis. The bounds are the largest
    // values of CurveType, CurveWrap and CurveBasis, so the casts below always name an enumerator.
    const uint8_t type = basis.value<uint8_t>(0), wrap = basis.value<uint8_t>(1), b = basis.value<uint8_t>(2);
    if (type > 2 || wrap > 1 || b > 5)
        return sampleError(src, object_, index, "unknown curve type %u, wrap %u or basis %u", type, wrap, b);
    out.vertexCounts = std::move(counts);
    out.numCurves = int(out.vertexCounts.elementCount());
    out.numPoints = int(sum);
    out.type = CurveType(type);
    out.wrap = CurveWrap(wrap);
    out.basis = CurveBasis(b);
    return err;
}

bool PointsSchema::matches(const ArchiveMetadata& md) { return matchesSchema(md, kPoints, ".geom"); }

ErrorChain PointsSchema::open(const ArchiveObject& object, PointsSchema& out)
{
    static const char* const src = "PointsSchema::open";
    PointsSchema s;
    ErrorChain err = s.bindBase(object, kPoints, src);
    if (!err) err = s.bindRequired("P", kPointsType, s.positions_, src);
    if (!err) err = s.bindRequired(".pointIds", PropertyType{PropertyKind::Array, PodType::Uint64, 1}, s.ids_, src);
    if (err) return err;
    bindWidths(s.properties_, s.object_.fullName(), ".widths", s.widths_);
    // Points take the larger count of P and .pointIds, but the timing of P.
    s.numSamples_ = std::max(s.positions_.numSamples(), s.ids_.numSamples());
    s.timing_ = &s.positions_.timing();
    out = std::move(s);
    return err;
}

} // namespace ZkUtils
