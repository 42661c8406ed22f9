// The fixed orders in which vector and scalar parameters are tried, and the
// checked read of a parameter's indices.
#include "alembic_reader/sampling/param_sampling.h"

#include <cinttypes>

namespace ZkUtils {

namespace {

// Tries each traits type left to right through a fold over ||, stopping at the first whose
// sampleGeomParam takes the parameter; a type whose header test fails returns false without
// touching out or why, so why ends up holding the reason of the last matching type that could not
// be read.
template <class... Traits>
bool firstVector(double t, const PropertyCompound& parent, const CharString& name, bool blend,
                 SharedRef<VectorSampler>& out, ArrayProperty* indexOut, ErrorChain* why)
{
    return (sampleGeomParam<Traits>(t, parent, name, blend, out, indexOut, why) || ...);
}

template <class... Traits>
bool firstScalar(double t, const PropertyCompound& parent, const CharString& name, bool blend,
                 SharedRef<ScalarSampler>& out, ArrayProperty* indexOut, ErrorChain* why)
{
    return (sampleGeomParam<Traits>(t, parent, name, blend, out, indexOut, why) || ...);
}

// True when at least one traits type's header test accepts the header; no property is opened and
// nothing is sampled.
template <class... Traits>
bool anyHeader(const PropertyInfo& header)
{
    return (paramHeaderMatches<Traits>(header) || ...);
}

} // namespace

bool sampleVectorParam(double t, const PropertyCompound& parent, const CharString& name, bool blend,
                       SharedRef<VectorSampler>& out, ArrayProperty* indexOut, ErrorChain* why)
{
    // The order decides between traits with the same value type and extent: a Float32 parameter of
    // extent 3 is taken by V3f before C3f is tried, since interpretations are not compared.
    return firstVector<V3sTPTraits, V3iTPTraits, V3fTPTraits, V3dTPTraits, C3hTPTraits, C3fTPTraits, C3cTPTraits,
                       C4hTPTraits, C4fTPTraits, C4cTPTraits>(t, parent, name, blend, out, indexOut, why);
}

bool sampleScalarParam(double t, const PropertyCompound& parent, const CharString& name, bool blend,
                       SharedRef<ScalarSampler>& out, ArrayProperty* indexOut, ErrorChain* why)
{
    // Float32 comes first, so a float parameter is taken before any of the integer types is tried.
    return firstScalar<Float32TPTraits, Float64TPTraits, Float16TPTraits, Int32TPTraits, Uint32TPTraits, Int8TPTraits,
                       Uint8TPTraits, Int16TPTraits, Uint16TPTraits, Int64TPTraits, Uint64TPTraits>(
        t, parent, name, blend, out, indexOut, why);
}

bool isVectorParam(const PropertyInfo& h)
{
    return anyHeader<V3sTPTraits, V3iTPTraits, V3fTPTraits, V3dTPTraits, C3hTPTraits, C3fTPTraits, C3cTPTraits,
                     C4hTPTraits, C4fTPTraits, C4cTPTraits>(h);
}

bool isScalarParam(const PropertyInfo& h)
{
    return anyHeader<Float32TPTraits, Float64TPTraits, Float16TPTraits, Int32TPTraits, Uint32TPTraits, Int8TPTraits,
                     Uint8TPTraits, Int16TPTraits, Uint16TPTraits, Int64TPTraits, Uint64TPTraits>(h);
}

ErrorChain readParamIndices(double t, const ArrayProperty& indices, const char* paramName, uint64_t valueCount,
                            SampleView& out)
{
    static const char* const src = "readParamIndices";
    ErrorChain err;
    // Cleared first so every error return leaves out empty rather than holding an earlier sample.
    out = SampleView();
    if (!indices.valid() || indices.info().pod != PodType::Uint32 || indices.info().extent != 1)
        return makeError(err, src, SCHEMA_ERR_NOT_MATCHING, "not a uint32 index property");
    int64_t fl = 0, ce = 0;
    // Only the floor index is used; the blend weight is dropped, since indices are not blended.
    findSampleInterval(t, indices.timing(), indices.numSamples(), fl, ce);
    SampleView s;
    if ((err = indices.readSample(uint64_t(fl), s))) return err;
    // Every index is checked before the view is handed out; with valueCount 4 and indices {0, 3,
    // 4} the check fails at position 2, naming index 4.
    for (uint64_t i = 0, n = s.elementCount(); i < n; ++i) {
        const uint32_t v = s.value<uint32_t>(i);
        if (v >= valueCount)
            return makeError(err, src, SCHEMA_ERR_BAD_SAMPLE,
                             "parameter %s sample %lld: index %u at position %" PRIu64 " is not below the %" PRIu64
                             " values",
                             paramName, static_cast<long long>(fl), v, i, valueCount);
    }
    out = std::move(s);
    return err;
}

} // namespace ZkUtils
