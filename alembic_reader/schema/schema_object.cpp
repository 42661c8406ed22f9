// Schema recognition, the shared part of the geometry schema views, and the
// checks of counts and indices read from a file.
#include "alembic_reader/schema/schema_object.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace ZkUtils {

namespace {

const char* kindName(PropertyKind k)
{
    return k == PropertyKind::Compound ? "compound" : k == PropertyKind::Scalar ? "scalar" : "array";
}

std::string typeText(PropertyKind kind, PodType pod, uint32_t extent)
{
    char buf[96];
    if (kind == PropertyKind::Compound) return "a compound";
    std::snprintf(buf, sizeof buf, "a %s of %s x %u", kindName(kind), podTypeName(pod), extent);
    return buf;
}

} // namespace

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

GeomSchemaKind geomSchemaKind(const ArchiveMetadata& md)
{
    if (matchesSchema(md, "AbcGeom_PolyMesh_v1", ".geom")) return GeomSchemaKind::PolyMesh;
    if (matchesSchema(md, "AbcGeom_SubD_v1", ".geom")) return GeomSchemaKind::SubD;
    if (matchesSchema(md, "AbcGeom_Curve_v2", ".geom")) return GeomSchemaKind::Curves;
    if (matchesSchema(md, "AbcGeom_Points_v1", ".geom")) return GeomSchemaKind::Points;
    if (matchesSchema(md, "AbcGeom_Xform_v3", ".xform")) return GeomSchemaKind::Xform;
    return GeomSchemaKind::None;
}

bool hasType(const PropertyInfo& info, const PropertyType& type)
{
    return info.kind == type.kind && info.pod == type.pod && info.extent == type.extent;
}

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

ErrorChain sampleError(const char* source, const ArchiveObject& object, uint64_t index, const char* fmt, ...)
{
    char text[ErrorRecord::kTextSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    ErrorChain err;
    return makeError(err, source, SCHEMA_ERR_BAD_SAMPLE, "%s sample %" PRIu64 ": %s", object.fullName().c_str(),
                     index, text);
}

ErrorChain readIndexArray(const ArrayProperty& prop, uint64_t index, uint64_t limit, SampleView& out)
{
    ErrorChain err = prop.readSample(index, out);
    if (err) return err;
    if (out.pod() != PodType::Int32 || out.extent() != 1)
        return makeError(err, "readIndexArray", SCHEMA_ERR_BAD_SAMPLE, "%s does not hold int32 indices",
                         prop.name().c_str());
    for (uint64_t i = 0, n = out.valueCount(); i < n; ++i) {
        const int32_t v = out.value<int32_t>(i);
        if (v < 0 || uint64_t(v) >= limit) {
            makeError(err, "readIndexArray", SCHEMA_ERR_BAD_SAMPLE,
                      "%s sample %" PRIu64 ": index %d at position %" PRIu64 " is outside 0..%" PRIu64,
                      prop.name().c_str(), index, v, i, limit);
            out = SampleView();
            return err;
        }
    }
    return err;
}

// ---- GeomSchema

const SampleTiming& GeomSchema::defaultTiming()
{
    static const SampleTiming timing;
    return timing;
}

ErrorChain GeomSchema::mismatch(const char* source, const char* fmt, ...) const
{
    char text[ErrorRecord::kTextSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    ErrorChain err;
    return makeError(err, source, SCHEMA_ERR_NOT_MATCHING, "%s: %s", object_.fullName().c_str(), text);
}

ErrorChain GeomSchema::bindBase(const ArchiveObject& object, std::string_view title, const char* source)
{
    object_ = object;
    if (!object.valid()) return mismatch(source, "no object");
    if (!matchesSchema(object.metadata(), title, ".geom"))
        return mismatch(source, "not of schema %.*s", int(title.size()), title.data());
    const PropertyCompound top = object.properties();
    if (!top.find(".geom") || !top.find(".geom")->isCompound() || top.compound(".geom", properties_))
        return mismatch(source, "no schema compound .geom");
    ErrorChain err = bindRequired(".selfBnds", kBoundsType, selfBounds_, source);
    if (!err) err = bindOptional(".velocities", kPointsType, velocities_, true, source);
    if (err) return err;
    if (const PropertyInfo* p = properties_.find(".arbGeomParams"); p && p->isCompound())
        (void)properties_.compound(".arbGeomParams", arbGeomParams_);
    if (const PropertyInfo* p = properties_.find(".userProperties"); p && p->isCompound())
        (void)properties_.compound(".userProperties", userProperties_);
    return err;
}

namespace {

template <class Prop>
ErrorChain bindTyped(const PropertyCompound& c, const char* name, const PropertyType& type, Prop& out, bool required,
                     bool strict, bool& mismatched, std::string& why)
{
    ErrorChain err;
    mismatched = false;
    const PropertyInfo* info = c.find(name);
    if (!info) {
        mismatched = required;
        if (required) why = std::string("required property ") + name + " is missing";
        return err;
    }
    if (!hasType(*info, type)) {
        mismatched = required || strict;
        why = std::string("property ") + name + " is " + typeText(info->kind, info->pod, info->extent) +
              ", not " + typeText(type.kind, type.pod, type.extent);
        return err;
    }
    if constexpr (std::is_same_v<Prop, ArrayProperty>) err = c.array(name, out);
    else err = c.scalar(name, out);
    return err;
}

} // namespace

ErrorChain GeomSchema::bindRequired(const char* name, const PropertyType& type, ArrayProperty& out,
                                    const char* source) const
{
    bool bad = false;
    std::string why;
    ErrorChain err = bindTyped(properties_, name, type, out, true, true, bad, why);
    return bad ? mismatch(source, "%s", why.c_str()) : err;
}

ErrorChain GeomSchema::bindRequired(const char* name, const PropertyType& type, ScalarProperty& out,
                                    const char* source) const
{
    bool bad = false;
    std::string why;
    ErrorChain err = bindTyped(properties_, name, type, out, true, true, bad, why);
    return bad ? mismatch(source, "%s", why.c_str()) : err;
}

ErrorChain GeomSchema::bindOptional(const char* name, const PropertyType& type, ArrayProperty& out, bool strict,
                                    const char* source) const
{
    bool bad = false;
    std::string why;
    ErrorChain err = bindTyped(properties_, name, type, out, false, strict, bad, why);
    return bad ? mismatch(source, "%s", why.c_str()) : err;
}

ErrorChain GeomSchema::bindOptional(const char* name, const PropertyType& type, ScalarProperty& out, bool strict,
                                    const char* source) const
{
    bool bad = false;
    std::string why;
    ErrorChain err = bindTyped(properties_, name, type, out, false, strict, bad, why);
    return bad ? mismatch(source, "%s", why.c_str()) : err;
}

} // namespace ZkUtils
