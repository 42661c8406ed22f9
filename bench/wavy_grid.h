// The wavy grid mesh of the voxelizer and reader benchmarks: one voxel of
// 2 x cells x cells triangles with vertices, faces, normals with their faces,
// one map channel with its faces and face info.
#pragma once

#include <algorithm>
#include <cmath>

#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"

namespace wavygrid {

// One mesh voxel, handed out as it is.
class OneMesh : public ZkUtils::MeshInterface {
public:
    // Its channels are allocated by build.
    MeshVoxel voxel;
    ZkUtils::StaticBox box;

    // There is always exactly one voxel. getVoxel hands out the member itself and releaseVoxel
    // does nothing, so every caller sees the same data and nothing is freed.
    int getNumVoxels() override { return 1; }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int) override
    {
        out = box;
        return out;
    }
    uint32_t getVoxelFlags(int) override { return VF_MESH; }
    MeshVoxel* getVoxel(int, uint64_t*) override { return &voxel; }
    void releaseVoxel(MeshVoxel*, uint64_t*) override {}
};

// Fills mesh.voxel and mesh.box; returns the number of triangles.
inline int build(OneMesh& mesh, int cells)
{
    // Vertices per row. For example, 708 cells give 709 per row, 502,681 vertices and 1,002,528
    // triangles.
    const int side = cells + 1;
    const int nv = side * side;
    const int triangles = 2 * cells * cells;
    MeshVoxel& v = mesh.voxel;
    v.channels = new MeshChannel[7];
    v.numChannels = 7;
    MeshChannel* ch = v.channels;
    ch[0].init(12, nv, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, true);
    ch[1].init(12, triangles, CH_FACES, 0, CHF_FACE_INDICES, true);
    ch[2].init(12, nv, CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX, true);
    ch[3].init(12, triangles, CH_NORMAL_FACES, 0, CHF_FACE_INDICES, true);
    ch[4].init(12, nv, CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, true);
    ch[5].init(12, triangles, CH_MAP_FACES, 0, CHF_FACE_INDICES, true);
    ch[6].init(12, triangles, CH_FACE_INFO, 0, CHF_PER_FACE, true);
    // Positions, normals and map vertices each hold three floats per vertex.
    float* p = static_cast<float*>(ch[0].data);
    float* n = static_cast<float*>(ch[2].data);
    float* uv = static_cast<float*>(ch[4].data);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const size_t k = size_t(j * side + i) * 3;
            const float x = float(i) * 0.14f, y = float(j) * 0.14f;
            p[k] = x;
            p[k + 1] = y;
            p[k + 2] = 3.0f * std::sin(x * 0.21f) * std::cos(y * 0.17f);
            // The normal is (-dz/dx, -dz/dy, 1) for z = 3 sin(0.21x) cos(0.17y), normalised by
            // len.
            const float nx = -0.63f * std::cos(x * 0.21f) * std::cos(y * 0.17f);
            const float ny = 0.51f * std::sin(x * 0.21f) * std::sin(y * 0.17f);
            const float len = std::sqrt(nx * nx + ny * ny + 1.0f);
            n[k] = nx / len;
            n[k + 1] = ny / len;
            n[k + 2] = 1.0f / len;
            // Map coordinates run from 0 to 1 across the grid.
            uv[k] = float(i) / float(cells);
            uv[k + 1] = float(j) / float(cells);
            uv[k + 2] = 0.0f;
            mesh.box.expand(ZkUtils::Vector(p[k], p[k + 1], p[k + 2]));
        }
    int* f = static_cast<int*>(ch[1].data);
    size_t at = 0;
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i) {
            // a is a cell's corner, b is the next corner along the row, c is the corner in the
            // next row and d is diagonal. The cell becomes triangles a,b,d and a,d,c.
            const int a = j * side + i, b = a + 1, c = a + side, d = c + 1;
            for (int q : {a, b, d, a, d, c}) f[at++] = q;
        }
    // Normals and map vertices are laid out per vertex like the positions, so their face channels
    // reuse the position indices.
    std::copy(f, f + 3 * triangles, static_cast<int*>(ch[3].data));
    std::copy(f, f + 3 * triangles, static_cast<int*>(ch[5].data));
    FaceInfo* fi = static_cast<FaceInfo*>(ch[6].data);
    // The third value steps every 4096 triangles and cycles through 0 to 6; for example, triangle
    // 8192 gets 2.
    for (int t = 0; t < triangles; ++t) fi[t] = FaceInfo{0, 3, (t / 4096) % 7};
    return triangles;
}

} // namespace wavygrid
