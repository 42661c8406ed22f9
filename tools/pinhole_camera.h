// The camera of zkrender: a pinhole that frames a box. It looks along a
// direction at the box's centre from where the box's bounding sphere just
// fills a 40-degree view of the image's shorter side; up is +y (+z when the
// direction runs along y). Pixel (i, j) is sampled at its centre (i + 0.5,
// j + 0.5), row 0 at the top.
#pragma once

#include "foundation/core/vecmath.h"

#include <cmath>

struct PinholeCamera {
    double eye[3] = {0.0, 0.0, 0.0};
    ZkUtils::Vector forward{0, 0, -1}, right{1, 0, 0}, up{0, 1, 0};
    double tanHalfX = 0.0, tanHalfY = 0.0;
    int width = 0, height = 0;

    // False for a direction of no length or that is not a number.
    static bool frame(const ZkUtils::StaticBox& box, const ZkUtils::Vector& direction, int w, int h,
                      PinholeCamera& out) {
        using ZkUtils::Vector;
        const double len = std::sqrt(double(direction.x) * direction.x + double(direction.y) * direction.y +
                                     double(direction.z) * direction.z);
        if (!(len > 0.0) || !std::isfinite(len) || w <= 0 || h <= 0) return false;
        PinholeCamera c;
        c.width = w;
        c.height = h;
        c.forward = direction * float(1.0 / len);
        const Vector hint = std::fabs(c.forward.y) > 0.999f ? Vector(0, 0, 1) : Vector(0, 1, 0);
        c.right = ZkUtils::cross(c.forward, hint);
        c.right = c.right * (1.0f / ZkUtils::length(c.right));
        c.up = ZkUtils::cross(c.right, c.forward);
        const double half = 20.0 * M_PI / 180.0;
        const double t = std::tan(half);
        c.tanHalfX = w >= h ? t * double(w) / double(h) : t;
        c.tanHalfY = w >= h ? t : t * double(h) / double(w);
        double centre[3] = {0.0, 0.0, 0.0};
        double radius = 1.0;
        if (!box.isEmpty()) {
            centre[0] = 0.5 * (double(box.pmin.x) + box.pmax.x);
            centre[1] = 0.5 * (double(box.pmin.y) + box.pmax.y);
            centre[2] = 0.5 * (double(box.pmin.z) + box.pmax.z);
            const double dx = double(box.pmax.x) - box.pmin.x, dy = double(box.pmax.y) - box.pmin.y,
                         dz = double(box.pmax.z) - box.pmin.z;
            radius = 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz);
            if (!(radius > 0.0)) radius = 1.0;
        }
        const double distance = radius / std::sin(half);
        c.eye[0] = centre[0] - double(c.forward.x) * distance;
        c.eye[1] = centre[1] - double(c.forward.y) * distance;
        c.eye[2] = centre[2] - double(c.forward.z) * distance;
        out = c;
        return true;
    }

    // Direction (not of unit length) through image point (x, y).
    ZkUtils::Vector directionAt(double x, double y) const {
        const float sx = float((2.0 * x / width - 1.0) * tanHalfX);
        const float sy = float((1.0 - 2.0 * y / height) * tanHalfY);
        return forward + right * sx + up * sy;
    }

    // Image point of p; false when p is not in front of the camera.
    bool project(const double p[3], double& x, double& y) const {
        const double v[3] = {p[0] - eye[0], p[1] - eye[1], p[2] - eye[2]};
        auto dotWith = [&](const ZkUtils::Vector& a) { return v[0] * a.x + v[1] * a.y + v[2] * a.z; };
        const double z = dotWith(forward);
        if (!(z > 0.0)) return false;
        x = (dotWith(right) / z / tanHalfX + 1.0) * 0.5 * width;
        y = (1.0 - dotWith(up) / z / tanHalfY) * 0.5 * height;
        return true;
    }
};
