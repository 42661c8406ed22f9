// The render side of a loaded voxel: its channels become a description that
// the host's RenderGeometryFactory (set with setGeometryFactory) makes a
// RenderGeometry from; the geometry lives under a use count, its tree is
// built on the first acquire, and rays and bunches are answered against it.
// A voxel read as a point-cloud level answers through the level's
// PointCloudAccel instead and reports each hit in polar coordinates on the
// hit disk: first barycentric the angle from the disk's reference axis
// n x (0, 1, 0) (the x axis for a normal along y, third barycentric -1 then,
// else 1), second the distance from the centre (angle 0 at the centre).
//
// Calling order: acquireRenderGeometry before a voxel is traced, the
// intersections while it is held, releaseRenderGeometry once per acquire.
// Acquire and release take the voxel's render lock (the tree is built and
// its memory measured under it); the intersections take none, and a voxel
// must not be released while it is traced.
//
// Times t0 and t1 are in the units of the velocity channels: a moving
// position is the stored one plus velocity times the time.
#pragma once

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/ray_records.h"

namespace ZkUtils {
class ThreadManager;
}

// Motion values of acquireRenderGeometry and createRenderGeometry.
enum RenderMotion { RENDER_STATIC = 0, RENDER_MOVING = 1, RENDER_STATIC_AT_START = 2 };

// Makes the geometry of the voxel's kind (1 mesh, 2 hair, 3 particles):
// static for motion 0 and 2, moving over [t0, t1] for 1; null for another
// motion, no kind or no factory.
RenderGeometry* createRenderGeometry(MeshVoxel* voxel, int motion, float t0, float t1);
RenderGeometry* createStaticRenderGeometry(MeshVoxel* voxel, int kind);
RenderGeometry* createMovingRenderGeometry(MeshVoxel* voxel, int kind, float t0, float t1);

// Fill the render-data record's hair and particle descriptions from the
// voxel's channels (hair strands simplified for the voxel's view when it
// asks for it). Hair never takes map values with skipMap.
void prepareStaticHair(MeshVoxel* voxel, HairRenderDesc* desc, bool skipMap);
void prepareMovingHair(MeshVoxel* voxel, HairRenderDesc* start, HairRenderDesc* end, float t0, float t1,
                       bool skipMap);
void prepareStaticParticles(MeshVoxel* voxel, ParticleRenderData* data);
void prepareMovingParticles(MeshVoxel* voxel, ParticleRenderData* start, ParticleRenderData* end, float t0,
                            float t1);
// Hands the geometry the voxel's face count and face infos.
void passFaceInfo(RenderGeometry* geometry, MeshVoxel* voxel);

// Counts one use; the first makes the geometry (or, for a point-cloud level,
// its acceleration) and builds its tree on the thread manager (null: this
// thread). Answers the bytes newly held (0 when it only counted). Motion 1
// falls back to static geometry when the voxel does not move.
int32_t acquireRenderGeometry(MeshVoxel* voxel, ZkUtils::ThreadManager* threads, int motion, float t0,
                              float t1);
// Counts one use down; the last frees what the first made and answers its
// bytes (0 otherwise). A release without a use counts nothing.
int32_t releaseRenderGeometry(MeshVoxel* voxel);

// Nearest hit of the held voxel: non-zero and the ray's hit fields written.
// Hit ids are idBase plus the geometry's own numbering; a point-cloud hit's
// id is (idBase << 16) XOR the hit disk's address, in 64 bits.
int intersectVoxelRay(MeshVoxel* voxel, RayRecord* ray, int idBase);
// The same for every lane of the bunch.
void intersectVoxelRayBunch(MeshVoxel* voxel, RayBunch* rays, HitBunch* hits, int idBase);
