// The stand-in host's view of a pinhole camera, as the mesh-file readers
// and the render side ask for it: the level view (field of view, image
// height, camera position), the measure by which a voxel's reader picks its
// point-cloud level (below), the world-to-camera
// transform, and hair simplification for the image: a segment costs about
// its length in pixels over `pixelsPerStep`, and strands away from the view's
// axis are simplified more (weight growing from 0 on the axis to 1/2 at the
// image's edge).
//
// The point-cloud level: the reader takes the finest level whose smallest
// disk area exceeds the measure the view gives for the voxel's centre (and
// the full mesh while even the finest disks are more than twice as wide as
// that asks). The measure is therefore an area: that of a disk `pixelsAcross`
// pixels wide at the centre's distance from the eye, the distance taken times
// `distanceScale` (above 1: coarser levels). Levels halve their disks, so the
// level chosen has disks from one to two times `pixelsAcross` wide.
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
    float pixelsAcross = 1.0f;  // the narrowest disks a point-cloud level may draw
    float pixelsPerStep = 4.0f;
    bool hairProcessing = true;

    void getLevelView(float* fieldOfView, float* imageSize, ZkUtils::Vector* cameraPosition,
                      const bool* levelViewFlag) override;
    int isHairProcessingOn() override { return hairProcessing ? 1 : 0; }
    void getWorldToCamera(TransformKey& out) override;
    void getHairViewSettings(HairViewSettings& out) override;
    // The area of a disk pixelsAcross pixels wide at the point (see above).
    float getDistance(const ZkUtils::Vector& point) override;
    float weightAt(const ZkUtils::Vector& cameraSpacePoint) override;
};

} // namespace renderhost
