// Proxy-mesh files of the test scene with one voxel of frame 1 damaged, as
// damaged files on disk are: written without cutting (which keeps the voxels
// as they are), or written whole and then changed in the voxel's block, so
// that the programs that read them meet the damage. The
// preview's object infos carry the written voxel ranges, as written files do.
#pragma once

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/streams/stream.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/reading/meshfile.h"
#include "scene_source.h"

namespace damaged_scene {
namespace {

// Voxel indices in the written file: the preview (source voxel 3) goes last.
const int kFileMeshA = 0, kFileMeshB = 1, kFileHair = 2, kFilePreview = 4;

struct Damage {
    const char* what;
    int sourceVoxel;     // the voxel of frame 1 that is damaged
    int fileVoxel;       // its index in the written file
    const char* object;  // its object's name; null for the preview
    void (*spoil)(MeshVoxel&);
    const char* reason;  // what the refusal says about it
    bool box = false;    // the voxel's box in the table is made not finite instead
    // The voxel's block in the written file is changed instead: bytes is the
    // file, block the offset of the voxel's block. Such a voxel cannot be read.
    void (*patch)(std::vector<uint8_t>& bytes, size_t block) = nullptr;
};

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}

template <class T>
T* data(MeshVoxel& v, int id)
{
    return static_cast<T*>(v.getChannel(id)->data);
}

// Adds a copy of the first n elements of channel id, under the same id.
inline void addCopy(MeshVoxel& v, int id, int n)
{
    const MeshChannel& from = *v.getChannel(id);
    MeshChannel* all = new MeshChannel[size_t(v.numChannels + 1)];
    for (int i = 0; i < v.numChannels; ++i) all[i] = v.channels[i];
    MeshChannel& copy = all[v.numChannels];
    copy.init(from.elementSize, n, from.id, from.depId, from.flags & ~uint32_t(CHF_OWNS_DATA), true);
    std::memcpy(copy.data, from.data, size_t(from.elementSize) * size_t(n));
    delete[] v.channels;
    v.channels = all;
    v.numChannels += 1;
}

// Adds a channel of n zeroed elements.
inline void addZeroed(MeshVoxel& v, int id, int depId, uint32_t flags, int elementSize, int n)
{
    MeshChannel* all = new MeshChannel[size_t(v.numChannels + 1)];
    for (int i = 0; i < v.numChannels; ++i) all[i] = v.channels[i];
    MeshChannel& added = all[v.numChannels];
    added.init(elementSize, n, uint16_t(id), uint16_t(depId), flags, true);
    std::memset(added.data, 0, size_t(elementSize) * size_t(n));
    delete[] v.channels;
    v.channels = all;
    v.numChannels += 1;
}

inline const std::vector<Damage>& damages()
{
    static const std::vector<Damage> all = {
        {"a triangle index past the vertices", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<int>(v, CH_FACES)[4] = 16777216; },
         "triangle 1 has vertex index 16777216, outside the 99 vertices"},
        {"a triangle index that is a float's not-a-number", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<float>(v, CH_FACES)[0] = NAN; },
         "triangle 0 has vertex index 2143289344, outside the 99 vertices"},
        {"vertices fewer than the triangles need", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) { v.getChannel(CH_VERTICES)->numElements -= 7; }, "outside the 42 vertices"},
        {"a strand that runs past the points", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { data<int>(v, CH_HAIR_STRANDS)[kStrands - 1] += 3; },
         "strand 29 runs past the 150 points"},
        {"particles without widths", kParticles, 3, "dust",
         [](MeshVoxel& v) { v.getChannel(CH_PARTICLE_WIDTHS)->id = 99; }, "channel 31 of their widths is missing"},
        {"a position that is not finite", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<ZkUtils::Vector>(v, CH_VERTICES)[5].y = -INFINITY; },
         "a position that is not finite (channel 0, element 5"},
        {"a preview box that is not finite", 3, kFilePreview, nullptr, nullptr,
         "a box that is not finite: (-0.5, -inf, -inf)", true},
        // Elements the pieces of a cut would not carry.
        {"triangles whose flags claim a level", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { v.getChannel(CH_FACES)->flags |= 1u << 26; },
         "the 160 triangles cannot be cut (channel 1 claims level 1 in its flags)"},
        {"vertices that depend on another channel", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) { v.getChannel(CH_VERTICES)->depId = CH_MAP_FACES; },
         "the 72 triangles cannot be cut (channel 0 depends on channel 2000, not on channel 1)"},
        {"a second triangle channel", kMeshB, kFileMeshB, "meshB", [](MeshVoxel& v) { addCopy(v, CH_FACES, 10); },
         "the triangles cannot be cut (channel 1 appears 2 times)"},
        {"level triangles without the triangles they subdivide", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) {
             MeshChannel& faces = *v.getChannel(CH_FACES);
             faces.id = CH_LEVEL_BASE + 64 + 1;
             faces.flags |= 1u << 26;
         },
         "the 72 triangles of level 1 cannot be cut (there are no triangles of level 0)"},
        {"hair points without the per-vertex flag", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { v.getChannel(CH_HAIR_VERTICES)->flags &= ~uint32_t(CHF_PER_VERTEX); },
         "the 30 strands cannot be cut (channel 14 is not flagged per vertex)"},
        {"strands that cover fewer points than the voxel holds", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { data<int>(v, CH_HAIR_STRANDS)[kStrands - 1] -= 2; },
         "the 30 strands cover 148 of the 150 points"},
        {"particle positions flagged as whole-voxel data", kParticles, 3, "dust",
         [](MeshVoxel& v) { v.getChannel(CH_PARTICLE_POSITIONS)->flags ^= CHF_PER_PARTICLE | CHF_WHOLE; },
         "the 500 particles cannot be cut (channel 30 is flagged as whole-voxel data)"},
        // Channels of ids the format defines that the cut cannot carry.
        {"crease weights without their crease edges", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { addZeroed(v, CH_CREASE_WEIGHTS, 0, 0, 4, 2); },
         "the 160 triangles cannot be cut (channel 41 does not make pairs with channel 40 (2 and 0 elements))"},
        {"hair widths that depend on another channel", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { v.getChannel(CH_HAIR_WIDTHS)->depId = CH_FACES; },
         "the 30 strands cannot be cut (channel 16 depends on channel 1, not on channel 15)"},
        {"particle material ids of no layout", kParticles, 3, "dust",
         [](MeshVoxel& v) { addZeroed(v, CH_PARTICLE_MATERIAL_IDS, 0, 0, 4, kParticleCount); },
         "the 500 particles cannot be cut (channel 35 has flags 0x0, of no layout the cut carries)"},
        // Blocks that would read as empty: a zeroed channel count under a real
        // box, a zeroed element count in front of a stream that holds data.
        {"a mesh block whose channel count is zeroed", kMeshA, kFileMeshA, "meshA", nullptr,
         "voxel 0 holds no geometry, though its table entry gives it the box (20, 0, -0.55715) - (25, 4, 0.591315)", false,
         [](std::vector<uint8_t>& b, size_t block) { put32(b, block, 0); }},
        {"a hair block whose channel count is zeroed", kHair, kFileHair, "hairA", nullptr,
         "voxel 2 holds no geometry, though its table entry gives it the box (20, 1, 0)", false,
         [](std::vector<uint8_t>& b, size_t block) { put32(b, block, 0); }},
        {"a particle block whose channel count is zeroed", kParticles, 3, "dust", nullptr,
         "voxel 3 holds no geometry, though its table entry gives it the box (20, -2, 0)", false,
         [](std::vector<uint8_t>& b, size_t block) { put32(b, block, 0); }},
        {"a triangle count zeroed in front of the triangles' data", kMeshB, kFileMeshB, "meshB", nullptr,
         "channel 1: data does not inflate to its size", false,
         [](std::vector<uint8_t>& b, size_t block) { put32(b, block + 4 + 16 + 4, 0); }},
    };
    return all;
}

