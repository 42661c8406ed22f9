// Proxy-mesh files of the test scene with one voxel of frame 1 damaged, as
// damaged files on disk are: written without cutting (which keeps the voxels
// as they are), or written whole and then changed in the voxel's block, so
// that the programs that read them meet the damage. The
// preview's object infos carry the written voxel ranges, as written files do.
#pragma once

#include <cmath>
#include <cstdlib>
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

// Where the damage is refused: by the cut of a conversion (zkinfo --load-all
// says the voxel "cannot be converted"; a picture draws it), as the voxel is
// read (every program: "cannot be read"), or as its stored levels are read
// (zkinfo --load-all and zkconvert read them; a picture of level 0 does not).
enum class Refused { ByTheCut, OnRead, OnStoredRead };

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
    Refused refused = Refused::ByTheCut;
    int64_t kind = -1;  // the voxel's kind in the table instead, when not -1
};

// Refused as the voxel is read by every program.
inline bool refusedOnRead(const Damage& d) { return d.patch || d.refused == Refused::OnRead; }
// Refused as the voxel is read with its levels as stored (zkinfo --load-all,
// zkconvert).
inline bool refusedOnStoredRead(const Damage& d) { return refusedOnRead(d) || d.refused == Refused::OnStoredRead; }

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

// Puts `level` in bits 26-31 of the channel's flags, the other bits kept.
inline void setLevelBits(MeshChannel& ch, uint32_t level) { ch.flags = (ch.flags & ~(63u << 26)) | (level << 26); }

