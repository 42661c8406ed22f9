// Voxels for the file-format tests: one with every kind of channel, built
// from a seed so that voxels differ, and a comparison of two voxels' channels.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"

namespace fixtures {

// Fills a voxel with vertices, faces, normals, face info, velocities, map
// channels, an object id, a string, a transform list, a sets blob and an
// empty channel. Values depend on seed.
inline void fillVoxel(MeshVoxel& v, int seed, int numVerts = 9)
{
    const int numFaces = numVerts / 3;
    v.freeChannels();
    v.channels = new MeshChannel[12];
    int k = 0;
    auto add = [&](int es, int ne, int id, int dep, uint32_t flags) -> MeshChannel& {
        MeshChannel& c = v.channels[k++];
        c.init(es, ne, uint16_t(id), uint16_t(dep), flags, true);
        return c;
    };
    float* p = static_cast<float*>(add(12, numVerts, CH_VERTICES, 1, CHF_PER_VERTEX).data);
    for (int i = 0; i < numVerts * 3; ++i) p[i] = float(seed) + 0.25f * float(i);
    int* f = static_cast<int*>(add(12, numFaces, CH_FACES, 0, CHF_FACE_INDICES).data);
    for (int i = 0; i < numFaces * 3; ++i) f[i] = (i + seed) % numVerts;
    float* nrm = static_cast<float*>(add(12, numVerts, CH_NORMALS, 5, CHF_PER_VERTEX).data);
    for (int i = 0; i < numVerts * 3; ++i) nrm[i] = float(i % 3 == seed % 3);
    int* nf = static_cast<int*>(add(12, numFaces, CH_NORMAL_FACES, 0, CHF_FACE_INDICES).data);
    for (int i = 0; i < numFaces * 3; ++i) nf[i] = i % numVerts;
    FaceInfo* fi = static_cast<FaceInfo*>(add(12, numFaces, CH_FACE_INFO, 0, CHF_PER_FACE).data);
    for (int i = 0; i < numFaces; ++i) fi[i] = FaceInfo{0, 7, seed + i};
    float* vel = static_cast<float*>(add(12, numVerts, CH_VELOCITIES, 1, CHF_PER_VERTEX).data);
    for (int i = 0; i < numVerts * 3; ++i) vel[i] = -float(i);
    float* uv = static_cast<float*>(add(12, numVerts, CH_MAP_VERTICES + 1, 2001, CHF_PER_VERTEX).data);
    for (int i = 0; i < numVerts * 3; ++i) uv[i] = float(i) / 8.0f;
    int* uf = static_cast<int*>(add(12, numFaces, CH_MAP_FACES + 1, 0, CHF_FACE_INDICES).data);
    for (int i = 0; i < numFaces * 3; ++i) uf[i] = i;
    *static_cast<int*>(add(4, 1, CH_OBJECT_ID, 0, CHF_WHOLE).data) = 100 + seed;
    v.channels[k++].initString(CH_USER_ATTRIBUTES, ("attributes of voxel " + std::to_string(seed)).c_str());
    // A blob whose size is not a multiple of 4 or 8.
    unsigned char* blob = static_cast<unsigned char*>(add(1, 13, CH_SETS_DATA, 0, CHF_SETS).data);
    for (int i = 0; i < 13; ++i) blob[i] = uint8_t(i * 19 + seed);
    add(12, 0, CH_CREASE_EDGES, 0, 0);  // empty channel
    v.numChannels = k;
}

inline std::vector<unsigned char> bytesOf(const MeshChannel& c)
{
    const uint64_t n = c.dataSize();
    std::vector<unsigned char> b(n);
    if (n) std::memcpy(b.data(), c.data, n);
    return b;
}

// Every channel of want has a channel of the same id in got with the same
// header (ownership and compression flags aside) and the same bytes.
inline void expectSameChannels(const MeshVoxel& want, const MeshVoxel& got)
{
    ASSERT_EQ(want.numChannels, got.numChannels);
    const uint32_t ignore = CHF_OWNS_DATA | CHF_COMPRESSED;
    for (int i = 0; i < want.numChannels; ++i) {
        const MeshChannel& w = want.channels[i];
        const MeshChannel* g = got.getChannel(w.id);
        ASSERT_NE(g, nullptr) << "channel " << w.id;
        EXPECT_EQ(w.elementSize, g->elementSize) << "channel " << w.id;
        EXPECT_EQ(w.numElements, g->numElements) << "channel " << w.id;
        EXPECT_EQ(w.depId, g->depId) << "channel " << w.id;
        EXPECT_EQ(w.flags & ~ignore, g->flags & ~ignore) << "channel " << w.id;
        EXPECT_EQ(bytesOf(w), bytesOf(*g)) << "channel " << w.id;
    }
}

// A source over voxels held in memory, one frame.
class VectorSource : public ZkUtils::MeshInterface {
public:
    std::vector<MeshVoxel*> voxels;
    std::vector<ZkUtils::StaticBox> boxes;
    std::vector<uint32_t> kinds;
    int released = 0;

