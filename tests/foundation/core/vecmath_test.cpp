#include "foundation/core/vecmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

using ZkUtils::StaticBox;
using ZkUtils::Vector;

void expectNear(const Vector& want, const Vector& got, float tol) {
    EXPECT_NEAR(want.x, got.x, tol);
    EXPECT_NEAR(want.y, got.y, tol);
    EXPECT_NEAR(want.z, got.z, tol);
}

void expectNear(const Matrix& want, const Matrix& got, float tol) {
    expectNear(want.a, got.a, tol);
    expectNear(want.b, got.b, tol);
    expectNear(want.c, got.c, tol);
}

Quaternion axisAngle(Vector axis, double angle) {
    axis = axis / ZkUtils::length(axis);
    const float s = float(std::sin(angle / 2));
    return {float(std::cos(angle / 2)), axis.x * s, axis.y * s, axis.z * s};
}

Matrix rotationZ(double angle) {
    const float c = float(std::cos(angle)), s = float(std::sin(angle));
    return Matrix({c, s, 0}, {-s, c, 0}, {0, 0, 1});
}

TEST(StaticBox, Expand) {
    StaticBox box;
    EXPECT_TRUE(box.isEmpty());
    box.expand(Vector(1, -2, 3)); // the empty box becomes the point box
    EXPECT_EQ(Vector(1, -2, 3), box.pmin);
    EXPECT_EQ(Vector(1, -2, 3), box.pmax);
    EXPECT_FALSE(box.isEmpty());

    box.expand(Vector(-1, 5, 3));
    EXPECT_EQ(Vector(-1, -2, 3), box.pmin);
    EXPECT_EQ(Vector(1, 5, 3), box.pmax);

    StaticBox other(Vector(0, -4, 0), Vector(0.5f, 0, 9));
    box.expand(other);
    EXPECT_EQ(Vector(-1, -4, 0), box.pmin);
    EXPECT_EQ(Vector(1, 5, 9), box.pmax);

    StaticBox fromEmpty;
    fromEmpty.expand(StaticBox()); // empty with empty stays empty
    EXPECT_TRUE(fromEmpty.isEmpty());
    fromEmpty.expand(other);
    EXPECT_EQ(other.pmin, fromEmpty.pmin);
    EXPECT_EQ(other.pmax, fromEmpty.pmax);
}

TEST(Quaternion, MatrixRoundTrips) {
    const double pi = std::acos(-1.0);
    // Angles near a half turn reach every branch of the conversion.
    const struct {
        Vector axis;
        double angle;
    } cases[] = {
        {{0, 0, 1}, 0.0},          {{1, 2, 3}, 0.7},          {{0, 1, 0}, -2.0},
        {{1, 0, 0}, pi},           {{0, 1, 0}, pi},           {{0, 0, 1}, pi},
        {{1, 0, 0}, pi - 5e-4},    {{0, 1, 0}, pi - 5e-4},    {{0, 0, 1}, pi - 5e-4},
        {{1, 0.1f, 0}, pi - 4e-4}, {{0, 1, 0.1f}, pi - 4e-4}, {{0.1f, 0, 1}, pi - 4e-4},
        {{-1, 1, 1}, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis.x << "," << c.axis.y << "," << c.axis.z
                                        << " angle " << c.angle);
        const Quaternion q = axisAngle(c.axis, c.angle);
        const Matrix m = q.toMatrix();
        Quaternion back;
        back.fromMatrix(m);
        const float sign = back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z < 0 ? -1.f : 1.f;
        EXPECT_NEAR(q.w, sign * back.w, 2e-5f);
        EXPECT_NEAR(q.x, sign * back.x, 2e-5f);
        EXPECT_NEAR(q.y, sign * back.y, 2e-5f);
        EXPECT_NEAR(q.z, sign * back.z, 2e-5f);
        expectNear(m, back.toMatrix(), 2e-5f);
        // a rotation: orthonormal axes
        EXPECT_NEAR(0, ZkUtils::dot(m.a, m.b), 1e-5f);
        EXPECT_NEAR(1, ZkUtils::length(m.c), 1e-5f);
    }
}

TEST(Matrix, Inverse) {
    Matrix m({2, 0.5f, -1}, {0, 3, 0.25f}, {1, -1, 4});
    Matrix inv = m;
    inv.makeInverse();
    expectNear(Matrix::identity(), m * inv, 1e-6f);
    expectNear(Matrix::identity(), inv * m, 1e-6f);

    Transform tm{m, Vector(5, -3, 2)};
    Transform undo = tm;
    undo.makeInverse();
    const Vector p(0.3f, -7, 11);
    expectNear(p, undo * (tm * p), 1e-5f);

    Matrix singular({1, 2, 3}, {2, 4, 6}, {0, 0, 1});
    singular.makeInverse(); // no error, non-finite entries
    EXPECT_FALSE(std::isfinite(singular.a.x) && std::isfinite(singular.a.y) &&
                 std::isfinite(singular.b.x) && std::isfinite(singular.c.z));
}

