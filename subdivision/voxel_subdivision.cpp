// The voxel subdivision adapter and MeshVoxel::subdivide: the voxel's
// channels checked and read into a mesh description, subdivided, and
// written back as fresh channels. See voxel_subdivision.h.
#include "subdivision/voxel_subdivision.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/core/large_array.h"
#include "foundation/os/large_blocks.h"
#include "subdivision/build_polygons.h"
#include "subdivision/subdivider.h"
#include "subdivision/vertex_normals.h"

using ZkUtils::Vector;

namespace {

// The source name given to every error record this file makes.
const char* const kSource = "MeshVoxel::subdivide";

// A channel's elements are usable as `elementSize`-byte records: the size
// fits, the count is not negative and data stands behind every element.
bool checkLayout(const MeshChannel& ch, int elementSize, ErrorChain& err) {
    // The last bound keeps three times the count within int range, since triangle channels are
    // wrapped as 3 * numElements ints; for example, 800000000 elements are refused.
    if (ch.elementSize == elementSize && ch.numElements >= 0 && (ch.numElements == 0 || ch.data) &&
        ch.numElements <= INT_MAX / 3)
        return true;
    // The message names the channel, its actual count and element size, and whether data is
    // missing. The error is added to err and false returned, so callers stop at the first bad
    // channel.
    makeError(err, kSource, -1,
              "Channel %d holds %d elements of %d bytes%s; it needs %d-byte elements", int(ch.id),
              ch.numElements, ch.elementSize, ch.data ? "" : " without data", elementSize);
    return false;
}

// Every index of a triangle channel lies within `numVertices`.
bool checkIndices(const MeshChannel& triangles, int numVertices, int vertexChannel, ErrorChain& err) {
    const int* idx = static_cast<const int*>(triangles.data);
    // The index count is taken in 64 bits, so the product cannot overflow whatever the element
    // count is.
    const int64_t n = 3 * int64_t(triangles.numElements);
    for (int64_t i = 0; i < n; ++i)
        if (idx[i] < 0 || idx[i] >= numVertices) {
            makeError(err, kSource, -1, "Triangle %d of channel %d uses vertex %d; channel %d has %d",
                      int(i / 3), int(triangles.id), idx[i], vertexChannel, numVertices);
            return false;
        }
    return true;
}

// The range is 100 ids wide, matching the 100 flags of `seen` in fill, which are indexed by id -
// CH_MAP_VERTICES.
bool isMapVertexId(int id) { return id >= CH_MAP_VERTICES && id < CH_MAP_VERTICES + 100; }

// The ids writeBack gives its channels.
bool isWrittenId(int id) {
    // This has to list every id writeBack creates, because checkChannels refuses a CHF_WHOLE
    // channel under any of them.
    return id == CH_VERTICES || id == CH_FACES || id == CH_NORMALS || id == CH_FACE_INFO ||
           id == CH_VELOCITIES || isMapVertexId(id) || (id >= CH_MAP_FACES && id < CH_MAP_FACES + 100);
}

// Checks the channels fill reads other than the map channels (see
// voxel_subdivision.h).
ErrorChain checkChannels(const MeshVoxel& voxel, const MeshChannel& vertices, const MeshChannel& faces) {
    ErrorChain err;
    // The order matters: checkIndices reads the face data as ints, so both layouts must pass
    // before it runs.
    if (!checkLayout(vertices, 12, err) || !checkLayout(faces, 12, err) ||
        !checkIndices(faces, vertices.numElements, CH_VERTICES, err))
        return err;
    const int numTriangles = faces.numElements;
    // Face info may be absent, but when present fill reads records[t] for every triangle, so the
    // counts must match exactly.
    if (const MeshChannel* info = voxel.getChannel(CH_FACE_INFO)) {
        if (!checkLayout(*info, 12, err)) return err;
        if (info->numElements != numTriangles)
            return makeError(err, kSource, -1, "Channel %d holds %d face records for %d triangles",
                             CH_FACE_INFO, info->numElements, numTriangles);
    }
    if (const MeshChannel* v = voxel.getChannel(CH_VELOCITIES))
        if (!checkLayout(*v, 12, err)) return err;
    // Every id in this range is read as 4-byte ints or floats.
    for (int id = CH_CREASE_EDGES; id <= CH_NGON_STARTS; ++id)
        if (const MeshChannel* ch = voxel.getChannel(id))
            if (!checkLayout(*ch, 4, err)) return err;

    // A whole value would be kept beside the written channel of its id.
    for (int i = 0; i < voxel.numChannels; ++i)
        if ((voxel.channels[i].flags & CHF_WHOLE) && isWrittenId(voxel.channels[i].id))
            return makeError(err, kSource, -1, "Channel %d is marked as one whole value",
                             int(voxel.channels[i].id));
    return err;
}

// Checks one map channel and the triangles it depends on; `seen` marks the
// map ids met so far. An error tells why the channel cannot be read.
ErrorChain checkMapChannel(const MeshVoxel& voxel, const MeshChannel& map, int numTriangles,
                           std::vector<char>& seen) {
    ErrorChain err;
    // The post-increment marks the id on its first sighting and reports any later one. The index
    // stays in range because fill passes only ids that isMapVertexId accepts.
    if (seen[size_t(map.id - CH_MAP_VERTICES)]++)
        return makeError(err, kSource, -1, "The voxel holds channel %d twice", int(map.id));
    if (!checkLayout(map, 12, err)) return err;
    const int dep = map.depId;
    const MeshChannel* triangles = voxel.getChannel(dep);
    // The dependency has to be the geometry's triangles or an id in the map-face range before its
    // layout is looked at.
    if (dep != CH_FACES && !(dep >= CH_MAP_FACES && dep < CH_MAP_FACES + 1000))
        return makeError(err, kSource, -1, "Map channel %d depends on channel %d, which holds no triangles",
                         int(map.id), dep);
    if (!triangles)
        return makeError(err, kSource, -1, "Map channel %d depends on channel %d, which is missing", int(map.id),
                         dep);
    if (!checkLayout(*triangles, 12, err)) return err;
    // Map triangles pair one for one with the geometry's triangles, so their counts must be equal.
    if (triangles->numElements != numTriangles)
        return makeError(err, kSource, -1, "Map channel %d has %d triangles (channel %d); the mesh has %d",
                         int(map.id), triangles->numElements, dep, numTriangles);
    // The return value is not needed: any failure is already in err, which is returned either way.
    checkIndices(*triangles, map.numElements, map.id, err);
    return err;
}

// Wraps a channel's data (borrowed from the voxel) as `count` elements.
template <class T>
RefArray<T> wrapChannel(const MeshChannel& ch, int count) {
    RefArray<T> a;
    // A zero count leaves the array empty, so a null data pointer is never wrapped. The data stays
    // the voxel's and is not freed here.
    if (count > 0) a.wrap(static_cast<T*>(ch.data), count);
    return a;
}

} // namespace

