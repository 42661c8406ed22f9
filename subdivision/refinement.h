// The state of one refinement through OpenSubdiv, and the projection of
// its size.
//
// A ChannelRefinement is filled by MeshInfoSubdividerImpl::createRefiner from
// a prepared TopologyDescriptor and by MeshInfoSubdividerImpl::interpolate
// (subdivider_impl.h): one for the geometry, one per map channel.
//
// Compaction: OpenSubdiv sees only the vertices that some polygon uses,
// numbered 0, 1, ... in vertex order. One table pair does all renumbering:
// `compactIndex` (descriptor vertex -> compact index, -1 when unused) turns
// the face corners, creases and corners into the compact numbering (creases
// and corners on unused vertices are dropped), and `sourceVertex` (compact
// index -> descriptor vertex) gathers every per-vertex source (positions,
// velocities, a second mesh's positions) for the refinement. Both stay empty
// when every vertex is used.
#pragma once

#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefiner.h>

#include <cstdint>
#include <memory>

#include "foundation/core/refarray.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"

struct ChannelRefinement {
    // Every polygon's corners in the compact numbering, polygon after polygon.
    RefArray<int> faceCorners;
    // One corner count per polygon.
    RefArray<int> faceSizes;
    // Creases and corners in the compact numbering; the descriptor points here.
    Table<int> creaseVertices{100};
    Table<float> creaseWeights{100};
    Table<int> cornerVertices{100};
    Table<float> cornerWeights{100};
    // What OpenSubdiv is given.
    OpenSubdiv::Far::TopologyDescriptor descriptor;
    // Null until built, and when the factory failed.
    std::unique_ptr<OpenSubdiv::Far::TopologyRefiner> refiner;
    OpenSubdiv::Far::TopologyRefiner::UniformOptions uniformOptions{0};
    // Compaction tables (see on top); empty when every vertex is used.
    Table<int> compactIndex{100};
    Table<int> sourceVertex{100};
    // The last level's values; positions and second-mesh positions with the
    // descriptor's extra output vertices (zero) after the refined ones.
    RefArray<ZkUtils::Vector> refinedPositions;
    RefArray<ZkUtils::Vector> refinedSecondPositions;
    RefArray<ZkUtils::Vector> refinedVelocities;

    // The descriptor vertex behind compact vertex i.
    int sourceOf(int i) const { return sourceVertex.count ? sourceVertex.data[i] : i; }
};

// The size of a uniform refinement, projected from the base topology before
// anything is refined. Counts saturate at kProjectionCap.
struct SubdivisionProjection {
    static constexpr int64_t kProjectionCap = int64_t(1) << 62;
    int64_t faces = 0;         // faces of the last level
    int64_t triangles = 0;     // output triangles (2 a quad, 1 a Loop triangle)
    int64_t vertices = 0;      // vertices of the last level
    int64_t faceVertices = 0;  // face corners of the last level
    int64_t totalVertices = 0; // vertices of all levels
    int64_t bytes = 0;         // estimated peak memory of the refinement and its output
};

// Projects `level` refinements of a base of the given counts (edges: unique
// edges) under `scheme` (SubdivScheme; anything but Loop refines to quads),
// with `sources` per-vertex arrays interpolated.
SubdivisionProjection projectSubdivision(int scheme, int level, int64_t vertices, int64_t edges,
                                         int64_t faces, int64_t faceVertices, int sources);
