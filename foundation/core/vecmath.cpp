// Matrix inversion, quaternion conversions, slerp, the rotation-preserving
// matrix blend, transform interpolation and the fixed-point search.
#include "foundation/core/vecmath.h"

#include <algorithm>
#include <cmath>

using ZkUtils::Vector;

// Inverts 3x3 matrices and affine transforms, converts between rotation matrices and quaternions,
// slerps quaternions, blends general matrices by splitting each into a rotation and an upper
// triangular part, interpolates and composes transforms, and searches for a fixed point by
// descent. blendMatrices runs Decomposition::from on both inputs, then fromMatrix, slerp and
// toMatrix on the rotations, and rebuilds the product with the blended triangular parts. Both
// interpolateTransform overloads send the matrix through blendMatrices and blend the offset
// linearly. No state is shared between calls.
void Matrix::makeInverse() {
    // The entries are copied into locals first, so the loop below can overwrite a, b and c in
    // place.
    const double ax = a.x, ay = a.y, az = a.z;
    const double bx = b.x, by = b.y, bz = b.z;
    const double cx = c.x, cy = c.y, cz = c.z;
    const double det = ax * (by * cz - bz * cy) - bx * (ay * cz - az * cy) + cx * (ay * bz - az * by);
    const double r = 1.0 / det;
    // The rows of the inverse are b x c, c x a and a x b over the determinant.
    const double bc[3] = {by * cz - bz * cy, bz * cx - bx * cz, bx * cy - by * cx};
    const double ca[3] = {cy * az - cz * ay, cz * ax - cx * az, cx * ay - cy * ax};
    const double ab[3] = {ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx};
    // Column i of the inverse takes the i-th component of each row bc, ca, ab.
    for (int i = 0; i < 3; ++i) {
        Vector& col = i == 0 ? a : i == 1 ? b : c;
        col = Vector(float(bc[i] * r), float(ca[i] * r), float(ab[i] * r));
    }
}

void Transform::makeInverse() {
    m.makeInverse();
    // m is already inverted here: undoing m*p + offs gives m^-1*p - m^-1*offs, so the inversion
    // must come first.
    offs = -(m * offs);
}

// The sign of w follows one rule in every branch (as in the first), so that
// toMatrix gives back the same rotation, not its inverse, near a half turn.
void Quaternion::fromMatrix(const Matrix& r) {
    const Vector& a = r.a;
    const Vector& b = r.b;
    const Vector& c = r.c;
    // For a unit quaternion s = trace + 1 = 4w^2. The identity gives s = 4, k = 0.25, w = 1 and x
    // = y = z = 0.
    const float s = a.x + b.y + c.z + 1.0f;
    if (double(s) > 1e-6) {
        const float k = 0.5f / std::sqrt(s);
        w = 0.25f / k;
        x = (c.y - b.z) * k;
        y = (a.z - c.x) * k;
        z = (b.x - a.y) * k;
    } else if (a.x > b.y && a.x > c.z) {
        const float k = 2.0f * std::sqrt(1.0f + a.x - b.y - c.z);
        x = 0.25f * k;
        y = (b.x + a.y) / k;
        z = (c.x + a.z) / k;
        w = (c.y - b.z) / k;
    } else if (b.y > c.z) {
        const float k = 2.0f * std::sqrt(1.0f + b.y - a.x - c.z);
        y = 0.25f * k;
        x = (b.x + a.y) / k;
        z = (c.y + b.z) / k;
        w = (a.z - c.x) / k;
    } else {
        const float k = 2.0f * std::sqrt(1.0f + c.z - a.x - b.y);
        z = 0.25f * k;
        x = (c.x + a.z) / k;
        y = (c.y + b.z) / k;
        w = (b.x - a.y) / k;
    }
}

Matrix Quaternion::toMatrix() const {
    return Matrix(Vector(1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)),
                  Vector(2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)),
                  Vector(2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)));
}

Quaternion slerp(const Quaternion& qa, const Quaternion& qb, float t) {
    if (!(t > 0.0f)) return qa;
    if (t >= 1.0f) return qb;
    Quaternion b = qb;
    float d = qa.w * b.w + qa.x * b.x + qa.y * b.y + qa.z * b.z;
    // The negated b is the same rotation. The test also catches a NaN dot product.
    if (!(d >= 0.0f)) { // the shorter arc
        d = -d;
        b = {-b.w, -b.x, -b.y, -b.z};
    }
    // Here theta is near 0 and sin(theta) would divide by almost nothing, so a normalised linear
    // blend is used instead.
    if (d > 0.99999f) {
        Quaternion q{qa.w + (b.w - qa.w) * t, qa.x + (b.x - qa.x) * t, qa.y + (b.y - qa.y) * t,
                     qa.z + (b.z - qa.z) * t};
        const float len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        return {q.w / len, q.x / len, q.y / len, q.z / len};
    }
    const float theta = std::acos(d);
    const float sa = std::sin((1.0f - t) * theta);
    const float sb = std::sin(t * theta);
    const float st = std::sin(theta);
    return {(sa * qa.w + sb * b.w) / st, (sa * qa.x + sb * b.x) / st, (sa * qa.y + sb * b.y) / st,
            (sa * qa.z + sb * b.z) / st};
}

