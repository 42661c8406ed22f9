// The subdivider behind MeshInfoSubdivider (subdivider.h).
//
// subdivide runs, on the calling thread:
//   1. a GeometryDescriptor over the mesh: checkInput, sharpenBoundaryCorners
//      when asked, prepare (the split stays in the descriptor);
//   2. the projection of the output against the int range and the budget;
//   3. refineGeometry: createRefiner and interpolate into a ChannelRefinement;
//   4. storeResult: the output arrays are built first, then handed to the
//      mesh (and the second mesh) by storeMeshResult.
// Any failure before step 4 returns an error with the mesh untouched.
//
// createRefiner and interpolate work on any prepared TopologyDescriptor and
// only read the subdivider, so map channels can run them on worker threads,
// each with its own ChannelRefinement.
#pragma once

#include "subdivision/refinement.h"
#include "subdivision/subdivider.h"
#include "subdivision/topology_descriptor.h"

class MeshInfoSubdividerImpl final : public MeshInfoSubdivider {
public:
    ErrorChain subdivide(ZkUtils::ThreadManager* threads) override;
    void setup(const SubdivisionParams& params) override;

    // The request as set up (the scheme after the Loop fallback).
    const SubdivisionParams& params() const { return params_; }
    // 1 when the second mesh has the mesh's triangles and vertex count.
    int sameTopology() const { return sameTopology_; }

    // Builds and refines an OpenSubdiv topology from the descriptor's working
    // polygons, creases and corners (compacted, see refinement.h). False,
    // with no refiner, when there is nothing to refine or OpenSubdiv refuses.
    bool createRefiner(TopologyDescriptor& topology, ChannelRefinement& refinement) const;
    // Interpolates positions, velocities (when the descriptor has them) and
    // the second mesh's positions (with sameTopology and
    // interpolatesSecondMesh) to the last level. Needs a refiner.
    void interpolate(TopologyDescriptor& topology, ChannelRefinement& refinement) const;
    // The last level's faces as triangles: (c0, c1, c2) per Loop triangle,
    // (c0, c1, c2) and (c0, c2, c3) per quad.
    RefArray<int> buildOutputFaces(const ChannelRefinement& refinement) const;
    // One id per output triangle: the face id of the first triangle of the
    // base polygon each refined face comes from. Empty when the mesh has no
    // face ids.
    RefArray<int> buildOutputFaceIds(TopologyDescriptor& topology,
                                     const ChannelRefinement& refinement) const;
    // The edge-visibility words of the output: none for Loop, else
    // 0x33CF3CF3 words (each quad's diagonal hidden).
    RefArray<int> buildOutputEdgeVisibility(int numTriangles) const;

private:
    ErrorChain refineGeometry(GeometryDescriptor& geometry, ChannelRefinement& refinement);
    ErrorChain checkOutputSize(TopologyDescriptor& topology, int sources) const;
    void storeResult(GeometryDescriptor& geometry, const ChannelRefinement& refinement);
    void storeMeshResult(MeshInfoSubdiv& mesh, const RefArray<ZkUtils::Vector>& positions,
                         const RefArray<int>& triangles, const RefArray<int>& faceIds,
                         const RefArray<ZkUtils::Vector>& velocities,
                         const RefArray<int>& edgeVisibility);

    SubdivisionParams params_;
    int sameTopology_ = 0;
    // OpenSubdiv's vertex boundary interpolation: 1, edge only.
    int boundaryInterpolation_ = 1;
};

// Edge-visibility word of refined quads split into (c0, c1, c2), (c0, c2, c3):
// bits 3, 6, 3, 6, ... from bit 0.
constexpr int kQuadEdgeVisibilityWord = 0x33CF3CF3;
