// Writes the fuzz seed corpus: small files from the writers (whole-file,
// incremental over frames, appended, legacy header) into the folder given as
// the first argument.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meshfile/format/meshfile_format.h"
#include "meshfile/cutting/voxelizer.h"
#include "tests/meshfile/memstream.h"
#include "tests/meshfile/scene_source.h"

namespace {

void fill(MeshVoxel& v, int seed, bool levels)
{
    v.freeChannels();
    v.channels = new MeshChannel[8];
    int k = 0;
    auto add = [&](int es, int ne, int id, int dep, uint32_t flags) {
        MeshChannel& c = v.channels[k++];
        c.init(es, ne, uint16_t(id), uint16_t(dep), flags, true);
        unsigned char* b = static_cast<unsigned char*>(c.data);
        for (uint64_t i = 0; i < c.dataSize(); ++i) b[i] = uint8_t(i * 3 + seed);
        return c.data;
    };
    add(12, 3, CH_VERTICES, 1, CHF_PER_VERTEX);
    int* f = static_cast<int*>(add(12, 1, CH_FACES, 0, CHF_FACE_INDICES));
    f[0] = 0, f[1] = 1, f[2] = 2;
    add(12, 3, CH_VELOCITIES, 1, CHF_PER_VERTEX);
    add(12, 3, CH_MAP_VERTICES, 2000, CHF_PER_VERTEX);
    v.channels[k++].initString(CH_USER_ATTRIBUTES, "seed");
    if (levels) {
        PointLevelInfo* lv = static_cast<PointLevelInfo*>(add(28, 2, CH_POINT_LEVELS, 0, CHF_POINT_LEVEL_TABLE));
        lv[0].levelMetric = 4.0f;
        lv[1].levelMetric = 16.0f;
        add(32, 1, CH_POINT_LEVEL_DISKS, 0, CHF_POINT_LEVEL_DATA);
        add(32, 1, CH_POINT_LEVEL_DISKS + 1, 0, CHF_POINT_LEVEL_DATA);
    }
    v.numChannels = k;
}

class Voxels : public ZkUtils::MeshInterface {
public:
    MeshVoxel voxel;
    int getNumVoxels() override { return 2; }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int i) override
    {
        out.pmin = ZkUtils::Vector{0, 0, float(i)};
        out.pmax = ZkUtils::Vector{1, 1, float(i) + 1};
        return out;
    }
    uint32_t getVoxelFlags(int i) override { return i ? VF_PREVIEW : VF_MESH; }
    MeshVoxel* getVoxel(int i, uint64_t*) override
    {
        fill(voxel, i, i == 0);
        return &voxel;
    }
    void releaseVoxel(MeshVoxel* v, uint64_t*) override { v->freeChannels(); }
};

std::vector<unsigned char> incremental(std::vector<unsigned char> start, bool append, int frames)
{
    MemStream s(std::move(start));
    Voxels src;
    IncrementalSaveState* st = src.incrementalSave_begin(&s, append);
    for (int f = 0; f < frames; ++f) {
        if (f) src.incrementalSave_nextFrame(st);
        MeshVoxel v;
        fill(v, f, f == 1);
        ZkUtils::StaticBox box;
        src.incrementalSave_addVoxel(&v, box, VF_MESH, st);
    }
    src.incrementalSave_end(st);
    return s.bytes;
}

bool save(const std::string& dir, const char* name, const std::vector<unsigned char>& b)
{
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    MemStream whole;
    Voxels src;
    src.saveToStream(&whole);
    const std::vector<unsigned char> frames = incremental({}, false, 3);
    std::vector<unsigned char> legacy = whole.bytes;
    // Old writers' header: "zelk" and the table offset, 7 bytes shorter.
    legacy.erase(legacy.begin(), legacy.begin() + 7);
    std::memcpy(legacy.data(), "zelk", 4);
    uint64_t offset = 0;
    for (int i = 0; i < 8; ++i) offset |= uint64_t(legacy[4 + size_t(i)]) << (8 * i);
    offset -= 7;
    for (int i = 0; i < 8; ++i) legacy[4 + size_t(i)] = uint8_t(offset >> (8 * i));
    // The table entries move by 7 as well.
    const size_t table = size_t(offset);
    const uint32_t count = legacy[table] | legacy[table + 1] << 8;
    for (uint32_t e = 0; e < count; ++e) {
        unsigned char* p = legacy.data() + table + 4 + 36 * e;
        uint64_t at = 0;
        for (int i = 0; i < 8; ++i) at |= uint64_t(p[i]) << (8 * i);
        at -= 7;
        for (int i = 0; i < 8; ++i) p[i] = uint8_t(at >> (8 * i));
    }

    const bool ok = save(dir, "empty.zkmesh", incremental({}, false, 0)) &&
                    save(dir, "whole.zkmesh", whole.bytes) &&
                    save(dir, "frames.zkmesh", frames) &&
                    save(dir, "appended.zkmesh", incremental(frames, true, 1)) &&
                    save(dir, "legacy.zkmesh", legacy) &&
                    save(dir, "block.bin", std::vector<unsigned char>(whole.bytes.begin() + 19, whole.bytes.end()));
    // A real file from the voxelizer: one frame of cut meshes with normals,
    // maps and multiresolution levels, hair, particles, point clouds and the
    // preview with its object infos. One frame and points of size 2 keep it
    // small (a few KB of point levels rather than a hundred and more): the
    // fuzzer's speed follows its inputs' size, and other seeds hold frames.
    SceneSource scene;
    scene.frames = 1;
    const SubdivideParams params{1, 40, 40, 200, 0, 0};
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &scene, (dir + "/scene.zkmesh").c_str(), &params, nullptr, 0, 1, 2.0f);
    return ok && !result.isError() ? 0 : 1;
}
