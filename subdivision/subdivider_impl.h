// The subdivider behind MeshInfoSubdivider (subdivider.h).
//
// subdivide runs:
//   1. on the calling thread, a GeometryDescriptor over the mesh: checkInput,
//      sharpenBoundaryCorners when asked, prepare (the split stays in the
//      descriptor), and the projection of the output (the geometry and one
//      like it per map channel) against the int range and the budget;
//   2. one parallel job, MultiThreadedSubdivision, over the map channels
//      plus one index for the geometry, on min(tasks, default) threads of
//      the caller's thread manager or of one made for the call (the geometry
//      alone runs on the calling thread). Before it the geometry's edge
//      tables are built, so the tasks only read the geometry; each task
//      writes only its own result record;
//   3. on the calling thread, once every task has finished and none threw
//      and nothing cancelled the run: storeResult builds the output arrays,
//      hands each refined map channel its vertices and triangles and the
//      mesh (and the second mesh) their result.
// Any failure before step 3 returns an error with the mesh and its map
// channels untouched; memory running out there, on the calling thread or in
// a task (the job keeps what a task threw and throws it again once the run
// has ended), is thrown on instead, with them untouched as well.
//
// A map channel's task (refineMapChannel) leaves the channel as it is, and
// records why in its result (mapChannelLeftOut), when its index is
// negative, its triangle count is not the geometry's, its triangles use a
// vertex it lacks, its map mesh cannot keep every geometry polygon (a corner
// that none of the polygon's map triangles shows), its output would pass
// the int range or OpenSubdiv refuses it. A polygon that puts one map vertex
// on two corners is kept (map_channel_descriptor.h). It never reads a second
// mesh.
//
// createRefiner and interpolate work on any prepared TopologyDescriptor and
// only read the subdivider, so map channels run them on worker threads,
// each with its own ChannelRefinement.
#pragma once

#include <vector>

#include "subdivision/refinement.h"
#include "subdivision/subdivider.h"
#include "subdivision/topology_descriptor.h"

// What one map channel's task made: the refined map vertices and triangles,
// handed to the channel after the run.
struct MapChannelResult {
    bool refined = false;
    ErrorChain leftOut; // why it was not refined (or not stored)
    RefArray<ZkUtils::Vector> vertices;
    RefArray<int> faces;
};

class MeshInfoSubdividerImpl final : public MeshInfoSubdivider {
public:
    ErrorChain subdivide(ZkUtils::ThreadManager* threads) override;
    void setup(const SubdivisionParams& params) override;
    ErrorChain mapChannelLeftOut(int index) const override;
    ErrorChain polygonsLeftOut() const override { return polygonsLeftOut_; }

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

    // The task of map channel `index` (see on top); the geometry must be
    // prepared and its edge tables built. Writes only `out`.
    void refineMapChannel(GeometryDescriptor& geometry, int index, MapChannelResult& out) const;
    // The task of the geometry: createRefiner and interpolate. False when no
    // refiner could be built.
    bool refineGeometry(GeometryDescriptor& geometry, ChannelRefinement& refinement) const;

private:
    ErrorChain prepareGeometry(GeometryDescriptor& geometry, int numMapChannels);
    // The projected output of `topology` against the int range and, with
    // `budgetCopies` above 0, that many of it against the memory budget.
    ErrorChain checkOutputSize(TopologyDescriptor& topology, int sources, int budgetCopies) const;
    ErrorChain runTasks(GeometryDescriptor& geometry, ChannelRefinement& refinement,
                        MapChannelResult* maps, int numMaps, ZkUtils::ThreadManager* threads);
    void storeResult(GeometryDescriptor& geometry, const ChannelRefinement& refinement,
                     const MapChannelResult* maps, int numMaps);
    void storeMeshResult(MeshInfoSubdiv& mesh, const RefArray<ZkUtils::Vector>& positions,
                         const RefArray<int>& triangles, const RefArray<int>& faceIds,
                         const RefArray<ZkUtils::Vector>& velocities,
                         const RefArray<int>& edgeVisibility);

    SubdivisionParams params_;
    // Why each map channel of the last run was left as it was.
    std::vector<ErrorChain> mapLeftOut_;
    // The polygons of the last run's mesh that checkInput left out.
    ErrorChain polygonsLeftOut_;
    int sameTopology_ = 0;
    // OpenSubdiv's vertex boundary interpolation: 1, edge only.
    int boundaryInterpolation_ = 1;
};

// The scheme's name in messages.
inline const char* subdivSchemeName(int scheme) {
    switch (scheme) {
    case SUBDIV_LOOP: return "Loop";
    case SUBDIV_BILINEAR: return "bilinear";
    default: return "Catmull-Clark";
    }
}

// Edge-visibility word of refined quads split into (c0, c1, c2), (c0, c2, c3):
// bits 3, 6, 3, 6, ... from bit 0.
constexpr int kQuadEdgeVisibilityWord = 0x33CF3CF3;
