// View-dependent processing of hair strands before they become render
// geometry.
//
// processHairStrands merges consecutive segments of each strand while their
// summed on-screen cost stays at most 1 and redraws every merged span as a
// cubic curve through its end points (end tangents from the neighbouring
// points) in as many steps as its cost, truncated; widths, width-scaled
// tangents, map values and the two extra colour arrays are blended along.
// Far strands so lose points and near ones gain curve points. Fixed mode
// takes spans of two segments and a fixed number of steps instead. A second
// description (the end of a motion interval) is processed in step with the
// first so both keep equal point counts. The results are written back into
// the description and data records, with the new point count of every
// strand.
//
// The cost of a segment A-B is |B - A| / min(distance of A, distance of B
// from the camera), divided by 1 + 7w (clamped to [1, 4]) for the view's
// simplify weight w, times angleToCost * costFactor.
//
// Robustness: a zero-length end chord gives an unmirrored end tangent, the
// steps of a span are at most kMaxSpanSteps, a cost that is not a number
// counts as 1, strands are read only within the points their record holds,
// and an end strand shorter than its start strand is read at its last point
// beyond its end.
#pragma once

#include "foundation/core/vecmath.h"
#include "meshfile/voxels/renderdata.h"
#include "meshfile/voxels/view_params.h"

namespace ZkUtils {

// Most curve steps of one span, whatever its cost.
constexpr int kMaxSpanSteps = 256;

struct HairProcessParams {
    HairViewSettings view;       // camera position through the view's last field
    int hasTransform = 0;        // 1: points are brought into camera space first
    TransformKey objectToCamera{Matrix::identity(), 0, {0.0, 0.0, 0.0}};
};

// Processes desc (with data, which receives the results; null: desc's own
// data) and, when endDesc is given, endDesc with endData in step.
void processHairStrands(HairRenderDesc* desc, HairRenderData* data, HairRenderDesc* endDesc,
                        HairRenderData* endData, const HairProcessParams* params);

// The same for setCount descriptions at once (datas may be null); spans are
// merged by the mean cost over the sets, and in fixed mode every span is one
// segment.
void processHairStrandSets(HairRenderDesc** descs, HairRenderData** datas, int setCount,
                           const HairProcessParams* params);

// Lengthens width vectors shorter than minPixels pixels at their point's
// distance (fov in radians over imageWidth pixels); never shortens one and
// leaves zero vectors alone. Nothing when minPixels < 1e-6.
void applyMinPixelWidth(int count, const Vector* points, Vector* widthVectors, float minPixels,
                        const Vector& cameraPosition, float fieldOfView, int imageWidth);

struct ResampleContext {
    const Vector* sourcePoints = nullptr;
    RefArray<Vector>* destPoints = nullptr;   // allocated here to totalNewPoints
    const float* sourceWidths = nullptr;      // may be null
    RefArray<float>* destWidths = nullptr;    // may be null
    const RefArray<int>* newCounts = nullptr; // per strand; its count is the strand count
    const int* oldCounts = nullptr;
    int totalNewPoints = 0;
    const TransformKey* transform = nullptr;  // applied to the positions when given
};

// Resamples every strand uniformly to its new point count: point j of m lies
// at j/(m-1) of the old strand (a strand of one point takes the old first
// point); a strand with no old points gives zero points and widths.
void resampleStrands(const ResampleContext& context);

// 1 when some strand's point count differs between a and b (over a's
// strands; a strand b lacks differs), else 0.
int strandCountsDiffer(const HairRenderData* a, const HairRenderData* b);

// The curve tangents of one strand (exposed for tests): n = 2 both
// (p1 - p0) / 2; inside (p[k+1] - p[k-1]) / 2; ends one-sided (endMode != 0)
// or mirrored about the end chord (endMode 0). Nothing for n < 2.
void computeCurveTangents(int endMode, const Vector* p, int n, Vector* out);

} // namespace ZkUtils
