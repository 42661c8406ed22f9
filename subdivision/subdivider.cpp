// The subdivision run: set-up with the Loop fallback, the geometry's
// preparation and the size checks on the calling thread, the parallel
// refinement (parallel_refinement.cpp) and the all-or-nothing store of the
// result. See subdivider.h and subdivider_impl.h.
#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <vector>

#include "foundation/threads/progress.h"
#include "subdivision/subdivider_impl.h"

// Runs one subdivision request end to end. setup copies the parameters, normalizes the scheme and
// decides whether the second mesh is refined along; it must run before subdivide. subdivide checks
// the level, then does the following on the calling thread: prepares the geometry, projects the
// output size against the int range and the memory budget, runs the refinement tasks, and commits
// with storeResult. Members shared across these calls are params_, sameTopology_,
// boundaryInterpolation_, mapLeftOut_ and polygonsLeftOut_. An error return happens before
// storeResult, so the mesh is left as it was; exceptions judged out-of-memory are rethrown, and
// any other exception becomes an error.
MeshInfoSubdivider* createMeshInfoSubdivider() { return new (std::nothrow) MeshInfoSubdividerImpl(); }

void MeshInfoSubdividerImpl::setup(const SubdivisionParams& params) {
    params_ = params;
    // Reset on every setup; createRefiner hands this value to OpenSubdiv as its vertex boundary
    // interpolation.
    boundaryInterpolation_ = 1;
    MeshInfoSubdiv* mesh = params_.mesh;
    // An unknown value becomes Catmull-Clark here, so every later test on params_.scheme sees one
    // of the three schemes.
    if (params_.scheme != SUBDIV_CATMULL_CLARK && params_.scheme != SUBDIV_LOOP &&
        params_.scheme != SUBDIV_BILINEAR)
        params_.scheme = SUBDIV_CATMULL_CLARK;

    // createRefiner refuses any non-triangle under Loop, so one quad among triangles switches the
    // whole mesh to Catmull-Clark here. A mesh with no polygon array gives n = 0 and stays Loop.
    if (params_.scheme == SUBDIV_LOOP && mesh) {
        const SubdivPolygon* polygons = mesh->getPolygons();
        const int n = polygons ? mesh->getNumPolygons() : 0;
        bool triangles = true;
        for (int p = 0; p < n && triangles; ++p) triangles = polygons[p].numVertices == 3;
        if (!triangles) {
            if (params_.log)
                params_.log->warning("Loop subdivision is supported only for triangular meshes. "
                                     "Switching %s to Catmull-Clark subdivision.",
                                     params_.name ? params_.name : "(unnamed)");
            params_.scheme = SUBDIV_CATMULL_CLARK;
        }
    }

    // Recomputed on each setup. It is set only for a distinct second mesh with equal face and
    // vertex counts whose face index arrays match element for element; zero faces counts as
    // matching even when both arrays are null.
    sameTopology_ = 0;
    MeshInfoSubdiv* second = params_.secondMesh;
    if (mesh && second && second != mesh && second->getNumFaces() == mesh->getNumFaces() &&
        second->getNumVertices() == mesh->getNumVertices() && mesh->getNumFaces() >= 0) {
        const int* a = mesh->getFaces();
        const int* b = second->getFaces();
        // Computed in long so that three indices per face cannot overflow int for large face
        // counts.
        const long n = 3L * mesh->getNumFaces();
        bool same = n == 0 || (a && b);
        for (long i = 0; same && i < n; ++i) same = a[i] == b[i];
        sameTopology_ = same ? 1 : 0;
    }
}

