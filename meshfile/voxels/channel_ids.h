// Which channel ids the proxy-mesh format defines, and which of them hold a
// point-cloud level.
//
// Defined: the ids of MeshChannelId (meshvoxel.h) with the ranges they
// start: 3 and 50 (read by accessors), 100 + L, 200 + L and 300 + L for the
// point-cloud levels L below 8, map vertices 1000-1999 and map faces
// 2000-2999, point-level map data 3000 + L * n + k (below 3800: at most 8
// levels of at most 100 maps), the level metric 30000, and the level
// channels 30000 + 64 * s + L of levels L from 1 to 63 for the slots s the
// format gives (0-4 and 10-109). Any other id is one the format does not
// define: a writer may carry it or leave it out, a reader cannot know what it
// holds.
#pragma once

#include <cstdint>

namespace ZkUtils {

bool isDefinedChannelId(int id);

// The slot and level of a level channel (id 30000 + 64 * slot + level, level
// 1 and up, a slot the format gives); false for any other id, the level
// metric 30000 included.
bool levelChannelSlot(int id, int& slot, int& level);

// A channel of the point-cloud levels (the level table 10, disks, normals,
// face infos and map data of a level), by id or by its point-level flags:
// data that the point-cloud step builds for a voxel's triangles as they are.
bool isPointLevelChannel(int id, uint32_t flags);

} // namespace ZkUtils
