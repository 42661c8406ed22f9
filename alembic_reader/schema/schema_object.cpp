// Schema recognition, the shared part of the geometry schema views, and the
// checks of counts and indices read from a file.
#include "alembic_reader/schema/schema_object.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace ZkUtils {

namespace {

// Any kind other than Compound or Scalar is named "array".
const char* kindName(PropertyKind k)
{
    return k == PropertyKind::Compound ? "compound" : k == PropertyKind::Scalar ? "scalar" : "array";
}

// Builds the type text used in mismatch messages; a compound is described without its value type
// or extent, and snprintf truncates anything longer than the 96-byte buffer.
std::string typeText(PropertyKind kind, PodType pod, uint32_t extent)
{
    char buf[96];
    if (kind == PropertyKind::Compound) return "a compound";
    std::snprintf(buf, sizeof buf, "a %s of %s x %u", kindName(kind), podTypeName(pod), extent);
    return buf;
}

// "<where>: <message>" as an error of code.
ErrorChain objectError(const char* source, int code, const std::string& where, const char* fmt, va_list args)
    ZK_PRINTF_FORMAT(4, 0);
// The caller's message is first formatted into a fixed buffer of ErrorRecord::kTextSize, so long
// messages are cut there, and only then prefixed with where; args is consumed, so the caller owns
// va_start and va_end.
ErrorChain objectError(const char* source, int code, const std::string& where, const char* fmt, va_list args)
{
    char text[ErrorRecord::kTextSize];
    std::vsnprintf(text, sizeof text, fmt, args);
    ErrorChain err;
    return makeError(err, source, code, "%s: %s", where.c_str(), text);
}

} // namespace

// Compares "title:compound" piece by piece without building a string, and either metadata entry is
// enough. Example: title "AbcGeom_Xform_v3" (16) and ".xform" (6) give n = 23;
// "AbcGeom_Xform_v3:.xform" matches, while a bare "AbcGeom_Xform_v3" fails on length alone.
bool matchesSchema(const ArchiveMetadata& md, std::string_view title, std::string_view compound)
{
    const std::string_view objTitle = md.get("schemaObjTitle");
    const std::string_view schema = md.get("schema");
    const size_t n = title.size() + 1 + compound.size();
    auto combined = [&](std::string_view s) {
        return s.size() == n && s.substr(0, title.size()) == title && s[title.size()] == ':' &&
               s.substr(title.size() + 1) == compound;
    };
    return combined(objTitle) || combined(schema);
}

// Each check is strict, and the first one that matches decides the kind.
GeomSchemaKind geomSchemaKind(const ArchiveMetadata& md)
{
    if (matchesSchema(md, "AbcGeom_PolyMesh_v1", ".geom")) return GeomSchemaKind::PolyMesh;
    if (matchesSchema(md, "AbcGeom_SubD_v1", ".geom")) return GeomSchemaKind::SubD;
    if (matchesSchema(md, "AbcGeom_Curve_v2", ".geom")) return GeomSchemaKind::Curves;
    if (matchesSchema(md, "AbcGeom_Points_v1", ".geom")) return GeomSchemaKind::Points;
    if (matchesSchema(md, "AbcGeom_Xform_v3", ".xform")) return GeomSchemaKind::Xform;
    return GeomSchemaKind::None;
}

// All three parts must be equal, with no widening: a float64 x 3 array does not pass for float32 x
// 3.
bool hasType(const PropertyInfo& info, const PropertyType& type)
{
    return info.kind == type.kind && info.pod == type.pod && info.extent == type.extent;
}

// The element count is tested before the multiplication, so a huge count is refused without
// relying on the product. Example: 1000 elements of 12 bytes give 12000 bytes and pass; 0x40000000
// elements of 12 bytes exceed kMaxChannelCount and fail.
bool checkChannelCount(uint64_t elements, uint64_t bytesPerElement, const char* what, ErrorChain& why)
{
    uint64_t bytes = 0;
    if (elements <= kMaxChannelCount && !__builtin_mul_overflow(elements, bytesPerElement, &bytes) &&
        bytes <= kMaxChannelCount)
        return true;
    makeError(why, "checkChannelCount", SCHEMA_ERR_BAD_SAMPLE,
              "%s: %" PRIu64 " elements of %" PRIu64 " bytes exceed the largest channel", what, elements,
              bytesPerElement);
    return false;
}

// The message gets the prefix "<object full name> sample <index>: ".
ErrorChain sampleError(const char* source, const ArchiveObject& object, uint64_t index, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ErrorChain err = objectError(source, SCHEMA_ERR_BAD_SAMPLE,
                                 object.fullName() + " sample " + std::to_string(index), fmt, args);
    va_end(args);
    return err;
}

