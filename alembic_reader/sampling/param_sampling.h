// Samplers made for geometry parameters: by element type, by name, and by
// trying the element types in a fixed order.
//
// makeAbcSampler<Traits>(t, valueProperty, blend, out): a new sampler of the
//   traits' class, filled by AbcSampler::init; on success out releases what
//   it held and holds the new sampler alone (count 1). On an error (a damaged
//   or mistyped property) out keeps what it held and the reason is returned.
//
// sampleGeomParam<Traits>(t, parent, name, blend, out, indexOut, why):
//   looks name up in parent; when its header passes the traits' header test
//   (GeomParam::headerMatches: value type, and for the vector types the
//   extent; interpretation is not compared), samples its values with
//   makeAbcSampler and, when indexOut is given and the parameter is indexed,
//   assigns its ".indices" to *indexOut. True when the parameter was taken
//   (a parameter without samples gives an empty sampler and true). False
//   when it is absent, of another type or unreadable (why, when given,
//   receives the reason of an unreadable one); out and *indexOut are then
//   unchanged.
//
// sampleVectorParam: tries V3s, V3i, V3f, V3d, C3h, C3f, C3c, C4h, C4f, C4c
//   in this order (so three floats of any interpretation are taken as V3f;
//   four-component colours give their first three; byte colours 0..255; two
//   floats are not taken).
// sampleScalarParam: tries Float32, Float64, Float16, Int32, Uint32, Int8,
//   Uint8, Int16, Uint16, Int64, Uint64 (extent not compared: a parameter of
//   several values per element gives its first size() values).
// isVectorParam / isScalarParam: whether those would take a header.
//
// A handed-out index property holds indices into the sampler's values. Read
// it with readParamIndices, which checks every index below the value count
// before anything is indexed.
#pragma once

#include <string>

#include "alembic_reader/sampling/samplers.h"
#include "alembic_reader/schema/geom_param.h"
#include "foundation/core/charstring.h"

namespace ZkUtils {

template <class Traits>
[[nodiscard]] ErrorChain makeAbcSampler(double t, const ArrayProperty& valueProperty, bool blend,
                                        SharedRef<typename Traits::Sampler>& out)
{
    auto* sampler = new AbcSamplerFor<Traits>();
    SharedRef<typename Traits::Sampler> fresh(sampler);
    ErrorChain err = sampler->init(t, valueProperty, blend);
    if (!err) out = std::move(fresh);
    return err;
}

// The header test of a traits type.
template <class Traits>
bool paramHeaderMatches(const PropertyInfo& header)
{
    return GeomParam::headerMatches(header, Traits::pod, Traits::extent, Traits::interpretation[0] != '\0');
}

template <class Traits>
bool sampleGeomParam(double t, const PropertyCompound& parent, const CharString& name, bool blend,
                     SharedRef<typename Traits::Sampler>& out, ArrayProperty* indexOut, ErrorChain* why = nullptr)
{
    if (!parent.valid() || !name.cStr()) return false;
    const std::string key(name.cStr());
    const PropertyInfo* header = parent.find(key);
    if (!header || !paramHeaderMatches<Traits>(*header)) return false;
    GeomParam param;
    ErrorChain err = GeomParam::find(parent, key, param);
    SharedRef<typename Traits::Sampler> fresh;
    if (!err) err = makeAbcSampler<Traits>(t, param.values(), blend, fresh);
    if (err) {
        if (why) *why = err;
        return false;
    }
    out = std::move(fresh);
    if (indexOut && param.isIndexed()) *indexOut = param.indices();
    return true;
}

bool sampleVectorParam(double t, const PropertyCompound& parent, const CharString& name, bool blend,
                       SharedRef<VectorSampler>& out, ArrayProperty* indexOut, ErrorChain* why = nullptr);
bool sampleScalarParam(double t, const PropertyCompound& parent, const CharString& name, bool blend,
                       SharedRef<ScalarSampler>& out, ArrayProperty* indexOut, ErrorChain* why = nullptr);
bool isVectorParam(const PropertyInfo& header);
bool isScalarParam(const PropertyInfo& header);

// The indices of a handed-out index property of parameter paramName at the
// floor sample of t, each checked below valueCount (SCHEMA_ERR_BAD_SAMPLE
// naming the parameter, the sample and the first bad index); uint32 values,
// read with out.value<uint32_t>(i). Their count is not checked: the sample
// is a view of the file, and the caller judges whether the count fits.
[[nodiscard]] ErrorChain readParamIndices(double t, const ArrayProperty& indices, const char* paramName,
                                          uint64_t valueCount, SampleView& out);

} // namespace ZkUtils
