// Attaching parameter values to the triangles of a mesh voxel.
#include "alembic_reader/voxels/map_faces.h"

#include <cstring>
#include <utility>
#include <vector>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/voxels/alembic_voxel.h"
#include "alembic_reader/voxels/fan_triangulate.h"

namespace ZkUtils {
namespace {

void setFaces(MeshChannel& faces, const Table<int32_t>& triangles, int numTriangles)
{
    faces.init(12, numTriangles, faces.id, 0, CHF_FACE_INDICES, true);
    if (numTriangles > 0) std::memcpy(faces.data, triangles.data, size_t(numTriangles) * 12);
}

} // namespace

void swapCorners(MeshChannel& faces)
{
    int32_t* f = static_cast<int32_t*>(faces.data);
    if (!f) return;
    for (int i = 0; i < faces.numElements; ++i)
        std::swap(f[3 * i], f[3 * i + 2]);
}

bool readMapFaces(MeshChannel& values, MeshChannel& faces, const ArrayProperty& indices, const char* paramName,
                  const MeshCornerLayout& layout, double t, bool allowConstant)
{
    const int count = values.numElements;
    Table<int32_t> triangles(-1);
    if (indices.valid()) {
        // Indices of another count fall back to the rules below; an index
        // past the values, or indices that cannot be read, fail the build.
        SampleView sample;
        const ErrorChain err = readParamIndices(t, indices, paramName, uint64_t(count), sample);
        throwIfUnreadable(err);
        ErrorChain tooMany;
        if (!err && sample.elementCount() > 0 && checkChannelCount(sample.elementCount(), 4, paramName, tooMany)) {
            // Checked below the value count, so every index fits an int.
            std::vector<int32_t> corners(size_t(sample.elementCount()));
            for (size_t i = 0; i < corners.size(); ++i)
                corners[i] = int32_t(sample.value<uint32_t>(i));
            if (fanTriangulate(corners.data(), int64_t(corners.size()), layout.faceCounts, layout.numPolygons,
                               triangles) &&
                triangles.count == 3 * int64_t(layout.numTriangles)) {
                setFaces(faces, triangles, layout.numTriangles);
                values.depId = faces.id;
                return true;
            }
        }
    }
    if (count == layout.numVertices) {
        values.depId = CH_FACES;
        faces.data = nullptr;
        return true;
    }
    if (count == layout.numFaceVertices &&
        fanTriangulate(nullptr, 0, layout.faceCounts, layout.numPolygons, triangles) &&
        triangles.count == 3 * int64_t(layout.numTriangles)) {
        setFaces(faces, triangles, layout.numTriangles);
        values.depId = faces.id;
        return true;
    }
    if (allowConstant && count == 1) {
        faces.init(12, layout.numTriangles, faces.id, 0, CHF_FACE_INDICES, true);
        if (layout.numTriangles > 0) std::memset(faces.data, 0, size_t(layout.numTriangles) * 12);
        values.depId = faces.id;
        return true;
    }
    values.freeData();
    return false;
}

} // namespace ZkUtils
