// Samplers: the values of one array property at a time t, handed out one
// element at a time as floats.
//
//   ScalarSampler   one float per element
//   VectorSampler   a Vector (three floats) per element
//   Vector2Sampler  two floats (u, v) per element
//
// AbcSampler<Traits> holds the floor sample (and, when blending, the ceil
// sample) of the property at t, chosen by findSampleInterval over the
// property's own time sampling and sample count, and reads the archive's
// sample memory in place. Traits names the element type (value type,
// components per element) and the conversion to float:
//
//   Float16/32/64, Int8/16/32/64, Uint8/16/32/64 -> ScalarSampler
//     (halves through the half-to-float table; integers converted as they
//     are, bytes not scaled; Uint64 as a signed value plus 2^64 when negative)
//   V3s, V3i, V3f, V3d, P3f, N3f, C3h, C3f, C3c, C4h, C4f, C4c -> VectorSampler
//     (the first three components; four-component colours drop alpha)
//   V2f -> Vector2Sampler
//
// init(t, property, blend): an invalid property or one without samples
// leaves the sampler empty (size 0). The property's value type must be the
// traits'; its extent must be the traits' for vector types, while a scalar
// type takes any extent and reads the first size() values of the flat data.
// With blend asked, alpha not 0, a ceil sample other than the floor one and
// both samples of the same element count, get() interpolates:
//   c = floor_c * (float)(1 - alpha) + ceil_c * (float)alpha
// in single precision, each component converted to float first. Otherwise
// get() gives the floor sample. A sample too large for a channel (count x
// width above kMaxChannelCount), a mistyped property or a damaged floor
// sample leaves the sampler empty and returns the reason; so does a damaged
// ceil sample when blending asks for it (a ceil sample of another element
// count only turns blending off).
//
// get(i) requires i in [0, size()) and does not test it: one virtual call,
// one branch on the blend flag, no allocation.
//
// A sampler is made empty, filled once by init, then only read. Handles are
// SharedRef<ScalarSampler> (or Vector/Vector2) with a plain count: keep all
// handles of one sampler on one thread.
#pragma once

#include <cstdint>
#include <cstring>

#include <Imath/half.h>

#include "alembic_reader/sampling/sample_interval.h"
#include "alembic_reader/schema/schema_object.h"
#include "foundation/core/refarray.h"
#include "foundation/core/vecmath.h"

namespace ZkUtils {

struct UVPair {
    float u, v;
};

class ScalarSampler {
public:
    virtual ~ScalarSampler() = default;
    virtual int size() const = 0;
    virtual float get(int i) const = 0;
};

class VectorSampler {
public:
    virtual ~VectorSampler() = default;
    virtual int size() const = 0;
    virtual Vector get(int i) const = 0;
};

class Vector2Sampler {
public:
    virtual ~Vector2Sampler() = default;
    virtual int size() const = 0;
    virtual UVPair get(int i) const = 0;
};

// ---- element types

template <class C, PodType P, uint32_t E, class S>
struct SampleTraitsBase {
    using Component = C;         // one stored value
    using Sampler = S;           // interface of the sampler made for it
    static constexpr PodType pod = P;
    static constexpr uint32_t extent = E;  // components per element
};

struct Float16TPTraits : SampleTraitsBase<Imath::half, PodType::Float16, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Float32TPTraits : SampleTraitsBase<float, PodType::Float32, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Float64TPTraits : SampleTraitsBase<double, PodType::Float64, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Int8TPTraits : SampleTraitsBase<int8_t, PodType::Int8, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Uint8TPTraits : SampleTraitsBase<uint8_t, PodType::Uint8, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Int16TPTraits : SampleTraitsBase<int16_t, PodType::Int16, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Uint16TPTraits : SampleTraitsBase<uint16_t, PodType::Uint16, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Int32TPTraits : SampleTraitsBase<int32_t, PodType::Int32, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Uint32TPTraits : SampleTraitsBase<uint32_t, PodType::Uint32, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Int64TPTraits : SampleTraitsBase<int64_t, PodType::Int64, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct Uint64TPTraits : SampleTraitsBase<uint64_t, PodType::Uint64, 1, ScalarSampler> { static constexpr const char* interpretation = ""; };
struct V3sTPTraits : SampleTraitsBase<int16_t, PodType::Int16, 3, VectorSampler> { static constexpr const char* interpretation = "vector"; };
struct V3iTPTraits : SampleTraitsBase<int32_t, PodType::Int32, 3, VectorSampler> { static constexpr const char* interpretation = "vector"; };
struct V3fTPTraits : SampleTraitsBase<float, PodType::Float32, 3, VectorSampler> { static constexpr const char* interpretation = "vector"; };
struct V3dTPTraits : SampleTraitsBase<double, PodType::Float64, 3, VectorSampler> { static constexpr const char* interpretation = "vector"; };
struct P3fTPTraits : SampleTraitsBase<float, PodType::Float32, 3, VectorSampler> { static constexpr const char* interpretation = "point"; };
struct N3fTPTraits : SampleTraitsBase<float, PodType::Float32, 3, VectorSampler> { static constexpr const char* interpretation = "normal"; };
struct C3hTPTraits : SampleTraitsBase<Imath::half, PodType::Float16, 3, VectorSampler> { static constexpr const char* interpretation = "rgb"; };
struct C3fTPTraits : SampleTraitsBase<float, PodType::Float32, 3, VectorSampler> { static constexpr const char* interpretation = "rgb"; };
struct C3cTPTraits : SampleTraitsBase<uint8_t, PodType::Uint8, 3, VectorSampler> { static constexpr const char* interpretation = "rgb"; };
struct C4hTPTraits : SampleTraitsBase<Imath::half, PodType::Float16, 4, VectorSampler> { static constexpr const char* interpretation = "rgba"; };
struct C4fTPTraits : SampleTraitsBase<float, PodType::Float32, 4, VectorSampler> { static constexpr const char* interpretation = "rgba"; };
struct C4cTPTraits : SampleTraitsBase<uint8_t, PodType::Uint8, 4, VectorSampler> { static constexpr const char* interpretation = "rgba"; };
struct V2fTPTraits : SampleTraitsBase<float, PodType::Float32, 2, Vector2Sampler> { static constexpr const char* interpretation = "vector"; };

// One stored value converted to float.
template <class C>
inline float componentToFloat(C v) { return float(v); }
template <>
inline float componentToFloat(Imath::half v) { return float(v); }
template <>
inline float componentToFloat(uint64_t v)
{
    const int64_t s = int64_t(v);
    return s < 0 ? float(s) + 18446744073709551616.0f : float(s);
}

// Value i of unaligned stored data, converted to float.
template <class C>
inline float loadComponent(const uint8_t* data, uint64_t i)
{
    if constexpr (std::is_same_v<C, Imath::half>) {
        uint16_t bits;
        std::memcpy(&bits, data + i * 2, 2);
        Imath::half h;
        h.setBits(bits);
        return float(h);
    } else {
        C v;
        std::memcpy(&v, data + i * sizeof(C), sizeof(C));
        return componentToFloat(v);
    }
}

// ---- the sampler over archive samples

template <class Traits>
class AbcSampler {
public:
    using Component = typename Traits::Component;

