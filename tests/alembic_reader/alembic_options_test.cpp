// Options of the Alembic mesh file: the MeshFileParams record by version,
// the time of a motion sample, the frame count and the refusal of values
// that would make a time NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "alembic_reader/voxels/alembic_options.h"

using namespace ZkUtils;

namespace {

AlembicFileOptions withRange(double start, double end)
{
    AlembicFileOptions o;
    o.widenTimeRange(start, end);
    o.updateFrameOffset();
    return o;
}

} // namespace

TEST(AlembicOptions, SampleTimes)
{
    // Each case sets the motion-blur switch and sample count in MeshFileParams, plus the current
    // frame and the subframe key. It then expects sampleTime to return time t in seconds and
    // sample step dt. Following the labels, key 0x30002 is sample 2 of 3, so t = (10 + 2/3) / 24
    // and dt = 1 / (24 * 3) = 1/72. Key 1 carries no count, so the count 4 comes from
    // motionSamples: t = (10 + 1/4) / 24 and dt = 1/96.
    struct Case {
        const char* what;
        int motionBlur, motionSamples;
        float frame;
        SubframeKey key;
        double t;
        float dt;
    } cases[] = {
        {"defaults: frame 1", 0, 1, 1.0f, 0, 1.0 / 24, 1.0f / 24},
        {"no blur ignores the key", 0, 1, 1.0f, 0x30002, 1.0 / 24, 1.0f / 24},
        {"blur, 3 samples, index 0", 1, 1, 10.0f, 0x30000, 10.0 / 24, 1.0f / 72},
        {"blur, 3 samples, index 2", 1, 1, 10.0f, 0x30002, (10.0 + 2.0 / 3) / 24, 1.0f / 72},
        {"blur, count from the option", 1, 4, 10.0f, 1, (10.0 + 0.25) / 24, 1.0f / 96},
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so nothing set by an earlier applyParams carries over.
        AlembicFileOptions o = withRange(0.0, 10.0);
        MeshFileParams p;
        // Every case relies on version 262 reading the motion-blur fields. Without blur, the key
        // is ignored and t is frame / 24.
        p.version = 262;
        p.motionBlur = c.motionBlur;
        p.motionSamples = c.motionSamples;
        o.applyParams(p);
        o.setCurrentFrame(c.frame);
        // The -1 sentinels make an output that sampleTime never writes fail the check, since every
        // expected value is positive.
        double t = -1;
        float dt = -1;
        o.sampleTime(c.key, &t, &dt);
        EXPECT_NEAR(t, c.t, 1e-6) << c.what;
        EXPECT_NEAR(dt, c.dt, 1e-7) << c.what;
    }
}

TEST(AlembicOptions, FrameCountAndOffset)
{
    AlembicFileOptions o = withRange(1.0, 2.0);
    // The range 1..2 s at 24 fps counts both ends, giving frames 24 to 48, which is 25 frames.
    // Changing the rate with setFps recomputes both values: at 30 fps that is 31 frames and offset
    // -30.
    EXPECT_EQ(o.numFrames(), 25);
    EXPECT_FLOAT_EQ(o.frameOffset, -24.0f);
    o.setFps(30.0f);
    EXPECT_EQ(o.numFrames(), 31);
    EXPECT_FLOAT_EQ(o.frameOffset, -30.0f);
    // A range of zero length still counts as one frame.
    EXPECT_EQ(withRange(3.0, 3.0).numFrames(), 1);

    // Nothing read yet: no frames and no offset, and setFps computes none.
    AlembicFileOptions none;
    none.setFps(24.0f);
    EXPECT_EQ(none.numFrames(), 0);
    EXPECT_EQ(none.frameOffset, 0.0f);
}

TEST(AlembicOptions, ParamsByVersion)
{
    // Starts at 99 so that a write through frameOffsetOut shows up.
    float offset = 99.0f;
    MeshFileParams p;
    p.version = 257;
    p.sortByName = 1;
    p.flipFlags = 4;
    p.frameOffsetOut = &offset;
    p.velocityAttrName = "vel";
    p.instancing = 1;
    p.velocityScale = -2.0f;
    p.noHairInstancing = 1;

    // At version 257, sort and flip flags are taken and the offset is written out, but the
    // velocity name and instancing are not read yet.
    AlembicFileOptions o = withRange(1.0, 2.0);
    o.applyParams(p);
    EXPECT_EQ(o.sortByName, 1);
    EXPECT_EQ(o.flipFlags, 4);
    EXPECT_FLOAT_EQ(offset, -24.0f);   // written even for 257
    EXPECT_TRUE(o.velocityAttrName.isEmpty());
    EXPECT_EQ(o.instancing, 0);

    // The same options object is reused, so each later applyParams adds the fields its version
    // reads on top of the earlier state.
    p.version = 261;
    o.applyParams(p);
    EXPECT_STREQ(o.velocityAttrName.cStr(), "vel");
    EXPECT_EQ(o.instancing, 1);
    EXPECT_EQ(o.velocityScale, -2.0f);
    EXPECT_EQ(o.preciseBounds, 1);      // |scale| above 1 turns precise boxes on
    // Version 261 reads the velocity fields and instancing but not noHairInstancing.
    EXPECT_EQ(o.noHairInstancing, 0);

    p.version = 300;                    // above 263 reads what 263 reads
    p.velocityScale = 0.5f;
    // A null velocity name clears the name stored by the previous call.
    p.velocityAttrName = nullptr;
    p.subdivisionEnable = 1;
    p.subdivisionSettings.level = 3;
    p.paramsText = "text";
    o.applyParams(p);
    EXPECT_EQ(o.noHairInstancing, 1);
    EXPECT_EQ(o.preciseBounds, 1);      // never cleared here
    EXPECT_TRUE(o.velocityAttrName.isEmpty());
    EXPECT_EQ(o.subdivisionEnable, 1);
    EXPECT_EQ(o.subdivision.level, 3);
    EXPECT_EQ(o.paramsText.buffer(), p.paramsText.buffer());   // shared, not copied
}

