// AlembicPreview: the last voxel of an AlembicMeshFile, a light stand-in for
// the whole file that viewers draw.
//
// The preview voxel holds, in world space, a thinned copy of every visible
// mesh, hair and particle object (and of each of its instances) within the
// file's three budgets (maxPreviewFaces, maxPreviewStrands,
// maxPreviewParticles), the object-info list of each kind present, the file's
// sets data, the parameter text and the frame offset:
//
//   CH_VERTICES, CH_FACES, CH_FACE_INFO   kept triangles, three own corners each
//   CH_OBJECT_INFOS                       ObjectInfoList of the mesh readers
//   CH_HAIR_VERTICES, CH_HAIR_STRANDS     kept strands (strand counts flagged
//                                         CHF_FACE_INDICES, as previews carry them)
//   CH_HAIR_OBJECT_INFOS                  ObjectInfoList of the hair readers
//   CH_PARTICLE_POSITIONS, _WIDTHS        kept particles and their radii
//   CH_PARTICLE_OBJECT_INFOS              ObjectInfoList of the particle readers
//   CH_SETS_DATA                          always
//   CH_PARAMS_TEXT                        when the file has a parameter text
//   CH_FRAME_OFFSET                       when |frameOffset| > 0.001
//
// Thinning: meshes and hair keep every k-th triangle or strand of each voxel
// (k = ceil(total / budget), the first always), so a kind holds at most its
// budget plus one primitive per reader (when the readers' counts match their
// voxels; the channels are sized from what is really kept either way).
// Particles are thinned evenly over the whole file to at most the budget. A
// kind whose total is 0, or whose budget is 0, keeps nothing; geometry
// channels that would be empty are left out, the object infos stay.
//
// Object infos: one entry per reader of the kind in reader order (hidden
// readers and instances included): its object id, name (the full path with
// useFullNames), voxel range [i, i + 1), the run of preview primitives its
// passes kept and the counts of the voxels it was read from. The reader's
// objectInfoIndex is its entry's position.
//
// The build reads the other readers' voxels into voxels of its own, reduced
// (the file's buildingPreview option is set for the build and cleared on
// every way out), at the preview's own time, and frees them itself: the
// shared voxel cache never holds a reduced voxel. It runs under the file's
// load lock, so no other build sees the option set. A reader whose voxel
// cannot be built, or whose data is damaged, contributes nothing; running out
// of memory fails the whole build with std::bad_alloc (the cache then leaves
// the preview unbuilt, so a later request builds it again).
#pragma once

#include "alembic_reader/voxels/alembic_voxel.h"

namespace ZkUtils {

class AlembicPreview : public AlembicVoxel {
public:
    explicit AlembicPreview(AlembicMeshFile* file) : AlembicVoxel(file) {}

    // VF_PREVIEW alone: the extra flags never show.
    uint32_t getFlags() const override { return VF_PREVIEW; }
    // The box of every mesh, hair and particle reader over [t, t + dt].
    void getBBox(StaticBox& out, double t, float dt) const override;
    MeshVoxel* readVoxel(int voxelIndex, double t, float dt) override;
};

} // namespace ZkUtils
