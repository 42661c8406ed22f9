// Mesh voxels for the point-cloud, merge and voxelizer tests: a grid of
// triangles (flat or wavy) with optional normals, face info, map channels,
// velocities and one multiresolution level, plus hair and particle voxels.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"

namespace grid {

struct GridSpec {
    int nx = 4, ny = 4;            // cells; two triangles per cell
    float x0 = 0, y0 = 0, z0 = 0;  // corner
    float cell = 1.0f;             // cell size
    bool wavy = false;             // z varies over the grid
    bool normals = false;          // channels 4 and 5
    bool faceInfo = false;         // channel 6, material id = materialBase + triangle
    int materialBase = 0;
    std::vector<int> maps;         // map indices k: channels 1000+k and 2000+k
    bool velocities = false;       // channel 7
    bool level = false;            // level 1 (channels 30001, 30065 and map level faces)
};

inline float gridZ(const GridSpec& s, float x, float y)
{
    return s.wavy ? s.z0 + 0.6f * std::sin(0.9f * x) * std::cos(0.7f * y) : s.z0;
}

// Map value k of a vertex: a function of its position (so tests can predict it).
inline ZkUtils::Vector mapValue(int k, const ZkUtils::Vector& p)
{
    return ZkUtils::Vector(0.5f * p.x + float(k), 0.25f * p.y - 1.0f, 2.0f * p.z + 0.125f * float(k));
}

inline MeshChannel* addChannel(std::vector<MeshChannel>& chans, int es, int ne, int id, int dep, uint32_t flags)
{
    chans.emplace_back();
    chans.back().init(es, ne, uint16_t(id), uint16_t(dep), flags, true);
    return &chans.back();
}

// Builds the grid into `voxel` (which must be empty).
inline void buildGrid(MeshVoxel& voxel, const GridSpec& s)
{
    using ZkUtils::Vector;
    const int nv = (s.nx + 1) * (s.ny + 1);
    const int nf = 2 * s.nx * s.ny;
    std::vector<Vector> pos(static_cast<size_t>(nv));
    for (int j = 0; j <= s.ny; ++j)
        for (int i = 0; i <= s.nx; ++i) {
            const float x = s.x0 + s.cell * float(i), y = s.y0 + s.cell * float(j);
            pos[size_t(j * (s.nx + 1) + i)] = Vector(x, y, gridZ(s, x, y));
        }
    std::vector<int> tri;
    for (int j = 0; j < s.ny; ++j)
        for (int i = 0; i < s.nx; ++i) {
            const int a = j * (s.nx + 1) + i, b = a + 1, c = a + s.nx + 1, d = c + 1;
            tri.insert(tri.end(), {a, b, d, a, d, c});
        }

    std::vector<MeshChannel> chans;
    chans.reserve(32);
    MeshChannel* v = addChannel(chans, 12, nv, CH_VERTICES, CH_FACES, CHF_PER_VERTEX | (s.level ? 2u << 26 : 0u));
    std::memcpy(v->data, pos.data(), size_t(nv) * 12);
    std::memcpy(addChannel(chans, 12, nf, CH_FACES, 0, CHF_FACE_INDICES)->data, tri.data(), size_t(nf) * 12);
    if (s.normals) {
        Vector* n = static_cast<Vector*>(addChannel(chans, 12, nv, CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX)->data);
        // Linear in the position, so an interpolation can be predicted.
        for (int i = 0; i < nv; ++i) n[i] = Vector(pos[size_t(i)].x, pos[size_t(i)].y, 1.0f);
        std::memcpy(addChannel(chans, 12, nf, CH_NORMAL_FACES, 0, CHF_FACE_INDICES)->data, tri.data(),
                    size_t(nf) * 12);
    }
    if (s.faceInfo) {
        FaceInfo* fi = static_cast<FaceInfo*>(addChannel(chans, 12, nf, CH_FACE_INFO, 0, CHF_PER_FACE)->data);
        for (int i = 0; i < nf; ++i) fi[i] = FaceInfo{0, 3, s.materialBase + i};
    }
    if (s.velocities) {
        Vector* vel = static_cast<Vector*>(addChannel(chans, 12, nv, CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX)->data);
        for (int i = 0; i < nv; ++i) vel[i] = Vector(0.01f * float(i), 0.0f, 0.5f);
    }
    for (int k : s.maps) {
        Vector* m = static_cast<Vector*>(
            addChannel(chans, 12, nv, CH_MAP_VERTICES + k, CH_MAP_FACES + k, CHF_PER_VERTEX)->data);
        for (int i = 0; i < nv; ++i) m[i] = mapValue(k, pos[size_t(i)]);
        std::memcpy(addChannel(chans, 12, nf, CH_MAP_FACES + k, 0, CHF_FACE_INDICES)->data, tri.data(),
                    size_t(nf) * 12);
    }
    if (s.level) {
        // Level 1: each triangle in four, its own six vertices per triangle.
        std::vector<Vector> lv;
        std::vector<int> lf;
        for (int t = 0; t < nf; ++t) {
            const Vector p0 = pos[size_t(tri[size_t(3 * t)])], p1 = pos[size_t(tri[size_t(3 * t + 1)])],
                         p2 = pos[size_t(tri[size_t(3 * t + 2)])];
            const int b = int(lv.size());
            lv.insert(lv.end(), {p0, p1, p2, (p0 + p1) * 0.5f, (p1 + p2) * 0.5f, (p2 + p0) * 0.5f});
            lf.insert(lf.end(), {b, b + 3, b + 5, b + 3, b + 1, b + 4, b + 5, b + 4, b + 2, b + 3, b + 4, b + 5});
        }
        std::memcpy(addChannel(chans, 12, int(lv.size()), 30001, 30065, CHF_PER_VERTEX)->data, lv.data(),
                    lv.size() * 12);
        std::memcpy(addChannel(chans, 12, 4 * nf, 30065, 0, (1u << 26) | CHF_FACE_INDICES)->data, lf.data(),
                    lf.size() * 4);
        for (int k : s.maps) {
            // The level's map faces index the one map channel: each
            // sub-triangle takes its base triangle's corners.
            int* mf = static_cast<int*>(
                addChannel(chans, 12, 4 * nf, 30640 + 64 * k + 1, 0, (1u << 26) | CHF_FACE_INDICES)->data);
            for (int t = 0; t < nf; ++t)
                for (int sub = 0; sub < 4; ++sub)
                    std::memcpy(mf + 3 * (4 * t + sub), &tri[size_t(3 * t)], 12);
        }
    }
    voxel.channels = new MeshChannel[chans.size()];
    for (size_t i = 0; i < chans.size(); ++i) voxel.channels[i] = chans[i];
    voxel.numChannels = int(chans.size());
}

// Hair: `strands` strands of `points` points each, rising along z from a row
// along x; channels 14, 15 and 16.
inline void buildHair(MeshVoxel& voxel, int strands, int points, float x0)
{
    using ZkUtils::Vector;
    std::vector<MeshChannel> chans;
    Vector* p = static_cast<Vector*>(
        addChannel(chans, 12, strands * points, CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHF_PER_VERTEX)->data);
    int* counts = static_cast<int*>(addChannel(chans, 4, strands, CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS)->data);
    float* w = static_cast<float*>(
        addChannel(chans, 4, strands * points, CH_HAIR_WIDTHS, CH_HAIR_STRANDS, CHF_PER_VERTEX)->data);
    for (int s = 0; s < strands; ++s) {
        counts[s] = points;
        for (int k = 0; k < points; ++k) {
            p[s * points + k] = Vector(x0 + 0.5f * float(s), 1.0f, 0.25f * float(k));
            w[s * points + k] = 0.01f;
        }
    }
    voxel.channels = new MeshChannel[chans.size()];
    for (size_t i = 0; i < chans.size(); ++i) voxel.channels[i] = chans[i];
    voxel.numChannels = int(chans.size());
}

// Particles on a line along x; channels 30 and 31.
inline void buildParticles(MeshVoxel& voxel, int count, float x0)
{
    using ZkUtils::Vector;
    std::vector<MeshChannel> chans;
    Vector* p = static_cast<Vector*>(
        addChannel(chans, 12, count, CH_PARTICLE_POSITIONS, 0, CHF_PER_PARTICLE)->data);
    float* w = static_cast<float*>(addChannel(chans, 4, count, CH_PARTICLE_WIDTHS, 0, CHF_PER_PARTICLE)->data);
    for (int i = 0; i < count; ++i) {
        p[i] = Vector(x0 + 0.1f * float(i), -2.0f, 0.5f * float(i % 7));
        w[i] = 0.05f;
    }
    voxel.channels = new MeshChannel[chans.size()];
    for (size_t i = 0; i < chans.size(); ++i) voxel.channels[i] = chans[i];
    voxel.numChannels = int(chans.size());
}

// The box of a channel of points.
inline ZkUtils::StaticBox boxOf(const MeshVoxel& voxel, int id)
{
    ZkUtils::StaticBox b;
    const MeshChannel* ch = voxel.getChannel(id);
    if (!ch || !ch->data) return b;
    const ZkUtils::Vector* p = static_cast<const ZkUtils::Vector*>(ch->data);
    for (int i = 0; i < ch->numElements; ++i) b.expand(p[i]);
    return b;
}

// The values of channel `valueId` at every corner of every triangle of face
// channel `faceId`, three floats per corner (empty when either is missing or
// an index runs outside the values).
inline std::vector<float> deindex(const MeshVoxel& v, int faceId, int valueId)
{
    std::vector<float> out;
    const MeshChannel* f = v.getChannel(faceId);
    const MeshChannel* val = v.getChannel(valueId);
    if (!f || !val || !f->data || !val->data || val->elementSize != 12) return out;
    const int* idx = static_cast<const int*>(f->data);
    const float* x = static_cast<const float*>(val->data);
    for (int i = 0; i < 3 * f->numElements; ++i) {
        if (idx[i] < 0 || idx[i] >= val->numElements) return {};
        out.insert(out.end(), x + 3 * idx[i], x + 3 * idx[i] + 3);
    }
    return out;
}

inline std::vector<uint8_t> bytesOf(const MeshVoxel& v, int id)
{
    const MeshChannel* ch = v.getChannel(id);
    if (!ch || !ch->data) return {};
    const uint8_t* b = static_cast<const uint8_t*>(ch->data);
    return std::vector<uint8_t>(b, b + size_t(ch->elementSize) * size_t(ch->numElements));
}

// A source over voxels kept in memory (owned), one frame. Voxels are handed
// out as they are; the gets and releases are counted.
class VoxelListSource : public ZkUtils::MeshInterface {
public:
    std::vector<MeshVoxel*> voxels;
    std::vector<uint32_t> kinds;
    int gets = 0;
    int releases = 0;

    VoxelListSource() = default;
    VoxelListSource(const VoxelListSource&) = delete;
    VoxelListSource& operator=(const VoxelListSource&) = delete;
    ~VoxelListSource() override
    {
        for (MeshVoxel* v : voxels) delete v;
    }
    MeshVoxel* add(uint32_t kind)
    {
        voxels.push_back(new MeshVoxel);
        kinds.push_back(kind);
        return voxels.back();
    }
    int getNumVoxels() override { return int(voxels.size()); }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int i) override
    {
        const MeshVoxel& v = *voxels[size_t(i)];
        out = boxOf(v, kinds[size_t(i)] & VF_HAIR ? CH_HAIR_VERTICES
                       : kinds[size_t(i)] & VF_PARTICLES ? CH_PARTICLE_POSITIONS
                                                          : CH_VERTICES);
        return out;
    }
    uint32_t getVoxelFlags(int i) override { return kinds[size_t(i)]; }
    MeshVoxel* getVoxel(int i, uint64_t*) override
    {
        ++gets;
        return voxels[size_t(i)];
    }
    void releaseVoxel(MeshVoxel*, uint64_t*) override { ++releases; }
};

} // namespace grid
