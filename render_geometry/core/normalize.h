// The normalisation rule shared by every render-time primitive and the
// shading math: a vector is divided by its length (single precision) only
// when length * 1e18 exceeds its largest absolute component. Since the length
// is never below that component, this leaves exactly the vectors whose squared
// length vanishes in single precision (the zero vector, or components below
// about 1e-19) unchanged, and never produces a NaN.
#pragma once

#include "foundation/core/vecmath.h"

#include <algorithm>
#include <cmath>

namespace ZkUtils {

inline Vector normalizeVector(const Vector& v) {
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    const float m = std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
    if (len * 1e18f <= m) return v;
    return v * (1.0f / len);
}

} // namespace ZkUtils
