// What a source voxel must hold for the voxelizer to write it whole.
//
// The voxelizer (voxelizer.h) refuses, rather than write part of, a voxel
// whose numbers are not finite (a position of its mesh, levels, hair or
// particles; a width of its hair or particles, which also may not be
// negative; a transform key; the box it is written with), whose elements its cut cannot
// place or would not carry whole into the pieces (SubdividerBase::error:
// indices past the vertices, strand counts past the points or short of
// them, channels missing, too short, repeated or flagged for another layout),
// or, written as it is, whose block cannot be written (checkVoxelBlock: a
// channel without its data). checkVoxelForWriting asks the same of one voxel
// without writing anything, so that a whole-file check refuses exactly what
// a write would, for the same reason.
#pragma once

#include <cstdint>

#include "foundation/core/error.h"
#include "foundation/core/vecmath.h"

class MeshVoxel;

namespace ZkUtils {

// How the voxelizer takes a voxel of these flags: cut as a mesh, hair or
// particles (the first of those flags that is set), or written as it is.
enum class CutKind { None, Mesh, Hair, Particles };
CutKind cutKindOf(uint32_t flags);

// The elements of a voxel that the pieces of its cut must hold between them
// (SubdividerBase::placedElements): its triangles (mesh), the points of its
// strands (hair), its particles; 0 for a voxel that is not cut.
int64_t elementsToPlace(CutKind kind, const MeshVoxel* voxel);

// In out, under source and code: the pieces of a cut hold `placed` of the
// voxel's `toPlace` elements ("its pieces hold 0 of its 11 hair points").
void makePiecesShortError(ErrorChain& out, const char* source, int code, CutKind kind, int64_t placed,
                          int64_t toPlace);

// The first position of the voxel (vertices of the mesh and of its levels,
// hair points, particles) that is not a finite number, or width (hair,
// particles) that is not a finite number of 0 or more, or transform key
// (channel 47) holding a number that is not finite, or the box's when box
// is given and a corner is not finite: an error naming the channel and
// element or key (or the box). No error when every one is sound; a null
// voxel has none.
ErrorChain checkVoxelNumbers(const MeshVoxel* voxel, const StaticBox* box);

// Why a write that cuts voxels (subdivideMeshToFile with subdivide on) could
// not write this voxel whole: checkVoxelNumbers (the box counts only for a
// voxel written with its own box, one that is not cut), then for a voxel
// that is cut the cut's reason, or a box of the cut that is not finite (a
// velocity or transform that is not), and for one written as it is the
// block writer's (checkVoxelBlock). No error when it could.
ErrorChain checkVoxelForWriting(MeshVoxel* voxel, const StaticBox& box, uint32_t flags);

} // namespace ZkUtils
