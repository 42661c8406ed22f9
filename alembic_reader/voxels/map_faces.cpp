// Attaching parameter values to the triangles of a mesh voxel.
#include "alembic_reader/voxels/map_faces.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/voxels/alembic_voxel.h"
#include "alembic_reader/voxels/fan_triangulate.h"

namespace ZkUtils {
namespace {

void setFaces(MeshChannel& faces, const Table<int32_t>& triangles, int numTriangles)
{
    // Uses 12 bytes per triangle, three int32 indices. Passing faces.id keeps the id the caller
    // set, and only numTriangles triples are copied.
    faces.init(12, numTriangles, faces.id, 0, CHF_FACE_INDICES, true);
    if (numTriangles > 0) std::memcpy(faces.data, triangles.data, size_t(numTriangles) * 12);
}

} // namespace

void swapCorners(MeshChannel& faces)
{
    int32_t* f = static_cast<int32_t*>(faces.data);
    // A faces channel left without data, as in the per-vertex case, has nothing to swap.
    if (!f) return;
    for (int i = 0; i < faces.numElements; ++i)
        std::swap(f[3 * i], f[3 * i + 2]);
}

MapAttachment attachMapValues(int count, const ArrayProperty& indices, const MapParamName& param,
                              const MeshCornerLayout& layout, double t, bool allowConstant, Table<int32_t>& triangles,
                              ErrorChain* leftOut)
{
    // Emptied first, so every return other than OwnTriangles leaves no triples behind.
    triangles.count = 0;
    int64_t indexCount = -1;   // the indices read, when the parameter has them
    if (indices.valid()) {
        // Indices of another count fall back to the rules below; an index
        // past the values, or indices that cannot be read, fail the build.
        SampleView sample;
        const ErrorChain err = readParamIndices(t, indices, param.name, uint64_t(count), sample);
        // Only a not-matching error gets past here; indexCount then stays -1, and rules 2 to 4
        // apply with the values wording of the note.
        throwIfUnreadable(err);
        ErrorChain tooMany;
        if (!err) indexCount = int64_t(sample.elementCount());
        // An empty index sample, or one checkChannelCount refuses, falls through to the other
        // rules, although indexCount still records its size for the note.
        if (!err && sample.elementCount() > 0 && checkChannelCount(sample.elementCount(), 4, param.name, tooMany)) {
            // Checked below the value count, so every index fits an int.
            std::vector<int32_t> corners(size_t(sample.elementCount()));
            for (size_t i = 0; i < corners.size(); ++i)
                corners[i] = int32_t(sample.value<uint32_t>(i));
            // Taken only on an exact count. Indices too short for the polygons stop the fan early,
            // give fewer triples and are rejected.
            if (fanTriangulate(corners.data(), int64_t(corners.size()), layout.faceCounts, layout.numPolygons,
                               triangles) &&
                triangles.count == 3 * int64_t(layout.numTriangles))
                return MapAttachment::OwnTriangles;
        }
    }
    // Tested before the per-corner rule, so a mesh whose vertex and corner counts are equal
    // attaches its values per vertex.
    if (count == layout.numVertices) return MapAttachment::PerVertex;
    if (count == layout.numFaceVertices &&
        fanTriangulate(nullptr, 0, layout.faceCounts, layout.numPolygons, triangles) &&
        triangles.count == 3 * int64_t(layout.numTriangles))
        return MapAttachment::OwnTriangles;
    // Reached only when the earlier rules refused, so a single value on a one-vertex mesh attaches
    // per vertex instead.
    if (allowConstant && count == 1) {
        triangles.setCount(3 * layout.numTriangles, true);
        for (int i = 0; i < triangles.count; ++i)
            triangles[i] = 0;
        return MapAttachment::OwnTriangles;
    }
    // Drops the triples of a fan that was made but had the wrong count.
    triangles.count = 0;
    if (indexCount >= 0) {
        noteMisfit(leftOut, param.what, param.name, indexCount, "index", "indices",
                   ("the " + std::to_string(layout.numFaceVertices) + " corners").c_str(), "left out");
    } else {
        noteMisfit(leftOut, param.what, param.name, count, "value", "values",
                   ("the " + std::to_string(layout.numVertices) + " points or the " +
                    std::to_string(layout.numFaceVertices) + " corners")
                       .c_str(),
                   "left out");
    }
    return MapAttachment::None;
}

bool readMapFaces(MeshChannel& values, MeshChannel& faces, const ArrayProperty& indices, const MapParamName& param,
                  const MeshCornerLayout& layout, double t, bool allowConstant, ErrorChain* leftOut)
{
    Table<int32_t> triangles(-1);
    // triangles is local; setFaces copies out of it before the call returns.
    switch (attachMapValues(values.numElements, indices, param, layout, t, allowConstant, triangles, leftOut)) {
    case MapAttachment::OwnTriangles:
        setFaces(faces, triangles, layout.numTriangles);
        values.depId = faces.id;
        return true;
    case MapAttachment::PerVertex:
        values.depId = CH_FACES;
        // With no data, swapCorners returns at once for this channel.
        faces.data = nullptr;
        return true;
    case MapAttachment::None:
        break;
    }
    // On None the values are freed, so a false result leaves the values channel holding no data.
    values.freeData();
    return false;
}

} // namespace ZkUtils
