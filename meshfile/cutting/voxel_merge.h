// Joining every voxel of one kind of a source into a single voxel in world
// space: all mesh voxels into one mesh, all hair voxels into one hair voxel,
// all particle voxels into one particle voxel. Each source voxel is taken
// through its transform at t = 0 (positions by matrix and offset, velocities
// by the matrix, normals by the matrix's cofactors).
//
// Carried into the merged voxel: face-index channels with the per-vertex
// channels that depend on them (indices raised by the vertices before them),
// per-face, per-strand and per-particle channels, and strand counts with
// their per-point channels, and the crease edges and corners of meshes
// (vertex indices raised like the triangles', with their weights).
// Whole-voxel values, sets, point levels and per-vertex channels without
// such an owner are not carried. A channel that a
// voxel lacks is filled with zero bytes for that voxel's elements, so every
// merged channel matches its element count (per-vertex channels match the
// vertices of their face channel, per-point channels the hair points).
// Multiresolution level channels are kept only when every merged voxel has
// them; otherwise the merged mesh has no levels.
//
// The source's voxels are only read: offsets and transforms are applied to the
// merged copies, never to the arrays that the source handed out.
//
// VoxelMerge is itself a MeshInterface over the merged voxels; each merged
// voxel can be used once (giving it back frees its channels).
#pragma once

#include <cstdint>

#include "foundation/core/error.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"

class ObjectInfoList;

namespace ZkUtils {
class ProgressCallback;
}

class VoxelMerge : public ZkUtils::MeshInterface {
public:
    struct MergedVoxel {
        ZkUtils::StaticBox box;
        uint32_t flags = 0;  // the kind mask of the merge that made it
        MeshVoxel voxel;
    };

    VoxelMerge(ZkUtils::MeshInterface* source, ZkUtils::ProgressCallback* progress);
    ~VoxelMerge() override;
    VoxelMerge(const VoxelMerge&) = delete;
    VoxelMerge& operator=(const VoxelMerge&) = delete;

    // Appends one merged voxel of the source voxels whose flags share a bit
    // with mask (VF_MESH, VF_HAIR or VF_PARTICLES); without any, reports
    // "No mesh voxels found!" (or hair, particle) and appends nothing.
    void merge(uint32_t mask);
    // Destroys every merged voxel.
    void clear();
    // The first source voxel that could not be read (voxel_errors.h), with
    // the source's reason; no error when every voxel was read. Such a voxel
    // is left out of its merge.
    const ErrorChain& readError() const { return error; }

    int getNumVoxels() override;
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int index) override;
    uint32_t getVoxelFlags(int index) override;
    MeshVoxel* getVoxel(int index, uint64_t* memUsage) override;
    void releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) override;

private:
    ZkUtils::MeshInterface* source;      // borrowed
    ZkUtils::ProgressCallback* progress; // may be null
    Table<MergedVoxel*> merged{100};
    ErrorChain error;
};

// Folds a list of two or more objects into the single object {id 1,
// "merged_objects", preview faces [0, preview face count)}, keeping the
// preview vertex and face counts. A list of one object or none is unchanged.
void mergeObjectInfos(ObjectInfoList* list);
