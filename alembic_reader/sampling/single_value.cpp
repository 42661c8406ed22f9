// First values of numeric, colour and text properties at a time.
#include "alembic_reader/sampling/single_value.h"

#include "alembic_reader/sampling/samplers.h"
#include "alembic_reader/schema/geom_param.h"

namespace ZkUtils {

namespace {

// Maps each C++ value type to its archive value type; any type not listed falls through to
// Float64.
template <class T>
constexpr PodType podOf()
{
    if constexpr (std::is_same_v<T, int8_t>) return PodType::Int8;
    else if constexpr (std::is_same_v<T, uint8_t>) return PodType::Uint8;
    else if constexpr (std::is_same_v<T, int16_t>) return PodType::Int16;
    else if constexpr (std::is_same_v<T, uint16_t>) return PodType::Uint16;
    else if constexpr (std::is_same_v<T, int32_t>) return PodType::Int32;
    else if constexpr (std::is_same_v<T, uint32_t>) return PodType::Uint32;
    else if constexpr (std::is_same_v<T, int64_t>) return PodType::Int64;
    else if constexpr (std::is_same_v<T, uint64_t>) return PodType::Uint64;
    else if constexpr (std::is_same_v<T, float>) return PodType::Float32;
    else return PodType::Float64;
}

// (1 - alpha) a + alpha b: floats with float weights in single precision,
// doubles in double.
template <class T>
T blendValues(T a, T b, double alpha)
{
    // Floats use float weights so the result matches the samplers' single-precision blend; doubles
    // blend in double.
    if constexpr (std::is_same_v<T, float>) return a * float(1.0 - alpha) + b * float(alpha);
    else return (1.0 - alpha) * a + alpha * b;
}

// The property of that name and kind whose values are T, with samples.
template <class Prop>
bool openTyped(const PropertyCompound& parent, const std::string& name, PodType pod, Prop& out)
{
    // An invalid parent, a missing name, another value type or another kind gives false; an error
    // from opening the property is not passed on to any why.
    const PropertyInfo* h = parent.valid() ? parent.find(name) : nullptr;
    if (!h || h->pod != pod) return false;
    ErrorChain err;
    if constexpr (std::is_same_v<Prop, ArrayProperty>) {
        if (h->kind != PropertyKind::Array || (err = parent.array(name, out))) return false;
    } else {
        if (h->kind != PropertyKind::Scalar || (err = parent.scalar(name, out))) return false;
    }
    // A property that opens but has no samples also counts as not found.
    return out.valid() && out.numSamples() > 0;
}

// False with *why set when err holds an error.
bool unread(const ErrorChain& err, ErrorChain* why)
{
    // Returns true when err holds an error, copying it to *why when why is given, so callers can
    // test it inside a condition.
    if (!err) return false;
    if (why) *why = err;
    return true;
}

// First value of the floor sample (and the ceil sample when blending).
template <class T, class Prop>
bool readFirstValue(T& out, double t, const Prop& prop, bool blend, ErrorChain* why)
{
    int64_t fl = 0, ce = 0;
    const double alpha = findSampleInterval(t, prop.timing(), prop.numSamples(), fl, ce);
    SampleView s;
    // A failed floor read, or a sample with no elements or no values, gives false and leaves out
    // unchanged.
    if (unread(prop.readSample(uint64_t(fl), s), why) || s.elementCount() == 0 || s.valueCount() == 0) return false;
    T value = s.template value<T>(0);
    // Only floating-point types are blended; integer types always give the floor sample's first
    // value.
    if constexpr (std::is_floating_point_v<T>) {
        SampleView c;
        if (blend && alpha != 0.0 && ce != fl) {
            // Once blending is asked for, a failed ceil read makes the whole read fail even though
            // the floor value was read; a ceil sample without values keeps the floor value.
            if (unread(prop.readSample(uint64_t(ce), c), why)) return false;
            if (c.valueCount() > 0) value = blendValues(value, c.template value<T>(0), alpha);
        }
    }
    out = value;
    return true;
}

template <class T>
float numberAsFloat(T v)
{
    // Uint64 values at or above 2^63 go through componentToFloat's signed route and come back as
    // positive floats.
    return componentToFloat(v);
}

// Strict header test of readNumberValue's rows: value type, kind, no
// interpretation.
bool strictNumber(const PropertyInfo& h, PodType pod, PropertyKind kind)
{
    // Properties with any interpretation are refused here, so colours, vectors and the like never
    // read as plain numbers.
    return h.kind == kind && h.pod == pod && h.interpretation().empty();
}

template <class T>
bool tryNumber(float& out, double t, const PropertyInfo& h, const PropertyCompound& parent, const std::string& name,
               bool blend, bool& decided, ErrorChain* why)
{
    const bool floats = std::is_floating_point_v<T>;
    T v{};
    if (strictNumber(h, podOf<T>(), PropertyKind::Scalar)) {
        // Once the header matches this type, decided is set even if the read then fails, so
        // readNumberValue stops without trying the remaining types.
        decided = true;
        if (!readScalarValue<T>(v, t, parent, name, floats && blend, why)) return false;
    } else if (strictNumber(h, podOf<T>(), PropertyKind::Array)) {
        decided = true;
        if (!readArrayValue<T>(v, t, parent, name, floats && blend, why)) return false;
    } else {
        return false;
    }
    out = numberAsFloat(v);
    return true;
}

} // namespace

template <class T>
bool readArrayValue(T& out, double t, const PropertyCompound& parent, const std::string& name, bool blend,
                    ErrorChain* why)
{
    // Opens an array property of T's value type and reads the first value of its floor sample,
    // blended with the ceil sample when asked and T is floating point.
    ArrayProperty p;
    return openTyped(parent, name, podOf<T>(), p) && readFirstValue(out, t, p, blend, why);
}

template <class T>
bool readScalarValue(T& out, double t, const PropertyCompound& parent, const std::string& name, bool blend,
                     ErrorChain* why)
{
    ScalarProperty p;
    return openTyped(parent, name, podOf<T>(), p) && readFirstValue(out, t, p, blend, why);
}

// Explicitly instantiates both readers for every type named by ZK_SINGLE_VALUE_TYPES, so they can
// be called from other files.
#define ZK_DEFINE_SINGLE_VALUE(T)                                                                                \
    template bool readArrayValue<T>(T&, double, const PropertyCompound&, const std::string&, bool, ErrorChain*); \
    template bool readScalarValue<T>(T&, double, const PropertyCompound&, const std::string&, bool, ErrorChain*);
ZK_SINGLE_VALUE_TYPES(ZK_DEFINE_SINGLE_VALUE)
#undef ZK_DEFINE_SINGLE_VALUE

bool readNumberValue(float& out, double t, const PropertyInfo& h, const PropertyCompound& parent,
                     const std::string& name, bool blend, ErrorChain* why)
{
    bool decided = false;
    float v = 0.0f;
    // Types are tried in this order until one header matches; a matched header whose read fails
    // ends the chain with false.
    const bool ok = tryNumber<float>(v, t, h, parent, name, blend, decided, why) ||
                    (!decided && tryNumber<double>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<int8_t>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<uint8_t>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<int16_t>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<uint16_t>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<int32_t>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<uint32_t>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<int64_t>(v, t, h, parent, name, blend, decided, why)) ||
                    (!decided && tryNumber<uint64_t>(v, t, h, parent, name, blend, decided, why));
    if (ok) out = v;
    return ok;
}

bool readColorValue(Color& out, double t, const PropertyInfo& h, const PropertyCompound& parent,
                    const std::string& name, bool blend, ErrorChain* why)
{
    // Only a Float32, extent-3 parameter with the rgb interpretation is taken; rgba or half
    // colours give false.
    if (!GeomParam::headerMatches(h, PodType::Float32, 3, true) || h.interpretation() != "rgb") return false;
    GeomParam param;
    // An error from GeomParam::find, a mismatching value type or extent, or no samples gives false
    // without setting why.
    if (GeomParam::find(parent, name, param) || param.pod() != PodType::Float32 || param.extent() != 3 ||
        param.values().numSamples() == 0)
        return false;
    const ArrayProperty& values = param.values();
    int64_t fl = 0, ce = 0;
    const double alpha = findSampleInterval(t, values.timing(), values.numSamples(), fl, ce);
    SampleView s;
    if (unread(values.readSample(uint64_t(fl), s), why) || s.elementCount() == 0) return false;
    // With extent 3 checked above, one element supplies the three values read here.
    Color c(s.value<float>(0), s.value<float>(1), s.value<float>(2));
    SampleView n;
    if (blend && alpha != 0.0 && ce != fl) {
        if (unread(values.readSample(uint64_t(ce), n), why)) return false;
        // Each channel blends separately in single precision; a ceil sample without elements keeps
        // the floor colour.
        if (n.elementCount() > 0)
            c = Color(blendValues(c.r, n.value<float>(0), alpha), blendValues(c.g, n.value<float>(1), alpha),
                      blendValues(c.b, n.value<float>(2), alpha));
    }
    out = c;
    return true;
}

bool readStringValue(std::string& out, double t, const PropertyInfo& h, const PropertyCompound& parent,
                     const std::string& name, ErrorChain* why)
{
    // Only an array of strings without interpretation is taken; strings are never blended, and
    // only the floor sample is read.
    if (!h.interpretation().empty() || h.kind != PropertyKind::Array || h.pod != PodType::String) return false;
    ArrayProperty p;
    if (!openTyped(parent, name, PodType::String, p)) return false;
    int64_t fl = 0, ce = 0;
    findSampleInterval(t, p.timing(), p.numSamples(), fl, ce);
    SampleView s;
    std::vector<std::string> texts;
    // A failed read or string decode sets why; an empty string list gives false without one.
    if (unread(p.readSample(uint64_t(fl), s), why) || unread(s.readStrings(texts), why) || texts.empty())
        return false;
    out = std::move(texts[0]);
    return true;
}

} // namespace ZkUtils