    ~VectorSource() override
    {
        for (MeshVoxel* v : voxels) delete v;
    }
    MeshVoxel* add(int seed, uint32_t kind = VF_MESH)
    {
        MeshVoxel* v = new MeshVoxel;
        fillVoxel(*v, seed);
        voxels.push_back(v);
        ZkUtils::StaticBox b;
        b.pmin = ZkUtils::Vector{float(seed), 0.0f, -1.0f};
        b.pmax = ZkUtils::Vector{float(seed) + 1.0f, 2.0f, 3.5f};
        boxes.push_back(b);
        kinds.push_back(kind);
        return v;
    }
    int getNumVoxels() override { return int(voxels.size()); }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int i) override
    {
        out = boxes[size_t(i)];
        return out;
    }
    uint32_t getVoxelFlags(int i) override { return kinds[size_t(i)]; }
    MeshVoxel* getVoxel(int i, uint64_t*) override { return voxels[size_t(i)]; }
    void releaseVoxel(MeshVoxel*, uint64_t*) override { ++released; }
};

} // namespace fixtures

namespace fixtures {

// Hair, particle, transform and point-level channels, appended to a voxel.
inline void addOtherKinds(MeshVoxel& v, int seed)
{
    MeshChannel* old = v.channels;
    const int n = v.numChannels;
    MeshChannel* c = new MeshChannel[size_t(n) + 16];
    for (int i = 0; i < n; ++i) c[i] = old[i];
    delete[] old;
    v.channels = c;
    int k = n;
    auto add = [&](int es, int ne, int id, int dep, uint32_t flags) -> void* {
        MeshChannel& ch = c[k++];
        ch.init(es, ne, uint16_t(id), uint16_t(dep), flags, true);
        unsigned char* b = static_cast<unsigned char*>(ch.data);
        for (uint64_t i = 0; i < ch.dataSize(); ++i) b[i] = uint8_t(i * 7 + id + seed);
        return ch.data;
    };
    int* strands = static_cast<int*>(add(4, 2, CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS));
    strands[0] = 3;
    strands[1] = 2;
    add(12, 5, CH_HAIR_VERTICES, 15, CHF_PER_VERTEX);
    add(4, 5, CH_HAIR_WIDTHS, 15, CHF_PER_VERTEX);
    add(12, 5, CH_HAIR_VELOCITIES, 15, CHF_PER_VERTEX);
    add(4, 1, CH_HAIR_OBJECT_ID, 0, CHF_WHOLE);
    add(4, 2, CH_HAIR_MATERIAL_IDS, 0, CHF_PER_STRAND);
    add(12, 4, CH_PARTICLE_POSITIONS, 0, CHF_PER_PARTICLE);
    add(4, 4, CH_PARTICLE_WIDTHS, 0, CHF_PER_PARTICLE);
    add(12, 4, CH_PARTICLE_VELOCITIES, 0, CHF_PER_PARTICLE);
    add(4, 4, CH_PARTICLE_MATERIAL_IDS, 0, CHF_PER_PARTICLE);
    add(64, 2, CH_TRANSFORMS, 0, CHF_WHOLE);
    add(4, 1, CH_VOXEL_REFERENCE, 0, CHF_WHOLE);
    // One point level whose metric keeps a reader at distance 0 on the mesh.
    PointLevelInfo* lv = static_cast<PointLevelInfo*>(add(28, 1, CH_POINT_LEVELS, 0, CHF_POINT_LEVEL_TABLE));
    lv->levelMetric = 1.0f;
    add(32, 3, CH_POINT_LEVEL_DISKS, 0, CHF_POINT_LEVEL_DATA);
    add(12, 3, CH_POINT_LEVEL_NORMALS, 0, CHF_POINT_LEVEL_DATA);
    add(4, 3, CH_POINT_LEVEL_FACE_INFO, 0, CHF_POINT_LEVEL_DATA);
    v.numChannels = k;
}

} // namespace fixtures
