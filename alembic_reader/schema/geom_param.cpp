// Binding geometry parameters and reading their samples with checked indices.
#include "alembic_reader/schema/geom_param.h"

#include <algorithm>
#include <cinttypes>

namespace ZkUtils {

GeometryScope parseGeometryScope(std::string_view text)
{
    // Matching is exact, so "Con" or " con" gives Unknown.
    if (text.empty() || text == "con") return GeometryScope::Constant;
    if (text == "uni") return GeometryScope::Uniform;
    if (text == "var") return GeometryScope::Varying;
    if (text == "vtx") return GeometryScope::Vertex;
    if (text == "fvr") return GeometryScope::FaceVarying;
    return GeometryScope::Unknown;
}

namespace {

// A decimal number of at most 9 digits; -1 for anything else.
long decimal(std::string_view s)
{
    // Nine digits at most keep the value below 10^9, so it fits a long. For example, "3" and "03"
    // give 3, while "3x" or "" give -1, which never equals an extent.
    if (s.empty() || s.size() > 9) return -1;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

bool GeomParam::headerMatches(const PropertyInfo& h, PodType pod, uint32_t extent, bool compareExtent)
{
    // A plain array is judged by its own pod and extent, and a compound by its metadata only. Any
    // other kind, such as a scalar, never matches.
    if (h.kind == PropertyKind::Array) return h.pod == pod && (!compareExtent || h.extent == extent);
    if (h.kind != PropertyKind::Compound) return false;
    if (h.metadata->get("podName") != podTypeName(pod)) return false;
    return !compareExtent || decimal(h.metadata->get("podExtent")) == long(extent);
}

ErrorChain GeomParam::find(const PropertyCompound& parent, std::string_view name, GeomParam& out)
{
    static const char* const src = "GeomParam::find";
    ErrorChain err;
    const PropertyInfo* h = parent.valid() ? parent.find(name) : nullptr;
    // Copied because a string_view need not end in a NUL for %s.
    const std::string shown(name);
    if (!h) return makeError(err, src, SCHEMA_ERR_NOT_MATCHING, "no parameter %s", shown.c_str());
    GeomParam p;
    // name_ points at the header's stored name, not at the argument, so it outlives name.
    p.name_ = &h->name;
    if (h->kind == PropertyKind::Array) {
        err = parent.array(name, p.values_);
    } else if (h->kind == PropertyKind::Compound) {
        PropertyCompound c;
        err = parent.compound(name, c);
        if (err) return err;
        const PropertyInfo* vals = c.find(".vals");
        const PropertyInfo* idx = c.find(".indices");
        // Both .vals and .indices must exist with these kinds before anything is bound; the value
        // type of .vals is not checked here.
        if (!vals || vals->kind != PropertyKind::Array || !idx ||
            !hasType(*idx, PropertyType{PropertyKind::Array, PodType::Uint32, 1}))
            return makeError(err, src, SCHEMA_ERR_NOT_MATCHING,
                             "parameter %s is a compound without an array .vals and uint32 .indices", shown.c_str());
        err = c.array(".vals", p.values_);
        if (!err) err = c.array(".indices", p.indices_);
    } else {
        return makeError(err, src, SCHEMA_ERR_NOT_MATCHING, "parameter %s is a scalar property", shown.c_str());
    }
    // out changes only on success, so a failed find leaves an earlier binding in place.
    if (!err) out = std::move(p);
    return err;
}

const std::string& GeomParam::name() const
{
    static const std::string none;
    return name_ ? *name_ : none;
}

GeometryScope GeomParam::scope() const { return parseGeometryScope(metadata().get("geoScope")); }

uint64_t GeomParam::numSamples() const
{
    const uint64_t n = values_.numSamples();
    return isIndexed() ? std::max(n, indices_.numSamples()) : n;
}

ErrorChain GeomParam::readSample(uint64_t index, GeomParamSample& out) const
{
    static const char* const src = "GeomParam::readSample";
    out = GeomParamSample();
    ErrorChain err = values_.readSample(index, out.values);
    if (err) return err;
    // Bytes per value element. A zero size counts as one byte so the channel check still bounds
    // the element count.
    const uint64_t valueBytes = uint64_t(podBytes(pod())) * extent();
    if (!checkChannelCount(out.values.elementCount(), valueBytes ? valueBytes : 1, name().c_str(), err)) {
        out = GeomParamSample();
        return err;
    }
    if (!isIndexed()) return err;
    out.indexed = true;
    // The sample stays marked indexed with empty indices, so usesIndices() is false and size()
    // counts the values.
    if (indices_.numSamples() == 0) return err;  // no indices stored: the values as they are
    err = indices_.readSample(index, out.indices);
    if (err || !checkChannelCount(out.indices.elementCount(), 4, name().c_str(), err)) {
        out = GeomParamSample();
        return err;
    }
    // For example, with 4 values, indices {0, 3, 1} pass and an index of 4 fails. Every failure
    // clears out, so no partial sample is returned.
    const uint64_t limit = out.values.elementCount();
    for (uint64_t i = 0, n = out.indices.elementCount(); i < n; ++i) {
        const uint32_t v = out.indices.value<uint32_t>(i);
        if (v >= limit) {
            makeError(err, src, SCHEMA_ERR_BAD_SAMPLE,
                      "parameter %s sample %" PRIu64 ": index %u at position %" PRIu64 " is not below the %" PRIu64
                      " values",
                      name().c_str(), index, v, i, limit);
            out = GeomParamSample();
            return err;
        }
    }
    return err;
}

ErrorChain bindTypedParam(const PropertyCompound& parent, const std::string& objectPath, const char* name, PodType pod,
                          uint32_t extent, GeomParam& out)
{
    ErrorChain err;
    const PropertyInfo* h = parent.valid() ? parent.find(name) : nullptr;   // no compound: no parameter
    // Absent returns success without touching out.
    if (!h) return err;
    // Short-circuit order: the header check, then find (an error tests true), then the bound pod
    // and extent. find may already have written out before that last check fails.
    if (!GeomParam::headerMatches(*h, pod, extent, true) || GeomParam::find(parent, name, out) ||
        out.pod() != pod || out.extent() != extent)
        return makeError(err, "bindTypedParam", SCHEMA_ERR_NOT_MATCHING, "%s: %s is not a parameter of %s x %u",
                         objectPath.c_str(), name, podTypeName(pod), extent);
    return err;
}

} // namespace ZkUtils
