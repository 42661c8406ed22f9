// Input check, edge table, unique edges, boundary counts and boundary
// pinning of a topology descriptor. See topology_descriptor.h; the vertex
// splitting is in vertex_splitting.cpp.
#include "subdivision/topology_descriptor.h"

#include <opensubdiv/far/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The most corners OpenSubdiv takes in one face.
constexpr int kMaxPolygonCorners = OpenSubdiv::Far::VALENCE_LIMIT;

// Why checkInput drops a polygon, for messages: its corner count, a corner
// outside the vertices (badCorner, its vertex badVertex) or a vertex at two
// corners (twiceVertex, -1: none).
std::string dropReason(const SubdivPolygon& poly, int numVertices, bool badCorner, int badVertex, int twiceVertex) {
    const int n = poly.numVertices;
    if (n < 3) return "has " + std::to_string(n) + (n == 1 ? " corner" : " corners");
    if (n > kMaxPolygonCorners)
        return "has " + std::to_string(n) + " corners, more than the " + std::to_string(kMaxPolygonCorners) +
               " a face may have";
    if (twiceVertex >= 0) return "has vertex " + std::to_string(twiceVertex) + " at two corners";
    if (badCorner)
        return "uses vertex " + std::to_string(badVertex) + "; the mesh has " + std::to_string(numVertices) + " vertices";
    if (!poly.vertices) return "has no corners";
    return "lies past the mesh's triangles";
}

bool edgeBefore(const TopologyEdge& a, const TopologyEdge& b) {
    if (a.highVertex != b.highVertex) return a.highVertex < b.highVertex;
    if (a.polygon != b.polygon) return a.polygon < b.polygon;
    return a.corner < b.corner;
}

} // namespace

TopologyDescriptor::TopologyDescriptor(MeshInfoSubdiv* described) : mesh(described) {}

