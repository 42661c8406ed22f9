// One sample of a scalar or array property, read in place.
//
// A sample's payload in the archive is a 16-byte key (MurmurHash3 x64/128 of
// the value bytes) followed by the values; an empty array sample has neither.
// A SampleView points at the values inside the archive's bytes and holds the
// archive's byte owner, so the view stays valid after every handle of the
// archive is gone. Values are not aligned in the file: read them with value()
// or copyValues(), never through a cast pointer.
//
// Layout of the values:
//   fixed-size types  elementCount() elements of extent values each, value i
//                     at bytes() + i * podBytes(pod);
//   string            valueCount() texts, each followed by a zero byte;
//   wstring           valueCount() texts of 32-bit units, each followed by a
//                     zero unit.
// dimensions() of an array sample has rank 1 or more (element count = their
// product); a scalar sample has rank 0 and one element.
//
// A view is immutable; copies share the owner.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alembic_reader/archive/pod_type.h"
#include "foundation/core/error.h"

namespace ZkUtils {

// A 128-bit digest (sample keys, object digests), as stored.
struct Digest128 {
    uint8_t bytes[16] = {};

    bool operator==(const Digest128& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
    bool operator!=(const Digest128& o) const { return !(*this == o); }
    bool isZero() const
    {
        static const uint8_t zero[16] = {};
        return std::memcmp(bytes, zero, 16) == 0;
    }
};

class SampleView {
public:
    SampleView() = default;

    PodType pod() const { return pod_; }
    uint32_t extent() const { return extent_; }
    // Elements (an element is extent values).
    uint64_t elementCount() const { return elementCount_; }
    // Values: elementCount() * extent().
    uint64_t valueCount() const { return elementCount_ * extent_; }
    const std::vector<uint64_t>& dimensions() const { return dims_; }
    // The stored key; zero for an empty sample.
    const Digest128& key() const { return key_; }
    // Whether the key is the hash of the values (true for an empty sample).
    bool keyMatches() const;

    // Value bytes (after the key) and their count.
    const uint8_t* bytes() const { return bytes_; }
    uint64_t byteSize() const { return byteSize_; }

    // Value i of a fixed-size type; T must have podBytes(pod()) bytes and i
    // must be below valueCount().
    template <class T>
    T value(uint64_t i) const
    {
        T v;
        std::memcpy(&v, bytes_ + i * sizeof(T), sizeof(T));
        return v;
    }
    // Copies all value bytes of a fixed-size type to out (byteSize() bytes).
    void copyValues(void* out) const
    {
        if (byteSize_) std::memcpy(out, bytes_, size_t(byteSize_));
    }

    // The texts of a string sample (valueCount() of them). Fails when the
    // sample is no string sample or holds fewer terminated texts than it
    // declares; texts past the declared count are ignored.
    [[nodiscard]] ErrorChain readStrings(std::vector<std::string>& out) const;
    // The same for a wstring sample; each non-zero 32-bit unit is one character.
    [[nodiscard]] ErrorChain readWideStrings(std::vector<std::u32string>& out) const;

private:
    friend struct SampleDecoder;
    // Empties the view but keeps the owner and the room of the dimensions, so
    // that reading into the same view again costs no allocation.
    void clear();

    std::shared_ptr<const void> owner_;
    const uint8_t* bytes_ = nullptr;
    uint64_t byteSize_ = 0;
    uint64_t elementCount_ = 0;
    std::vector<uint64_t> dims_;
    Digest128 key_;
    PodType pod_ = PodType::Uint8;
    uint32_t extent_ = 1;
};

} // namespace ZkUtils
