// Services for renderers that read mesh files: the frame of an animated file
// at a render time, and the voxel that an instance voxel refers to.
#pragma once

#include <cstdint>

class MeshVoxel;
class ViewParams;
namespace ZkUtils {
class MeshInterface;
}

enum AnimationMode { ANIM_LOOP = 0, ANIM_ONCE = 1, ANIM_PING_PONG = 2, ANIM_STILL = 3 };

// The frame shown at `time` of an animation of `count` frames from `start`,
// with x = (time - start) * speed + offset:
//   once       start + x clamped to [0, count - 1]
//   ping-pong  start + h, h running 0 .. count - 1 and back (period
//              2 * count - 2); *outSpeed is -speed on the way back
//   still      start + offset clamped to [0, count - 1]; *outSpeed 0
//   loop (any other mode)  start + x wrapped into [0, count)
// *outSpeed (when not null) is speed unless said otherwise. An animation too
// short for its mode (below 1 frame, below 2 for ping-pong) gives start.
double mapAnimationFrame(double time, int mode, int start, int count, double offset,
                         double speed, double* outSpeed);

// Replaces an instance voxel (channel 48 names the voxel it instances) by the
// voxel it refers to, loaded from source with the view; the instance is
// released. 1 when *voxel is a voxel afterwards (also when it needs no
// replacing); 0 for a null source or voxel, and when the referred voxel is
// not one of source's or cannot be had (*voxel is then null).
int followVoxelReference(ZkUtils::MeshInterface* source, MeshVoxel** voxel, uint64_t* memUsage,
                         ViewParams* view);
