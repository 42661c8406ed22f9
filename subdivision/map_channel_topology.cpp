// Map-channel topology: the map mesh built on the geometry's polygons, and
// the corners, creases and pinned borders it takes from the geometry. See
// map_channel_descriptor.h.
#include <algorithm>
#include <vector>

#include "subdivision/map_channel_descriptor.h"
#include "subdivision/subdivider.h"

// Builds the map polygons from the geometry's working polygons. For polygon p, it first records,
// per geometry vertex, the map vertex that p's triangles put on it, then reads p's corners through
// that record. Example: a quad with corners 4,5,6,7 over triangles (4,5,6),(4,6,7), whose map
// triangles are (10,11,12),(10,12,13), gets map corners 10,11,12,13.
MapChannelDescriptor::MapChannelDescriptor(GeometryDescriptor& geometry, MapChannelBase& channel)
    : TopologyDescriptor(geometry.mesh), geometry_(&geometry), channel_(&channel) {
    const SubdivPolygon* polygons = geometry.getTopologyPolygons();
    const int numPolygons = geometry.getNumTopologyPolygons();
    const int* geometryFaces = geometry.getTopologyFaces();
    const int* mapFaces = channel.getFaces();
    // The smaller count keeps reads inside both face arrays when the channel has fewer triangles
    // than the geometry.
    const int numTriangles = std::min(geometry.getNumFaces(), channel.getNumFaces());

    // Per geometry vertex, the map vertex the current polygon's triangles put
    // on it; `seenIn` tells which polygon wrote it, so a corner that none of
    // its polygon's triangles shows gets -1 (and the polygon is refused).
    const int numGeometryVertices = geometry.getNumTopologyVertices();
    std::vector<int> mapVertexOf(size_t(numGeometryVertices), -1);
    // Stamping each entry with the polygon that wrote it means neither table is reset between
    // polygons.
    std::vector<int> seenIn(size_t(numGeometryVertices), -1);
    ownPolygons_.setCount(numPolygons, true);
    ownCorners_.setCount(geometry.totalFaceVertices, true);
    int at = 0;
    for (int p = 0; p < numPolygons; ++p) {
        const SubdivPolygon& poly = polygons[p];
        // Triangles past numTriangles are not read, so corners that only they carry become -1.
        const int last = std::min(poly.firstTriangle + poly.numVertices - 2, numTriangles);
        // Without map faces no corner is seen, and every corner of every polygon becomes -1. When
        // a polygon's triangles put two map vertices on one geometry vertex, the later triangle's
        // value wins.
        for (int i = 3 * poly.firstTriangle; mapFaces && i < 3 * last; ++i) {
            const size_t v = size_t(geometryFaces[i]);
            mapVertexOf[v] = mapFaces[i];
            seenIn[v] = p;
        }
        SubdivPolygon& own = ownPolygons_.data[p];
        own.numVertices = poly.numVertices;
        own.firstTriangle = poly.firstTriangle;
        // Corners are packed one polygon after another into ownCorners_, at the running offset
        // `at`.
        own.vertices = ownCorners_.data + at;
        for (int c = 0; c < poly.numVertices; ++c) {
            const size_t v = size_t(poly.vertices[c]);
            // -1 marks a corner that none of p's triangles shows; checkInput then counts the
            // polygon as dropped.
            own.vertices[c] = seenIn[v] == p ? mapVertexOf[v] : -1;
        }
        at += poly.numVertices;
    }
    // The sum of all polygons' corners.
    totalFaceVertices = at;
}

void MapChannelDescriptor::commitResult() {
    // With no split result there is nothing to hand over, and the channel keeps its own vertices
    // and triangles.
    if (!splitVertices.data) return;
    channel_->setVertices(splitVertices);
    channel_->setFaces(splitTriangles);
}

bool MapChannelDescriptor::consistentWithGeometry() const {
    // The map polygon count must survive checkInput unchanged and must equal the geometry's, so
    // that polygon p of each mesh is the same polygon.
    return droppedPolygons() == 0 && getNumTopologyPolygons() == ownPolygons_.count &&
           ownPolygons_.count == geometry_->getNumTopologyPolygons();
}

void MapChannelDescriptor::transferCorners() {
    const GeometryDescriptor& g = *geometry_;
    // With no geometry corners, the map keeps only the corners of its own split.
    if (g.cornerWeights.count == 0) return;
    const int numMapVertices = getNumTopologyVertices();
    std::vector<float> mapSharpness(size_t(numMapVertices), 0.0f);
    // The map's own corners seed the table, so a split copy keeps at least its pinned sharpness.
    for (int i = 0; i < cornerWeights.count; ++i)
        mapSharpness[size_t(cornerVertices.data[i])] = cornerWeights.data[i];
    std::vector<float> geometrySharpness(size_t(g.getNumTopologyVertices()), 0.0f);
    for (int i = 0; i < g.cornerWeights.count; ++i)
        geometrySharpness[size_t(g.cornerVertices.data[i])] = g.cornerWeights.data[i];

    const int* mapFaces = getTopologyFaces();
    const int* geometryFaces = geometry_->getTopologyFaces();
    const int n = 3 * getNumFaces();
    // The map and geometry face arrays run corner by corner in step. Example: geometry vertex 7 of
    // sharpness 2, carrying map vertices 3 and 9 across a seam, gives both 3 and 9 sharpness 2.
    for (int i = 0; i < n; ++i) {
        float& s = mapSharpness[size_t(mapFaces[i])];
        s = std::max(s, geometrySharpness[size_t(geometryFaces[i])]);
    }
    std::vector<int> vertices;
    std::vector<float> weights;
    for (int v = 0; v < numMapVertices; ++v)
        if (mapSharpness[size_t(v)] > 0.000001f) {
            vertices.push_back(v);
            weights.push_back(mapSharpness[size_t(v)]);
        }
    setCorners(vertices.data(), weights.data(), int(vertices.size()));
}

