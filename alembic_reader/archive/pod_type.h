// Plain value types of property samples, as numbered in the archive.
#pragma once

#include <cstdint>

namespace ZkUtils {

enum class PodType : uint8_t {
    Bool = 0,     // one byte per value, non-zero is true
    Uint8 = 1,
    Int8 = 2,
    Uint16 = 3,
    Int16 = 4,
    Uint32 = 5,
    Int32 = 6,
    Uint64 = 7,
    Int64 = 8,
    Float16 = 9,  // IEEE binary16
    Float32 = 10,
    Float64 = 11,
    String = 12,  // 8-bit text, each value terminated by a zero byte
    WString = 13  // 32-bit units, each value terminated by a zero unit
};

constexpr int kPodTypeCount = 14;

// Bytes of one value; 0 for the texts, whose values have no fixed size.
inline uint32_t podBytes(PodType pod)
{
    static const uint8_t bytes[kPodTypeCount] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8, 0, 0};
    return unsigned(pod) < unsigned(kPodTypeCount) ? bytes[unsigned(pod)] : 0;
}

inline bool isTextPod(PodType pod) { return pod == PodType::String || pod == PodType::WString; }

// Name as geometry parameters spell it ("float32_t", "string", ...).
const char* podTypeName(PodType pod);

} // namespace ZkUtils