// Frees the polygon list that fill built with buildPolygons.
MeshVoxelMeshInfo::~MeshVoxelMeshInfo() { releasePolygonList(polygons); }

void MeshVoxelMeshInfo::noteLeftOut(int id, const ErrorChain& why) {
    // The reason is flattened into one text, cut to a record's text size, and becomes part of the
    // single leftOut record.
    char text[ErrorRecord::kTextSize];
    errorChainToText(why, text, int(sizeof text));
    addError(leftOut, kSource, -1, "Map channel %d is left out of the subdivision: %s", id, text);
}

ErrorChain MeshVoxelMeshInfo::fill(MeshVoxel& voxel, bool* hasMesh) {
    *hasMesh = false;
    // Records from an earlier fill are dropped, so leftOut holds only this call's left-out
    // channels.
    leftOut.release();
    const MeshChannel* v = voxel.getChannel(CH_VERTICES);
    const MeshChannel* f = voxel.getChannel(CH_FACES);
    // A missing vertex or face channel, or one without data, means there is no mesh. The result is
    // an empty error with *hasMesh false, and nothing is read.
    if (!v || !f || !v->data || !f->data) return ErrorChain();
    ErrorChain err = checkChannels(voxel, *v, *f);
    if (err) return err;
    *hasMesh = true;

    vertices = wrapChannel<Vector>(*v, v->numElements);
    faces = wrapChannel<int>(*f, 3 * f->numElements);
    const int numTriangles = f->numElements;
    faceIds.allocate(numTriangles);
    edgeVisibility.allocate(edgeVisibilityWordCount(numTriangles));
    // The visibility words start cleared before each triangle's bits are added.
    std::memset(edgeVisibility.data, 0, sizeof(int) * size_t(edgeVisibility.count));
    const MeshChannel* info = voxel.getChannel(CH_FACE_INFO);
    const FaceInfo* records = info ? static_cast<const FaceInfo*>(info->data) : nullptr;
    for (int t = 0; t < numTriangles; ++t) {
        faceIds.data[t] = records ? records[t].materialId : 0;
        // Without face info, 7 sets all three edge bits, so every edge is visible.
        addEdgeVisibilityBits(edgeVisibility.data, t, records ? records[t].edgeVisibility : 7);
    }

    const MeshChannel* creases = voxel.getChannel(CH_CREASE_EDGES);
    const MeshChannel* creaseW = voxel.getChannel(CH_CREASE_WEIGHTS);
    // Creases are taken only as a pair of edges and weights; a channel present alone is ignored.
    // Corners below follow the same rule.
    if (creases && creaseW) {
        creaseEdges = wrapChannel<int>(*creases, creases->numElements);
        creaseWeights = wrapChannel<float>(*creaseW, creaseW->numElements);
    }
    const MeshChannel* corners = voxel.getChannel(CH_CORNER_VERTICES);
    const MeshChannel* cornerW = voxel.getChannel(CH_CORNER_WEIGHTS);
    if (corners && cornerW) {
        cornerVertices = wrapChannel<int>(*corners, corners->numElements);
        cornerWeights = wrapChannel<float>(*cornerW, cornerW->numElements);
    }

    std::vector<char> seen(100, 0);
    for (int i = 0; i < voxel.numChannels; ++i) {
        const MeshChannel& map = voxel.channels[i];
        if (!isMapVertexId(map.id)) continue;
        // A failing map channel is only recorded and skipped; the error fill returns is not
        // affected.
        if (ErrorChain why = checkMapChannel(voxel, map, numTriangles, seen)) {
            noteLeftOut(int(map.id), why);
            continue;
        }
        // checkMapChannel has already confirmed that this dependency exists.
        const MeshChannel& triangles = *voxel.getChannel(map.depId);
        MeshVoxelMapChannel channel;
        channel.channelIndex = map.id - CH_MAP_VERTICES;
        // writesMapChannel and writeBack use this to choose the channel's dependency and whether
        // it gets triangles of its own.
        channel.sharesGeometryFaces = map.depId == CH_FACES ? 1 : 0;
        channel.vertices = wrapChannel<Vector>(map, map.numElements);
        channel.faces = wrapChannel<int>(triangles, 3 * triangles.numElements);
        mapChannels.append(channel);
    }

    if (const MeshChannel* vel = voxel.getChannel(CH_VELOCITIES))
        velocities = wrapChannel<Vector>(*vel, vel->numElements);
    if (const MeshChannel* starts = voxel.getChannel(CH_NGON_STARTS))
        ngonStarts = wrapChannel<int>(*starts, starts->numElements);
    // Any list from an earlier fill is released before the new one replaces it.
    releasePolygonList(polygons);
    polygons = buildPolygons(*this);
    return err;
}

