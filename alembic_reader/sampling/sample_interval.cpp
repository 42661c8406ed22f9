// Floor and ceil samples of a time with the blend weight; matrices to keys.
#include "alembic_reader/sampling/sample_interval.h"

#include <cmath>

namespace ZkUtils {

double findSampleInterval(double t, const SampleTiming& timing, uint64_t numSamples, int64_t& floorIndex,
                          int64_t& ceilIndex)
{
    const uint64_t n = numSamples ? numSamples : 1;
    const SampleAtTime f = timing.floorSample(t, n);
    floorIndex = ceilIndex = int64_t(f.index);
    const double d = t - f.time;
    if (!(std::fabs(d) >= kSampleTimeTolerance)) return 0.0;  // on the floor sample, or not a number
    const SampleAtTime c = timing.ceilSample(t, n);
    if (c.index == f.index) return 0.0;
    const double step = c.time - f.time;
    const double alpha = d / step;
    if (!(step > 0.0) || !(alpha > 0.0) || !std::isfinite(alpha)) return 0.0;
    ceilIndex = int64_t(c.index);
    // With samples at times 0 and 1, t = 0.25 gives floor 0, ceil 1 and alpha 0.25; t = 0.99995
    // gives alpha within the tolerance of 1, so both indices become 1 and the result is 0.
    if (std::fabs(1.0 - alpha) < kSampleTimeTolerance || alpha >= 1.0) {
        floorIndex = ceilIndex;
        return 0.0;
    }
    return alpha;
}

void toTransformKey(const Imath::M44d& m, TransformKey& out)
{
    // The upper 3x3 part is narrowed to float while the offset stays in double, so large
    // translations keep their precision.
    out.m.a = Vector(float(m[0][0]), float(m[0][1]), float(m[0][2]));
    out.m.b = Vector(float(m[1][0]), float(m[1][1]), float(m[1][2]));
    out.m.c = Vector(float(m[2][0]), float(m[2][1]), float(m[2][2]));
    out.offs[0] = m[3][0];
    out.offs[1] = m[3][1];
    out.offs[2] = m[3][2];
}

} // namespace ZkUtils
