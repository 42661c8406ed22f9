// One check of a voxel's channels against each other, as the proxy-mesh
// format lays them out, and of the kind its table entry gives it.
//
// Every channel id the format defines is checked against the channels it
// follows (ids the format does not define are not looked at):
//  - the kind in the table is one the format defines (1 mesh, 2 preview,
//    4 hair, 16 particles; the reader's VF_HIDDEN and VF_INSTANCE aside);
//    a voxel of kind preview is its frame's preview: readers take the last
//    voxel so flagged (writers write it last), so an earlier one is read by
//    nobody and could not be carried;
//    a mesh, hair or particle voxel under a real box holds geometry (or, as
//    an instance, the reference to a voxel that holds it), and none of
//    another kind (vertices or triangles, hair points or strands,
//    particles): the cut of its kind would leave that out; the preview
//    under a real box holds a channel (its object infos or sets data stay
//    when its budgets keep no geometry);
//  - each id appears once, carries the layout flags of its role (per
//    vertex, face indices, per face, strand counts, per strand, per
//    particle; the preview's strand counts carry the face-index flag, as
//    the preview of a cache writes them) and, where the format fixes it, the
//    dependency of its role
//    (vertices on triangles, hair points on strands, a level's vertices and
//    normals on that level's triangles and normal triangles);
//  - level bits (flags >> 26) agree with the id: the level number on a
//    level's triangle, normal-triangle, face-info and map-triangle channels
//    (0 or the level on its vertices and normals), 0 on every other channel
//    but channel 0, whose bits give the voxel's level count; no level above
//    kHighestMeshLevel, none at or above that count;
//  - counts: triangles and per-face entries of level L hold 4^L for each
//    triangle of channel 1; every per-vertex channel holds as many entries
//    as the others that follow the same triangles (or strands); per-strand
//    and per-particle channels one per strand or particle; the level metric
//    one per vertex; a point level's normals and face entries one per disk,
//    and no point level beyond the point-level table; crease and corner
//    indices with their weights;
//  - geometry comes whole: triangles with the vertices they index and
//    vertices with their triangles (a vertex channel with entries over no
//    or an empty triangle channel is damage, not an empty voxel), strands
//    with their points;
//  - values, for every channel whose data is loaded: each index of a
//    triangle channel lies below the count of the channel it indexes, the
//    strands' point counts add up to their points, a voxel reference and an
//    instance list name voxels of the frame (a reference not the voxel
//    itself), crease and corner indices name vertices;
//  - the preview's object infos (channels 12, 36, 37): one blob each, whose
//    list gives every object a voxel range [begin, end) that does not run
//    backwards and, when it holds voxels, lies in the frame and shares none
//    with another object of the list (begin == end: the object has no
//    voxels); a blob that does not parse (a name longer than the format's
//    1023 bytes, entries past its end, an object's vertex or face count
//    below 0) is damage.
// A channel without data (one a lazy load leaves unread, or whose data a
// level loader builds afterwards) is checked by its header alone, so that
// the check costs one pass over the loaded elements and nothing else.
//
// The reader (DefMeshFile, through MeshVoxel::readFromStream) runs it on
// every voxel it loads, so that every program refuses the same voxels with
// the same reason; the cut's own checks stay as its guard for voxels of any
// source.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/error.h"
#include "foundation/core/vecmath.h"

class MeshVoxel;

namespace ZkUtils {

// The highest multiresolution level a voxel can hold: the cut carries the
// 4^L sub-triangles of a base triangle up to this level (a level-13 channel
// of a single triangle is the largest that still fits a channel's size).
constexpr int kHighestMeshLevel = 12;

// What a voxel's table entry says of it.
struct VoxelEntryFacts {
    uint32_t flags = 0;     // VoxelFlags
    StaticBox box;          // the empty box when the table gives none
    int index = -1;         // its index in its frame; -1 unknown
    int frameVoxels = -1;   // voxels of its frame; -1 unknown (references not checked)
    int framePreview = -1;  // its frame's preview, the last voxel flagged VF_PREVIEW; -1 unknown
};

// No error when flags name a kind the format defines; else the reason.
ErrorChain checkVoxelKind(uint32_t flags);

// The first disagreement of the voxel's channels with each other or with its
// entry, naming the channel; no error when there is none.
ErrorChain checkVoxelChannels(const MeshVoxel& voxel, const VoxelEntryFacts& entry);

// "6 face info", "30065 level 1 slot 1", "1002 map 2": a channel's id and
// what it holds, as messages and listings name it.
std::string describeChannel(int id);

} // namespace ZkUtils
