// What a renderer hands to mesh-file readers and to the render side: the
// view that level-of-detail loading refines for and that hair strands are
// simplified for, the distance of a point from the camera, and the binding of
// a material name. The renderer implements these; the library only calls the
// operations below.
#pragma once

#include "foundation/core/charstring.h"
#include "foundation/core/vecmath.h"

struct MaterialBinding;

// The renderer's weight of a camera-space point for hair simplification:
// 3/7 or more divides a segment's on-screen cost by 4, 0 or less keeps it.
class HairSimplifyWeight {
public:
    virtual ~HairSimplifyWeight() {}
    virtual float weightAt(const ZkUtils::Vector& cameraSpacePoint) = 0;
};

// The view's settings for hair simplification, in the order the strand
// processing keeps them. Fields marked "view's own" are not read by the
// library.
struct HairViewSettings {
    ZkUtils::Vector cameraPosition{0.0f, 0.0f, 0.0f};  // in camera space
    float ownFloat0 = 0.0f;                 // view's own
    int ownInt0 = 0;                        // view's own
    float fixedSteps = 0.0f;                // curve steps per span in fixed mode
    int fixedMode = 0;                      // non-zero: spans of two segments, fixed steps
    float ownFloat1 = 0.0f;                 // view's own
    float angleToCost = 1.0f;               // cost multiplier (e.g. pixels per radian)
    float costFactor = 1.0f;                // second cost multiplier
    int tangentEndMode = 0;                 // 0: mirrored end tangents; else one-sided
    HairSimplifyWeight* simplifyWeight = nullptr;  // borrowed; may be null
    float ownFloat2 = 0.0f;                 // view's own
};

// The view of one loading call. Kept (borrowed) by the voxels loaded with it.
class ViewParams {
public:
    virtual ~ViewParams() {}
    // Fills the field-of-view angle (radians), the image size (pixels) and
    // the camera position. levelViewFlag is the reader's setting, passed
    // through; its meaning is the view's.
    virtual void getLevelView(float* fieldOfView, float* imageSize,
                              ZkUtils::Vector* cameraPosition, const bool* levelViewFlag) = 0;
    // Non-zero: hair voxels loaded with this view are simplified for it.
    virtual int isHairProcessingOn() { return 0; }
    // The transform from world to camera space.
    virtual void getWorldToCamera(TransformKey& out)
    {
        out.m = Matrix::identity();
        out.offs[0] = out.offs[1] = out.offs[2] = 0.0;
    }
    virtual void getHairViewSettings(HairViewSettings& out) { out = HairViewSettings(); }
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