ErrorChain TopologyDescriptor::checkInput() {
    ErrorChain err;
    const int numVertices = getNumVertices();
    const int numTriangles = getNumFaces();
    int numPolygons = getNumPolygons();
    const ZkUtils::Vector* vertices = getVertices();
    const int* faces = getFaces();
    const SubdivPolygon* polygons = getPolygons();
    if (numVertices < 0 || numTriangles < 0 || numPolygons < 0)
        return makeError(err, "TopologyDescriptor::checkInput", -1,
                         "Negative count: %d vertices, %d triangles, %d polygons", numVertices,
                         numTriangles, numPolygons);
    // The cap keeps 3 * numTriangles inside int, so a flat index into the triangles array cannot
    // overflow.
    if (numTriangles > INT_MAX / 3)
        return makeError(err, "TopologyDescriptor::checkInput", -1,
                         "%d triangles are more than the %d that fit", numTriangles, INT_MAX / 3);
    if ((numVertices > 0 && !vertices) || (numTriangles > 0 && !faces))
        return makeError(err, "TopologyDescriptor::checkInput", -1,
                         "The mesh gives %d vertices and %d triangles without their data", numVertices,
                         numTriangles);
    // The counter is 64-bit so that 3 * numTriangles is formed without overflow. The first
    // out-of-range vertex rejects the whole mesh rather than dropping one triangle.
    for (int64_t i = 0; i < 3 * int64_t(numTriangles); ++i)
        if (faces[i] < 0 || faces[i] >= numVertices)
            return makeError(err, "TopologyDescriptor::checkInput", -1,
                             "Triangle %d uses vertex %d; the mesh has %d vertices", int(i / 3),
                             faces[i], numVertices);
    // A null polygon array is read as no polygons, not as an error. Every polygon count below, and
    // droppedPolygons_, then come to zero.
    if (!polygons) numPolygons = 0;

    // Usable polygons: counted first, so the corner copy is allocated once and
    // the copied records can point into it.
    std::vector<int> seenIn(size_t(numVertices), -1); // polygon that last used each vertex
    std::vector<char> usable(size_t(numPolygons), 0);
    const bool keepRepeats = keepsRepeatedCorners();
    std::vector<int> repeated; // per kept polygon, its vertices used twice (may repeat)
    int64_t corners = 0;
    int kept = 0;
    // These are reset on each call, so the message always describes the first polygon dropped by
    // this call.
    firstDroppedPolygon_ = -1;
    firstDropReason_.clear();
    for (int p = 0; p < numPolygons; ++p) {
        const SubdivPolygon& poly = polygons[p];
        const int n = poly.numVertices;
        // A polygon of n corners covers n - 2 triangles from firstTriangle, and the sum is taken
        // in 64 bits. Example: a quad with firstTriangle 8 needs at least 10 triangles, so on a
        // mesh of 9 it is dropped.
        bool ok = n >= 3 && n <= kMaxPolygonCorners && poly.vertices && poly.firstTriangle >= 0 &&
                  int64_t(poly.firstTriangle) + n - 2 <= numTriangles;
        const size_t repeatedBefore = repeated.size();
        bool badCorner = false;
        int badVertex = 0, twiceVertex = -1;
        for (int c = 0; ok && c < n; ++c) {
            const int v = poly.vertices[c];
            ok = v >= 0 && v < numVertices;
            if (!ok) badCorner = true, badVertex = v;
            // seenIn is stamped with the polygon index rather than cleared between polygons. A
            // stamp equal to p therefore means this polygon already used v. Example: polygon 7
            // with corners (2, 5, 2) stamps seenIn[2] = 7, then finds 7 at its third corner.
            if (ok && seenIn[size_t(v)] == p) {
                ok = keepRepeats;
                if (!ok) twiceVertex = v;
                repeated.push_back(v);
            }
            if (ok) seenIn[size_t(v)] = p;
        }
        if (!ok) {
            // Repeats pushed by a polygon that ends up dropped are taken back, so only kept
            // polygons contribute to repeatedCornerVertices_.
            repeated.resize(repeatedBefore);
            if (firstDroppedPolygon_ < 0) {
                firstDroppedPolygon_ = p;
                firstDropReason_ = dropReason(poly, numVertices, badCorner, badVertex, twiceVertex);
            }
            continue;
        }
        usable[size_t(p)] = 1;
        corners += n;
        ++kept;
    }
    // A vertex repeated in several polygons, or twice in one, is pushed more than once. Sorting
    // and removing duplicates leaves each vertex once, in ascending order.
    std::sort(repeated.begin(), repeated.end());
    repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
    repeatedCornerVertices_ = std::move(repeated);
    // The total is summed in 64 bits and checked before it becomes polygonCorners_'s int count.
    if (corners > INT_MAX)
        return makeError(err, "TopologyDescriptor::checkInput", -1,
                         "The polygons have %lld corners, more than %d", (long long)corners, INT_MAX);
    droppedPolygons_ = numPolygons - kept;
    // The corner array is sized once from the first pass. That is why the copied records can keep
    // pointers into it: it is never resized while they are written.
    polygons_.setCount(kept, true);
    polygonCorners_.setCount(int(corners), true);
    int next = 0, at = 0;
    for (int p = 0; p < numPolygons; ++p) {
        if (!usable[size_t(p)]) continue;
        SubdivPolygon copy = polygons[p];
        std::copy(copy.vertices, copy.vertices + copy.numVertices, polygonCorners_.data + at);
        // The working copy points at its own corners, so later renumbering by prepare leaves the
        // described object's polygons as they were.
        copy.vertices = polygonCorners_.data + at;
        at += copy.numVertices;
        polygons_.data[next++] = copy;
    }
    totalFaceVertices = int(corners);
    numVertices_ = numVertices;
    // Velocities are used only with exactly one per vertex; any other count makes
    // getTopologyVelocities return null.
    velocitiesUsable_ =
        numVertices > 0 && getNumVertexVelocities() == numVertices && getVertexVelocities() != nullptr;

    // Both checks run only after numVertices_ and the working polygons are set. checkCreases
    // builds the edge table from those polygons.
    checkCorners();
    checkCreases();
    return err;
}

void TopologyDescriptor::checkCorners() {
    // Entries beyond the shorter of the two arrays are ignored and not counted as dropped.
    const int n = std::min(cornerVertices.count, cornerWeights.count);
    std::vector<int> vertices;
    std::vector<float> weights;
    for (int i = 0; i < n; ++i) {
        const int v = cornerVertices.data[i];
        if (v < 0 || v >= numVertices_) continue;
        vertices.push_back(v);
        weights.push_back(cornerWeights.data[i]);
    }
    droppedCorners_ = n - int(vertices.size());
    // The pair of arrays is replaced only when some corner fell outside the vertices.
    if (droppedCorners_) setCorners(vertices.data(), weights.data(), int(vertices.size()));
}

void TopologyDescriptor::checkCreases() {
    // Each crease takes two entries of creaseVertices and one weight, so n counts pairs.
    const int n = std::min(creaseVertices.count / 2, creaseWeights.count);
    if (n == 0) return;
    // The edge table built here, in the working numbering, stays for later callers until a split
    // clears it.
    buildEdgeTable();
    std::vector<int> pairs;
    std::vector<float> weights;
    for (int i = 0; i < n; ++i) {
        const int a = creaseVertices.data[2 * i], b = creaseVertices.data[2 * i + 1];
        int run = 0;
        if (!findEdge(a, b, &run)) continue; // outside the vertices, a == b, or no polygon edge
        pairs.push_back(a);
        pairs.push_back(b);
        weights.push_back(creaseWeights.data[i]);
    }
    droppedCreases_ = n - int(weights.size());
    if (droppedCreases_) setCreases(pairs.data(), weights.data(), int(weights.size()));
}

