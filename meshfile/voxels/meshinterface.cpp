// Base behaviours of ZkUtils::MeshInterface (the save operations are in
// meshfile_format.cpp).
#include "meshfile/voxels/meshinterface.h"

namespace ZkUtils {

StaticBox& MeshInterface::getVoxelBBoxSample(StaticBox& out, int index, SubframeKey key)
{
    (void)index;
    (void)key;
    // The default for sources without sub-samples is the empty box, whatever the index and key.
    out.init();
    return out;
}

MeshVoxel* MeshInterface::getVoxelSample(int index, SubframeKey key, uint64_t* memUsage,
                                         ViewParams* view)
{
    (void)index;
    (void)key;
    (void)memUsage;
    (void)view;
    // Null here tells the caller the source has no sub-sample voxel.
    return nullptr;
}

MeshVoxel* MeshInterface::getVoxelView(int index, uint64_t* memUsage, ViewParams* view)
{
    (void)view;
    // The default ignores the view and loads the voxel as a plain request would.
    return getVoxel(index, memUsage);
}

void MeshInterface::releaseVoxelByIndex(int index, uint64_t* freedMem)
{
    (void)index;
    (void)freedMem;
}

StaticBox& MeshInterface::getBBox(StaticBox& out)
{
    out.init();
    // Each box comes from getVoxelBBox; the union does not depend on order, and with no voxels out
    // stays at its init state.
    for (int i = getNumVoxels() - 1; i >= 0; --i) {
        StaticBox box;
        out.expand(getVoxelBBox(box, i));
    }
    return out;
}

MaterialBinding& MeshInterface::getMaterialBinding(MaterialBinding& out, int reserved,
                                                   int materialId)
{
    (void)reserved;
    (void)materialId;
    // The default binding is empty text and value 0, whatever the id.
    out.text = CharString();
    out.value = 0;
    return out;
}

void releaseOwnedVoxel(MeshVoxel* voxel, uint64_t* freedMem)
{
    (void)freedMem;
    // Only the channels go; the MeshVoxel object itself is not deleted.
    if (voxel) voxel->freeChannels();
}

} // namespace ZkUtils
