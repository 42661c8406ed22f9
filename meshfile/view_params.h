// What a renderer hands to mesh-file readers: the view that level-of-detail
// loading refines for, the distance of a point from the camera, and the
// binding of a material name. The renderer implements these; the readers
// only call the operations below.
#pragma once

#include "foundation/charstring.h"
#include "foundation/vecmath.h"

struct MaterialBinding;

// The view of one loading call. Kept (borrowed) by the voxels loaded with it.
class ViewParams {
public:
    virtual ~ViewParams() {}
    // Fills the field-of-view angle (radians), the image size (pixels) and
    // the camera position. levelViewFlag is the reader's setting, passed
    // through; its meaning is the view's.
    virtual void getLevelView(float* fieldOfView, float* imageSize,
                              ZkUtils::Vector* cameraPosition, const bool* levelViewFlag) = 0;
};

// Distance of a point (a voxel's box centre) from the camera.
class DistanceProvider {
public:
    virtual ~DistanceProvider() {}
    virtual float getDistance(const ZkUtils::Vector& point) = 0;
};

// The host's binding of a material name.
class MaterialResolver {
public:
    virtual ~MaterialResolver() {}
    virtual void resolve(MaterialBinding& out, const CharString& name) = 0;
};
