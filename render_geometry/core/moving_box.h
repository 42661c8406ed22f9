// Bounds of a moving primitive in rate form: over its time interval
// [t0, t1] the primitive lies, at time t, inside the box
//     first + t * second
// where `first` bounds its points extrapolated to time 0 and `second` bounds
// their velocities (change per unit of time). A box that received nothing has
// t0 = 1e20, t1 = -1e20 and both boxes empty.
//
// Times are whatever the primitive's kind measures them in: absolute time
// for moving triangles, grids and hair, the interpolation fraction for
// mesh-owned triangles (see each kind's header).
#pragma once

#include "foundation/core/vecmath.h"

#include <algorithm>

namespace ZkUtils {

// Coordinate a (0 x, 1 y, 2 z) of a vector.
inline float& axisOf(Vector& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }
inline float axisOf(const Vector& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

struct MovingBox {
    float t0 = 1e20f;
    float t1 = -1e20f;
    StaticBox first;   // positions at time 0
    StaticBox second;  // velocities

    bool isEmpty() const { return first.isEmpty(); }

    // The box at time t. Each bound moves by t times whichever rate bound
    // keeps the box conservative, so this holds for any sign of t, and also
    // for a rate box whose bounds are the rates of the box's own minimum and
    // maximum (shrinking spheres and discs store min rate > max rate).
    StaticBox boxAt(float t) const {
        StaticBox b;
        if (first.isEmpty()) return b;
        for (int k = 0; k < 3; ++k) {
            const float a = t * axisOf(second.pmin, k), c = t * axisOf(second.pmax, k);
            axisOf(b.pmin, k) = axisOf(first.pmin, k) + std::min(a, c);
            axisOf(b.pmax, k) = axisOf(first.pmax, k) + std::max(a, c);
        }
        return b;
    }

    // A box holding the primitive at every time of [ta, tb] (motion is
    // linear, so the boxes at both ends bound everything in between).
    StaticBox boxOver(float ta, float tb) const {
        StaticBox b = boxAt(ta);
        b.expand(boxAt(tb));
        return b;
    }

    // Limits this box to `clip`: the later start, the earlier end, and each
    // box intersected with the clip's corresponding box.
    void clip(const MovingBox& c) {
        t0 = std::max(t0, c.t0);
        t1 = std::min(t1, c.t1);
        for (StaticBox* b : {&first, &second}) {
            const StaticBox& cb = b == &first ? c.first : c.second;
            b->pmin = Vector(std::max(b->pmin.x, cb.pmin.x), std::max(b->pmin.y, cb.pmin.y), std::max(b->pmin.z, cb.pmin.z));
            b->pmax = Vector(std::min(b->pmax.x, cb.pmax.x), std::min(b->pmax.y, cb.pmax.y), std::min(b->pmax.z, cb.pmax.z));
        }
    }

    // Both sides copy the whole box; then the box selected by axis >> 2
    // (0 first, 1 second) gets its maximum on coordinate axis & 3 set to x on
    // the left and its minimum set to x on the right.
    void split(int axis, float x, MovingBox* left, MovingBox* right) const {
        const int c = axis & 3;
        *left = *this;
        *right = *this;
        StaticBox& l = (axis >> 2) ? left->second : left->first;
        StaticBox& r = (axis >> 2) ? right->second : right->first;
        axisOf(l.pmax, c) = x;
        axisOf(r.pmin, c) = x;
    }
};

// The split of a stored static box: both sides copy it, the left's maximum
// and the right's minimum on the axis become x.
inline void splitStaticBox(const StaticBox& box, int axis, float x, StaticBox* left, StaticBox* right) {
    *left = box;
    *right = box;
    axisOf(left->pmax, axis) = x;
    axisOf(right->pmin, axis) = x;
}

} // namespace ZkUtils
