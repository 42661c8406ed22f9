// Base behaviours of ZkUtils::MeshInterface (the save operations are in
// meshfile_format.cpp).
#include "meshfile/meshinterface.h"

namespace ZkUtils {

namespace {

// Sets an inverted box, with min above max, so the first box merged into it replaces both corners.
// With no voxels, getBBox returns it unchanged.
void makeEmpty(StaticBox& box)
{
    box.pmin = Vector{1e20f, 1e20f, 1e20f};
    box.pmax = Vector{-1e20f, -1e20f, -1e20f};
}

} // namespace

// Default ignores index and key and reports an empty box.
StaticBox& MeshInterface::getVoxelBBoxSample(StaticBox& out, int index, SubframeKey key)
{
    (void)index;
    (void)key;
    makeEmpty(out);
    return out;
}

MeshVoxel* MeshInterface::getVoxelSample(int index, SubframeKey key, uint64_t* memUsage,
                                         ViewParams* view)
{
    (void)index;
    (void)key;
    (void)memUsage;
    (void)view;
    return nullptr;
}

// Default ignores the view parameters and returns the plain voxel from getVoxel.
MeshVoxel* MeshInterface::getVoxelView(int index, uint64_t* memUsage, ViewParams* view)
{
    (void)view;
    return getVoxel(index, memUsage);
}

void MeshInterface::releaseVoxelByIndex(int index, uint64_t* freedMem)
{
    (void)index;
    (void)freedMem;
}

// Union of every voxel's box, taken per coordinate. For example, voxel boxes with x in [0,2] and
// [1,5] give x in [0,5].
StaticBox& MeshInterface::getBBox(StaticBox& out)
{
    makeEmpty(out);
    for (int i = getNumVoxels() - 1; i >= 0; --i) {
        StaticBox box;
        getVoxelBBox(box, i);
        if (box.pmin.x < out.pmin.x) out.pmin.x = box.pmin.x;
        if (box.pmin.y < out.pmin.y) out.pmin.y = box.pmin.y;
        if (box.pmin.z < out.pmin.z) out.pmin.z = box.pmin.z;
        if (box.pmax.x > out.pmax.x) out.pmax.x = box.pmax.x;
        if (box.pmax.y > out.pmax.y) out.pmax.y = box.pmax.y;
        if (box.pmax.z > out.pmax.z) out.pmax.z = box.pmax.z;
    }
    return out;
}

MaterialBinding& MeshInterface::getMaterialBinding(MaterialBinding& out, int reserved,
                                                   int materialId)
{
    (void)reserved;
    (void)materialId;
    // Default binding has empty text and value zero, whatever material is asked for.
    out.text = CharString();
    out.value = 0;
    return out;
}

void releaseOwnedVoxel(MeshVoxel* voxel, uint64_t* freedMem)
{
    (void)freedMem;
    // Frees only the voxel's channels. The voxel object itself is not deleted here, and freedMem
    // is left untouched.
    if (voxel) voxel->freeChannels();
}

} // namespace ZkUtils
