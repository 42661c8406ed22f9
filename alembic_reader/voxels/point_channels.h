// The per-point channels of hair and particle voxels, and their boxes.
//
// Hair points and particles are read the same way: positions from the
// schema's P at t, a width per point from a float parameter, a movement
// over the sample interval per point from ".velocities" (or from the
// positions at t + dt), and a box that covers the points at t and their
// moved places at t + dt grown by the largest width. Only the channel ids,
// the channel the points depend on and the layout flag differ:
//
//   hair       ids 14, 16, 17   depId CH_HAIR_STRANDS   flags CHF_PER_VERTEX
//   particles  ids 30, 31, 32   depId 0                 flags CHF_PER_PARTICLE
//
// Counts: every maker takes the point count of the positions it goes with
// and makes no channel from values of another count, so no channel ever
// holds fewer elements than its points. A width parameter holding a single
// value gives that value to every point (a constant width). A build checks
// the properties that hold one value per point by their nature (velocities,
// point ids, particle widths) with requirePointCount first: values of
// another count mean a damaged sample, and the voxel fails with the reason
// rather than lose them (or, with no positions, its points).
//
// Movement channels hold displacement over dt, not a rate: velocity x dt,
// then x the file's velocity scale when that is not 1.
//
// Absent is not unreadable: a parameter or property the object does not
// have, or one without samples, makes no channel (false); one it has whose
// sample cannot be read throws ExceptionMsg with the reason, as positions do.
//
// The makers read only their arguments: the box functions run without the
// file's load lock, beside builds of the same reader.
#pragma once

#include <cstdint>

#include "alembic_reader/schema/geom_param.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

class AlembicVoxel;

// Ids and layout of one reader's point channels.
struct PointChannelLayout {
    uint16_t positionsId;
    uint16_t widthsId;
    uint16_t velocitiesId;
    uint16_t depId;
    uint32_t flags;
};

extern const PointChannelLayout kHairPointLayout;
extern const PointChannelLayout kParticleLayout;

// Throws ExceptionMsg with the reason when the sample of property that a
// read at t takes (the floor sample) holds values whose count is neither
// count nor, with oneForAll, 1. An invalid property or one without samples
// passes; one whose sample cannot be read throws.
void requirePointCount(const ArrayProperty& property, double t, int count, bool oneForAll);

// Positions at t (blended between samples when blend); *count = the number
// of points. False, *count = 0 and no channel when there are none; a sample
// that cannot be read throws ExceptionMsg with the reason.
bool readPointPositions(MeshChannel& out, const PointChannelLayout& layout, const ArrayProperty& positions, double t,
                        bool blend, int* count);

// Widths of count points from the values of a float parameter at t (its
// index property is not applied): value i x scale, then x 0.5 when halve
// (a diameter stored, a radius wanted). A parameter of one value gives it to
// every point. False for an invalid parameter, one without samples or one
// whose value count is neither count nor 1. *valueCount (when given) = the
// values the parameter holds at t, -1 when it has no sample to read.
bool readPointWidths(MeshChannel& out, const PointChannelLayout& layout, const GeomParam& widths, double t, bool blend,
                     int count, float scale, bool halve, int* valueCount = nullptr);

// count copies of value.
void fillPointWidths(MeshChannel& out, const PointChannelLayout& layout, int count, float value);

// Movement of count points over dt from a velocity property (float32 x 3)
// at t. False when the property is invalid, has no samples, or its count
// differs from count.
bool readPointVelocities(MeshChannel& out, const PointChannelLayout& layout, const ArrayProperty& velocities,
                         double t, float dt, bool blend, int count, float velocityScale);

// Movement from the positions channel to the positions at t + dt. False
// when those hold another number of points.
bool pointVelocitiesFromPositions(MeshChannel& out, const PointChannelLayout& layout, const ArrayProperty& positions,
                                  const MeshChannel& points, double t, float dt, bool blend, float velocityScale);

// What a point reader's precise box reads.
struct PointBoxSource {
    const ArrayProperty* positions;
    const ArrayProperty* velocities;  // may be invalid
    const GeomParam* widths;          // may be invalid
    bool halveWidths;
    bool blend;                       // samplers blend between samples
    bool endFromPositions;            // without velocities, the end points are P at t + dt
    float widthScale;
    float velocityScale;
};

// The precise box over [t, t + dt]: every point at t through the world
// transform at t, and its place at t + dt (moved by its velocity, or P at
// t + dt) through the transform at t + dt; grown on every side by the
// largest width (widthScale when the widths cannot be read). Empty without
// points.
void pointMotionBox(StaticBox& out, const AlembicVoxel& reader, const PointBoxSource& source, double t, float dt);

// The stored box of the floor sample of t (blended with the ceil sample
// when blend and t lies between two samples), through the world transforms
// at t and t + dt. Empty when the stored box is.
void storedPointBox(StaticBox& out, const AlembicVoxel& reader, const ScalarProperty& selfBounds,
                    const SampleTiming& timing, uint64_t numSamples, double t, float dt, bool blend);

} // namespace ZkUtils
