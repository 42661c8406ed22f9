// Geometry parameters: typed per-point, per-face or per-corner values of a
// schema (normals, UVs, widths, colour sets and other arbitrary attributes).
//
// A parameter named X is stored either
//   - not indexed: one array property X holding the values, or
//   - indexed: a compound X holding the values in the array ".vals" and
//     uint32 indices into them in the array ".indices"; element i of the
//     parameter is value indices[i] (an empty index sample means the values
//     as they are).
// Its scope ("geoScope" metadata of the values) says what the elements run
// over: constant, uniform (faces), varying and vertex (points), face-varying
// (face corners, in face-index order).
//
// GeomParam::find binds a parameter by name and checks its layout; readSample
// reads the values and the indices at one sample index (each clamped to its
// own property's samples) and checks every index below the value count, so a
// caller never indexes past the values. A bad index makes the sample
// unusable; the error says which index and where.
//
// A GeomParam is a value holding the archive alive; copies are cheap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "alembic_reader/schema/schema_object.h"

namespace ZkUtils {

enum class GeometryScope : uint8_t { Constant = 0, Uniform = 1, Varying = 2, Vertex = 3, FaceVarying = 4, Unknown = 127 };

// "con", "uni", "var", "vtx", "fvr"; absent or empty is Constant; anything
// else Unknown.
GeometryScope parseGeometryScope(std::string_view text);

// One sample of a parameter.
struct GeomParamSample {
    SampleView values;
    SampleView indices;  // uint32 per element; empty when not indexed
    bool indexed = false;

    // Elements of the parameter: the index count when indices are used, else
    // the value count (in elements).
    uint64_t size() const { return usesIndices() ? indices.elementCount() : values.elementCount(); }
    bool usesIndices() const { return indexed && indices.elementCount() > 0; }
    // Value element of parameter element i (i below size()).
    uint64_t valueIndex(uint64_t i) const { return usesIndices() ? indices.value<uint32_t>(i) : i; }
};

class GeomParam {
public:
    // Binds parameter name of parent: an array property, or a compound with
    // an array ".vals" and a uint32 x 1 array ".indices". Fails with
    // SCHEMA_ERR_NOT_MATCHING (and leaves out as it was) when there is no
    // such property or it has neither layout.
    [[nodiscard]] static ErrorChain find(const PropertyCompound& parent, std::string_view name, GeomParam& out);
    // Whether a property header has the layout of a parameter whose values
    // are pod x extent; an indexed one is judged by the "podName" and
    // "podExtent" metadata of its compound (extent compared only when
    // compareExtent). Interpretation is not compared.
    static bool headerMatches(const PropertyInfo& header, PodType pod, uint32_t extent, bool compareExtent);

    bool valid() const { return values_.valid(); }
    const std::string& name() const;
    bool isIndexed() const { return indices_.valid(); }
    // Value type of the values.
    PodType pod() const { return values_.info().pod; }
    uint32_t extent() const { return values_.info().extent; }
    std::string_view interpretation() const { return values_.info().interpretation(); }
    // Scope from the values' metadata.
    GeometryScope scope() const;
    // The metadata of the values (".vals" when indexed).
    const ArchiveMetadata& metadata() const { return *values_.info().metadata; }
    const ArrayProperty& values() const { return values_; }
    // Invalid handle when the parameter is not indexed.
    const ArrayProperty& indices() const { return indices_; }
    // Larger of the two properties' sample counts; the values' time sampling.
    uint64_t numSamples() const;
    const SampleTiming& timing() const { return values_.timing(); }

    // Values and indices at sample index. Fails when a sample is damaged,
    // when it is too large for a channel, or when an index is not below the
    // value count (SCHEMA_ERR_BAD_SAMPLE, naming the index and its position).
    [[nodiscard]] ErrorChain readSample(uint64_t index, GeomParamSample& out) const;

private:
    // The parameter's name as its parent compound stores it (the archive
    // outlives the handles); null for an unbound parameter.
    const std::string* name_ = nullptr;
    ArrayProperty values_;
    ArrayProperty indices_;
};

// Binds the optional parameter name of a schema compound; when present its
// values must be pod x extent, else it fails with SCHEMA_ERR_NOT_MATCHING
// ("<objectPath>: <name> is not a parameter of <pod> x <extent>"). Absent
// (also from an invalid parent compound) leaves out invalid and succeeds.
[[nodiscard]] ErrorChain bindTypedParam(const PropertyCompound& parent, const std::string& objectPath,
                                        const char* name, PodType pod, uint32_t extent, GeomParam& out);

} // namespace ZkUtils