TEST(AlembicOptions, BadValuesNeverMakeATimeNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    AlembicFileOptions o = withRange(0.0, 10.0);
    // The options are reused across bad values. Zero, negative, NaN and infinite rates are each
    // refused, and fps stays 24.
    for (float bad : {0.0f, -24.0f, nan, inf}) {
        o.setFps(bad);
        EXPECT_EQ(o.fps, 24.0f) << bad;
    }
    // A NaN current frame falls back to frame 1.
    o.setCurrentFrame(nan);
    EXPECT_EQ(o.currentFrame, 1.0f);

    MeshFileParams p;
    p.version = 262;
    p.motionBlur = 1;
    // Zero samples, a NaN shutter length, an infinite shutter center and a NaN velocity scale are
    // each replaced by the defaults checked below.
    p.motionSamples = 0;
    p.shutterLength = nan;
    p.shutterCenter = inf;
    p.velocityScale = nan;
    o.applyParams(p);
    EXPECT_EQ(o.motionSamples, 1);
    EXPECT_EQ(o.shutterLength, 1.0f);
    EXPECT_EQ(o.shutterCenter, 0.5f);
    EXPECT_EQ(o.velocityScale, 1.0f);
    // The keys cover zero, an index with no count, a count with no index, and every bit set. None
    // of them may produce a non-finite t or dt.
    for (SubframeKey key : {0u, 1u, 0x10000u, 0xFFFFFFFFu}) {
        double t;
        float dt;
        o.sampleTime(key, &t, &dt);
        EXPECT_TRUE(std::isfinite(t)) << key;
        EXPECT_TRUE(std::isfinite(dt)) << key;
    }
}

TEST(AlembicOptions, TimeRangesNoArchiveCanHoldAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Each case gives a range, the number of samples the archive holds (passed to widenTimeRange),
    // the rate, and a substring the error must contain. Frames count both ends: end (2^24 - 1) /
    // 24 at 24 fps gives 16777216 frames, which is taken, while 2^24 / 24 gives 16777217, which is
    // refused. The span 0..10000 s gives 240001 frames at 24 fps but 10001 at 1 fps, and only the
    // 24 fps case is refused.
    const struct {
        const char* what;
        double start, end;
        uint64_t held;
        float fps;
        const char* reason;   // null: taken
    } cases[] = {
        {"240 samples over 10 seconds", 0.0, 10.0, 240, 24.0f, nullptr},
        {"one sample a long static shot holds", 0.0, 2730.0, 1, 24.0f, nullptr},   // 65521 frames
        {"the most frames a file can name", 0.0, (16777216.0 - 1.0) / 24.0, 1000, 24.0f, nullptr},
        {"a time that is not finite", 0.0, inf, 2, 24.0f, "a sample time is not a finite number"},
        {"a span the frames cannot count", -1.7e308, 1.7e308, 2, 24.0f, "span more frames than can be counted"},
        {"a time sampling far out", 1e306, 2e306, 2, 24.0f, "more than the 16777216 frames a file can name"},
        {"one frame past the names", 0.0, 16777216.0 / 24.0, 1000, 24.0f, "16777217 frames"},
        {"far more frames than samples", 0.0, 10000.0, 2, 24.0f,
         "span 240001 frames at 24 frames per second, far more than the 2 samples they hold"},
        {"the same at a slower rate", 0.0, 10000.0, 2, 1.0f, nullptr},
        {"times beyond the float range", 1e39, 1e39, 1, 24.0f, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rate is set before the range is widened, so frame counts use this case's fps.
        AlembicFileOptions o;
        o.setFps(c.fps);
        o.widenTimeRange(c.start, c.end, c.held);
        const ErrorChain err = o.checkTimeRange();
        if (!c.reason) {
            EXPECT_FALSE(err.isError()) << errorChainToString(err).cStr();
            continue;
        }
        // ASSERT stops the case here, so the message search never runs on a result that is not an
        // error.
        ASSERT_TRUE(err.isError());
        EXPECT_NE(std::string(errorChainToString(err).cStr()).find(c.reason), std::string::npos)
            << errorChainToString(err).cStr();
    }
    // No time range, nothing to refuse.
    EXPECT_FALSE(AlembicFileOptions().checkTimeRange().isError());
}
