// Many small objects against one large one, for the reader and converter
// benchmarks: the same quads either as one mesh voxel per quad (one object
// each, as an OBJ file of "o q0" ... "o qN" gives them) or all in one voxel.
// Each quad carries vertices, faces, normals with their faces, one map
// channel with its faces and face info, as an exported mesh does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meshfile/cutting/voxelizer.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"

namespace manyquads {

// `quads` quads on a grid, as `voxels` voxels (1: all in one; quads: one
// each), voxel i holding quads [i * quads / voxels, (i + 1) * quads / voxels).
class QuadSource : public ZkUtils::MeshInterface {
public:
    QuadSource(int quads, int voxels) : quads_(quads), voxels_(voxels) {}

    int getNumVoxels() override { return voxels_; }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int index) override
    {
        out.init();
        for (int q = first(index); q < first(index + 1); ++q) {
            const float x = float(q % 200) * 2.0f, y = float(q / 200) * 2.0f;
            out.expand(ZkUtils::Vector(x, y, 0.0f));
            out.expand(ZkUtils::Vector(x + 1.0f, y + 1.0f, 0.0f));
        }
        return out;
    }
    uint32_t getVoxelFlags(int) override { return VF_MESH; }
    MeshVoxel* getVoxel(int index, uint64_t*) override
    {
        const int q0 = first(index), n = first(index + 1) - q0;
        MeshVoxel* v = new MeshVoxel;
        v->channels = new MeshChannel[7];
        v->numChannels = 7;
        MeshChannel* ch = v->channels;
        ch[0].init(12, 4 * n, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, true);
        ch[1].init(12, 2 * n, CH_FACES, 0, CHF_FACE_INDICES, true);
        ch[2].init(12, 4 * n, CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX, true);
        ch[3].init(12, 2 * n, CH_NORMAL_FACES, 0, CHF_FACE_INDICES, true);
        ch[4].init(12, 4 * n, CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, true);
        ch[5].init(12, 2 * n, CH_MAP_FACES, 0, CHF_FACE_INDICES, true);
        ch[6].init(12, 2 * n, CH_FACE_INFO, 0, CHF_PER_FACE, true);
        float* p = static_cast<float*>(ch[0].data);
        float* nrm = static_cast<float*>(ch[2].data);
        float* uv = static_cast<float*>(ch[4].data);
        int* f = static_cast<int*>(ch[1].data);
        FaceInfo* fi = static_cast<FaceInfo*>(ch[6].data);
        for (int k = 0; k < n; ++k) {
            const int q = q0 + k;
            const float x = float(q % 200) * 2.0f, y = float(q / 200) * 2.0f;
            const float corners[4][2] = {{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}};
            for (int c = 0; c < 4; ++c) {
                float* at = p + 3 * (4 * k + c);
                at[0] = corners[c][0];
                at[1] = corners[c][1];
                at[2] = 0.0f;
                float* nn = nrm + 3 * (4 * k + c);
                nn[0] = 0.0f;
                nn[1] = 0.0f;
                nn[2] = 1.0f;
                float* t = uv + 3 * (4 * k + c);
                t[0] = float(c & 1);
                t[1] = float(c >> 1);
                t[2] = 0.0f;
            }
            const int b = 4 * k;
            const int tri[6] = {b, b + 1, b + 2, b, b + 2, b + 3};
            for (int j = 0; j < 6; ++j) f[6 * k + j] = tri[j];
            fi[2 * k] = FaceInfo{0, 3, 0};
            fi[2 * k + 1] = FaceInfo{0, 3, 0};
        }
        std::copy(f, f + 6 * n, static_cast<int*>(ch[3].data));
        std::copy(f, f + 6 * n, static_cast<int*>(ch[5].data));
        return v;
    }
    void releaseVoxel(MeshVoxel* voxel, uint64_t*) override { delete voxel; }

private:
    int first(int index) const { return int(int64_t(index) * quads_ / voxels_); }
    int quads_, voxels_;
};

// Writes the quads to `path` as `voxels` objects through the voxelizer, as an
// export cuts and writes them; exits on failure.
inline void writeFile(const std::string& path, int quads, int voxels)
{
    QuadSource source(quads, voxels);
    const SubdivideParams params = {1, 20000, 64000, 64000, 0, 0};
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, nullptr, 0, 0, 0.0f);
    if (result.isError()) {
        std::fprintf(stderr, "%s\n", errorChainToString(result).cStr());
        std::exit(1);
    }
}

} // namespace manyquads