void MapChannelDescriptor::transferCreases() {
    const GeometryDescriptor& g = *geometry_;
    // Nothing is transferred unless every weight has its vertex pair.
    if (g.creaseWeights.count < 1 || g.creaseVertices.count != 2 * g.creaseWeights.count) return;
    const SubdivPolygon* polygons = getTopologyPolygons();
    std::vector<int> pairs;
    std::vector<float> weights;
    for (int i = 0; i < g.creaseWeights.count; ++i) {
        int run = 0;
        // `run` is the number of polygon sides on the edge; it is 0 when the pair is not a
        // geometry edge, which then yields no map crease.
        const TopologyEdge* e = g.findEdge(g.creaseVertices.data[2 * i], g.creaseVertices.data[2 * i + 1], &run);
        for (int k = 0; k < run; ++k) {
            const SubdivPolygon& poly = polygons[e[k].polygon];
            // The geometry polygon index and corner address the map polygon directly, because the
            // two meshes match corner for corner.
            pairs.push_back(poly.vertices[e[k].corner]);
            pairs.push_back(poly.vertices[(e[k].corner + 1) % poly.numVertices]);
            weights.push_back(g.creaseWeights.data[i]);
        }
    }
    setCreases(pairs.data(), weights.data(), int(weights.size()));
}

void MapChannelDescriptor::pinBorders(int mapBorderMode) {
    const int numMapVertices = getNumTopologyVertices();
    std::vector<int> vertices(cornerVertices.data, cornerVertices.data + cornerVertices.count);
    std::vector<float> weights(cornerWeights.data, cornerWeights.data + cornerWeights.count);
    // The earlier corners are kept; `before` shows whether any were added.
    const size_t before = vertices.size();

    if (mapBorderMode == MAP_BORDER_PIN_SEAMS) {
        // A geometry edge of two polygons is a seam when the two polygons put
        // different map vertices on its ends. The geometry's own corners
        // tell which way each polygon walks the edge.
        const GeometryDescriptor& g = *geometry_;
        const SubdivPolygon* geometryPolygons = geometry_->getTopologyPolygons();
        const SubdivPolygon* mapPolygons = getTopologyPolygons();
        std::vector<char> marked(size_t(numMapVertices), 0);
        for (int u = 0; u < g.uniqueEdges.count; ++u) {
            const UniqueEdge& edge = g.uniqueEdges.data[u];
            // Only edges shared by exactly two polygons can be seams; border and non-manifold
            // edges are skipped.
            if (edge.useCount != 2) continue;
            const TopologyEdge& a = edge.first[0];
            const TopologyEdge& b = edge.first[1];
            const SubdivPolygon& gp = geometryPolygons[a.polygon];
            const SubdivPolygon& gq = geometryPolygons[b.polygon];
            const SubdivPolygon& mp = mapPolygons[a.polygon];
            const SubdivPolygon& mq = mapPolygons[b.polygon];
            const int c1 = (a.corner + 1) % gp.numVertices;
            const int d1 = (b.corner + 1) % gq.numVertices;
            const int p0 = mp.vertices[a.corner], p1 = mp.vertices[c1];
            // Q's map vertex on P's first end, and on its second.
            const bool sameWay = gq.vertices[b.corner] == gp.vertices[a.corner];
            const int q0 = sameWay ? mq.vertices[b.corner] : mq.vertices[d1];
            const int q1 = sameWay ? mq.vertices[d1] : mq.vertices[b.corner];
            if (p0 == q0 && p1 == q1) continue;
            // `marked` keeps a vertex on several seam edges from being pinned more than once.
            marked[size_t(p0)] = marked[size_t(p1)] = marked[size_t(q0)] = marked[size_t(q1)] = 1;
        }
        for (int v = 0; v < numMapVertices; ++v)
            if (marked[size_t(v)]) {
                vertices.push_back(v);
                weights.push_back(kPinnedSharpness);
            }
    } else if (mapBorderMode == MAP_BORDER_PIN_BORDERS) {
        // In the map's own edge table, a border edge is one used by a single polygon.
        buildUniqueEdges();
        for (int u = 0; u < uniqueEdges.count; ++u) {
            const UniqueEdge& edge = uniqueEdges.data[u];
            if (edge.useCount != 1) continue;
            vertices.insert(vertices.end(), {edge.first->lowVertex, edge.first->highVertex});
            weights.insert(weights.end(), {kPinnedSharpness, kPinnedSharpness});
        }
    }
    // If nothing was added, the corners stay untouched.
    if (vertices.size() != before) setCorners(vertices.data(), weights.data(), int(vertices.size()));
}

void MapChannelDescriptor::pinAllVertices() {
    // Replaces any earlier corners. With no vertices, an empty corner list is set.
    const int n = getNumTopologyVertices();
    std::vector<int> vertices(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) vertices[size_t(v)] = v;
    const std::vector<float> weights(static_cast<size_t>(n), kPinnedSharpness);
    setCorners(vertices.data(), weights.data(), n);
}
