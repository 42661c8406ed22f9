// Why a source could not give a voxel that it lists.
//
// A source that reads its voxels from a file may fail to give one (a damaged
// block, a damaged sample): it hands out null, or an empty voxel, and keeps
// the reason. VoxelErrorSource is how a caller asks for that reason. A voxel
// that is empty because the source holds nothing there at that time is no
// error.
//
// It stands beside MeshInterface rather than in it, so that the mesh
// interface's operations keep their places; voxelErrorOf asks any source.
#pragma once

#include "foundation/core/error.h"

namespace ZkUtils {

class MeshInterface;

class VoxelErrorSource {
public:
    virtual ~VoxelErrorSource() {}
    // Why voxel index of the current frame was not given: an error after a
    // request that gave null or an empty voxel because the voxel could not
    // be read, asked before the voxel is given back; no error otherwise. The
    // chain is the caller's own copy.
    virtual ErrorChain getVoxelError(int index) = 0;
};

// The reason of a source that keeps reasons; no error for other sources.
ErrorChain voxelErrorOf(MeshInterface* source, int index);

} // namespace ZkUtils
