// Crease edges and corners of a subdivision surface at a time.
#include "alembic_reader/voxels/subd_creases.h"

#include <cstring>
#include <vector>

#include "alembic_reader/sampling/sample_interval.h"
#include "alembic_reader/voxels/alembic_voxel.h"

namespace ZkUtils {
namespace {

uint64_t floorIndex(const ArrayProperty& p, double t)
{
    int64_t fl = 0, ce = 0;
    findSampleInterval(t, p.timing(), p.numSamples(), fl, ce);
    return uint64_t(fl);
}

// The values of a property's floor sample at t; empty when it has none. A
// sample that cannot be read throws.
template <class T>
std::vector<T> readValues(const ArrayProperty& p, double t)
{
    std::vector<T> out;
    if (!p.valid() || p.numSamples() == 0) return out;
    SampleView s;
    throwIfError(p.readSample(floorIndex(p, t), s));
    if (s.valueCount() == 0) return out;
    out.resize(size_t(s.valueCount()));
    s.copyValues(out.data());
    return out;
}

// The vertices of an index property's floor sample at t, each checked below
// numVertices; empty when absent, out of range or empty. A sample that
// cannot be read throws.
std::vector<int32_t> readVertexIndices(const ArrayProperty& p, double t, int numVertices)
{
    std::vector<int32_t> out;
    if (!p.valid() || p.numSamples() == 0) return out;
    SampleView s;
    const ErrorChain err = readIndexArray(p, floorIndex(p, t), uint64_t(numVertices), s);
    if (errorCode(err, 0) != SCHEMA_ERR_BAD_SAMPLE) throwIfError(err);
    if (err || s.valueCount() == 0) return out;
    out.resize(size_t(s.valueCount()));
    s.copyValues(out.data());
    return out;
}

template <class T>
void fillChannel(MeshChannel& out, uint16_t id, const std::vector<T>& values)
{
    out.init(4, int(values.size()), id, 0, 0, true);
    if (!values.empty()) std::memcpy(out.data, values.data(), values.size() * 4);
}

} // namespace

bool readCreases(const SubDSchema& schema, double t, int numVertices, MeshChannel& edges, MeshChannel& weights)
{
    const std::vector<int32_t> indices = readVertexIndices(schema.creaseIndices(), t, numVertices);
    if (indices.empty()) return false;
    const std::vector<float> sharpness = readValues<float>(schema.creaseSharpnesses(), t);
    if (sharpness.empty()) return false;

    std::vector<int32_t> lengths = readValues<int32_t>(schema.creaseLengths(), t);
    if (lengths.empty()) {
        // Pairs, when the count says so.
        if (indices.size() != 2 * sharpness.size()) return false;
        lengths.assign(sharpness.size(), 2);
    }
    if (lengths.size() != sharpness.size()) return false;
    std::vector<int32_t> pairs;
    std::vector<float> pairWeights;
    size_t at = 0;
    for (size_t chain = 0; chain < lengths.size(); ++chain) {
        const int32_t n = lengths[chain];
        if (n < 0 || size_t(n) > indices.size() - at) return false;
        for (int32_t k = 0; k + 1 < n; ++k) {
            pairs.push_back(indices[at + size_t(k)]);
            pairs.push_back(indices[at + size_t(k) + 1]);
            pairWeights.push_back(sharpness[chain]);
        }
        at += size_t(n);
    }
    if (at != indices.size() || pairWeights.empty()) return false;
    fillChannel(edges, CH_CREASE_EDGES, pairs);
    fillChannel(weights, CH_CREASE_WEIGHTS, pairWeights);
    return true;
}

bool readCorners(const SubDSchema& schema, double t, int numVertices, MeshChannel& vertices, MeshChannel& weights)
{
    const std::vector<int32_t> indices = readVertexIndices(schema.cornerIndices(), t, numVertices);
    if (indices.empty()) return false;
    const std::vector<float> sharpness = readValues<float>(schema.cornerSharpnesses(), t);
    if (sharpness.size() != indices.size()) return false;
    fillChannel(vertices, CH_CORNER_VERTICES, indices);
    fillChannel(weights, CH_CORNER_WEIGHTS, sharpness);
    return true;
}

} // namespace ZkUtils
