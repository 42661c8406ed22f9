/*
 * Tests VoxelMerge, which folds the source voxels of one kind into a single voxel, and
 * mergeObjectInfos, which folds an object list into one entry. Small grid, hair and particle
 * voxels are built with the grid helpers and merged. The tests check joined counts, re-based face
 * indices, de-indexed corners, zero fill for channels that some voxels lack, levels left out,
 * transforms applied and progress step names. They also check that the source's bytes never change
 * and that every voxel taken is given back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/threads/recording_progress.h"
#include "tests/meshfile/grid_meshes.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/cutting/voxel_merge.h"
#include "meshfile/voxels/voxel_errors.h"

using ZkUtils::Vector;

namespace {

// Appends a CH_TRANSFORMS channel holding key to v. The channel array is copied into one a slot
// longer, the new slot is set up as a whole-voxel channel of one 64-byte element, and it replaces
// the old array.
void addTransform(MeshVoxel& v, const TransformKey& key)
{
    MeshChannel* all = new MeshChannel[size_t(v.numChannels + 1)];
    for (int i = 0; i < v.numChannels; ++i) all[i] = v.channels[i];
    all[v.numChannels].init(64, 1, CH_TRANSFORMS, 0, CHF_WHOLE, true);
    std::memcpy(all[v.numChannels].data, &key, sizeof(key));
    delete[] v.channels;
    v.channels = all;
    ++v.numChannels;
}

// Every channel's bytes of every voxel of the source.
std::vector<std::vector<uint8_t>> snapshot(const grid::VoxelListSource& s)
{
    std::vector<std::vector<uint8_t>> out;
    // Voxel by voxel, channels in stored order, so two snapshots compare equal only if nothing was
    // changed or reordered.
    for (const MeshVoxel* v : s.voxels)
        for (int i = 0; i < v->numChannels; ++i) out.push_back(grid::bytesOf(*v, v->channels[i].id));
    return out;
}

// A source whose voxels with a reason cannot be read: each is handed out as
// null, or with handOut as it is, and the reason is kept for it.
class UnreadableVoxels : public grid::VoxelListSource, public ZkUtils::VoxelErrorSource {
public:
    std::map<int, std::string> reasons;
    bool handOut = false;
    int handedOut = 0;

    // The base is asked for every voxel, but only voxels actually returned are counted in
    // handedOut. That is why the test compares releases with handedOut rather than with gets.
    MeshVoxel* getVoxel(int i, uint64_t* memUsage) override
    {
        MeshVoxel* v = VoxelListSource::getVoxel(i, memUsage);
        if (reasons.count(i) && !handOut) return nullptr;
        ++handedOut;
        return v;
    }
    // Voxels without a reason get an empty chain; the reason is passed through "%s" so its text is
    // never read as a format.
    ErrorChain getVoxelError(int i) override
    {
        ErrorChain e;
        const auto it = reasons.find(i);
        if (it != reasons.end()) makeError(e, "test", -1, "%s", it->second.c_str());
        return e;
    }
};

// Joins the per-voxel corner lists in source order, the order the merged voxel must keep.
std::vector<float> concat(const std::vector<std::vector<float>>& parts)
{
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The hair voxel sits between the meshes at index 2, so merging VF_MESH must read only the three
// mesh voxels and skip it.
TEST(VoxelMerge, MeshesJoinWithTheirMapsLevelsAndMissingChannels)
{
    grid::VoxelListSource source;
    grid::GridSpec a;
    a.nx = 1;
    a.ny = 1;
    a.maps = {0};
    a.level = true;
    a.velocities = true;
    a.faceInfo = true;
    a.materialBase = 5;
    grid::buildGrid(*source.add(VF_MESH), a);
    grid::GridSpec b = a;  // no velocities, no face info, bigger
    b.nx = 2;
    b.x0 = 10;
    b.velocities = false;
    b.faceInfo = false;
    grid::buildGrid(*source.add(VF_MESH), b);
    grid::GridSpec hair;
    grid::buildHair(*source.add(VF_HAIR), 2, 3, 0.0f);
    grid::GridSpec c = a;
    c.y0 = -7;
    c.materialBase = 50;
    grid::buildGrid(*source.add(VF_MESH), c);
    const auto before = snapshot(source);

    ZkUtils::RecordingProgress progress;
    VoxelMerge merge(&source, &progress);
    merge.merge(VF_MESH);
    ASSERT_EQ(merge.getNumVoxels(), 1);
    EXPECT_EQ(merge.getVoxelFlags(0), uint32_t(VF_MESH));
    EXPECT_EQ(progress.stepNames, std::vector<std::string>{"Merging mesh voxels"});
    // Only the three mesh voxels are read, and each is released once.
    EXPECT_EQ(source.gets, 3);
    EXPECT_EQ(source.releases, 3);
    EXPECT_EQ(snapshot(source), before) << "the source's arrays are never changed";

    MeshVoxel* m = merge.getVoxel(0, nullptr);
    ASSERT_NE(m, nullptr);
    // Index 2 is left out because it is the hair voxel.
    const MeshVoxel* src[3] = {source.voxels[0], source.voxels[1], source.voxels[3]};
    // A 1x1 grid has 4 vertices and 2 triangles; b's 2x1 grid has 6 and 4; c repeats a.
    EXPECT_EQ(m->getChannel(CH_VERTICES)->numElements, 4 + 6 + 4);
    EXPECT_EQ(m->getChannel(CH_FACES)->numElements, 2 + 4 + 2);
    const int* f = static_cast<const int*>(m->getChannel(CH_FACES)->data);
    // With three ints per face, f[6] is the first index of face 2, the first face of b; it is
    // shifted by a's 4 vertices.
    EXPECT_EQ(f[6], static_cast<const int*>(src[1]->getChannel(CH_FACES)->data)[0] + 4);
    // Corners de-indexed: positions, maps, level 1 and the level's map faces.
    const struct {
        int faces, values;
    } pairs[] = {{CH_FACES, CH_VERTICES}, {CH_MAP_FACES, CH_MAP_VERTICES}, {30065, 30001}, {30641, CH_MAP_VERTICES}};
    // For each faces/values pair, the merged corners must equal the sources' corners back to back.
    // The emptiness check keeps two empty lists from passing.
    for (const auto& p : pairs) {
        std::vector<std::vector<float>> parts;
        for (const MeshVoxel* s : src) parts.push_back(grid::deindex(*s, p.faces, p.values));
        EXPECT_EQ(grid::deindex(*m, p.faces, p.values), concat(parts)) << "faces " << p.faces;
        EXPECT_FALSE(concat(parts).empty());
    }
    // Velocities of the middle voxel and its face infos are zero; the
    // velocities still cover every vertex.
    const MeshChannel* vel = m->getChannel(CH_VELOCITIES);
    // 14 = 4 + 6 + 4. b has no velocities, so its vertices 4 to 9 are filled with zero.
    ASSERT_EQ(vel->numElements, 14);
    const Vector* v = static_cast<const Vector*>(vel->data);
    EXPECT_EQ(v[1], static_cast<const Vector*>(src[0]->getChannel(CH_VELOCITIES)->data)[1]);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(v[i], Vector(0, 0, 0));
    EXPECT_EQ(v[13], static_cast<const Vector*>(src[2]->getChannel(CH_VELOCITIES)->data)[3]);
    const FaceInfo* fi = static_cast<const FaceInfo*>(m->getChannel(CH_FACE_INFO)->data);
    // 8 faces. b has no face info, so faces 2 to 5 carry material 0; a (base 5) gives face 1 the
    // value 6, and c (base 50) starts at 50.
    ASSERT_EQ(m->getChannel(CH_FACE_INFO)->numElements, 8);
    EXPECT_EQ(fi[1].materialId, 6);
    EXPECT_EQ(fi[2].materialId, 0);
    EXPECT_EQ(fi[6].materialId, 50);
    EXPECT_EQ(m->getChannel(CH_MAP_VERTICES)->numElements, 14);
    // Four elements per face over the 8 merged faces.
    EXPECT_EQ(m->getChannel(30065)->numElements, 4 * 8);
    EXPECT_EQ(m->getChannel(30641)->numElements, 4 * 8);
    EXPECT_TRUE(m->sorted);

    // Given back once, a merged voxel is empty.
    merge.releaseVoxel(m, nullptr);
    // The merged voxel is handed out once; after it is released, a second get returns it with no
    // channels.
    EXPECT_EQ(merge.getVoxel(0, nullptr)->numChannels, 0);
}

// The default grid has 25 vertices; nx = 3 gives 20. Velocities exist only on the first voxel and
// are padded to all 45 vertices.
TEST(VoxelMerge, VelocitiesOfTheFirstVoxelsOnlyStillCoverEveryVertex)
{
    grid::VoxelListSource source;
    grid::GridSpec a;
    a.velocities = true;
    grid::buildGrid(*source.add(VF_MESH), a);
    a.velocities = false;
    a.nx = 3;
    grid::buildGrid(*source.add(VF_MESH), a);
    VoxelMerge merge(&source, nullptr);
    merge.merge(VF_MESH);
    const MeshVoxel* m = merge.getVoxel(0, nullptr);
    EXPECT_EQ(m->getChannel(CH_VELOCITIES)->numElements, m->getChannel(CH_VERTICES)->numElements);
    EXPECT_EQ(m->getChannel(CH_VERTICES)->numElements, 25 + 20);
}

// Only the first voxel has a level, so no channel at or above CH_LEVEL_BASE is kept and the vertex
// flags claim no level from bit 26 up. The maps still join, giving 2 x 32 faces.
TEST(VoxelMerge, LevelsThatSomeVoxelsLackAreLeftOut)
{
    grid::VoxelListSource source;
    grid::GridSpec a;
    a.level = true;
    a.maps = {0};
    grid::buildGrid(*source.add(VF_MESH), a);
    a.level = false;
    grid::buildGrid(*source.add(VF_MESH), a);
    VoxelMerge merge(&source, nullptr);
    merge.merge(VF_MESH);
    const MeshVoxel* m = merge.getVoxel(0, nullptr);
    for (int i = 0; i < m->numChannels; ++i) EXPECT_LT(m->channels[i].id, CH_LEVEL_BASE);
    EXPECT_EQ(m->getChannel(CH_VERTICES)->flags >> 26, 0u);
    EXPECT_EQ(m->getChannel(CH_MAP_FACES)->numElements, 64);
}

TEST(VoxelMerge, TransformedVoxelsAreMergedInWorldSpace)
{
    grid::VoxelListSource source;
    grid::GridSpec a;
    a.nx = 2;
    a.ny = 1;
    a.wavy = true;
    a.normals = true;
    a.velocities = true;
    MeshVoxel* moved = source.add(VF_MESH);
    grid::buildGrid(*moved, a);
    TransformKey key;
    key.m = Matrix(Vector(2, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));  // stretch along x
    key.offs[0] = 1.5;
    key.offs[1] = -2;
    key.offs[2] = 100;
    addTransform(*moved, key);
    grid::buildGrid(*source.add(VF_MESH), a);  // no transform
    const auto before = snapshot(source);

    VoxelMerge merge(&source, nullptr);
    merge.merge(VF_MESH);
    EXPECT_EQ(snapshot(source), before);
    const MeshVoxel* m = merge.getVoxel(0, nullptr);
    // The merged voxel itself carries no transform.
    EXPECT_EQ(m->getChannel(CH_TRANSFORMS), nullptr) << "whole-voxel values are not carried";
    const Vector* p = static_cast<const Vector*>(m->getChannel(CH_VERTICES)->data);
    const Vector* n = static_cast<const Vector*>(m->getChannel(CH_NORMALS)->data);
    const Vector* vel = static_cast<const Vector*>(m->getChannel(CH_VELOCITIES)->data);
    const Vector* sp = static_cast<const Vector*>(moved->getChannel(CH_VERTICES)->data);
    const Vector* sn = static_cast<const Vector*>(moved->getChannel(CH_NORMALS)->data);
    const Vector* sv = static_cast<const Vector*>(moved->getChannel(CH_VELOCITIES)->data);
    const int nv = moved->getChannel(CH_VERTICES)->numElements;
    for (int i = 0; i < nv; ++i) {
        // Positions get the matrix and the offset; velocities get the matrix only.
        EXPECT_EQ(p[i], Vector(2 * sp[i].x + 1.5f, sp[i].y - 2, sp[i].z + 100));
        EXPECT_EQ(vel[i], Vector(2 * sv[i].x, sv[i].y, sv[i].z));
        // Normals go through the cofactors: diag(1, 2, 2).
        EXPECT_EQ(n[i], Vector(sn[i].x, 2 * sn[i].y, 2 * sn[i].z));
        // The untransformed voxel's vertices follow the first voxel's nv vertices unchanged.
        EXPECT_EQ(p[nv + i], sp[i]) << "the voxel without a transform is taken as it is";
    }
}

TEST(VoxelMerge, HairAndParticlesAndMissingKinds)
{
    grid::VoxelListSource source;
    grid::buildHair(*source.add(VF_HAIR), 3, 4, 0.0f);
    grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
    grid::buildHair(*source.add(VF_HAIR), 2, 5, 10.0f);
    const auto before = snapshot(source);

    ZkUtils::RecordingProgress progress;
    VoxelMerge merge(&source, &progress);
    merge.merge(VF_HAIR);
    // With no particle voxels, the step is still named and an info message is logged, but no voxel
    // is added, so the count stays at 1.
    merge.merge(VF_PARTICLES);
    ASSERT_EQ(merge.getNumVoxels(), 1);
    EXPECT_EQ(merge.getVoxelFlags(0), uint32_t(VF_HAIR));
    EXPECT_EQ(progress.textsAt(ZkUtils::ProgressCallback::LEVEL_INFO),
              std::vector<std::string>{"No particle voxels found!"});
    EXPECT_EQ(progress.stepNames, (std::vector<std::string>{"Merging hair voxels", "Merging particle voxels"}));
    EXPECT_EQ(progress.startCount, progress.endCount);
    EXPECT_EQ(snapshot(source), before);

    const MeshVoxel* h = merge.getVoxel(0, nullptr);
    const MeshChannel* counts = h->getChannel(CH_HAIR_STRANDS);
    // Three strands of 4 points, then two of 5, giving 22 points. Point 12 is the first of the
    // second hair voxel, which was built at 10.
    ASSERT_EQ(counts->numElements, 5);
    const int* c = static_cast<const int*>(counts->data);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{4, 4, 4, 5, 5}));
    EXPECT_EQ(h->getChannel(CH_HAIR_VERTICES)->numElements, 22);
    EXPECT_EQ(h->getChannel(CH_HAIR_WIDTHS)->numElements, 22);
    EXPECT_EQ(static_cast<const Vector*>(h->getChannel(CH_HAIR_VERTICES)->data)[12], Vector(10, 1, 0));
    ZkUtils::StaticBox box;
    merge.getVoxelBBox(box, 0);
    // The merged box spans both hair voxels, from x 0 to 10.5.
    EXPECT_EQ(box.pmin.x, 0.0f);
    EXPECT_EQ(box.pmax.x, 10.5f);

    // 7 + 3 particles; position 7 is the first particle of the second voxel, built at 5.
    grid::VoxelListSource particles;
    grid::buildParticles(*particles.add(VF_PARTICLES), 7, 0.0f);
    grid::buildParticles(*particles.add(VF_PARTICLES), 3, 5.0f);
    VoxelMerge pm(&particles, nullptr);
    pm.merge(VF_PARTICLES);
    ASSERT_EQ(pm.getNumVoxels(), 1);
    const MeshVoxel* pv = pm.getVoxel(0, nullptr);
    EXPECT_EQ(pv->getChannel(CH_PARTICLE_POSITIONS)->numElements, 10);
    EXPECT_EQ(pv->getChannel(CH_PARTICLE_WIDTHS)->numElements, 10);
    EXPECT_EQ(static_cast<const Vector*>(pv->getChannel(CH_PARTICLE_POSITIONS)->data)[7].x, 5.0f);
}

TEST(VoxelMerge, VoxelsThatCannotBeReadAreLeftOutAndTheFirstIsNamed)
{
    // Both ways of failing are run: a null voxel, and a voxel handed out with a reason. Each must
    // be left out and given back if taken.
    for (bool handOut : {false, true}) {
        SCOPED_TRACE(handOut ? "handed out with a reason" : "null with a reason");
        UnreadableVoxels source;
        for (int i = 0; i < 4; ++i) grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
        source.reasons = {{1, "block 7 is damaged"}, {3, "block 9 is damaged"}};
        source.handOut = handOut;
        VoxelMerge merge(&source, nullptr);
        merge.merge(VF_MESH);

        const std::string text = errorChainToString(merge.readError()).cStr();
        EXPECT_NE(text.find("Cannot read voxel 1"), std::string::npos) << text;
        EXPECT_NE(text.find("block 7 is damaged"), std::string::npos) << text;
        // Only the first unreadable voxel, 1, is named; voxel 3 is left out without a mention.
        EXPECT_EQ(text.find("voxel 3"), std::string::npos) << text;
        EXPECT_EQ(text.find("block 9"), std::string::npos) << text;
        EXPECT_EQ(source.releases, source.handedOut) << "every voxel handed out is given back";
        ASSERT_EQ(merge.getNumVoxels(), 1);
        const MeshChannel* faces = merge.getVoxel(0, nullptr)->getChannel(CH_FACES);
        ASSERT_NE(faces, nullptr);
        // Each default grid has 32 triangles, and only voxels 0 and 2 are merged.
        EXPECT_EQ(faces->numElements, 2 * 32) << "voxels 0 and 2 only";
    }
}

// Lists of 0 or 1 objects stay as they are. A list of 3 becomes one "merged_objects" entry with id
// 1, spanning the whole preview (faces 0 to 40) with face count 0, while the list's preview counts
// are kept.
TEST(MergeObjectInfos, FoldsListsOfTwoOrMore)
{
    for (int objects : {0, 1, 3}) {
        SCOPED_TRACE(objects);
        ObjectInfoList list;
        list.setPreviewVertexCount(30);
        list.setPreviewFaceCount(40);
        list.setNumVoxels(9);
        for (int i = 0; i < objects; ++i) {
            ObjectInfo o(i + 7, ("object" + std::to_string(i)).c_str());
            o.setPreviewFaceRange(10 * i, 10 * i + 10);
            o.addCounts(5, 6);
            list.add(o);
        }
        mergeObjectInfos(&list);
        EXPECT_EQ(list.getPreviewVertexCount(), 30);
        EXPECT_EQ(list.getPreviewFaceCount(), 40);
        if (objects < 2) {
            ASSERT_EQ(list.getNumObjects(), objects);
            if (objects) {
                EXPECT_EQ(list.get(0).id, 7);
            }
            continue;
        }
        ASSERT_EQ(list.getNumObjects(), 1);
        const ObjectInfo o = list.get(0);
        EXPECT_EQ(o.id, 1);
        EXPECT_STREQ(o.name.cStr(), "merged_objects");
        EXPECT_EQ(o.previewFaceBegin, 0);
        EXPECT_EQ(o.previewFaceEnd, 40);
        EXPECT_EQ(o.numFaces, 0);
    }
    // A null list must simply return.
    mergeObjectInfos(nullptr);
}

} // namespace
