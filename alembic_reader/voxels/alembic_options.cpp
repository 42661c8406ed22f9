// Option setters, the MeshFileParams record and the time of a motion sample.
#include "alembic_reader/voxels/alembic_options.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace ZkUtils {
namespace {

// A double narrowed to float without leaving the float range.
float toFloat(double v)
{
    // kMax is the largest finite float; a double beyond it on either side is clamped to it, so the
    // narrowing gives a finite value instead of an infinity.
    const double kMax = 3.4028234663852886e38;
    if (v > kMax) return float(kMax);
    if (v < -kMax) return float(-kMax);
    return float(v);
}

} // namespace

void AlembicFileOptions::setFps(float value)
{
    // A zero, negative, NaN or infinite fps is ignored, which keeps the divisions by fps in
    // sampleTime and frameSpan finite. The frame offset is recomputed because it depends on fps.
    if (!std::isfinite(value) || value <= 0.0f) return;
    fps = value;
    updateFrameOffset();
}

void AlembicFileOptions::setCurrentFrame(float frame)
{
    // A non-finite frame is dropped, and the previous current frame stays.
    if (std::isfinite(frame)) currentFrame = frame;
}

void AlembicFileOptions::applyParams(const MeshFileParams& p)
{
    // These two fields are read for every record version. Each later field is read only when the
    // record's version includes it, so the fields of an older record are never touched.
    sortByName = p.sortByName;
    flipFlags = p.flipFlags;
    // The offset written out comes from the current fps and start time; no field applied below
    // changes either of them.
    if (p.frameOffsetOut) *p.frameOffsetOut = frameOffset;
    if (p.version >= 258) velocityAttrName = p.velocityAttrName;
    if (p.version >= 259) {
        paramsText = p.paramsText;
        subdivisionEnable = p.subdivisionEnable;
        subdivision = p.subdivisionSettings;
    }
    if (p.version >= 260) instancing = p.instancing;
    if (p.version >= 261 && std::isfinite(p.velocityScale)) {
        velocityScale = p.velocityScale;
        // A velocity scale above 1 in magnitude turns precise bounds on (2.0 does, 0.5 does not).
        // Nothing here turns it back off when a later record lowers the scale.
        if (std::fabs(velocityScale) > 1.0f) preciseBounds = 1;
    }
    if (p.version >= 262) {
        motionBlur = p.motionBlur;
        // A sample count of 0 or -3 becomes 1.
        motionSamples = p.motionSamples < 1 ? 1 : p.motionSamples;
        if (std::isfinite(p.shutterLength)) shutterLength = p.shutterLength;
        if (std::isfinite(p.shutterCenter)) shutterCenter = p.shutterCenter;
    }
    if (p.version >= 263) noHairInstancing = p.noHairInstancing;
}

void AlembicFileOptions::widenTimeRange(double t0, double t1, uint64_t heldSamples)
{
    // A non-finite time never enters the range; it only sets the flag that checkTimeRange reports.
    if (!std::isfinite(t0) || !std::isfinite(t1)) {
        rangeNotFinite = true;
        return;
    }
    // The first times set the range: the initial bounds are only the float
    // range, and sample times may lie beyond it.
    if (!hasTimeRange()) {
        startTime = t0;
        endTime = t1;
    }
    // With a range of [1, 2], a call with 0.5 and 1.5 widens it to [0.5, 2].
    if (t0 < startTime) startTime = t0;
    if (t1 > endTime) endTime = t1;
    // The samples are summed so that checkTimeRange can weigh the frames spanned against the
    // samples that set them.
    rangeSamples += heldSamples;
}

ErrorChain AlembicFileOptions::checkTimeRange() const
{
    static const char* const src = "AlembicFileOptions::checkTimeRange";
    ErrorChain err;
    if (rangeNotFinite) return makeError(err, src, -1, "a sample time is not a finite number");
    if (!hasTimeRange()) return err;
    const double frames = frameSpan();
    if (!std::isfinite(frames))
        return makeError(err, src, -1, "the samples from time %g to %g span more frames than can be counted",
                         startTime, endTime);
    // Whole counts in full up to 15 digits, larger ones in short.
    char count[32];
    std::snprintf(count, sizeof count, frames < 1e15 ? "%.0f" : "%g", frames);
    if (frames > kMaxFrames)
        return makeError(err, src, -1,
                         "the samples from time %g to %g span %s frames at %g frames per second, more than the "
                         "%.0f frames a file can name",
                         startTime, endTime, count, double(fps), kMaxFrames);
    // With 10 samples held, at most 655360 frames are allowed, so a range spanning a million
    // frames is refused.
    if (frames > kMaxFramesPerSample * double(rangeSamples))
        return makeError(err, src, -1,
                         "the samples from time %g to %g span %s frames at %g frames per second, far more than "
                         "the %llu samples they hold can fill (%.0f frames per sample at most)",
                         startTime, endTime, count, double(fps), static_cast<unsigned long long>(rangeSamples),
                         kMaxFramesPerSample);
    return err;
}

void AlembicFileOptions::updateFrameOffset()
{
    // The offset is computed in double and then clamped to the float range. At 24 fps with
    // startTime 1.5 it is -36.
    frameOffset = hasTimeRange() ? toFloat(-(double(fps) * startTime)) : 0.0f;
}

void AlembicFileOptions::sampleTime(SubframeKey key, double* t, float* dt) const
{
    // Without a time range the start is 0, so frame f maps to time f / fps.
    const double start = std::isfinite(startTime) && hasTimeRange() ? startTime : 0.0;
    double time;
    float step;
    if (motionBlur) {
        // Key 0x00030001 gives i = 1 and n = 3. A high half of 0 falls back to motionSamples.
        const uint32_t i = key & 0xFFFFu;
        uint32_t n = key >> 16;
        if (n == 0) n = motionSamples < 1 ? 1u : uint32_t(motionSamples);
        const float len = shutterLength;
        const float a = shutterCenter + currentFrame;
        const float s = (float(i) * len) / float(n);
        // Take currentFrame 10, centre 0.5, length 1, n 2 and i 1. Then a = 10.5 and s = 0.5, and
        // the sample lies at frame 10.5 - 0.5 + 0.5 = 10.5, lasting 0.5 frames.
        time = (double(a) - double(len) * 0.5 + double(s)) / double(fps) + start;
        step = len / (float(n) * fps);
    } else {
        time = double(currentFrame / fps) + start;
        step = 1.0f / fps;
    }
    // When overflow makes a value non-finite, the time falls back to the start and the step to 0,
    // so callers always get finite values.
    if (!std::isfinite(time)) time = start;
    if (!std::isfinite(step)) step = 0.0f;
    if (t) *t = time;
    if (dt) *dt = step;
}

int AlembicFileOptions::numFrames() const
{
    if (!hasTimeRange()) return 0;
    const double x = frameSpan();
    // The negated comparison also sends a NaN span to INT_MAX.
    if (!(x < double(INT_MAX))) return INT_MAX;
    return int(x);
}

double AlembicFileOptions::frameSpan() const
{
    // From time 0 to 1 at 24 fps this gives floor(24.5) + 1 = 25 frames, since both ends count.
    return std::floor((endTime - startTime) * double(fps) + 0.5) + 1.0;
}

} // namespace ZkUtils