TEST(Slerp, ShorterArcAndNearlyEqual) {
    const Quaternion q = axisAngle({1, 1, 0}, 1.0);
    const Quaternion neg{-q.w, -q.x, -q.y, -q.z};
    for (float t : {0.25f, 0.5f, 0.75f}) {
        const Quaternion r = slerp(q, neg, t); // q and -q are one rotation
        EXPECT_NEAR(q.w, r.w, 1e-6f);
        EXPECT_NEAR(q.x, r.x, 1e-6f);
    }
    const Quaternion atOne = slerp(q, neg, 1.0f);
    EXPECT_EQ(neg.w, atOne.w); // returned unchanged
    EXPECT_EQ(q.w, slerp(q, neg, std::nanf("")).w);

    const Quaternion near = axisAngle({1, 1, 0}, 1.001);
    const Quaternion mid = slerp(q, near, 0.5f);
    EXPECT_NEAR(1.0f, std::sqrt(mid.w * mid.w + mid.x * mid.x + mid.y * mid.y + mid.z * mid.z), 1e-6f);
    const Quaternion want = axisAngle({1, 1, 0}, 1.0005);
    EXPECT_NEAR(want.w, mid.w, 1e-6f);
}

// The four bytes between the matrix and the offset are written to files as
// they are: a key made over memory that holds anything has them 0.
TEST(TransformKey, TheBytesBetweenMatrixAndOffsetAreZeroWhateverTheMemoryHeld) {
    alignas(TransformKey) unsigned char memory[sizeof(TransformKey)];
    std::memset(memory, 0xAB, sizeof memory);
    // The filled bytes are there when the key is made (not dropped as stores
    // into an object whose life has not begun).
    asm volatile("" : : "r"(memory) : "memory");
    const TransformKey* key = new (memory) TransformKey;
    EXPECT_EQ(key->unused, 0u);
    unsigned char between[4];
    std::memcpy(between, memory + offsetof(TransformKey, offs) - 4, sizeof between);
    EXPECT_EQ(between[0] | between[1] | between[2] | between[3], 0);
    key->~TransformKey();
}

TEST(InterpolateTransform, EndsAndMiddle) {
    const double pi = std::acos(-1.0);
    TransformKey a{Matrix::identity(), 0, {1, 2, 3}};
    TransformKey b{rotationZ(pi / 2), 0, {3, 2, -1e9}};

    const TransformKey at0 = interpolateTransform(a, b, 0.0);
    expectNear(a.m, at0.m, 0);
    EXPECT_EQ(1.0, at0.offs[0]);
    const TransformKey at1 = interpolateTransform(a, b, 1.0);
    expectNear(b.m, at1.m, 0);
    EXPECT_EQ(-1e9, at1.offs[2]);

    const TransformKey mid = interpolateTransform(a, b, 0.5);
    expectNear(rotationZ(pi / 4), mid.m, 1e-6f); // on the sphere, not the chord
    EXPECT_DOUBLE_EQ(2.0, mid.offs[0]);
    EXPECT_DOUBLE_EQ((3 - 1e9) / 2, mid.offs[2]); // the offset blends in double

    // Scale and shear blend linearly while the rotation turns.
    const Matrix scaled = rotationZ(pi / 2) * Matrix({2, 0, 0}, {0.5f, 4, 0}, {0, 0, 1});
    const TransformKey c{Matrix({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 0, {0, 0, 0}};
    const TransformKey d{scaled, 0, {0, 0, 0}};
    const Matrix want = rotationZ(pi / 4) * Matrix({1.5f, 0, 0}, {0.25f, 2.5f, 0}, {0, 0, 1});
    expectNear(want, interpolateTransform(c, d, 0.5).m, 1e-5f);

    const Transform fa{Matrix({2, 0, 0}, {0, 2, 0}, {0, 0, 2}), Vector(0, 0, 0)};
    const Transform fb{Matrix({4, 0, 0}, {0, 6, 0}, {0, 0, 8}), Vector(2, 4, 6)};
    const Transform fm = interpolateTransform(fa, fb, 0.5);
    expectNear(Matrix({3, 0, 0}, {0, 4, 0}, {0, 0, 5}), fm.m, 1e-6f); // pure scalings: the mean
    expectNear(Vector(1, 2, 3), fm.offs, 0);
}

TEST(BlendMatrices, MirroredAndDegenerate) {
    const double pi = std::acos(-1.0);
    const Matrix mirror({1, 0, 0}, {0, 1, 0}, {0, 0, -1});
    const Matrix turned = rotationZ(pi / 2) * mirror;
    // The mirroring stays in the triangular part: both ends mirrored, so is the middle.
    const Matrix mid = blendMatrices(mirror, turned, 0.5);
    expectNear(rotationZ(pi / 4) * mirror, mid, 1e-6f);

    const Matrix flat({1, 0, 0}, {0, 0, 0}, {0, 0, 1}); // a zero axis: entry-wise blend
    const Matrix rot = rotationZ(pi / 2);
    const Matrix lin = blendMatrices(flat, rot, 0.25);
    expectNear(Vector(0.75f, 0.25f, 0), lin.a, 1e-6f);
    expectNear(Vector(-0.25f, 0, 0), lin.b, 1e-6f);
}

TEST(FindFixedPoint, ReachesThePointAnAffineMapKeeps) {
    // A quarter turn about z around (2, 1, 0), with a scaling along z.
    const Transform tm{Matrix({0, 1, 0}, {-1, 0, 0}, {0, 0, 0.5f}), Vector(3, -1, 1)};
    Vector p(10, -4, 7);
    const Vector found = findFixedPoint(tm, p);
    // The search stops once |residual|^2 changes by less than 1e-6 per step.
    expectNear(Vector(2, 1, 2), found, 1e-2f);
    expectNear(found, p, 0);
    expectNear(found, tm * found, 1e-2f);
}

} // namespace
