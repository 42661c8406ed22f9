// Asking any source why it could not give a voxel (see voxel_errors.h).
#include "meshfile/voxels/voxel_errors.h"

#include "meshfile/voxels/meshinterface.h"

namespace ZkUtils {

ErrorChain voxelErrorOf(MeshInterface* source, int index)
{
    VoxelErrorSource* reporter = dynamic_cast<VoxelErrorSource*>(source);
    return reporter ? reporter->getVoxelError(index) : ErrorChain();
}

} // namespace ZkUtils
