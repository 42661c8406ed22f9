// The stand-in host's view of a pinhole camera, as the mesh-file readers
// and the render side ask for it: the level view (field of view, image
// height, camera position), camera distances of voxels (times a scale, so a
// caller can ask for coarser point-cloud levels), the world-to-camera
// transform, and hair simplification for the image: a segment costs about
// its length in pixels over `pixelsPerStep`, and strands away from the view's
// axis are simplified more (weight growing from 0 on the axis to 1/2 at the
// image's edge).
#pragma once

#include "meshfile/voxels/view_params.h"

namespace renderhost {

class CameraView : public ViewParams, public DistanceProvider, public HairSimplifyWeight {
public:
    double eye[3] = {0.0, 0.0, 0.0};
    ZkUtils::Vector forward{0, 0, -1}, right{1, 0, 0}, up{0, 1, 0};  // unit, right-handed
    float tanHalfHeight = 0.36f;  // tangent of half the vertical field of view
    int imageHeight = 480;
    float distanceScale = 1.0f;
    float pixelsPerStep = 4.0f;
    bool hairProcessing = true;

    void getLevelView(float* fieldOfView, float* imageSize, ZkUtils::Vector* cameraPosition,
                      const bool* levelViewFlag) override;
    int isHairProcessingOn() override { return hairProcessing ? 1 : 0; }
    void getWorldToCamera(TransformKey& out) override;
    void getHairViewSettings(HairViewSettings& out) override;
    float getDistance(const ZkUtils::Vector& point) override;
    float weightAt(const ZkUtils::Vector& cameraSpacePoint) override;
};

} // namespace renderhost
