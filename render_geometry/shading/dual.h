// Value-plus-derivative arithmetic: a value carried with its derivatives along
// two parameters, so that a chain of vector operations yields its own
// Jacobian (used for sampling densities and ray differentials).
//
// DualFloat: value and the two derivatives (three floats, in that order).
// DualVector: a vector and its two derivative vectors (nine floats).
// The operations follow the ordinary rules of differentiation; they do not
// guard against a zero divisor (the callers decide what a degenerate input
// means).
#pragma once

#include "foundation/core/vecmath.h"

#include <cmath>

namespace ZkUtils {

struct DualFloat {
    float v, d1, d2;

    DualFloat() = default;
    constexpr DualFloat(float value, float der1 = 0, float der2 = 0) : v(value), d1(der1), d2(der2) {}

    DualFloat operator+(const DualFloat& o) const { return {v + o.v, d1 + o.d1, d2 + o.d2}; }
    DualFloat operator-(const DualFloat& o) const { return {v - o.v, d1 - o.d1, d2 - o.d2}; }
    DualFloat operator-() const { return {-v, -d1, -d2}; }
    DualFloat operator*(float s) const { return {v * s, d1 * s, d2 * s}; }
    DualFloat operator/(float s) const { const float r = 1.0f / s; return {v * r, d1 * r, d2 * r}; }
    DualFloat operator*(const DualFloat& o) const { return {v * o.v, v * o.d1 + o.v * d1, v * o.d2 + o.v * d2}; }
    DualFloat operator/(const DualFloat& o) const {
        const float q = v / o.v, r = 1.0f / (o.v * o.v);
        return {q, (d1 * o.v - v * o.d1) * r, (d2 * o.v - v * o.d2) * r};
    }
};

inline DualFloat operator*(float s, const DualFloat& x) { return x * s; }

inline DualFloat sqrt(const DualFloat& x) {
    const float r = std::sqrt(x.v);
    const float k = 0.5f / r;
    return {r, x.d1 * k, x.d2 * k};
}

struct DualVector {
    Vector v, d1, d2;

    DualVector() = default;
    constexpr DualVector(const Vector& value, const Vector& der1, const Vector& der2) : v(value), d1(der1), d2(der2) {}
    explicit constexpr DualVector(const Vector& value) : v(value), d1(0, 0, 0), d2(0, 0, 0) {}

    DualVector operator+(const DualVector& o) const { return {v + o.v, d1 + o.d1, d2 + o.d2}; }
    DualVector operator-(const DualVector& o) const { return {v - o.v, d1 - o.d1, d2 - o.d2}; }
    DualVector operator-() const { return {-v, -d1, -d2}; }
    DualVector operator*(float s) const { return {v * s, d1 * s, d2 * s}; }
    DualVector operator/(float s) const { const float r = 1.0f / s; return {v * r, d1 * r, d2 * r}; }

    DualVector operator*(const DualFloat& s) const { return {v * s.v, d1 * s.v + v * s.d1, d2 * s.v + v * s.d2}; }
    DualVector operator/(const DualFloat& s) const {
        const float r = 1.0f / s.v, r2 = r * r;
        return {v * r, (d1 * s.v - v * s.d1) * r2, (d2 * s.v - v * s.d2) * r2};
    }
};

inline DualVector operator*(float s, const DualVector& x) { return x * s; }
inline DualVector operator*(const DualFloat& s, const DualVector& x) { return x * s; }
// A plain vector scaled by a dual factor.
inline DualVector operator*(const Vector& p, const DualFloat& s) { return {p * s.v, p * s.d1, p * s.d2}; }
inline DualVector operator*(const DualFloat& s, const Vector& p) { return p * s; }

inline DualVector cross(const Vector& p, const DualVector& x) { return {cross(p, x.v), cross(p, x.d1), cross(p, x.d2)}; }
inline DualVector cross(const DualVector& x, const Vector& p) { return {cross(x.v, p), cross(x.d1, p), cross(x.d2, p)}; }

inline DualFloat dot(const DualVector& a, const DualVector& b) {
    return {dot(a.v, b.v), dot(a.v, b.d1) + dot(a.d1, b.v), dot(a.v, b.d2) + dot(a.d2, b.v)};
}

inline DualFloat length(const DualVector& x) { return sqrt(dot(x, x)); }
inline DualVector normalize(const DualVector& x) { return x / length(x); }

// The frame (columns a, b, c) applied to a dual vector, part by part.
inline DualVector operator*(const Matrix& m, const DualVector& x) { return {m * x.v, m * x.d1, m * x.d2}; }

} // namespace ZkUtils
