/*
 * Turns the camera fields into what the render side asks for: an angle and a pixel scale from
 * tanHalfHeight and imageHeight, and a world-to-camera transform from the axes and eye. It also
 * gives a disk area for choosing point-cloud levels, and per-point simplification weights through
 * the pointer getHairViewSettings hands out. No call changes the fields.
 */
#include "platform/renderhost/camera_view.h"

#include <algorithm>
#include <cmath>

namespace renderhost {

// The unnamed flag is not read. With the default tanHalfHeight 0.36 the field of view is 2 atan
// 0.36 ≈ 0.691 radians.
void CameraView::getLevelView(float* fieldOfView, float* imageSize, ZkUtils::Vector* cameraPosition,
                              const bool*) {
    *fieldOfView = 2.0f * std::atan(tanHalfHeight);
    *imageSize = float(imageHeight);
    *cameraPosition = ZkUtils::Vector(float(eye[0]), float(eye[1]), float(eye[2]));
}

void CameraView::getWorldToCamera(TransformKey& out) {
    // Camera space: x right, y up, z along the view.
    out.m = Matrix(ZkUtils::Vector(right.x, up.x, forward.x), ZkUtils::Vector(right.y, up.y, forward.y),
                   ZkUtils::Vector(right.z, up.z, forward.z));
    const ZkUtils::Vector* rows[3] = {&right, &up, &forward};
    // Each offset is minus an axis dotted with eye, so eye maps to the origin: eye (0, 0, 5) with
    // forward (0, 0, -1) gives offs[2] = 5.
    for (int k = 0; k < 3; ++k)
        out.offs[k] = -(double(rows[k]->x) * eye[0] + double(rows[k]->y) * eye[1] + double(rows[k]->z) * eye[2]);
}

void CameraView::getHairViewSettings(HairViewSettings& out) {
    out = HairViewSettings();
    out.cameraPosition = ZkUtils::Vector(0, 0, 0);
    // Radians to pixels across the image height.
    out.angleToCost = float(imageHeight) / (2.0f * std::atan(tanHalfHeight));
    // A non-positive pixelsPerStep falls back to a factor of 1 instead of dividing by it.
    out.costFactor = pixelsPerStep > 0.0f ? 1.0f / pixelsPerStep : 1.0f;
    out.tangentEndMode = 0;
    out.simplifyWeight = this;
}

float CameraView::getDistance(const ZkUtils::Vector& point) {
    const double d[3] = {point.x - eye[0], point.y - eye[1], point.z - eye[2]};
    const double distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) * distanceScale;
    // One pixel spans 2 tan(fov / 2) / imageHeight per unit of distance.
    const double radius = 0.5 * pixelsAcross * distance * 2.0 * tanHalfHeight / std::max(imageHeight, 1);
    // Ten units away with the defaults: radius 0.5 · 10 · 0.72 / 480 = 0.0075, area ≈ 1.77e-4;
    // max(imageHeight, 1) keeps a zero height from dividing by zero.
    return float(3.141592 * radius * radius);
}

float CameraView::weightAt(const ZkUtils::Vector& p) {
    // Points at or behind the eye, or with a NaN z, get the edge weight.
    if (!(p.z > 0.0f)) return 0.5f;
    const float off = std::sqrt(p.x * p.x + p.y * p.y) / (p.z * tanHalfHeight);
    // A NaN off counts as the edge. For example, p = (0.18, 0, 1) gives off 0.5 and weight 0.25.
    return 0.5f * std::min(1.0f, off == off ? off : 1.0f);
}

} // namespace renderhost