// Gives channel id `extra` more elements, copies of its first ones.
inline void grow(MeshVoxel& v, int id, int extra)
{
    MeshChannel& ch = *v.getChannel(id);
    const size_t size = size_t(ch.elementSize) * size_t(ch.numElements);
    void* more = std::malloc(size + size_t(ch.elementSize) * size_t(extra));
    std::memcpy(more, ch.data, size);
    std::memcpy(static_cast<char*>(more) + size, ch.data, size_t(ch.elementSize) * size_t(extra));
    ch.freeData();
    ch.data = more;
    ch.numElements += extra;
    ch.flags |= CHF_OWNS_DATA;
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

// Makes the voxel an instance: one channel naming voxel `target`, no geometry.
inline void makeInstanceOf(MeshVoxel& v, int target)
{
    v.freeChannels();
    v.channels = new MeshChannel[1];
    v.numChannels = 1;
    v.channels[0].init(4, 1, CH_VOXEL_REFERENCE, 0, CHF_WHOLE, true);
    *static_cast<int*>(v.channels[0].data) = target;
}

// Changes the object-info list in channel id by change(list).
template <class Change>
void changeObjectInfos(MeshVoxel& v, int id, Change change)
{
    MeshChannel& ch = *v.getChannel(id);
    ObjectInfoList list;
    list.parse(static_cast<const uint8_t*>(ch.data), ch.elementSize);
    change(list);
    int size = 0;
    list.serialize(nullptr, &size);
    ch.freeData();
    ch.init(size, 1, ch.id, 0, CHF_WHOLE, true);
    list.serialize(static_cast<uint8_t*>(ch.data), &size);
}

// Gives the objects of the object-info list in channel id the voxel ranges
// [begin, end), in list order.
inline void setVoxelRanges(MeshVoxel& v, int id, const std::vector<std::pair<int, int>>& ranges)
{
    changeObjectInfos(v, id, [&](ObjectInfoList& list) {
        for (size_t i = 0; i < ranges.size(); ++i) list.setVoxelRange(int(i), ranges[i].first, ranges[i].second);
    });
}

// Adds an object of that id and name, without voxels, to the object-info
// list in channel id.
inline void addObject(MeshVoxel& v, int id, int objectId, const char* name)
{
    changeObjectInfos(v, id, [&](ObjectInfoList& list) { list.add(ObjectInfo(objectId, name)); });
}

// Gives the first object of the object-info list in channel id a name of
// `length` bytes, as a blob holds it, even past the 1023 bytes a writer
// stores.
inline void giveFirstNameBytes(MeshVoxel& v, int id, int length)
{
    MeshChannel& ch = *v.getChannel(id);
    const uint8_t* old = static_cast<const uint8_t*>(ch.data);
    int oldLength = 0;
    std::memcpy(&oldLength, old + 28, 4);
    std::vector<uint8_t> blob(old, old + 32);
    std::memcpy(blob.data() + 28, &length, 4);
    blob.insert(blob.end(), size_t(length), uint8_t('x'));
    blob.insert(blob.end(), old + 32 + oldLength, old + ch.elementSize);
    ch.freeData();
    ch.init(int(blob.size()), 1, ch.id, 0, CHF_WHOLE, true);
    std::memcpy(ch.data, blob.data(), blob.size());
}

// Gives the voxel two identity transform keys, the first with the x of its
// first axis set to x.
inline void addKeysFirstX(MeshVoxel& v, float x)
{
    addZeroed(v, CH_TRANSFORMS, 0, CHF_WHOLE, int(sizeof(TransformKey)), 2);
    TransformKey* keys = data<TransformKey>(v, CH_TRANSFORMS);
    keys[0].m = keys[1].m = Matrix::identity();
    keys[0].m.a.x = x;
}

// Sets element k of the float channel id to w.
inline void setFloat(MeshVoxel& v, int id, int k, float w) { data<float>(v, id)[k] = w; }

// Drops the last triangle of channel 1 and of the map triangles (channel
// 2000) of a mesh without other per-face channels.
inline void dropLastTriangle(MeshVoxel& v)
{
    v.getChannel(CH_FACES)->numElements -= 1;
    v.getChannel(CH_MAP_FACES)->numElements -= 1;
}

inline const std::vector<Damage>& damages()
{
    static const std::vector<Damage> all = {
        {"a triangle index past the vertices", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<int>(v, CH_FACES)[4] = 16777216; },
         "triangle 1 of channel 1 triangles has index 16777216, outside the 99 entries of channel 0 vertices", false,
         nullptr, Refused::OnRead},
        {"a triangle index that is a float's not-a-number", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<float>(v, CH_FACES)[0] = NAN; },
         "triangle 0 of channel 1 triangles has index 2143289344, outside the 99 entries of channel 0 vertices", false, nullptr,
         Refused::OnRead},
        {"vertices fewer than the triangles need", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) { v.getChannel(CH_VERTICES)->numElements -= 7; },
         "channel 7 velocities holds 49 entries, not the 42 of channel 0 vertices (both follow channel 1 triangles)",
         false, nullptr, Refused::OnRead},
        {"a strand that runs past the points", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { data<int>(v, CH_HAIR_STRANDS)[kStrands - 1] += 3; },
         "strand 29 of channel 15 hair strands runs past the 150 points of channel 14 hair points", false, nullptr,
         Refused::OnRead},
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
         "channel 1 triangles claims level 1 in its flags, not the level 0 of its id", false, nullptr,
         Refused::OnRead},
        {"vertices that depend on another channel", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) { v.getChannel(CH_VERTICES)->depId = CH_MAP_FACES; },
         "channel 0 vertices depends on channel 2000, not on channel 1", false, nullptr, Refused::OnRead},
        {"a second triangle channel", kMeshB, kFileMeshB, "meshB", [](MeshVoxel& v) { addCopy(v, CH_FACES, 10); },
         "channel 1 triangles appears 2 times", false, nullptr, Refused::OnRead},
        {"level triangles without the triangles they subdivide", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) {
             MeshChannel& faces = *v.getChannel(CH_FACES);
             faces.id = CH_LEVEL_BASE + 64 + 1;
             faces.flags |= 1u << 26;
         },
         "channel 0 vertices follows channel 1, which the voxel does not hold", false, nullptr, Refused::OnRead},
        {"hair points without the per-vertex flag", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { v.getChannel(CH_HAIR_VERTICES)->flags &= ~uint32_t(CHF_PER_VERTEX); },
         "channel 14 hair points is not flagged per vertex", false, nullptr, Refused::OnRead},
        {"strands that cover fewer points than the voxel holds", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { data<int>(v, CH_HAIR_STRANDS)[kStrands - 1] -= 2; },
         "the 30 strands of channel 15 hair strands cover 148 of the 150 points of channel 14 hair points", false,
         nullptr, Refused::OnRead},
        {"particle positions flagged as whole-voxel data", kParticles, 3, "dust",
         [](MeshVoxel& v) { v.getChannel(CH_PARTICLE_POSITIONS)->flags ^= CHF_PER_PARTICLE | CHF_WHOLE; },
         "channel 30 particles is flagged as whole-voxel data", false, nullptr, Refused::OnRead},
        // Channels of ids the format defines that the cut could not carry.
        {"a crease edge that no triangle joins", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) {
             addZeroed(v, CH_CREASE_EDGES, 0, 0, 4, 2);
             addZeroed(v, CH_CREASE_WEIGHTS, 0, 0, 4, 1);
         },
         "crease edge 0 of channel 40 joins vertices 0 and 0, which no triangle joins: no piece would carry it"},
        {"crease weights without their crease edges", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { addZeroed(v, CH_CREASE_WEIGHTS, 0, 0, 4, 2); },
         "channel 41 crease weights comes without channel 40 crease edges", false, nullptr, Refused::OnRead},
        {"hair widths that depend on another channel", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { v.getChannel(CH_HAIR_WIDTHS)->depId = CH_FACES; },
         "channel 16 hair widths depends on channel 1, not on channel 15", false, nullptr, Refused::OnRead},
        {"particle material ids of no layout", kParticles, 3, "dust",
         [](MeshVoxel& v) { addZeroed(v, CH_PARTICLE_MATERIAL_IDS, 0, 0, 4, kParticleCount); },
         "channel 35 particle materials is not flagged per particle", false, nullptr, Refused::OnRead},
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
        {"a preview block whose channel count is zeroed", 3, kFilePreview, nullptr, nullptr,
         "voxel 4, the preview, holds no channels, though its table entry gives it the box (", false,
         [](std::vector<uint8_t>& b, size_t block) { put32(b, block, 0); }},
        {"a triangle count zeroed in front of the triangles' data", kMeshB, kFileMeshB, "meshB", nullptr,
         "channel 1: data does not inflate to its size", false,
         [](std::vector<uint8_t>& b, size_t block) { put32(b, block + 4 + 16 + 4, 0); }},
        // Kinds the format does not define: no list names the voxel's object.
        {"a table entry of kind 0", kMeshA, kFileMeshA, nullptr, nullptr,
         "its table entry gives it kind 0, which the format does not define", false, nullptr, Refused::OnRead, 0},
        {"a table entry of kind 8", kParticles, 3, nullptr, nullptr,
         "its table entry gives it kind 8, which the format does not define", false, nullptr, Refused::OnRead, 8},
        // A frame holds one preview, its last voxel of that kind: readers
        // take that one, and an earlier one could not be carried.
        {"a voxel flagged as a preview before the frame's preview", kMeshB, kFileMeshB, nullptr, nullptr,
         "its table entry gives it kind 2, the preview, but voxel 4 after it is its frame's preview", false, nullptr,
         Refused::OnRead, VF_PREVIEW},
        // Geometry that comes apart.
        {"vertices, normals and face info without a triangle channel", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { v.getChannel(CH_FACES)->id = 99; },
         "channel 0 vertices follows channel 1, which the voxel does not hold", false, nullptr, Refused::OnRead},
        {"vertices over a triangle channel that holds none", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { v.getChannel(CH_FACES)->numElements = 0; },
         "channel 1 triangles holds no triangles for the 99 entries of channel 0 vertices", false, nullptr,
         Refused::OnRead},
        {"hair points without their strand channel", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { v.getChannel(CH_HAIR_STRANDS)->id = 98; },
         "channel 14 hair points follows channel 15, which the voxel does not hold", false, nullptr, Refused::OnRead},
        // Counts that disagree.
        {"face info for fewer triangles", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { v.getChannel(CH_FACE_INFO)->numElements = 100; },
         "channel 6 face info holds 100 entries, not 160 (one for each of the 160 triangles of channel 1 triangles)",
         false, nullptr, Refused::OnRead},
        {"normal triangles fewer than the triangles", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { v.getChannel(CH_NORMAL_FACES)->numElements = 100; },
         "channel 5 normal triangles holds 100 triangles, not 160", false, nullptr, Refused::OnRead},
        {"triangles fewer than their per-face values", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { v.getChannel(CH_FACES)->numElements = 100; },
         "channel 5 normal triangles holds 160 triangles, not 100 (one for each of the 100 triangles", false, nullptr,
         Refused::OnRead},
        {"level face info one short", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { addZeroed(v, CH_LEVEL_BASE + 4 * 64 + 1, 0, (1u << 26) | CHF_PER_FACE, 12, 4 * kFacesA - 1); },
         "channel 30257 level 1 slot 4 holds 639 entries, not 640 (4^1 for each of the 160 triangles", false, nullptr,
         Refused::OnRead},
        {"a level channel holding more than 4^L for each base triangle", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { grow(v, CH_LEVEL_BASE + 64 + 1, 4); },
         "channel 30065 level 1 slot 1 holds 644 triangles, not 640 (4^1 for each of the 160 triangles", false,
         nullptr, Refused::OnRead},
        {"a level's vertices fewer than its triangles index", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { v.getChannel(CH_LEVEL_BASE + 1)->numElements -= 1; },
         "triangle 636 of channel 30065 level 1 slot 1 has index 959, outside the 959 entries of channel 30001 level "
         "1 slot 0",
         false, nullptr, Refused::OnStoredRead},
        // Indices past their list.
        {"a normal-triangle index past the normals", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<int>(v, CH_NORMAL_FACES)[7] = 99999; },
         "triangle 2 of channel 5 normal triangles has index 99999, outside the 99 entries of channel 4 normals", false,
         nullptr, Refused::OnRead},
        {"a map-triangle index past the map", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<int>(v, CH_MAP_FACES + 2)[0] = 999999; },
         "triangle 0 of channel 2002 map triangles 2 has index 999999, outside the 99 entries of channel 1002 map 2",
         false, nullptr, Refused::OnRead},
        {"a level map-triangle index past the map", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<int>(v, 30640 + 1)[5] = 999999; },
         "triangle 1 of channel 30641 level 1 slot 10 has index 999999, outside the 99 entries of channel 1000 map 0",
         false, nullptr, Refused::OnStoredRead},
        // Levels.
        {"level bits that disagree with the level channel's id", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { setLevelBits(*v.getChannel(CH_LEVEL_BASE + 64 + 1), 0); },
         "channel 30065 level 1 slot 1 claims level 0 in its flags, not the level 1 of its id", false, nullptr,
         Refused::OnRead},
        {"a level count above the highest the format allows", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { setLevelBits(*v.getChannel(CH_VERTICES), 20); },
         "channel 0 vertices gives the voxel 20 multiresolution levels, above the 13 levels (0 to 12)", false, nullptr,
         Refused::OnRead},
        {"a level above the voxel's level count", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { setLevelBits(*v.getChannel(CH_VERTICES), 1); },
         "channel 30001 level 1 slot 0 holds level 1, but the flags of channel 0 give the voxel no level above 0",
         false, nullptr, Refused::OnRead},
        // An instance (a reference alone) under a real box names a voxel of
        // its frame; one that does is read, but its link could not survive a
        // cut, which renumbers the voxels.
        {"an instance of another voxel of its frame", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) { makeInstanceOf(v, kFileMeshA); },
         "the voxel is an instance of voxel 0 (channel 48): its pieces are written under new numbers"},
        {"an instance of a voxel past its frame", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) { makeInstanceOf(v, 7); },
         "channel 48 instance of names voxel 7, outside the 5 voxels of its frame", false, nullptr, Refused::OnRead},
        {"an instance of the voxel one past its frame", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) { makeInstanceOf(v, 5); },
         "channel 48 instance of names voxel 5, outside the 5 voxels of its frame", false, nullptr, Refused::OnRead},
        {"an instance of itself", kMeshB, kFileMeshB, "meshB", [](MeshVoxel& v) { makeInstanceOf(v, kFileMeshB); },
         "channel 48 instance of names the voxel itself (1)", false, nullptr, Refused::OnRead},
        // An index equal to its list's count, in the pass's four-lane blocks
        // (index 4 of 480) and in its scalar tail (index 212 of 213).
        {"a triangle index equal to the vertex count", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { data<int>(v, CH_FACES)[4] = 99; },
         "triangle 1 of channel 1 triangles has index 99, outside the 99 entries of channel 0 vertices", false,
         nullptr, Refused::OnRead},
        {"a last triangle index equal to the vertex count", kMeshB, kFileMeshB, "meshB",
         [](MeshVoxel& v) {
             dropLastTriangle(v);
             data<int>(v, CH_FACES)[3 * 71 - 1] = 49;
         },
         "triangle 70 of channel 1 triangles has index 49, outside the 49 entries of channel 0 vertices", false,
         nullptr, Refused::OnRead},
        {"a crease index equal to the vertex count", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) {
             addZeroed(v, CH_CREASE_EDGES, 0, 0, 4, 2);
             addZeroed(v, CH_CREASE_WEIGHTS, 0, 0, 4, 1);
             data<int>(v, CH_CREASE_EDGES)[1] = 99;
         },
         "entry 1 of channel 40 crease edges names vertex 99, outside the 99 of channel 0 vertices", false, nullptr,
         Refused::OnRead},
        {"a corner index equal to the vertex count", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) {
             addZeroed(v, CH_CORNER_VERTICES, 0, 0, 4, 1);
             addZeroed(v, CH_CORNER_WEIGHTS, 0, 0, 4, 1);
             data<int>(v, CH_CORNER_VERTICES)[0] = 99;
         },
         "entry 0 of channel 42 corners names vertex 99, outside the 99 of channel 0 vertices", false, nullptr,
         Refused::OnRead},
        // A kind its channels do not have: the cut of that kind would leave
        // them out.
        {"a table entry of two kinds, mesh and hair", kMeshA, kFileMeshA, "meshA", nullptr,
         "its table entry gives it kind 5, which the format does not define", false, nullptr, Refused::OnRead,
         VF_MESH | VF_HAIR},
        {"mesh channels under a hair entry", kMeshB, kFileMeshB, nullptr, nullptr,
         "its table entry gives it kind 4 (hair), but channel 0 vertices holds 49 elements of a mesh", false, nullptr,
         Refused::OnRead, VF_HAIR},
        {"hair channels under a particle entry", kHair, kFileHair, nullptr, nullptr,
         "its table entry gives it kind 16 (particles), but channel 14 hair points holds 150 elements of hair", false,
         nullptr, Refused::OnRead, VF_PARTICLES},
        {"mesh channels under an instance-flagged hair entry", kMeshB, kFileMeshB, nullptr, nullptr,
         "its table entry gives it kind 4 (hair), but channel 0 vertices holds 49 elements of a mesh", false, nullptr,
         Refused::OnRead, int64_t(VF_HAIR) | VF_INSTANCE},
        // Transform keys place the voxel: a number in one that is not finite
        // would leave its points out of the boxes of the cut (a box keeps no
        // coordinate that is not a number) or put them nowhere.
        {"hair whose transform is not a number", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) {
             addZeroed(v, CH_TRANSFORMS, 0, CHF_WHOLE, int(sizeof(TransformKey)), 2);
             std::memset(v.getChannel(CH_TRANSFORMS)->data, 0xff, 2 * sizeof(TransformKey));
         },
         "a transform key that is not finite (channel 47, key 0: axes (-nan, -nan, -nan), (-nan, -nan, -nan), "
         "(-nan, -nan, -nan), offset (-nan, -nan, -nan))"},
        {"hair whose first transform key holds one number that is not a number", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { addKeysFirstX(v, NAN); },
         "a transform key that is not finite (channel 47, key 0: axes (nan, 0, 0), (0, 1, 0), (0, 0, 1), offset (0, "
         "0, 0))"},
        {"a mesh whose first transform key holds one number that is not a number", kMeshA, kFileMeshA, "meshA",
         [](MeshVoxel& v) { addKeysFirstX(v, NAN); },
         "a transform key that is not finite (channel 47, key 0: axes (nan, 0, 0), (0, 1, 0), (0, 0, 1), offset (0, "
         "0, 0))"},
        {"hair whose points are not numbers", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { std::memset(v.getChannel(CH_HAIR_VERTICES)->data, 0xff, 150 * sizeof(ZkUtils::Vector)); },
         "a position that is not finite (channel 14, element 0"},
        // Widths are lengths: finite, 0 or more.
        {"a particle width that is not a number", kParticles, 3, "dust",
         [](MeshVoxel& v) { setFloat(v, CH_PARTICLE_WIDTHS, 7, NAN); },
         "a width that is not finite (channel 31, element 7: nan)"},
        {"a negative particle width", kParticles, 3, "dust",
         [](MeshVoxel& v) { setFloat(v, CH_PARTICLE_WIDTHS, 9, -0.25f); },
         "a width that is negative (channel 31, element 9: -0.25)"},
        {"a hair width that is infinite", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { setFloat(v, CH_HAIR_WIDTHS, 3, INFINITY); },
         "a width that is not finite (channel 16, element 3: inf)"},
        {"a negative hair width", kHair, kFileHair, "hairA",
         [](MeshVoxel& v) { setFloat(v, CH_HAIR_WIDTHS, 149, -1.0f); },
         "a width that is negative (channel 16, element 149: -1)"},
        // The preview's object infos: one blob for each kind, whose voxel
        // ranges run forwards, within the frame, one object's alone.
        {"mesh object infos of two elements", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) { grow(v, CH_OBJECT_INFOS, 1); },
         "channel 12 object infos holds 2 elements, not the one blob of an object-info list", false, nullptr,
         Refused::OnRead},
        {"particle object infos of 59 elements", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) {
             for (int i = 0; i < 58; ++i) grow(v, CH_PARTICLE_OBJECT_INFOS, 1);
         },
         "channel 37 particle object infos holds 59 elements, not the one blob", false, nullptr, Refused::OnRead},
        {"object voxel ranges that overlap", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) { setVoxelRanges(v, CH_OBJECT_INFOS, {{0, 2}, {1, 2}}); },
         "channel 12 object infos gives object \"meshA\" [id 1] and object \"meshB\" [id 2] the same voxel 1", false,
         nullptr, Refused::OnRead},
        {"an object voxel range past the frame", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) { setVoxelRanges(v, CH_HAIR_OBJECT_INFOS, {{2, 6}}); },
         "channel 36 hair object infos gives object \"hairA\" [id 1] voxels 2 to 5, past the 5 voxels of its frame",
         false, nullptr, Refused::OnRead},
        {"an object voxel range that begins before the frame", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) { setVoxelRanges(v, CH_HAIR_OBJECT_INFOS, {{-1, 3}}); },
         "channel 36 hair object infos gives object \"hairA\" [id 1] voxels -1 to 2, before the first voxel of its "
         "frame",
         false, nullptr, Refused::OnRead},
        // [3, 4) lies inside [2, 5): the pass over the runs in order of
        // their beginnings must move its furthest end on from 2 to 5.
        {"an object voxel range inside a longer one after it", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) {
             addObject(v, CH_OBJECT_INFOS, 3, "meshC");
             setVoxelRanges(v, CH_OBJECT_INFOS, {{0, 2}, {2, 5}, {3, 4}});
         },
         "channel 12 object infos gives object \"meshB\" [id 2] and object \"meshC\" [id 3] the same voxel 3",
         false, nullptr, Refused::OnRead},
        // A name one byte over the format's limit: the list does not parse.
        {"object infos that do not parse", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) { giveFirstNameBytes(v, CH_OBJECT_INFOS, 1024); },
         "channel 12 object infos does not parse as an object-info list: entry 0 gives its name 1024 bytes, not 0 to "
         "1023",
         false, nullptr, Refused::OnRead},
        // A count below 0: the list does not parse either.
        {"an object given a negative face count", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) {
             changeObjectInfos(v, CH_OBJECT_INFOS, [](ObjectInfoList& list) { list.objects.data[1].numFaces = -7; });
         },
         "channel 12 object infos does not parse as an object-info list: entry 1 gives its object -7 faces, not 0 or "
         "more",
         false, nullptr, Refused::OnRead},
        {"an object given a negative vertex count", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) {
             changeObjectInfos(v, CH_HAIR_OBJECT_INFOS,
                               [](ObjectInfoList& list) { list.objects.data[0].numVertices = -1; });
         },
         "channel 36 hair object infos does not parse as an object-info list: entry 0 gives its object -1 vertices, "
         "not 0 or more",
         false, nullptr, Refused::OnRead},
        {"an object voxel range that runs backwards", 3, kFilePreview, nullptr,
         [](MeshVoxel& v) { setVoxelRanges(v, CH_PARTICLE_OBJECT_INFOS, {{4, 3}}); },
         "channel 37 particle object infos gives object \"dust\" [id 1] a voxel range that runs backwards (from 4 "
         "to 3)",
         false, nullptr, Refused::OnRead},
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

    uint32_t getVoxelFlags(int i) override
    {
        const uint32_t flags = SceneSource::getVoxelFlags(i);
        if (frame == 1 && i == damage_.sourceVoxel && damage_.kind >= 0) return uint32_t(damage_.kind);
        return flags;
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