void MeshVoxelMeshInfo::computeNormals() {
    // No work is done here. The normals are made on the first getNormals; if none is asked for,
    // normals stays empty and writeBack computes them straight into the written channel.
    normals.freeMem();
    normalsPending_ = true;
}

Vector* MeshVoxelMeshInfo::getNormals() {
    if (normalsPending_) {
        RefArray<Vector> n;
        allocateLargeArray(n, vertices.count);
        // faces holds three indices per triangle, hence count / 3.
        computeVertexNormals(vertices.data, vertices.count, faces.data, faces.count / 3, n.data);
        normals = std::move(n);
        normalsPending_ = false;
    }
    return normals.data;
}

bool MeshVoxelMeshInfo::writesMapChannel(int i) const {
    const MeshVoxelMapChannel& map = mapChannels.data[i];
    // An unrefined channel, or one whose index count differs from the geometry's, is never
    // written. With 300 geometry indices and 297 map indices, for example, the result is false.
    if (!map.refined || map.faces.count != faces.count) return false;
    // A channel with its own triangles gets its own face channel, so only the counts have to
    // match.
    if (!map.sharesGeometryFaces) return true;
    // Written against the geometry's triangles: they must be its own.
    return std::memcmp(map.faces.data, faces.data, sizeof(int) * size_t(faces.count)) == 0;
}

