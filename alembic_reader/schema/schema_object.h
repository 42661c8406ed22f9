// What every geometry schema view shares: recognising a schema object,
// binding the schema compound, and checking counts read from a file.
//
// Layer: built on the archive layer (alembic_reader/archive/); the schema
// views (mesh_schema.h, curves_schema.h, points_schema.h, xform_schema.h) and
// the samplers are built on this.
//
// Recognising a schema (strict matching): an object is of schema Title with
// compound C when its metadata has schemaObjTitle = "Title:C", or when its
// "schema" entry holds that combined text (some writers put it there).
// Objects that only say schema=Title (sparse layer files, loose matching) are
// not taken.
//
// Errors: a view's open() fails with SCHEMA_ERR_NOT_MATCHING when the object
// is not of the schema or when a property the schema needs is missing or of
// the wrong type; reading a sample fails with SCHEMA_ERR_BAD_SAMPLE when its
// content is inconsistent (an index out of range, counts that do not add up
// or do not fit) and passes archive errors (a damaged payload) on. The
// message names the object, the property and the offending value. A failed
// open leaves the caller's view as it was; a failed read leaves the caller's
// sample in an unspecified but safe state (empty views).
//
// Limits: every count the readers turn into a channel must fit a channel's
// int element count; a sample whose element count, or whose value bytes
// (count x extent x value size), exceed kMaxChannelCount is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "alembic_reader/archive/archive.h"

namespace ZkUtils {

enum SchemaErrorCode {
    SCHEMA_ERR_NOT_MATCHING = -2101,  // the object is not of the schema, or a needed property is missing or mistyped
    SCHEMA_ERR_BAD_SAMPLE = -2102     // a sample's indices or counts are inconsistent or too large
};

// Largest element count (and value byte count) of one sample that readers
// accept: what a channel's int count holds.
constexpr uint64_t kMaxChannelCount = 0x7FFFFFFF;

// Strict schema matching of an object's metadata (see the top of this file).
bool matchesSchema(const ArchiveMetadata& objectMetadata, std::string_view title, std::string_view compound);

// How a schema's topology changes over its samples: constant (one shape
// throughout), homogeneous (the same counts, moving points), heterogeneous
// (the counts change).
enum class TopologyVariance { Constant = 0, Homogeneous = 1, Heterogeneous = 2 };

// Kind of geometry an object holds, by strict matching in this order: poly
// mesh, subdivision surface, curves, points, xform; None for anything else.
enum class GeomSchemaKind { None, PolyMesh, SubD, Curves, Points, Xform };
GeomSchemaKind geomSchemaKind(const ArchiveMetadata& objectMetadata);

// The type a property must have to be taken: kind, value type and extent.
struct PropertyType {
    PropertyKind kind;
    PodType pod;
    uint32_t extent;
};
bool hasType(const PropertyInfo& info, const PropertyType& type);

// Element count times bytes per element, refused (false, why filled) above
// kMaxChannelCount; computed in 64 bits without overflow.
bool checkChannelCount(uint64_t elements, uint64_t bytesPerElement, const char* what, ErrorChain& why);

// A SCHEMA_ERR_BAD_SAMPLE error "<object path> sample <index>: <message>".
ErrorChain sampleError(const char* source, const ArchiveObject& object, uint64_t index, const char* fmt, ...)
    ZK_PRINTF_FORMAT(4, 5);

// Reads sample index of an int32 array and checks every value in [0, limit).
// An empty sample is fine. Fails with SCHEMA_ERR_BAD_SAMPLE naming the first
// bad value and its position.
[[nodiscard]] ErrorChain readIndexArray(const ArrayProperty& prop, uint64_t index, uint64_t limit, SampleView& out);

// The compound sub-property name of parent; an invalid handle when there is
// none (or parent is invalid).
PropertyCompound optionalCompound(const PropertyCompound& parent, const char* name);

// Base of the geometry schema views (poly mesh, subdivision surface, curves,
// points): the object, the schema compound and the properties every such
// schema has. A default-made view is invalid (valid() false).
class GeomSchema {
public:
    bool valid() const { return properties_.valid(); }
    const ArchiveObject& object() const { return object_; }
    // The schema compound (".geom").
    const PropertyCompound& properties() const { return properties_; }
    // ".arbGeomParams" and ".userProperties"; invalid handles when absent.
    // The second is looked up on request: views are kept per object, and
    // readers do not use it.
    const PropertyCompound& arbGeomParams() const { return arbGeomParams_; }
    PropertyCompound userProperties() const;
    // ".selfBnds" (float64 x 6 scalar): the local box per sample.
    const ScalarProperty& selfBounds() const { return selfBounds_; }
    // ".velocities" (float32 x 3 array); invalid handle when absent.
    const ArrayProperty& velocities() const { return velocities_; }
    // The schema's sample count and time sampling (of P, see each view).
    uint64_t numSamples() const { return numSamples_; }
    const SampleTiming& timing() const { return *timing_; }

protected:
    // Binds object, schema compound, ".selfBnds" (required), the two user
    // compounds and ".velocities" (checked when present), or fails with the
    // reason.
    ErrorChain bindBase(const ArchiveObject& object, std::string_view title, const char* source);
    // A property of the given kind, pod and extent (matched by type, never
    // by interpretation). A required one that is missing or mistyped fails;
    // an optional one that is absent leaves out invalid, and one of another
    // type fails when strict, else leaves out invalid.
    template <class Prop>
    ErrorChain bindProperty(const char* name, const PropertyType& type, Prop& out, bool required, bool strict,
                            const char* source) const;
    template <class Prop>
    ErrorChain bindRequired(const char* name, const PropertyType& type, Prop& out, const char* source) const
    {
        return bindProperty(name, type, out, true, true, source);
    }
    template <class Prop>
    ErrorChain bindOptional(const char* name, const PropertyType& type, Prop& out, bool strict,
                            const char* source) const
    {
        return bindProperty(name, type, out, false, strict, source);
    }
    ErrorChain mismatch(const char* source, const char* fmt, ...) const ZK_PRINTF_FORMAT(3, 4);

    ArchiveObject object_;
    PropertyCompound properties_;
    PropertyCompound arbGeomParams_;
    ScalarProperty selfBounds_;
    ArrayProperty velocities_;
    uint64_t numSamples_ = 0;
    const SampleTiming* timing_ = &defaultTiming();

    static const SampleTiming& defaultTiming();
};

// Property types used by several views.
constexpr PropertyType kPointsType{PropertyKind::Array, PodType::Float32, 3};
constexpr PropertyType kIndexArrayType{PropertyKind::Array, PodType::Int32, 1};
constexpr PropertyType kFloatArrayType{PropertyKind::Array, PodType::Float32, 1};
constexpr PropertyType kBoundsType{PropertyKind::Scalar, PodType::Float64, 6};

} // namespace ZkUtils