ErrorChain MeshInfoSubdividerImpl::subdivide(ZkUtils::ThreadManager* threads) {
    ErrorChain err;
    if (!params_.mesh)
        return makeError(err, "MeshInfoSubdivider::subdivide", -1, "No mesh to subdivide");
    if (params_.level < kMinSubdivLevel || params_.level > kMaxSubdivLevel)
        return makeError(err, "MeshInfoSubdivider::subdivide", -1,
                         "Subdivision level %d is outside %d to %d", params_.level, kMinSubdivLevel,
                         kMaxSubdivLevel);
    // Reports of an earlier run are dropped here, so after success they describe only this run.
    mapLeftOut_.clear();
    polygonsLeftOut_.release();
    try {
        // A negative channel count is treated as no channels, keeping the vector size and the loop
        // bounds non-negative.
        const int numMaps = std::max(0, params_.mesh->getNumMapChannels());
        GeometryDescriptor geometry(*params_.mesh);
        err = prepareGeometry(geometry, numMaps);
        if (err) return err;
        // Both live in this scope so that storeResult can read the task results before they are
        // destroyed.
        ChannelRefinement refinement;
        std::vector<MapChannelResult> maps(static_cast<size_t>(numMaps));
        err = runTasks(geometry, refinement, maps.data(), numMaps, threads);
        if (err) return err;
        storeResult(geometry, refinement, maps.data(), numMaps);
    } catch (...) {
        // Memory running out, here or in a task, is the caller's failure
        // and goes on as it is: never a refused mesh.
        const std::exception_ptr failure = std::current_exception();
        if (ZkUtils::isOutOfMemory(failure)) throw;
        return makeError(err, "MeshInfoSubdivider::subdivide", -1, "Subdivision failed: %s",
                         ZkUtils::exceptionText(failure).c_str());
    }
    return err;
}

ErrorChain MeshInfoSubdividerImpl::prepareGeometry(GeometryDescriptor& geometry, int numMapChannels) {
    ErrorChain err = geometry.checkInput();
    if (err) return addError(err, "MeshInfoSubdivider::subdivide", -1, "The mesh cannot be subdivided");
    // Dropped polygons are not an error: one record counts them and names the first and its first
    // triangle, and the run goes on.
    if (const int dropped = geometry.droppedPolygons()) {
        const int first = geometry.firstDroppedPolygon();
        makeError(polygonsLeftOut_, nullptr, -1,
                  "%d %s left out of the subdivision: polygon %d (from triangle %d) %s", dropped,
                  dropped == 1 ? "polygon is" : "polygons are", first,
                  params_.mesh->getPolygons()[first].firstTriangle, geometry.firstDropReason().c_str());
    }
    if (params_.sharpBoundary) geometry.sharpenBoundaryCorners();
    geometry.prepare();
    const bool second = params_.secondMesh && sameTopology_;
    // Per-vertex sources that are refined: positions always, plus velocities and a matching second
    // mesh when present. For example, both present gives 3. Each map channel adds one budget copy.
    const int sources = 1 + (geometry.getTopologyVelocities() ? 1 : 0) + (second ? 1 : 0);
    return checkOutputSize(geometry, sources, 1 + numMapChannels);
}

ErrorChain MeshInfoSubdividerImpl::checkOutputSize(TopologyDescriptor& topology, int sources,
                                                   int budgetCopies) const {
    ErrorChain err;
    // Runs before the projection, which reads numUniqueEdges.
    topology.countBoundaryEdges();
    const SubdivisionProjection p =
        projectSubdivision(params_.scheme, params_.level, topology.getNumTopologyVertices(),
                           topology.numUniqueEdges, topology.getNumTopologyPolygons(),
                           topology.totalFaceVertices, sources);
    // Every array of the run holds int counts: the output's triangle
    // indices, the last level's face corners and OpenSubdiv's vertex total.
    const int64_t largest = std::max(std::max(3 * std::min(p.triangles, SubdivisionProjection::kProjectionCap / 3),
                                              p.faceVertices),
                                     p.totalVertices);
    if (largest > INT_MAX)
        return makeError(err, "MeshInfoSubdivider::subdivide", -1,
                         "Level %d of %s subdivision would make %lld triangles over %lld vertices, "
                         "more than the library's arrays hold",
                         params_.level, subdivSchemeName(params_.scheme), (long long)p.triangles,
                         (long long)p.vertices);
    // With no budget, only the int-range check above applies.
    if (budgetCopies <= 0 || params_.memoryBudget <= 0) return err;
    // A map channel is refined like the geometry, with one source.
    int64_t bytes = p.bytes;
    // Each map channel is projected with one source and counted budgetCopies - 1 times, saturating
    // at the cap. For example, geometry 100 MB, a map projection of 40 MB and three channels give
    // 100 + 3 × 40 = 220 MB.
    if (budgetCopies > 1) {
        const SubdivisionProjection map =
            projectSubdivision(params_.scheme, params_.level, topology.getNumTopologyVertices(),
                               topology.numUniqueEdges, topology.getNumTopologyPolygons(),
                               topology.totalFaceVertices, 1);
        const int64_t cap = SubdivisionProjection::kProjectionCap;
        const int64_t maps = map.bytes > cap / (budgetCopies - 1) ? cap : map.bytes * (budgetCopies - 1);
        bytes = bytes > cap - maps ? cap : bytes + maps;
    }
    if (bytes > params_.memoryBudget)
        return makeError(err, "MeshInfoSubdivider::subdivide", -1,
                         "Level %d of %s subdivision would take about %lld bytes, more than the "
                         "budget of %lld",
                         params_.level, subdivSchemeName(params_.scheme), (long long)bytes,
                         (long long)params_.memoryBudget);
    return err;
}

