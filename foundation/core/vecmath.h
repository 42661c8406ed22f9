// Geometry value types shared by the whole library.
//
// ZkUtils::Vector / ZkUtils::Color: three floats (12 bytes, plain values).
// ZkUtils::StaticBox: axis-aligned box; the empty box is pmin 1e20, pmax -1e20
//   on every axis, so that the first expansion yields the added point exactly.
// Matrix: three vectors a, b, c, the images of the x, y and z axes:
//   p maps to a*p.x + b*p.y + c*p.z.
// Transform: m*p + offs with a float offset; TransformKey: the same with a
//   double offset (64 bytes: nine floats, padding, three doubles), the element
//   of a voxel's transform channel.
// Quaternion: w, x, y, z; converts to and from rotation matrices.
// interpolateTransform blends rotation on the sphere, scale and shear linearly
//   and the offset linearly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>

namespace ZkUtils {

struct Vector {
    float x, y, z;

    Vector() = default;
    constexpr Vector(float vx, float vy, float vz) : x(vx), y(vy), z(vz) {}

    Vector operator+(const Vector& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vector operator-(const Vector& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vector operator-() const { return {-x, -y, -z}; }
    Vector operator*(float s) const { return {x * s, y * s, z * s}; }
    Vector operator/(float s) const { return {x / s, y / s, z / s}; }
    Vector& operator+=(const Vector& o) { x += o.x; y += o.y; z += o.z; return *this; }
    Vector& operator-=(const Vector& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    Vector& operator*=(float s) { x *= s; y *= s; z *= s; return *this; }
    bool operator==(const Vector& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Vector& o) const { return !(*this == o); }
};

inline Vector operator*(float s, const Vector& v) { return v * s; }
inline float dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vector cross(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(const Vector& v) { return std::sqrt(dot(v, v)); }
// The squared distance between a and b, formed in double precision: a float
// square overflows for distances above about 1.8e19.
inline double squaredDistance(const Vector& a, const Vector& b) {
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y, dz = double(b.z) - a.z;
    return dx * dx + dy * dy + dz * dz;
}

struct Color {
    float r, g, b;

    Color() = default;
    constexpr Color(float cr, float cg, float cb) : r(cr), g(cg), b(cb) {}
    bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct StaticBox {
    Vector pmin{1e20f, 1e20f, 1e20f};
    Vector pmax{-1e20f, -1e20f, -1e20f};

    StaticBox() = default; // the empty box
    constexpr StaticBox(const Vector& lo, const Vector& hi) : pmin(lo), pmax(hi) {}

    void init() { *this = StaticBox(); }
    // True for a box that holds no point (any minimum above its maximum).
    bool isEmpty() const { return pmin.x > pmax.x || pmin.y > pmax.y || pmin.z > pmax.z; }

    // Per axis: the minimum becomes p when p <= it, the maximum becomes p when
    // it is not greater than p.
    void expand(const Vector& p) {
        if (p.x <= pmin.x) pmin.x = p.x;
        if (p.y <= pmin.y) pmin.y = p.y;
        if (p.z <= pmin.z) pmin.z = p.z;
        if (!(pmax.x > p.x)) pmax.x = p.x;
        if (!(pmax.y > p.y)) pmax.y = p.y;
        if (!(pmax.z > p.z)) pmax.z = p.z;
    }
    // Per axis: minimum of the minima, maximum of the maxima.
    void expand(const StaticBox& o) {
        if (o.pmin.x < pmin.x) pmin.x = o.pmin.x;
        if (o.pmin.y < pmin.y) pmin.y = o.pmin.y;
        if (o.pmin.z < pmin.z) pmin.z = o.pmin.z;
        if (o.pmax.x > pmax.x) pmax.x = o.pmax.x;
        if (o.pmax.y > pmax.y) pmax.y = o.pmax.y;
        if (o.pmax.z > pmax.z) pmax.z = o.pmax.z;
    }
};

} // namespace ZkUtils

struct Matrix {
    ZkUtils::Vector a, b, c; // images of the x, y and z axes

    Matrix() = default;
    constexpr Matrix(const ZkUtils::Vector& va, const ZkUtils::Vector& vb, const ZkUtils::Vector& vc)
        : a(va), b(vb), c(vc) {}
    static constexpr Matrix identity() { return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }

    ZkUtils::Vector operator*(const ZkUtils::Vector& p) const { return a * p.x + b * p.y + c * p.z; }
    Matrix operator*(const Matrix& o) const { return {*this * o.a, *this * o.b, *this * o.c}; }

    // Replaces the matrix by its inverse: transposed cofactors times the
    // reciprocal of the determinant, which is formed in double precision. A
    // singular matrix gives non-finite entries; nothing is reported.
    void makeInverse();
};

struct Transform {
    Matrix m;
    ZkUtils::Vector offs;

    ZkUtils::Vector operator*(const ZkUtils::Vector& p) const { return m * p + offs; }
    // Becomes the transform that undoes this one.
    void makeInverse();
};

// Keys are stored in files byte for byte: the four bytes between the matrix
// and the offset are a member of their own, always 0, so that no key holds an
// undefined byte (as padding would, whatever its copies were made from).
struct TransformKey {
    Matrix m;
    uint32_t unused = 0;
    double offs[3]; // p maps to m*p + offs, the offset in double precision
};
static_assert(sizeof(TransformKey) == 64 && offsetof(TransformKey, offs) == 40,
              "a transform channel key takes 64 bytes, the offset at byte 40");

struct Quaternion {
    float w, x, y, z;

    // From a rotation matrix; toMatrix is its inverse for unit quaternions.
    void fromMatrix(const Matrix& r);
    Matrix toMatrix() const;
};

// Spherical interpolation along the shorter arc; t <= 0 (or NaN) gives qa,
// t >= 1 gives qb; nearly equal rotations blend linearly and renormalise.
Quaternion slerp(const Quaternion& qa, const Quaternion& qb, float t);
// Rotation-preserving blend: each matrix splits into a rotation and an upper
// triangular part; rotations are slerped, the triangular parts blended
// linearly. A matrix with a zero axis falls back to the entry-wise blend.
Matrix blendMatrices(const Matrix& a, const Matrix& b, double t);
TransformKey interpolateTransform(const TransformKey& a, const TransformKey& b, double t);
// outer after inner: p maps to outer.m * (inner.m * p + inner.offs) + outer.offs;
// the matrix product in float, the offset in double.
TransformKey composeTransforms(const TransformKey& outer, const TransformKey& inner);
Transform interpolateTransform(const Transform& a, const Transform& b, double t);
// Moves p towards a point that tm leaves in place (at most 1000 descent
// steps on |tm(p) - p|^2) and returns it; p holds the result too.
ZkUtils::Vector findFixedPoint(const Transform& tm, ZkUtils::Vector& p);
