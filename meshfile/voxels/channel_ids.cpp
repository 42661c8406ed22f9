// The channel ids the proxy-mesh format defines. See channel_ids.h.
#include "meshfile/voxels/channel_ids.h"

#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

namespace {

// Point-cloud levels run from 0 to 7, and each per-level range below gives one id to each level.
constexpr int kPointLevels = 8;
// Map data gives each level a block of 100 ids, so the range spans 800 ids after
// CH_POINT_LEVEL_MAPS.
constexpr int kPointLevelMapsEnd = CH_POINT_LEVEL_MAPS + kPointLevels * 100;

// Half-open: first is included and end is not.
bool inRange(int id, int first, int end) { return id >= first && id < end; }

bool isPointLevelId(int id)
{
    // The level table id itself, then the disk, normal and face-info ranges of one id per level,
    // then the map-data block.
    return id == CH_POINT_LEVELS || inRange(id, CH_POINT_LEVEL_DISKS, CH_POINT_LEVEL_DISKS + kPointLevels) ||
           inRange(id, CH_POINT_LEVEL_NORMALS, CH_POINT_LEVEL_NORMALS + kPointLevels) ||
           inRange(id, CH_POINT_LEVEL_FACE_INFO, CH_POINT_LEVEL_FACE_INFO + kPointLevels) ||
           inRange(id, CH_POINT_LEVEL_MAPS, kPointLevelMapsEnd);
}

} // namespace

bool isDefinedChannelId(int id)
{
    // Fixed ids, including the unnamed 3 and 50 that getChannel3Data and getChannel50Value read.
    switch (id) {
    case CH_VERTICES: case CH_FACES: case 3: case CH_NORMALS: case CH_NORMAL_FACES: case CH_FACE_INFO:
    case CH_VELOCITIES: case CH_SETS_DATA: case CH_OBJECT_ID: case CH_OBJECT_INFOS: case CH_USER_ATTRIBUTES:
    case CH_HAIR_VERTICES: case CH_HAIR_STRANDS: case CH_HAIR_WIDTHS: case CH_HAIR_VELOCITIES: case CH_HAIR_MAP:
    case CH_HAIR_OBJECT_ID: case CH_HAIR_MATERIAL_IDS: case CH_PARTICLE_POSITIONS: case CH_PARTICLE_WIDTHS:
    case CH_PARTICLE_VELOCITIES: case CH_PARTICLE_MAP: case CH_PARTICLE_OBJECT_ID: case CH_PARTICLE_MATERIAL_IDS:
    case CH_HAIR_OBJECT_INFOS: case CH_PARTICLE_OBJECT_INFOS: case CH_PARAMS_TEXT: case CH_CREASE_EDGES:
    case CH_CREASE_WEIGHTS: case CH_CORNER_VERTICES: case CH_CORNER_WEIGHTS: case CH_NGON_STARTS:
    case CH_FRAME_OFFSET: case CH_TRANSFORMS: case CH_VOXEL_REFERENCE: case CH_INSTANCE_LIST: case 50:
    case CH_LEVEL_TRIANGLE_COUNTS: case CH_LEVEL_BASE:
        return true;
    default:
        break;
    }
    // A single range from the first map-vertex id up to 1000 ids past CH_MAP_FACES covers both map
    // vertices and map faces.
    if (isPointLevelId(id) || inRange(id, CH_MAP_VERTICES, CH_MAP_FACES + 1000)) return true;
    // Only the yes or no answer counts here, so slot and level are thrown away.
    int slot = 0, level = 0;
    return levelChannelSlot(id, slot, level);
}

bool levelChannelSlot(int id, int& slot, int& level)
{
    // The base id itself, the level metric, fails here; the switch above accepts it.
    if (id <= CH_LEVEL_BASE || id > CH_LEVEL_LAST) return false;
    // With base 30000, id 30133 gives 133 / 64 = slot 2 and 133 % 64 = level 5, which is accepted;
    // 30128 gives level 0, which is rejected.
    slot = (id - CH_LEVEL_BASE) / 64;
    level = (id - CH_LEVEL_BASE) % 64;
    // Slots 0-4: vertices, triangles, normals, normal triangles, face infos;
    // 10 and up: map triangles.
    return level >= 1 && (slot <= 4 || slot >= 10);
}

bool isPointLevelChannel(int id, uint32_t flags)
{
    // Either point-level flag is enough on its own, even for an id outside every point-level
    // range.
    return (flags & (CHF_POINT_LEVEL_DATA | CHF_POINT_LEVEL_TABLE)) != 0 || isPointLevelId(id);
}

} // namespace ZkUtils