// Fresh arrays are filled first and then moved in, so vertices and weights are replaced together.
void TopologyDescriptor::setCorners(const int* vertices, const float* weights, int count) {
    RefArray<int> v;
    RefArray<float> w;
    v.allocate(count);
    w.allocate(count);
    std::copy(vertices, vertices + count, v.data);
    std::copy(weights, weights + count, w.data);
    cornerVertices = std::move(v);
    cornerWeights = std::move(w);
}

void TopologyDescriptor::setCreases(const int* pairs, const float* weights, int count) {
    RefArray<int> v;
    RefArray<float> w;
    v.allocate(2 * count);
    w.allocate(count);
    // The copy end is computed in size_t, so 2 * count is not formed in int.
    std::copy(pairs, pairs + 2 * size_t(count), v.data);
    std::copy(weights, weights + count, w.data);
    creaseVertices = std::move(v);
    creaseWeights = std::move(w);
}

// Once a split has filled splitVertices, it takes over from the described object's vertices; the
// same holds for triangles and velocities below.
const ZkUtils::Vector* TopologyDescriptor::getTopologyVertices() {
    return splitVertices.data ? splitVertices.data : getVertices();
}

const int* TopologyDescriptor::getTopologyFaces() {
    return splitTriangles.data ? splitTriangles.data : getFaces();
}

const ZkUtils::Vector* TopologyDescriptor::getTopologyVelocities() {
    if (!velocitiesUsable_) return nullptr;
    return splitVelocities.data ? splitVelocities.data : getVertexVelocities();
}

// ---------------------------------------------------------------- edge tables

void TopologyDescriptor::buildEdgeTable() {
    // A built table is reused. It is rebuilt only after clearEdgeTables has emptied it, or when
    // there were no edges at all.
    if (edges.count) return;
    const int numVertices = numVertices_;
    // Counting sort by low vertex, polygon order within a bucket.
    edgeOffsets.setCount(numVertices + 1, true);
    std::fill(edgeOffsets.data, edgeOffsets.data + numVertices + 1, 0);
    for (int p = 0; p < polygons_.count; ++p) {
        const SubdivPolygon& poly = polygons_.data[p];
        for (int c = 0; c < poly.numVertices; ++c) {
            const int a = poly.vertices[c], b = poly.vertices[(c + 1) % poly.numVertices];
            ++edgeOffsets.data[std::min(a, b) + 1];
        }
    }
    for (int v = 0; v < numVertices; ++v) edgeOffsets.data[v + 1] += edgeOffsets.data[v];
    // Every corner starts exactly one edge (to the next corner, wrapping), so there are
    // totalFaceVertices records.
    edges.setCount(totalFaceVertices, true);
    std::vector<int> cursor(edgeOffsets.data, edgeOffsets.data + numVertices);
    for (int p = 0; p < polygons_.count; ++p) {
        const SubdivPolygon& poly = polygons_.data[p];
        for (int c = 0; c < poly.numVertices; ++c) {
            const int a = poly.vertices[c], b = poly.vertices[(c + 1) % poly.numVertices];
            const int low = std::min(a, b);
            edges.data[cursor[size_t(low)]++] = TopologyEdge{low, std::max(a, b), p, c};
        }
    }
    for (int v = 0; v < numVertices; ++v) {
        TopologyEdge* first = edges.data + edgeOffsets.data[v];
        TopologyEdge* last = edges.data + edgeOffsets.data[v + 1];
        // The fill leaves each bucket in polygon order. The sort orders it by high vertex so equal
        // edges become adjacent and findEdge's binary search works.
        if (last - first > 1) std::sort(first, last, edgeBefore);
    }
}

// Two passes: the runs are counted so uniqueEdges is sized once, and then filled. Each entry's
// pointer into edges stays valid only while edges is not refilled; clearEdgeTables empties both.
void TopologyDescriptor::buildUniqueEdges() {
    if (uniqueEdges.count) return;
    buildEdgeTable();
    int n = 0;
    for (int i = 0; i < edges.count; ++i)
        if (i == 0 || edges.data[i].lowVertex != edges.data[i - 1].lowVertex ||
            edges.data[i].highVertex != edges.data[i - 1].highVertex)
            ++n;
    uniqueEdges.setCount(n, true);
    int u = -1;
    for (int i = 0; i < edges.count; ++i) {
        if (i == 0 || edges.data[i].lowVertex != edges.data[i - 1].lowVertex ||
            edges.data[i].highVertex != edges.data[i - 1].highVertex)
            uniqueEdges.data[++u] = UniqueEdge{0, edges.data + i};
        ++uniqueEdges.data[u].useCount;
    }
}

