// MudboxMeshLevels: the channels of one host mesh's voxel, built from its
// subdivision levels.
//
// Without the LOD set the voxel holds the highest level: positions (0),
// triangles (1), face info (6), normals (4) and normal triangles (5), the
// object id (9), and with map coordinates the map values (1000), the map
// triangles (2000) and, when asked, one colour set per painted layer
// (1001 + set index). With the LOD set it holds the top levels of the mesh,
// lowest first: level L >= 1 uses the multiresolution ids 30000 + 64*slot + L
// and every quad level orders its triangles so that the descendants of one
// lowest-level triangle lie together; a per-vertex metric of the lowest level
// (30000) and the map values of every level, made by splitting the lowest
// level's map quads the way the host splits the geometry, come with it.
//
// Built on the stack for one voxel request; every channel owns its data.
#pragma once

#include <vector>

#include "foundation/core/table.h"
#include "meshfile/format/meshsets.h"
#include "meshfile/voxels/meshvoxel.h"
#include "mudbox_exporter/mudbox_mesh_interface.h"

namespace mudbox {
class Mesh;
}

class MudboxMeshLevels {
public:
    MudboxMeshLevels(mudbox::Mesh* mesh, int materialId, int voxelIndex, bool worldSpace,
                     bool exportColorSets, bool exportLodSet,
                     const ZkUtils::DefaultMeshSetsData& setsData, int previewLevelIndex);
    ~MudboxMeshLevels();
    MudboxMeshLevels(const MudboxMeshLevels&) = delete;
    MudboxMeshLevels& operator=(const MudboxMeshLevels&) = delete;

    // Frees what the voxel held and fills it with the channels of the levels.
    void buildChannels(MeshVoxel& voxel);

    void addVertexChannel(const RowTransform& t, int level);
    void addFaceChannel(int level);
    void addFaceInfoChannel(int level);
    void addNormalChannels(const RowTransform& t, int level);
    void addVertexMetricChannel();
    void addUVChannels();
    void addColorSetChannels();

    mudbox::Mesh* mesh;             // borrowed: the highest level's mesh
    mudbox::Mesh** levels = nullptr;  // owned array of borrowed levels, lowest first
    int levelCount = 0;
    int materialId;
    int voxelIndex;
    int previewLevelIndex;
    bool worldSpace;
    bool exportColorSets;
    bool exportLodSet;
    ZkUtils::DefaultMeshSetsData setsData;
    Table<int> edgeBits{100};

private:
    // Channels made so far; their data is freed unless handed to the voxel.
    struct ChannelList {
        std::vector<MeshChannel> list;
        ~ChannelList();
    };
    MeshChannel& newChannel(int elementSize, int count, int id, int depId, uint32_t flags);
    int edgeBitsOf(int64_t triangle) const;

    ChannelList channels_;
    int mapValuesChannel_ = -1;  // position of channel 1000 in channels_
};
