// What a write that cuts voxels must keep, frame by frame: the account that
// a conversion keeps of what it read and of what it wrote, and their
// comparison.
//
// A frame's account holds its voxels by kind (accountKind) and, per kind and
// channel id, the elements of every id present with at least one element.
// The ids whose element total a cut keeps are counted: face indices and
// per-face values of every level (triangles, normal and map triangles, face
// infos), strand counts, per-strand values, the hair points and every
// per-point value of the strands, per-particle values; and every channel of a
// voxel written as it is (the preview, a kind the format does not define).
// Other ids (vertices and their values, renumbered and shared by pieces;
// whole-voxel values, copied into every piece) count as present only. A
// mesh, hair or particle voxel without any element is written as nothing and
// counts as its kind only.
//
// compareAccounts sets what the written file lacks or holds besides what was
// read: frames, voxels of the kinds written as they are, a counted id's
// elements, ids present. Point-cloud levels are not compared: the
// point-cloud step builds them for the pieces, or they are left out
// (pointLevelsLeftOut). Ids the format does not define that the write left
// out are listed, not lost: a cut leaves them out.
//
// The written file's account reads only its tables and the channel headers
// of its blocks: nothing is inflated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/error.h"

struct MeshChannel;

namespace ZkUtils {

struct FrameAccount {
    struct Tally {
        int64_t elements = 0;
        bool counted = false;  // the elements are compared, not only the id's presence
    };
    std::map<uint32_t, int64_t> voxels;                  // by accountKind
    std::map<std::pair<uint32_t, int>, Tally> channels;  // (kind, id) of the ids present
    bool pointLevels = false;                            // some voxel holds point-cloud levels
};

// The kind a voxel of these flags is written as: VF_MESH, VF_HAIR or
// VF_PARTICLES when it is cut (cutKindOf), else VF_PREVIEW when flagged so,
// else its flags without VF_HIDDEN (a kind the format does not define).
uint32_t accountKind(uint32_t voxelFlags);

// Counts one voxel of these flags (whatever it holds).
void accountVoxel(FrameAccount& account, uint32_t voxelFlags);
// Counts the channels of a voxel of these flags (headers only are read).
void accountChannels(FrameAccount& account, uint32_t voxelFlags, const MeshChannel* channels, int numChannels);

// The account of every frame of the proxy-mesh file at path, from its tables
// and block headers: false, with why, when they cannot be read. *fileBytes
// (when given) receives the size of the file read (of its descriptor).
bool accountWrittenFile(const char* path, std::vector<FrameAccount>& frames, ErrorChain& why,
                        int64_t* fileBytes = nullptr);

struct AccountDifferences {
    std::vector<std::string> lost;      // each difference, "frame N: ..." (frameName gives "frame N")
    std::set<int> undefinedLeftOut;     // ids the format does not define, present in read only
    bool pointLevelsLeftOut = false;    // point-cloud levels read, none written
};

// What `written` lacks or holds besides `read`. pointLevelsRebuilt: the
// write builds point-cloud levels of its own. frameName(f) names frame f of
// the accounts in messages.
AccountDifferences compareAccounts(const std::vector<FrameAccount>& read, const std::vector<FrameAccount>& written,
                                   bool pointLevelsRebuilt, const std::function<std::string(int)>& frameName);

// "mesh voxels", "hair voxels", "particle voxels", "the preview", "voxels of kind 8".
std::string accountKindName(uint32_t kind);

} // namespace ZkUtils