void MeshVoxelMeshInfo::noteUnwrittenMapChannels(const MeshInfoSubdivider& subdivider) {
    for (int i = 0; i < mapChannels.count; ++i) {
        if (writesMapChannel(i)) continue;
        const MeshVoxelMapChannel& map = mapChannels.data[i];
        ErrorChain why = subdivider.mapChannelLeftOut(i);
        // When the subdivider gives no reason, one is chosen here. Refined with a matching count
        // can only mean that the shared-triangle comparison failed; anything else was not refined.
        if (!why && map.refined && map.faces.count == faces.count)
            makeError(why, kSource, -1, "its refined triangles are not the geometry's");
        else if (!why)
            makeError(why, kSource, -1, "it was not refined");
        noteLeftOut(CH_MAP_VERTICES + map.channelIndex, why);
    }
}

void MeshVoxelMeshInfo::writeBack(MeshVoxel& voxel) {
    const int numVertices = vertices.count;
    const int numTriangles = faces.count / 3;
    // Velocities are written only when there is exactly one per vertex after refinement.
    const bool withVelocities = velocities.data && velocities.count == numVertices;
    // The four fixed channels are vertices, faces, face info and normals. Each written map channel
    // adds one, or two when it has its own triangles, and each whole-value channel adds one. For
    // example, velocities, one shared map, one own map and two whole channels give 4+1+1+2+2 = 10.
    int count = 4 + (withVelocities ? 1 : 0);
    for (int i = 0; i < mapChannels.count; ++i)
        if (writesMapChannel(i)) count += mapChannels.data[i].sharesGeometryFaces ? 1 : 2;
    for (int i = 0; i < voxel.numChannels; ++i)
        if (voxel.channels[i].flags & CHF_WHOLE) ++count;

    // Every new channel owns a copy; nothing of the voxel changes until all
    // copies exist.
    std::unique_ptr<MeshChannel[]> fresh(new MeshChannel[size_t(count)]);
    int used = 0;
    bool ok = true;
    auto add = [&](int id, int depId, uint32_t flags, int numElements, const void* src) {
        // After the first failed allocation, every later call does nothing and returns null, so
        // the callers' fill code is skipped.
        if (!ok) return (void*)nullptr;
        MeshChannel& ch = fresh[size_t(used)];
        // Every written channel is made of 12-byte records: vectors, triangles or face infos.
        ch.init(12, numElements, uint16_t(id), uint16_t(depId), flags | CHF_OWNS_DATA, false);
        const size_t bytes = size_t(ch.dataSize());
        ch.data = allocateLarge(bytes);
        if (!ch.data) {
            ok = false;
            return (void*)nullptr;
        }
        // used grows only after an allocation succeeds, so the cleanup below frees exactly the
        // channels that were made.
        ++used;
        // A null source (face info, or missing normals) leaves the data for the caller to fill.
        if (src && bytes) std::memcpy(ch.data, src, bytes);
        return ch.data;
    };
    add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, numVertices, vertices.data);
    add(CH_FACES, CH_VERTICES, CHF_FACE_INDICES, numTriangles, faces.data);
    // Each record gets 0 first, then the triangle's edge bits (7 when there is no visibility
    // table) and its face id (0 when there are none).
    if (FaceInfo* info = static_cast<FaceInfo*>(add(CH_FACE_INFO, CH_VERTICES, CHF_PER_FACE, numTriangles, nullptr)))
        for (int t = 0; t < numTriangles; ++t)
            info[t] = FaceInfo{0, edgeVisibility.data ? edgeVisibilityBits(edgeVisibility.data, t) : 7,
                               faceIds.data ? faceIds.data[t] : 0};
    // Normals held one per vertex are copied. Otherwise they are computed into the new channel
    // itself, which also covers the case where getNormals was never called.
    if (Vector* n = static_cast<Vector*>(add(CH_NORMALS, CH_FACES, CHF_PER_VERTEX, numVertices, normals.data)))
        if (!normals.data || normals.count != numVertices)
            computeVertexNormals(vertices.data, numVertices, faces.data, numTriangles, n);
    for (int i = 0; i < mapChannels.count; ++i) {
        if (!writesMapChannel(i)) continue;
        const MeshVoxelMapChannel& map = mapChannels.data[i];
        const int k = map.channelIndex;
        add(CH_MAP_VERTICES + k, map.sharesGeometryFaces ? CH_FACES : CH_MAP_FACES + k, CHF_PER_VERTEX,
            map.vertices.count, map.vertices.data);
        // A map's own triangles are written as one record per geometry triangle and depend on the
        // vertices.
        if (!map.sharesGeometryFaces) add(CH_MAP_FACES + k, CH_VERTICES, CHF_FACE_INDICES, numTriangles, map.faces.data);
    }
    if (withVelocities) add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, numVertices, velocities.data);
    // The voxel's channels are untouched up to here, so freeing the new copies and throwing leaves
    // it as it was.
    if (!ok) {
        for (int i = 0; i < used; ++i) fresh[size_t(i)].freeData();
        throw std::bad_alloc();
    }

    // Commit: the whole-value channels move over, the rest is freed.
    for (int i = 0; i < voxel.numChannels; ++i) {
        // A whole-value channel is copied over with its data pointer, which the new array now
        // holds; its slot was counted above, so used never passes count.
        MeshChannel& old = voxel.channels[i];
        if (old.flags & CHF_WHOLE)
            fresh[size_t(used++)] = old;
        else
            old.freeData();
    }
    // The sort state is read before the channels are replaced. The new order is unsorted, so
    // sorted is cleared and sortChannels runs again only if the voxel was sorted.
    const bool wasSorted = voxel.sorted != 0;
    delete[] voxel.channels;
    voxel.channels = fresh.release();
    voxel.numChannels = used;
    voxel.sorted = 0;
    // The render side's cached pointers went with the old channels.
    voxel.renderVertices = nullptr;
    voxel.renderFaces = nullptr;
    if (wasSorted) voxel.sortChannels();
}

