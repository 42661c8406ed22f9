// The account of a cutting write: what a frame read holds against what the
// file written holds, the cut's own changes allowed for and everything else
// named.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "meshfile/cutting/frame_account.h"
#include "meshfile/voxels/meshvoxel.h"

namespace {

using ZkUtils::AccountDifferences;
using ZkUtils::FrameAccount;

struct Header {
    int id, depId, count;
    uint32_t flags;
};

void add(FrameAccount& a, uint32_t kind, const std::vector<Header>& headers)
{
    std::vector<MeshChannel> chs(headers.size());
    for (size_t i = 0; i < headers.size(); ++i)
        chs[i].init(4, headers[i].count, uint16_t(headers[i].id), uint16_t(headers[i].depId), headers[i].flags, false);
    ZkUtils::accountVoxel(a, kind);
    ZkUtils::accountChannels(a, kind, chs.data(), int(chs.size()));
}

const uint32_t kLevel1 = 1u << 26;

// Hair of 2 strands and particles, as read or written.
void addHairAndParticles(FrameAccount& a, int hairPoints, int particles)
{
    add(a, VF_HAIR, {{CH_HAIR_VERTICES, CH_HAIR_STRANDS, hairPoints, CHF_PER_VERTEX}, {CH_HAIR_STRANDS, 0, 2, CHF_STRAND_COUNTS}});
    add(a, VF_PARTICLES, {{CH_PARTICLE_POSITIONS, 0, particles, CHF_PER_PARTICLE}});
}

// A mesh voxel of 8 triangles with face infos, a level, transforms, a channel
// of an id the format does not define and a point-cloud level; hair of 10
// points, 5 particles and a preview; with `instance`, a mesh voxel that holds
// only the reference to another.
FrameAccount readFrame(bool instance = false)
{
    FrameAccount a;
    if (instance) add(a, VF_MESH, {{CH_VOXEL_REFERENCE, 0, 1, CHF_WHOLE}});
    add(a, VF_MESH,
        {{CH_VERTICES, CH_FACES, 10, CHF_PER_VERTEX | 2u << 26}, {CH_FACES, 0, 8, CHF_FACE_INDICES},
         {CH_FACE_INFO, 0, 8, CHF_PER_FACE}, {CH_LEVEL_BASE + 1, CH_LEVEL_BASE + 65, 30, CHF_PER_VERTEX},
         {CH_LEVEL_BASE + 65, 0, 32, CHF_FACE_INDICES | kLevel1}, {CH_TRANSFORMS, 0, 2, CHF_WHOLE},
         {99, 0, 3, 0}, {CH_POINT_LEVEL_DISKS, 0, 5, CHF_POINT_LEVEL_DATA}});
    addHairAndParticles(a, 10, 5);
    add(a, VF_PREVIEW, {{CH_VERTICES, CH_FACES, 4, CHF_PER_VERTEX}, {CH_FACES, 0, 4, CHF_FACE_INDICES}});
    return a;
}

// The mesh voxel cut in two halves (vertices shared at the cut), the hair,
// particles and preview as they were; the arguments spoil it.
FrameAccount writtenFrame(int levelFaces = 16, bool faceInfos = true, int previewFaces = 4, bool preview = true,
                          int hairPoints = 10, int particles = 5)
{
    FrameAccount a;
    for (int half = 0; half < 2; ++half) {
        std::vector<Header> h = {{CH_VERTICES, CH_FACES, 6, CHF_PER_VERTEX | 2u << 26},
                                 {CH_FACES, 0, 4, CHF_FACE_INDICES},
                                 {CH_LEVEL_BASE + 1, CH_LEVEL_BASE + 65, 18, CHF_PER_VERTEX},
                                 {CH_LEVEL_BASE + 65, 0, half ? levelFaces : 16, CHF_FACE_INDICES | kLevel1},
                                 {CH_TRANSFORMS, 0, 2, CHF_WHOLE}};
        if (faceInfos) h.push_back({CH_FACE_INFO, 0, 4, CHF_PER_FACE});
        add(a, VF_MESH, h);
    }
    addHairAndParticles(a, hairPoints, particles);
    if (preview)
        add(a, VF_PREVIEW, {{CH_VERTICES, CH_FACES, 4, CHF_PER_VERTEX}, {CH_FACES, 0, previewFaces, CHF_FACE_INDICES}});
    return a;
}

TEST(FrameAccount, TheCutIsAllowedForAndAnyOtherDifferenceIsNamed)
{
    const auto frameName = [](int f) { return "frame " + std::to_string(f + 7); };
    const struct {
        const char* what;
        std::vector<FrameAccount> written;
        bool pointLevelsRebuilt;
        std::vector<std::string> lost;
        bool pointLevelsLeftOut;
        bool instance = false;  // the frame read holds an instance too
    } cases[] = {
        {"cut in two", {writtenFrame()}, false, {}, true},
        {"point-cloud levels built anew", {writtenFrame()}, true, {}, false},
        {"triangles of a level short", {writtenFrame(12)}, false,
         {"frame 7: 4 of the 32 triangles of level 1 (channel 30065) of mesh voxels"}, true},
        {"face infos left out", {writtenFrame(16, false)}, false,
         {"frame 7: the 8 elements (channel 6) of mesh voxels"}, true},
        {"more triangles written", {writtenFrame(16, true, 5)}, false,
         {"frame 7: 5 written for the 4 triangles (channel 1) of the preview"}, true},
        {"hair points short", {writtenFrame(16, true, 4, true, 8)}, false,
         {"frame 7: 2 of the 10 hair points (channel 14) of hair voxels"}, true},
        {"particles short", {writtenFrame(16, true, 4, true, 10, 3)}, false,
         {"frame 7: 2 of the 5 particles (channel 30) of particle voxels"}, true},
        {"no frame written", {}, false, {"the output holds 0 frames of the 1 read"}, false},
        {"the preview not written", {writtenFrame(16, true, 4, false)}, false,
         {"frame 7: 1 of the 1 preview voxels", "frame 7: the 4 elements (channel 0) of the preview",
          "frame 7: the 4 triangles (channel 1) of the preview"},
         true},
        {"an instance written as nothing", {writtenFrame()}, false,
         {"frame 7: the 1 elements (channel 48) of mesh voxels"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AccountDifferences d = ZkUtils::compareAccounts({readFrame(c.instance)}, c.written, c.pointLevelsRebuilt, frameName);
        EXPECT_EQ(d.lost, c.lost);
        EXPECT_EQ(d.pointLevelsLeftOut, c.pointLevelsLeftOut);
        if (!c.written.empty()) {
            EXPECT_EQ(d.undefinedLeftOut, std::set<int>{99});
        }
    }
}

} // namespace