// Archive errors from readSample are returned unchanged. The type check is made on the sample that
// was read, not on the property's metadata.
ErrorChain readIndexArray(const ArrayProperty& prop, uint64_t index, uint64_t limit, SampleView& out)
{
    ErrorChain err = prop.readSample(index, out);
    if (err) return err;
    if (out.pod() != PodType::Int32 || out.extent() != 1)
        return makeError(err, "readIndexArray", SCHEMA_ERR_BAD_SAMPLE, "%s does not hold int32 indices",
                         prop.name().c_str());
    // The scan stops at the first bad value. A limit of 0 refuses any sample that is not empty.
    for (uint64_t i = 0, n = out.valueCount(); i < n; ++i) {
        const int32_t v = out.value<int32_t>(i);
        // Negative values are refused before the unsigned comparison.
        if (v < 0 || uint64_t(v) >= limit) {
            makeError(err, "readIndexArray", SCHEMA_ERR_BAD_SAMPLE,
                      "%s sample %" PRIu64 ": index %d at position %" PRIu64 " is outside [0, %" PRIu64 ")",
                      prop.name().c_str(), index, v, i, limit);
            // The view is cleared so that a caller ignoring the error has nothing to index.
            out = SampleView();
            return err;
        }
    }
    // Here err is empty: every value lay in [0, limit).
    return err;
}

PropertyCompound optionalCompound(const PropertyCompound& parent, const char* name)
{
    PropertyCompound out;
    // The result of compound() is ignored: when binding fails, out stays a default, invalid
    // handle.
    if (const PropertyInfo* p = parent.valid() ? parent.find(name) : nullptr; p && p->isCompound())
        (void)parent.compound(name, out);
    return out;
}

// ---- GeomSchema

const SampleTiming& GeomSchema::defaultTiming()
{
    // One shared, function-local default, so timing_ starts as a valid pointer rather than null.
    static const SampleTiming timing;
    return timing;
}

ErrorChain GeomSchema::mismatch(const char* source, const char* fmt, ...) const
{
    va_list args;
    va_start(args, fmt);
    ErrorChain err = objectError(source, SCHEMA_ERR_NOT_MATCHING, object_.fullName(), fmt, args);
    va_end(args);
    return err;
}

ErrorChain GeomSchema::bindBase(const ArchiveObject& object, std::string_view title, const char* source)
{
    // Assigned before the checks because mismatch() names object_ in its message.
    object_ = object;
    if (!object.valid()) return mismatch(source, "no object");
    if (!matchesSchema(object.metadata(), title, ".geom"))
        return mismatch(source, "not of schema %.*s", int(title.size()), title.data());
    const PropertyCompound top = object.properties();
    // compound() returns a non-empty ErrorChain on failure, and that counts as a mismatch here.
    if (!top.find(".geom") || !top.find(".geom")->isCompound() || top.compound(".geom", properties_))
        return mismatch(source, "no schema compound .geom");
    ErrorChain err = bindRequired(".selfBnds", kBoundsType, selfBounds_, source);
    // Velocities are bound strictly, so a present but mistyped ".velocities" fails the open
    // instead of being ignored.
    if (!err) err = bindOptional(".velocities", kPointsType, velocities_, true, source);
    if (err) return err;
    // An absent ".arbGeomParams" leaves an invalid handle and is not an error.
    arbGeomParams_ = optionalCompound(properties_, ".arbGeomParams");
    return err;
}

PropertyCompound GeomSchema::userProperties() const { return optionalCompound(properties_, ".userProperties"); }

template <class Prop>
ErrorChain GeomSchema::bindProperty(const char* name, const PropertyType& type, Prop& out, bool required, bool strict,
                                    const char* source) const
{
    ErrorChain err;
    // A missing optional property returns an empty error and leaves out untouched.
    const PropertyInfo* info = properties_.find(name);
    if (!info) return required ? mismatch(source, "required property %s is missing", name) : err;
    if (!hasType(*info, type)) {
        // A mistyped optional property that is not strict is treated as absent: no error, out
        // unchanged.
        if (!required && !strict) return err;
        return mismatch(source, "property %s is %s, not %s", name, typeText(info->kind, info->pod, info->extent).c_str(),
                        typeText(type.kind, type.pod, type.extent).c_str());
    }
    // The accessor for array or scalar is chosen at compile time from Prop.
    if constexpr (std::is_same_v<Prop, ArrayProperty>) err = properties_.array(name, out);
    else err = properties_.scalar(name, out);
    return err;
}

// Explicit instantiations, because the template body lives in this file: only ArrayProperty and
// ScalarProperty can be bound.
template ErrorChain GeomSchema::bindProperty(const char*, const PropertyType&, ArrayProperty&, bool, bool,
                                             const char*) const;
template ErrorChain GeomSchema::bindProperty(const char*, const PropertyType&, ScalarProperty&, bool, bool,
                                             const char*) const;

} // namespace ZkUtils