    // Fills an empty sampler from property at t (see the top of this file).
    [[nodiscard]] ErrorChain init(double t, const ArrayProperty& property, bool blend);

    int size() const { return count_; }
    double alpha() const { return alpha_; }
    bool blends() const { return blend_ != 0; }

protected:
    // Component c of element i, blended when asked.
    float component(int i, int c) const
    {
        const uint64_t k = uint64_t(i) * Traits::extent + uint64_t(c);
        const float f = loadComponent<Component>(floor_, k);
        return blend_ ? f * w0_ + loadComponent<Component>(ceil_, k) * w1_ : f;
    }

    SampleView floorSample_;  // destroyed after the ceil sample
    SampleView ceilSample_;
    const uint8_t* floor_ = nullptr;
    const uint8_t* ceil_ = nullptr;
    double alpha_ = 0.0;
    int blend_ = 0;
    int count_ = 0;
    float w0_ = 1.0f, w1_ = 0.0f;
};

template <class Traits>
class AbcScalarSampler final : public ScalarSampler, public AbcSampler<Traits> {
public:
    int size() const override { return this->count_; }
    float get(int i) const override { return this->component(i, 0); }
};

template <class Traits>
class AbcVectorSampler final : public VectorSampler, public AbcSampler<Traits> {
public:
    int size() const override { return this->count_; }
    Vector get(int i) const override { return {this->component(i, 0), this->component(i, 1), this->component(i, 2)}; }
};

template <class Traits>
class AbcVector2Sampler final : public Vector2Sampler, public AbcSampler<Traits> {
public:
    int size() const override { return this->count_; }
    UVPair get(int i) const override { return {this->component(i, 0), this->component(i, 1)}; }
};

// The concrete sampler class of a traits type.
template <class Traits>
using AbcSamplerFor = std::conditional_t<
    std::is_same_v<typename Traits::Sampler, ScalarSampler>, AbcScalarSampler<Traits>,
    std::conditional_t<std::is_same_v<typename Traits::Sampler, VectorSampler>, AbcVectorSampler<Traits>,
                       AbcVector2Sampler<Traits>>>;

// Releases one sampler handle (the last one deletes the sampler).
template <class T>
void releaseSamplerRef(SharedRef<T>& handle) { handle.release(); }

// ---- init

template <class Traits>
ErrorChain AbcSampler<Traits>::init(double t, const ArrayProperty& property, bool blend)
{
    ErrorChain err;
    if (!property.valid() || property.numSamples() == 0) return err;
    const PropertyInfo& info = property.info();
    if (info.pod != Traits::pod || (Traits::extent != 1 && info.extent != Traits::extent))
        return makeError(err, "AbcSampler::init", SCHEMA_ERR_NOT_MATCHING, "%s is %s x %u, not %s x %u",
                         info.name.c_str(), podTypeName(info.pod), info.extent, podTypeName(Traits::pod),
                         Traits::extent);
    int64_t fl = 0, ce = 0;
    const double alpha = findSampleInterval(t, property.timing(), property.numSamples(), fl, ce);
    SampleView floor;
    if ((err = property.readSample(uint64_t(fl), floor))) return err;
    if (!checkChannelCount(floor.elementCount(), uint64_t(info.extent) * podBytes(info.pod), info.name.c_str(), err))
        return err;
    floorSample_ = std::move(floor);
    floor_ = floorSample_.bytes();
    count_ = int(floorSample_.elementCount());
    alpha_ = alpha;
    if (!blend || alpha == 0.0 || ce == fl) return err;
    SampleView ceil;
    if ((err = property.readSample(uint64_t(ce), ceil))) return err;
    ceilSample_ = std::move(ceil);
    if (ceilSample_.elementCount() != floorSample_.elementCount()) return err;
    ceil_ = ceilSample_.bytes();
    blend_ = 1;
    w0_ = float(1.0 - alpha);
    w1_ = float(alpha);
    return err;
}

} // namespace ZkUtils
