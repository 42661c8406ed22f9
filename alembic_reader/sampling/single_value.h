// Single values of properties at a time: the first value of a numeric,
// colour or text property, for attributes written out as text.
//
// Each reader returns true with the value, or false (out unchanged) when the
// property cannot give one: absent, of another type, without samples, with
// an empty floor sample, or with a floor sample (or, when blending, a ceil
// sample) that cannot be read; in that last case why, when given, receives
// the reason. Samples are chosen by findSampleInterval over the property's
// own time sampling and count.
//
// readNumberValue(out, t, header, parent, name, blend): tries, in order, a
//   scalar then an array property of Float32, Float64, Int8, Uint8, Int16,
//   Uint16, Int32, Uint32, Int64, Uint64 with strict matching (that value
//   type, that kind of property, no "interpretation"; the extent is not
//   compared) and reads it with the reader of the first that passes, blending
//   only the two float types; integers convert to float as they are, Uint64
//   as a signed value plus 2^64 when negative. Half floats, booleans, texts,
//   compounds and anything with an interpretation give false.
// readScalarValue<T> / readArrayValue<T>(out, t, parent, name, blend): the
//   value (first value of an element of several) of a scalar property, or the
//   first value of an array property's floor sample, of type T. With blend
//   asked, float and double values are interpolated with the ceil sample when
//   alpha is not 0 and that sample has a value: out = (1 - alpha) floor +
//   alpha ceil, for float with both weights as floats in single precision,
//   for double in double. A value of zero is a value.
// readColorValue(out, t, header, parent, name, blend): an "rgb" parameter of
//   three floats (array, or indexed compound): element 0 of the value array
//   (indices are not consulted), blended per component like a float.
// readStringValue(out, t, header, parent, name): the first text of a text
//   array property without interpretation; texts are never blended. Any
//   other kind of property gives false.
//
// T is one of int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
// int64_t, uint64_t, float, double.
#pragma once

#include <string>

#include "alembic_reader/archive/archive.h"
#include "foundation/core/vecmath.h"

namespace ZkUtils {

bool readNumberValue(float& out, double t, const PropertyInfo& header, const PropertyCompound& parent,
                     const std::string& name, bool blend, ErrorChain* why = nullptr);

template <class T>
bool readArrayValue(T& out, double t, const PropertyCompound& parent, const std::string& name, bool blend,
                    ErrorChain* why = nullptr);
template <class T>
bool readScalarValue(T& out, double t, const PropertyCompound& parent, const std::string& name, bool blend,
                     ErrorChain* why = nullptr);

bool readColorValue(Color& out, double t, const PropertyInfo& header, const PropertyCompound& parent,
                    const std::string& name, bool blend, ErrorChain* why = nullptr);
bool readStringValue(std::string& out, double t, const PropertyInfo& header, const PropertyCompound& parent,
                     const std::string& name, ErrorChain* why = nullptr);

#define ZK_SINGLE_VALUE_TYPES(X) \
    X(int8_t) X(uint8_t) X(int16_t) X(uint16_t) X(int32_t) X(uint32_t) X(int64_t) X(uint64_t) X(float) X(double)
#define ZK_DECLARE_SINGLE_VALUE(T)                                                                            \
    extern template bool readArrayValue<T>(T&, double, const PropertyCompound&, const std::string&, bool,  \
                                           ErrorChain*);                                                  \
    extern template bool readScalarValue<T>(T&, double, const PropertyCompound&, const std::string&, bool, \
                                            ErrorChain*);
ZK_SINGLE_VALUE_TYPES(ZK_DECLARE_SINGLE_VALUE)
#undef ZK_DECLARE_SINGLE_VALUE

} // namespace ZkUtils
