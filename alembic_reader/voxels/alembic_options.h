// Options and frame timing of an Alembic mesh file.
//
// AlembicFileOptions holds every option a caller sets on the file (through
// the MeshFile setters or the versioned MeshFileParams record) with its
// default, and the time range the archive's samples span. The readers read
// these at every build and box query; the owning thread sets them before it
// opens the file or while no other thread uses it.
//
// Time: frame f of the file is Alembic time startTime + f / fps, so frame 0 is
// the first sample. Without motion blur a request is the current frame's
// time and lasts one frame. With motion blur, motion sample i of n (a
// SubframeKey: low 16 bits i, high 16 bits n, n = 0 meaning motionSamples)
// starts at the shutter opening, currentFrame + shutterCenter - shutterLength
// / 2, plus i * shutterLength / n frames, and lasts shutterLength / n frames.
//
// Bad values are refused so that no time becomes NaN or infinite: an fps or a
// current frame that is not a finite number (fps also at or below 0), and
// non-finite shutter or velocity values, leave the option as it was; a sample
// count below 1 counts as 1.
//
// Frame range: the frames are those the samples read by open span at fps.
// A range that no archive can mean is refused (checkTimeRange): a sample
// time that is not a finite number, more frames than kMaxFrames (frames
// reach the readers as float numbers, which name every whole frame only up
// to 2^24), or more than kMaxFramesPerSample frames for each sample the
// objects that set the range hold in the file (a constant property holds one
// sample for all its frames). So the frames of an opened archive grow with
// the size of the file, never with a time or count read from it alone.
#pragma once

#include <cstdint>

#include "foundation/core/charstring.h"
#include "foundation/core/error.h"
#include "meshfile/voxels/meshinterface.h"

namespace ZkUtils {

struct AlembicFileOptions {
    // Time range of every sample read by open (widened as a minimum and a
    // maximum); startTime above endTime until a sample time was read.
    double startTime = 3.4028234663852886e38;
    double endTime = -3.4028234663852886e38;
    // What set the range: the samples it holds in the file, and whether a
    // time that is not a finite number was met.
    uint64_t rangeSamples = 0;
    bool rangeNotFinite = false;
    float fps = 24.0f;
    float frameOffset = 0.0f;      // -(fps * startTime); 0 while there is no time range
    float currentFrame = 1.0f;
    int sortByName = 0;            // readers sorted by full name after the walk
    int flipFlags = 0;             // 2: normals negated; 4: triangles' corners 0 and 2 swapped
    int motionBlur = 0;
    int motionSamples = 1;
    float shutterLength = 1.0f;    // frames
    float shutterCenter = 0.5f;
    int smoothNormals = 0;
    float smoothAngle = 30.0f;
    int preciseBounds = 0;
    int maxPreviewFaces = 10000;
    int maxPreviewStrands = 1000;
    int maxPreviewParticles = 20000;
    int splitByFaceSets = 1;
    int applyParentXforms = 1;
    int useFullNames = 0;
    float hairWidthScale = 1.0f;
    float particleSizeScale = 1.0f;
    float velocityScale = 1.0f;
    int noHairInstancing = 0;
    int buildingPreview = 0;
    CharString velocityAttrName;
    int subdivisionEnable = 0;
    VoxelSubdivSettings subdivision{0, 1, 1, 0, 1};  // used with subdivisionEnable, see alembic_mesh.h
    CharString paramsText;
    int instancing = 0;            // readers with equal property digests become instances

    static constexpr uint32_t kFlipNormals = 2;
    static constexpr uint32_t kFlipWinding = 4;
    // Limits of the frame range (see the top of this file).
    static constexpr double kMaxFrames = 16777216.0;
    static constexpr double kMaxFramesPerSample = 65536.0;

    // Stores fps (refused unless finite and above 0), then the frame offset.
    void setFps(float value);
    // Refused unless finite.
    void setCurrentFrame(float frame);
    // Reads the record's fields up to its version and writes the frame
    // offset through frameOffsetOut when given.
    void applyParams(const MeshFileParams& params);

    bool hasTimeRange() const { return startTime <= endTime; }
    // Widens the time range to hold [t0, t1], the times of something that
    // holds heldSamples samples in the file; a time that is not a finite
    // number is not taken and marks the range (checkTimeRange refuses it).
    void widenTimeRange(double t0, double t1, uint64_t heldSamples = 1);
    // Why the time range cannot be the file's frames at the current fps
    // (not finite, more than kMaxFrames frames, or more than
    // kMaxFramesPerSample frames per sample held); no error when it can, and
    // without a time range.
    [[nodiscard]] ErrorChain checkTimeRange() const;
    // frameOffset = -(fps * startTime), computed in double; 0 without a
    // time range.
    void updateFrameOffset();

    // Alembic time t of a motion sample and the time dt to the next one;
    // always finite.
    void sampleTime(SubframeKey key, double* t, float* dt) const;
    // frameSpan as an int, INT_MAX at most; 0 without a time range.
    int numFrames() const;
    // floor((endTime - startTime) * fps + 0.5) + 1, the frames the time
    // range spans at fps, in double (not finite for a range too wide).
    double frameSpan() const;
};

} // namespace ZkUtils
