// Smoothed normals of a mesh voxel being read, from its own positions and
// triangles (the smoothed-normal computation of the mesh library).
//
// smoothVoxelNormals fills the normal channels from CH_VERTICES and CH_FACES:
//   - angle at or above 179.999 degrees: one area-weighted normal per vertex
//     (CH_NORMALS depId CH_FACES, no CH_NORMAL_FACES data);
//   - a smaller angle: normals split where neighbouring triangles meet at
//     more than the angle (CH_NORMALS depId CH_NORMAL_FACES, CH_NORMAL_FACES
//     with a normal-index triple per triangle).
// Normals have unit length; a zero sum (a vertex no triangle uses, face
// normals that cancel) stays the zero vector. Each computation is framed by
// the debugger lines "Start computing smooth normals" and "Finished
// computing smooth normals <seconds>", timed on the monotonic clock.
//
// MeshVoxelSmoothMeshCreator is the receiver that writes into the two
// channels; it is public for tests.
#pragma once

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/simplifiers/smoothed_normals.h"

namespace ZkUtils {

class MeshVoxelSmoothMeshCreator final : public SmoothedNormalsMeshCreator {
public:
    MeshVoxelSmoothMeshCreator(MeshChannel* normals, MeshChannel* normalFaces)
        : normals_(normals), normalFaces_(normalFaces)
    {
    }
    // CH_NORMALS of count zero normals, one per vertex.
    void init(int count) override;
    void add(int index, const Vector& n) override;
    void normalize() override;
    // CH_NORMALS (depId CH_NORMAL_FACES) and CH_NORMAL_FACES from the lists.
    void takeSplitNormals(Sequence<Vector>& normals, Sequence<int>& normalFaces) override;

private:
    MeshChannel* normals_;
    MeshChannel* normalFaces_;
};

// Fills normals (and normalFaces for split normals) as above; both channels'
// previous data is freed first.
void smoothVoxelNormals(const MeshChannel& vertices, const MeshChannel& faces, float angle, MeshChannel& normals,
                        MeshChannel& normalFaces);

} // namespace ZkUtils
