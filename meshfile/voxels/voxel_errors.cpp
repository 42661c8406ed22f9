// Asking any source why it could not give a voxel (see voxel_errors.h).
#include "meshfile/voxels/voxel_errors.h"

#include "meshfile/voxels/meshinterface.h"

namespace ZkUtils {

ErrorChain voxelErrorOf(MeshInterface* source, int index)
{
    // A null source, or one that does not implement VoxelErrorSource, gives a default ErrorChain.
    VoxelErrorSource* reporter = dynamic_cast<VoxelErrorSource*>(source);
    return reporter ? reporter->getVoxelError(index) : ErrorChain();
}

std::string voxelPlace(MeshInterface* source, int frame, int index)
{
    VoxelErrorSource* named = dynamic_cast<VoxelErrorSource*>(source);
    // Index 3 of a frame the source numbers 7 in file a.zk gives: voxel 3 of frame 7 of "a.zk";
    // other sources print the frame as passed.
    std::string place = "voxel " + std::to_string(index) + " of frame " +
                        std::to_string(named ? named->originFrame(frame) : frame);
    const std::string file = named ? named->voxelOrigin() : std::string();
    if (!file.empty()) place += " of \"" + file + "\"";
    return place;
}

} // namespace ZkUtils
