// The topology of one map channel, refined as a mesh of its own.
//
// A map channel has one map triangle per geometry triangle, corner by
// corner. Its map mesh takes the geometry's working polygons (after the
// geometry's check and split) with every corner replaced by the map vertex
// that the polygon's triangles put on that geometry vertex, so map polygon p
// is geometry polygon p, corner for corner. Where one geometry vertex
// carries several map vertices (a seam) the map mesh is cut open. A map
// polygon that puts one map vertex on two of its corners (a collapsed UV
// polygon, as at poles) is kept: prepare splits that map vertex into pinned
// copies of the same value, one per corner.
//
// After checkInput and prepare of its own (the map mesh may be non-manifold
// where the geometry is not), the map's sharp vertices and edges are chosen:
//   transferCorners   every map vertex on a sharp geometry vertex takes the
//                     largest such sharpness (corners of its own split kept);
//   transferCreases   every geometry crease becomes one map crease per
//                     polygon side of its edge;
//   pinBorders        MAP_BORDER_PIN_SEAMS: the map vertices on both sides
//                     of every seam edge (a geometry edge of two polygons
//                     whose map edges differ) become corners of sharpness
//                     100; MAP_BORDER_PIN_BORDERS: both ends of every border
//                     edge of the map mesh (seams and geometry borders), once
//                     per edge;
//   pinAllVertices    instead of the three: every map vertex pinned.
// All of them work in the numbering after both splits: they read the
// geometry's edge table, unique edges, corners and creases, which the caller
// builds before it hands the geometry to map channels on other threads, and
// only read it; the map's own tables are rebuilt after its split.
//
// consistentWithGeometry tells whether the refined map triangles will match
// the refined geometry triangles one for one: the map kept every geometry
// polygon (none was dropped for a corner that none of its triangles shows).
// A map that is not must not be refined.
//
// The described channel is never written: the split stays in the descriptor
// and the subdivider hands the refined result to the channel itself.
#pragma once

#include "subdivision/topology_descriptor.h"

class GeometryDescriptor;

class MapChannelDescriptor : public TopologyDescriptor {
public:
    // `geometry` must have passed checkInput and prepare; the channel must
    // have as many triangles as the geometry.
    MapChannelDescriptor(GeometryDescriptor& geometry, MapChannelBase& channel);

    SubdivPolygon* getPolygons() override { return ownPolygons_.data; }
    int* getFaces() override { return channel_->getFaces(); }
    ZkUtils::Vector* getVertices() override { return channel_->getVertices(); }
    int getNumPolygons() override { return ownPolygons_.count; }
    int getNumVertices() override { return channel_->getNumVertices(); }
    int getNumFaces() override { return channel_->getNumFaces(); }
    // A map channel never refines a second mesh's positions.
    bool interpolatesSecondMesh() override { return false; }
    // The refined map vertices end with one vertex (zero) after the refined ones.
    int getExtraOutputVertices() override { return 1; }
    bool keepsRepeatedCorners() const override { return true; }
    // Hands the split vertices and triangles to the channel.
    void commitResult() override;

    // See on top. After checkInput.
    bool consistentWithGeometry() const;
    void transferCorners();
    void transferCreases();
    void pinBorders(int mapBorderMode);
    void pinAllVertices();

private:
    GeometryDescriptor* geometry_;
    MapChannelBase* channel_;
    Table<SubdivPolygon> ownPolygons_{100};
    Table<int> ownCorners_{100};
};