ErrorChain MeshVoxel::subdivide(MeshVoxel& voxel, const VoxelSubdivSettings& settings,
                                ZkUtils::ThreadManager* threads, ErrorChain* leftOut) {
    ErrorChain err;
    // Cleared at once, so the caller never sees records from an earlier call, even when this one
    // fails.
    if (leftOut) leftOut->release();
    // Memory running out anywhere below (here, in the subdivider or in one
    // of its tasks) goes on to the caller with the voxel as it was.
    MeshVoxelMeshInfo mesh;
    bool hasMesh = false;
    err = mesh.fill(voxel, &hasMesh);
    // fill only reads the voxel, so a refusal here leaves it unchanged.
    if (err) return addError(err, kSource, -1, "The voxel cannot be subdivided; it is unchanged");
    // No vertices or no triangles: an empty error, with nothing changed.
    if (!hasMesh) return err;

    SubdivisionParams params;
    params.mesh = &mesh;
    params.scheme = settings.scheme;
    params.level = settings.level;
    params.mapBorderMode = settings.mapBorderMode;
    params.sharpBoundary = settings.sharpBoundary;
    params.subdivideMapChannels = settings.subdivideMapChannels;
    std::unique_ptr<MeshInfoSubdivider> subdivider(createMeshInfoSubdivider());
    // A null subdivider is treated as running out of memory.
    if (!subdivider) throw std::bad_alloc();
    subdivider->setup(params);
    err = subdivider->subdivide(threads);
    // writeBack is not reached on this path, so the voxel keeps its channels.
    if (err) return addError(err, kSource, -1, "The voxel was not subdivided; it is unchanged");
    // This has to come after subdivide and before writeBack, which writes only the channels that
    // writesMapChannel accepts. The polygon record is added afterwards and so lists first in
    // leftOut.
    mesh.noteUnwrittenMapChannels(*subdivider);
    // Polygons the refinement could not take (a vertex at two corners)
    // leave a hole: said first.
    if (const ErrorChain dropped = subdivider->polygonsLeftOut()) {
        char text[ErrorRecord::kTextSize];
        errorChainToText(dropped, text, int(sizeof text));
        addError(mesh.leftOut, kSource, -1, "%s", text);
    }
    // writeBack may throw std::bad_alloc; leftOut is then not handed out.
    mesh.writeBack(voxel);
    if (leftOut) *leftOut = mesh.leftOut;
    // err is empty here; anything left out is reported only through leftOut.
    return err;
}