inline std::vector<uint8_t> rangedInfos(const std::vector<std::pair<const char*, int>>& objects)
{
    ObjectInfoList list;
    int id = 1;
    for (const auto& o : objects) {
        list.add(ObjectInfo(id, o.first));
        list.setVoxelRange(id - 1, o.second, o.second + 1);
        ++id;
    }
    int size = 0;
    list.serialize(nullptr, &size);
    std::vector<uint8_t> blob(static_cast<size_t>(size));
    list.serialize(blob.data(), &size);
    return blob;
}

class DamagedScene : public SceneSource {
public:
    explicit DamagedScene(const Damage& damage) : damage_(damage)
    {
        meshInfos = rangedInfos({{"meshA", kFileMeshA}, {"meshB", kFileMeshB}});
        hairInfos = rangedInfos({{"hairA", kFileHair}});
        particleInfos = rangedInfos({{"dust", 3}});
    }

    MeshVoxel* getVoxel(int i, uint64_t* mem) override
    {
        MeshVoxel* v = SceneSource::getVoxel(i, mem);
        if (frame == 1 && i == damage_.sourceVoxel && damage_.spoil) damage_.spoil(*v);
        return v;
    }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int i) override
    {
        SceneSource::getVoxelBBox(out, i);
        if (frame == 1 && i == damage_.sourceVoxel && damage_.box)
            out = ZkUtils::StaticBox({-0.5f, -INFINITY, -INFINITY}, out.pmax);
        return out;
    }

private:
    const Damage& damage_;
};

// Writes the scene with the damage at path, every voxel as it is and the
// preview last in each frame, through the incremental save alone (the
// voxelizer would refuse the damage): true when the file was written.
inline bool writeDamaged(const std::string& path, const Damage& damage)
{
    DamagedScene scene(damage);
    PFileStream stream;
    if (stream.create(path.c_str(), 0) != 0) return false;
    IncrementalSaveState* state = scene.incrementalSave_begin(&stream, 0);
    bool ok = state != nullptr;
    for (int f = 0; ok && f < scene.getNumFrames(); ++f) {
        if (f > 0) ok = scene.incrementalSave_nextFrame(state) != 0;
        scene.setCurrentFrame(float(f));
        for (const int i : {kMeshA, kMeshB, kHair, kParticles, 3}) {
            ZkUtils::StaticBox box;
            scene.getVoxelBBox(box, i);
            MeshVoxel* v = scene.getVoxel(i, nullptr);
            ok = ok && scene.incrementalSave_addVoxel(v, box, scene.getVoxelFlags(i), state) != 0;
            scene.releaseVoxel(v, nullptr);
        }
    }
    if (state) ok = scene.incrementalSave_end(state) != 0 && ok;
    ok = stream.close() == 0 && ok;
    if (!ok || !damage.patch) return ok;
    DefMeshFile file;
    if (!file.open(path.c_str())) return false;
    file.setCurrentFrame(1.0f);
    const uint64_t block = file.getVoxelOffset(damage.fileVoxel);
    file.close();
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (block == 0 || block + 64 > bytes.size()) return false;
    damage.patch(bytes, size_t(block));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out.flush());
}

} // namespace
} // namespace damaged_scene
