// Smoothed normals written into the normal channels of a voxel being read.
#include "alembic_reader/voxels/smooth_normals.h"

#include <cmath>
#include <cstring>

#include "foundation/os/platform.h"
#include "foundation/text/textformat.h"

namespace ZkUtils {
namespace {

// Unit length, or the zero vector for a zero (or non-finite length) sum.
Vector unitOrZero(const Vector& v)
{
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // The negated test also catches a NaN length, which compares false with 0.
    if (!(len > 0.0f) || !std::isfinite(len)) return Vector(0, 0, 0);
    const float inv = 1.0f / len;
    return Vector(v.x * inv, v.y * inv, v.z * inv);
}

// Angles at or above this give one normal per vertex.
constexpr float kPlainNormalAngle = 179.999f;

} // namespace

void MeshVoxelSmoothMeshCreator::init(int count)
{
    normals_->freeData();
    // A non-positive count gives an empty channel; each 12-byte element holds one Vector.
    normals_->init(12, count > 0 ? count : 0, CH_NORMALS, CH_FACES, CHF_PER_VERTEX, true);
    // Zeroed so that add can accumulate sums from its first call.
    if (count > 0) std::memset(normals_->data, 0, size_t(count) * 12);
}

void MeshVoxelSmoothMeshCreator::add(int index, const Vector& n)
{
    // Indices outside the channel are dropped silently.
    if (index < 0 || index >= normals_->numElements) return;
    static_cast<Vector*>(normals_->data)[index] += n;
}

void MeshVoxelSmoothMeshCreator::normalize()
{
    Vector* n = static_cast<Vector*>(normals_->data);
    for (int i = 0; i < normals_->numElements; ++i)
        n[i] = unitOrZero(n[i]);
}

void MeshVoxelSmoothMeshCreator::takeSplitNormals(Sequence<Vector>& normals, Sequence<int>& normalFaces)
{
    normals_->freeData();
    // Split normals depend on CH_NORMAL_FACES instead of CH_FACES.
    normals_->init(12, normals.count, CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX, true);
    Vector* n = static_cast<Vector*>(normals_->data);
    normals.startIteration();
    for (int i = 0; i < normals.count; ++i)
        n[i] = unitOrZero(*normals.nextIteration());

    normalFaces_->freeData();
    // Entries past the last whole triple are dropped; each 12-byte element holds three int32
    // normal indices.
    const int triangles = normalFaces.count / 3;
    normalFaces_->init(12, triangles, CH_NORMAL_FACES, 0, CHF_FACE_INDICES, true);
    int32_t* f = static_cast<int32_t*>(normalFaces_->data);
    normalFaces.startIteration();
    for (int i = 0; i < 3 * triangles; ++i)
        f[i] = *normalFaces.nextIteration();
}

void smoothVoxelNormals(const MeshChannel& vertices, const MeshChannel& faces, float angle, MeshChannel& normals,
                        MeshChannel& normalFaces)
{
    debugPrint("Start computing smooth normals\n");
    const MeshInfoArrays mesh(static_cast<const Vector*>(vertices.data), vertices.numElements,
                              static_cast<const int*>(faces.data), faces.numElements, angle,
                              angle < kPlainNormalAngle);
    // Freed before the computation, so a run that takes the per-vertex path leaves normalFaces
    // empty.
    normals.freeData();
    normalFaces.freeData();
    MeshVoxelSmoothMeshCreator creator(&normals, &normalFaces);
    Timer timer;
    computeSmoothedNormals(creator, mesh);
    // Elapsed milliseconds times 0.001 give the seconds shown in the debugger line.
    const float seconds = float(timer.elapsed(Timer::MILLISECONDS)) * 0.001f;
    debugPrint("Finished computing smooth normals %.3f\n", double(seconds));
}

} // namespace ZkUtils