void MeshInfoSubdividerImpl::storeResult(GeometryDescriptor& geometry, const ChannelRefinement& refinement,
                                         const MapChannelResult* maps, int numMaps) {
    // Everything that can fail is built before the mesh is touched.
    const RefArray<int> triangles = buildOutputFaces(refinement);
    const RefArray<int> faceIds = buildOutputFaceIds(geometry, refinement);
    const RefArray<int> visibility = buildOutputEdgeVisibility(triangles.count / 3);
    // A map channel takes its result only when its triangles match the
    // geometry's one for one.
    std::vector<ErrorChain> leftOut(static_cast<size_t>(numMaps));
    for (int i = 0; i < numMaps; ++i) {
        leftOut[size_t(i)] = maps[i].leftOut;
        if (!maps[i].refined) continue;
        // Both counts are index counts, three per triangle. A mismatch is recorded in that
        // channel's entry, and the channel keeps its arrays.
        if (maps[i].faces.count != triangles.count) {
            makeError(leftOut[size_t(i)], "MeshInfoSubdivider::subdivide", -1,
                      "The refined map channel has %d triangles; the refined mesh has %d", maps[i].faces.count / 3,
                      triangles.count / 3);
            continue;
        }
        // Channel arrays are set before the mesh itself is stored, and only for channels whose
        // task reported a refinement.
        MapChannelBase* channel = params_.mesh->getMapChannel(i);
        channel->setVertices(maps[i].vertices);
        channel->setFaces(maps[i].faces);
    }
    // Replaces the previous run's per-channel reports in one move.
    mapLeftOut_ = std::move(leftOut);
    storeMeshResult(*params_.mesh, refinement.refinedPositions, triangles, faceIds,
                    refinement.refinedVelocities, visibility);
    // The second mesh gets its own refined positions but shares the triangles, face ids,
    // velocities and visibility of the first, and loses its map channels.
    if (params_.secondMesh && sameTopology_) {
        storeMeshResult(*params_.secondMesh, refinement.refinedSecondPositions, triangles, faceIds,
                        refinement.refinedVelocities, visibility);
        params_.secondMesh->releaseMapChannels();
    }
}

ErrorChain MeshInfoSubdividerImpl::mapChannelLeftOut(int index) const {
    // An index out of range, or any index before a first subdivide, yields an empty chain.
    return index >= 0 && size_t(index) < mapLeftOut_.size() ? mapLeftOut_[size_t(index)] : ErrorChain();
}

void MeshInfoSubdividerImpl::storeMeshResult(MeshInfoSubdiv& mesh, const RefArray<ZkUtils::Vector>& positions,
                                             const RefArray<int>& triangles, const RefArray<int>& faceIds,
                                             const RefArray<ZkUtils::Vector>& velocities,
                                             const RefArray<int>& edgeVisibility) {
    // The old polygons are released before the new arrays are set. The normals are computed only
    // after the positions and triangles are in place.
    mesh.releasePolygons();
    mesh.setVertices(positions);
    mesh.setFaces(triangles);
    mesh.setVertexVelocities(velocities);
    mesh.computeNormals();
    mesh.computeNormalFaces();
    // Face ids are replaced only on a mesh that already had them; buildOutputFaceIds returns an
    // empty array when the base mesh has none.
    if (mesh.getFaceIds()) mesh.setFaceIds(faceIds);
    // Loop yields no visibility words, so any earlier edge visibility is released rather than left
    // mismatched with the new triangles.
    if (edgeVisibility.data)
        mesh.setEdgeVisibility(edgeVisibility);
    else
        mesh.releaseEdgeVisibility();
    mesh.finishOutput();
}