namespace {

// v / |v|, unless v is (practically) zero.
bool normalised(const Vector& v, Vector& out) {
    const float len = ZkUtils::length(v);
    const float largest = std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
    // A length that underflowed or is NaN fails the test. For (1e-30, 0, 0) the float square
    // underflows, len is 0, and the vector counts as zero.
    if (!(double(len) * 1e18 > double(largest))) return false;
    out = v / len;
    return true;
}

// M = Q R with Q a rotation (q0, q1, q2) and R upper triangular; a mirroring
// stays in R (r22 negative).
struct Decomposition {
    Vector q0, q1, q2;
    float r00, r01, r11, r02, r12, r22;

    // Gram-Schmidt on the columns, so r00, r11 and r22 come out positive and the q's share the
    // sign of det(m).
    bool from(const Matrix& m) {
        if (!normalised(m.a, q0)) return false;
        r00 = ZkUtils::dot(m.a, q0);
        r01 = ZkUtils::dot(m.b, q0);
        if (!normalised(m.b - q0 * r01, q1)) return false;
        r11 = ZkUtils::dot(m.b, q1);
        r02 = ZkUtils::dot(m.c, q0);
        r12 = ZkUtils::dot(m.c, q1);
        if (!normalised(m.c - q0 * r02 - q1 * r12, q2)) return false;
        r22 = ZkUtils::dot(m.c, q2);
        const double det =
            double(m.c.x) * (double(m.a.y) * m.b.z - double(m.a.z) * m.b.y) +
            double(m.c.y) * (double(m.a.z) * m.b.x - double(m.a.x) * m.b.z) +
            double(m.c.z) * (double(m.a.x) * m.b.y - double(m.a.y) * m.b.x);
        // A mirror moves into r22 so that Q stays a proper rotation. For diag(1, 1, -1), q2 = (0,
        // 0, -1) and r22 = 1 become (0, 0, 1) and -1.
        if (det < 0) {
            q2 = -q2;
            r22 = -r22;
        }
        return true;
    }
};

} // namespace

Matrix blendMatrices(const Matrix& a, const Matrix& b, double t) {
    const float tf = float(t);
    // The limits are tested on the float t. t within 1e-6 of either end returns that input
    // unchanged.
    if (double(tf) < 1e-6) return a;
    if (tf > 0.999999f) return b;
    const float u = 1.0f - tf;
    Decomposition da, db;
    if (!da.from(a) || !db.from(b))
        return Matrix(a.a * u + b.a * tf, a.b * u + b.b * tf, a.c * u + b.c * tf);

    Quaternion qa, qb;
    qa.fromMatrix(Matrix(da.q0, da.q1, da.q2));
    qb.fromMatrix(Matrix(db.q0, db.q1, db.q2));
    const Matrix q = slerp(qa, qb, tf).toMatrix();
    const float r00 = u * da.r00 + tf * db.r00;
    const float r01 = u * da.r01 + tf * db.r01;
    const float r11 = u * da.r11 + tf * db.r11;
    const float r02 = u * da.r02 + tf * db.r02;
    const float r12 = u * da.r12 + tf * db.r12;
    const float r22 = u * da.r22 + tf * db.r22;
    // Column j of Q*R is the sum of q_i * r_ij for i <= j.
    return Matrix(q.a * r00, q.a * r01 + q.b * r11, q.a * r02 + q.b * r12 + q.c * r22);
}

TransformKey composeTransforms(const TransformKey& outer, const TransformKey& inner) {
    TransformKey out;
    out.m = outer.m * inner.m;
    const Matrix& m = outer.m;
    const double* o = inner.offs;
    // outer.m * inner.offs + outer.offs, accumulated in double.
    out.offs[0] = double(m.a.x) * o[0] + double(m.b.x) * o[1] + double(m.c.x) * o[2] + outer.offs[0];
    out.offs[1] = double(m.a.y) * o[0] + double(m.b.y) * o[1] + double(m.c.y) * o[2] + outer.offs[1];
    out.offs[2] = double(m.a.z) * o[0] + double(m.b.z) * o[1] + double(m.c.z) * o[2] + outer.offs[2];
    return out;
}

TransformKey interpolateTransform(const TransformKey& a, const TransformKey& b, double t) {
    TransformKey r;
    r.m = blendMatrices(a.m, b.m, t);
    for (int i = 0; i < 3; ++i) r.offs[i] = (1.0 - t) * a.offs[i] + t * b.offs[i];
    return r;
}

Transform interpolateTransform(const Transform& a, const Transform& b, double t) {
    const float tf = float(t);
    Transform r;
    r.m = blendMatrices(a.m, b.m, t);
    // Unlike the key overload, the offset blend here runs in float.
    r.offs = a.offs * (1.0f - tf) + b.offs * tf;
    return r;
}

Vector findFixedPoint(const Transform& tm, Vector& p) {
    const Matrix& m = tm.m;
    double ePrev = 0.0;
    for (int step = 0; step < 1000; ++step) {
        const Vector r = tm * p - p;
        // ePrev starts at 0, so a p whose squared residual is already below 1e-6 stops at once.
        const double e = double(ZkUtils::dot(r, r));
        if (std::fabs(e - ePrev) < 1e-6) break;
        // g = (m - I)^T r, the descent direction of |r|^2.
        const Vector g(ZkUtils::dot(m.a, r) - r.x, ZkUtils::dot(m.b, r) - r.y, ZkUtils::dot(m.c, r) - r.z);
        // Along g the residual changes by d = (m - I) g (the offset does not enter).
        const Vector d = m * g - g;
        const float dd = ZkUtils::dot(d, d);
        if (dd < 1e-6f) break;
        // The line search is exact: the new residual is r - alpha*d, and alpha = (d.r)/(d.d)
        // minimises its length.
        p -= g * (ZkUtils::dot(d, r) / dd);
        ePrev = e;
    }
    return p;
}
