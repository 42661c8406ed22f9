// Test-only writer of small Ogawa archives, for layouts no real file shows
// (size hints 1 and 2, rank above 1, wide strings, instances that loop) and
// for hostile values.
//
// OgawaWriter appends raw data blocks and groups and closes the file with its
// header. buildArchive lays an ArchiveSpec out the way the format stores it:
// sample data first, then property groups and header blocks bottom-up, then
// the archive blocks and the root group. Samples repeat the writer's change
// tracking (first and last changed sample, repeated samples as extra refs to
// one block) unless the archive description overrides it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "alembic_reader/archive/archive.h"

namespace abctest {

class OgawaWriter {
public:
    OgawaWriter();
    // A data block holding bytes; the empty data ref for none.
    uint64_t data(const std::vector<uint8_t>& bytes);
    // A group of refs; the empty group ref for none.
    uint64_t group(const std::vector<uint64_t>& refs);
    // The file: header with the root offset, frozen flag and version.
    std::vector<uint8_t> finish(uint64_t root, uint8_t frozen = 0xFF, uint16_t version = 1);
    uint64_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

struct SampleSpec {
    std::vector<uint8_t> values;  // value bytes (texts with their terminators)
    std::vector<uint64_t> dims;   // array dims; empty: none stored (text arrays: the text count)
    bool storeDims = false;       // store dims even for a fixed-size type of rank 1
};

struct PropertySpec {
    std::string name;
    ZkUtils::PropertyKind kind = ZkUtils::PropertyKind::Scalar;
    ZkUtils::PodType pod = ZkUtils::PodType::Float32;
    uint32_t extent = 1;
    std::string metadata;
    uint32_t timingIndex = 0;
    std::vector<SampleSpec> samples;     // one per logical sample
    std::vector<PropertySpec> children;  // compounds
    // Overrides for unusual and hostile headers.
    int hint = -1;  // size hint 0..3; -1: the smallest that fits
    bool inlineMetadata = false;
    bool scalarLike = false;
    std::optional<uint64_t> numSamples, firstChanged, lastChanged;
    uint32_t extraInfoBits = 0;
};

struct ObjectSpec {
    std::string name;
    std::string metadata;
    std::vector<PropertySpec> properties;
    std::vector<ObjectSpec> children;
    bool inlineMetadata = false;
};

struct TimingSpec {
    double period = 1.0;
    std::vector<double> times{0.0};
    uint32_t maxSample = 1;
};

struct ArchiveSpec {
    std::string metadata = "_ai_AlembicVersion=test";
    std::vector<TimingSpec> timings{TimingSpec()};
    ObjectSpec top;  // name and metadata unused: the top shows the archive's
    int32_t formatVersion = 0;
    int32_t writerVersion = 10801;
};

std::vector<uint8_t> buildArchive(const ArchiveSpec& spec);

// Value bytes of plain values and of texts.
template <class T>
std::vector<uint8_t> valueBytes(const std::vector<T>& values)
{
    std::vector<uint8_t> out(values.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}
std::vector<uint8_t> stringBytes(const std::vector<std::string>& texts);
std::vector<uint8_t> wideStringBytes(const std::vector<std::u32string>& texts);

// A scalar or array property with one sample per entry of samples.
PropertySpec scalarProperty(const std::string& name, ZkUtils::PodType pod, uint32_t extent,
                            std::vector<std::vector<uint8_t>> samples);
PropertySpec arrayProperty(const std::string& name, ZkUtils::PodType pod, uint32_t extent,
                           std::vector<std::vector<uint8_t>> samples);
// An instance object of source (a full path).
ObjectSpec instanceObject(const std::string& name, const std::string& source);

} // namespace abctest