// A run of one record is an edge used by a single polygon, and it adds one to both of its ends.
// Example: a lone quad (0, 1, 2, 3) has four such edges, so every vertex counts 2.
void TopologyDescriptor::countBoundaryEdges() {
    if (boundaryCounts.count) return;
    buildEdgeTable();
    // The vertex count is taken from the edge table's offsets, so it uses the same numbering as
    // the edges.
    const int numVertices = edgeOffsets.count - 1;
    boundaryCounts.setCount(numVertices, true);
    std::fill(boundaryCounts.data, boundaryCounts.data + numVertices, 0);
    numUniqueEdges = 0;
    maxEdgeUse = 0;
    int i = 0;
    while (i < edges.count) {
        int j = i + 1;
        while (j < edges.count && edges.data[j].lowVertex == edges.data[i].lowVertex &&
               edges.data[j].highVertex == edges.data[i].highVertex)
            ++j;
        ++numUniqueEdges;
        maxEdgeUse = std::max(maxEdgeUse, j - i);
        if (j - i == 1) {
            ++boundaryCounts.data[edges.data[i].lowVertex];
            ++boundaryCounts.data[edges.data[i].highVertex];
        }
        i = j;
    }
}

// Emptying the tables makes the count guards of the build functions rebuild them in the current
// numbering on the next request.
void TopologyDescriptor::clearEdgeTables() {
    edges.setCount(0);
    edgeOffsets.setCount(0);
    uniqueEdges.setCount(0);
    boundaryCounts.setCount(0);
    numUniqueEdges = 0;
    maxEdgeUse = 0;
}

const TopologyEdge* TopologyDescriptor::findEdge(int a, int b, int* runLength) const {
    *runLength = 0;
    const int low = std::min(a, b), high = std::max(a, b);
    // A table that was never built has no offsets, which gives high >= -1, so every lookup returns
    // null.
    if (low < 0 || low == high || high >= edgeOffsets.count - 1) return nullptr;
    const TopologyEdge* first = edges.data + edgeOffsets.data[low];
    const TopologyEdge* last = edges.data + edgeOffsets.data[low + 1];
    // The bucket is sorted by high vertex, so lower_bound finds the start of the run. Example: if
    // vertex 2's bucket has highs (3, 5, 5, 7), findEdge(5, 2) returns the first 5 with a run of
    // 2.
    first = std::lower_bound(first, last, high,
                             [](const TopologyEdge& e, int h) { return e.highVertex < h; });
    const TopologyEdge* end = first;
    while (end != last && end->highVertex == high) ++end;
    *runLength = int(end - first);
    return *runLength ? first : nullptr;
}

void TopologyDescriptor::sharpenBoundaryCorners() {
    buildEdgeTable();
    countBoundaryEdges();
    // Existing corners are copied first, and the pinned vertices are appended after them.
    std::vector<int> vertices(cornerVertices.data, cornerVertices.data + cornerVertices.count);
    std::vector<float> weights(cornerWeights.data, cornerWeights.data + cornerWeights.count);
    const size_t before = vertices.size();
    for (int v = 0; v < boundaryCounts.count; ++v)
        if (boundaryCounts.data[v] == 2) {
            vertices.push_back(v);
            weights.push_back(kPinnedSharpness);
        }
    // The corners are replaced only when at least one vertex was appended.
    if (vertices.size() != before) setCorners(vertices.data(), weights.data(), int(vertices.size()));
}

// ---------------------------------------------------------------- geometry

GeometryDescriptor::GeometryDescriptor(MeshInfoSubdiv& described) : TopologyDescriptor(&described) {
    cornerVertices = described.getCornerVertices();
    cornerWeights = described.getCornerWeights();
    // A corner or crease list whose length disagrees with its weights is discarded whole, rather
    // than partly used.
    if (cornerVertices.count != cornerWeights.count) {
        cornerVertices.freeMem();
        cornerWeights.freeMem();
    }
    creaseVertices = described.getCreaseEdges();
    creaseWeights = described.getCreaseWeights();
    // The product is taken in 64 bits, so twice a large weight count cannot overflow.
    if (int64_t(creaseVertices.count) != 2 * int64_t(creaseWeights.count)) {
        creaseVertices.freeMem();
        creaseWeights.freeMem();
    }
    velocities_ = described.getVertexVelocities();
}

void GeometryDescriptor::commitResult() {
    // Without a split, the mesh already holds the working numbering, so nothing is handed over.
    if (!splitVertices.data) return;
    mesh->setVertices(splitVertices);
    mesh->setFaces(splitTriangles);
    if (splitVelocities.data) mesh->setVertexVelocities(splitVelocities);
    // The normals are released after the mesh's vertices and triangles have been replaced with the
    // split ones.
    mesh->releaseNormals();
}
