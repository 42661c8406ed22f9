// Turning a time into the samples to read and their blend weight, and an
// archive matrix into a transform key.
//
// findSampleInterval(t, timing, numSamples, floorIndex, ceilIndex) -> alpha:
//   n = numSamples, or 1 when it is 0; floorIndex = ceilIndex = the floor
//   sample of t. When t lies within 1e-4 of the floor sample's time (or is not
//   a number) the result is 0. Otherwise the ceil sample is found; when it is
//   the floor sample (t before the first or after the last sample, one
//   sample) the result is 0. Otherwise alpha = (t - tf) / (tc - tf), the weight
//   of the ceil sample; when it lies within 1e-4 of 1, t counts as on the ceil
//   sample: floorIndex = ceilIndex and the result is 0.
//   So 0 means "floorIndex alone"; anything else lies strictly between 0 and
//   1 and means "blend floorIndex and ceilIndex with alpha on the ceil".
//   Whatever the timing holds, the result is finite and in [0, 1) and the
//   indices lie in [0, n - 1]: a step that is not positive or a weight that
//   is not a finite number gives the floor sample alone.
//
// toTransformKey(m, out): key vector i = row i of m's upper 3x3 (as floats),
//   offset = m's fourth row (x, y, z) in double. Archive matrices act on row
//   vectors, so row i is the image of axis i; the fourth column is not read.
#pragma once

#include <cstdint>

#include <Imath/ImathMatrix.h>

#include "alembic_reader/archive/sample_timing.h"
#include "foundation/core/vecmath.h"

namespace ZkUtils {

// Times closer than this to a sample count as on it.
constexpr double kSampleTimeTolerance = 1e-4;

double findSampleInterval(double t, const SampleTiming& timing, uint64_t numSamples, int64_t& floorIndex,
                          int64_t& ceilIndex);

void toTransformKey(const Imath::M44d& m, TransformKey& out);

} // namespace ZkUtils
