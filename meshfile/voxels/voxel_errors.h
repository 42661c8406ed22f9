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

#include <string>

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
    // How messages name where the voxels come from: the file ("" when the
    // source names none) and the number in that file, from 0, of this
    // source's frame `frame` (a source that shows some of a file's frames
    // gives the file's number).
    virtual std::string voxelOrigin() { return std::string(); }
    virtual int originFrame(int frame) { return frame; }
};

// The reason of a source that keeps reasons; no error for other sources.
ErrorChain voxelErrorOf(MeshInterface* source, int index);

// "voxel INDEX of frame F", and " of \"FILE\"" when the source names its
// file, as the source numbers its frames (from 0).
std::string voxelPlace(MeshInterface* source, int frame, int index);

} // namespace ZkUtils
