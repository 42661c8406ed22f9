// The parallel part of a subdivision run: one task per map channel and one
// for the geometry, as one MultiThreadedFor job. Each task owns its
// descriptor and refinement and writes only its own result record; the
// geometry and its descriptor are only read. What a task throws is kept
// and thrown again on the calling thread. See subdivider_impl.h.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/threads/progress.h"
#include "foundation/threads/threads.h"
#include "subdivision/map_channel_descriptor.h"
#include "subdivision/subdivider_impl.h"

namespace {

class MultiThreadedSubdivision final : public ZkUtils::MultiThreadedFor {
public:
    MultiThreadedSubdivision(const MeshInfoSubdividerImpl& subdivider, GeometryDescriptor& geometry,
                             ChannelRefinement& refinement, MapChannelResult* maps, int numMaps)
        : subdivider_(subdivider), geometry_(geometry), refinement_(refinement), maps_(maps),
          numMaps_(numMaps) {}

    // A task that throws stops the others (between tasks) and keeps what it
    // threw: the thread manager would only say that a task failed, and
    // memory running out must reach the caller as it is.
    void process(int index, std::atomic<int>* abortFlag, int, int) override {
        try {
            if (index < numMaps_)
                subdivider_.refineMapChannel(geometry_, index, maps_[index]);
            else
                geometryRefined = subdivider_.refineGeometry(geometry_, refinement_);
        } catch (...) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!failure) failure = std::current_exception();
            abortFlag->store(ZkUtils::ThreadManager::kRunJobFailed);
        }
    }
    const char* getName() override { return "Subdivision"; }

    bool geometryRefined = false;
    std::exception_ptr failure; // the first thing a task threw

private:
    const MeshInfoSubdividerImpl& subdivider_;
    GeometryDescriptor& geometry_;
    ChannelRefinement& refinement_;
    MapChannelResult* maps_;
    int numMaps_;
    std::mutex mutex_;
};

struct ThreadManagerDeleter {
    void operator()(ZkUtils::ThreadManager* manager) const { deleteThreadManager(manager); }
};

} // namespace

bool MeshInfoSubdividerImpl::refineGeometry(GeometryDescriptor& geometry, ChannelRefinement& refinement) const {
    if (!createRefiner(geometry, refinement)) return false;
    interpolate(geometry, refinement);
    return true;
}

void MeshInfoSubdividerImpl::refineMapChannel(GeometryDescriptor& geometry, int index,
                                              MapChannelResult& out) const {
    const char* const source = "MeshInfoSubdivider::subdivide";
    MeshInfoSubdiv& mesh = *params_.mesh;
    MapChannelBase* channel = mesh.getMapChannel(index);
    if (!channel) {
        makeError(out.leftOut, source, -1, "The mesh gives no map channel %d", index);
        return;
    }
    if (channel->getChannelIndex() < 0) {
        makeError(out.leftOut, source, -1, "The map channel's index is negative");
        return;
    }
    if (channel->getNumFaces() != mesh.getNumFaces() || channel->getNumVertices() < 0) {
        makeError(out.leftOut, source, -1, "The map channel has %d triangles over %d vertices; the mesh has %d triangles",
                  channel->getNumFaces(), channel->getNumVertices(), mesh.getNumFaces());
        return;
    }
    MapChannelDescriptor map(geometry, *channel);
    if (ErrorChain err = map.checkInput()) {
        addError(out.leftOut, err, source, -1, "The map mesh cannot be built");
        return;
    }
    if (!map.consistentWithGeometry()) {
        makeError(out.leftOut, source, -1,
                  "Map polygon %d has a corner that none of its map triangles shows; the map mesh "
                  "cannot follow the geometry",
                  map.firstDroppedPolygon());
        return;
    }
    map.prepare();
    if (params_.subdivideMapChannels) {
        map.transferCorners();
        map.transferCreases();
        map.pinBorders(params_.mapBorderMode);
    } else {
        map.pinAllVertices();
    }
    if (ErrorChain err = checkOutputSize(map, 1, 0)) {
        out.leftOut = err;
        return;
    }
    ChannelRefinement refinement;
    if (!createRefiner(map, refinement)) {
        makeError(out.leftOut, source, -1, "No %s topology could be built from the map mesh's %d polygons",
                  subdivSchemeName(params_.scheme), map.getNumTopologyPolygons());
        return;
    }
    interpolate(map, refinement);
    out.faces = buildOutputFaces(refinement);
    out.vertices = std::move(refinement.refinedPositions);
    out.refined = true;
}

ErrorChain MeshInfoSubdividerImpl::runTasks(GeometryDescriptor& geometry, ChannelRefinement& refinement,
                                            MapChannelResult* maps, int numMaps,
                                            ZkUtils::ThreadManager* threads) {
    ErrorChain err;
    // The map tasks read the geometry's tables: build them all now.
    if (numMaps > 0) {
        geometry.buildEdgeTable();
        geometry.buildUniqueEdges();
        geometry.countBoundaryEdges();
    }
    MultiThreadedSubdivision job(*this, geometry, refinement, maps, numMaps);
    const int tasks = numMaps + 1;
    if (params_.log && params_.log->checkAbort())
        return makeError(err, "MeshInfoSubdivider::subdivide", -1,
                         "Subdivision was cancelled; the mesh is unchanged");
    if (tasks == 1) {
        // The geometry alone: no thread to wait for.
        job.process(0, &job.abortFlag, 0, 1);
        if (job.failure) std::rethrow_exception(job.failure);
    } else {
        std::unique_ptr<ZkUtils::ThreadManager, ThreadManagerDeleter> own;
        if (!threads) {
            own.reset(createThreadManager());
            threads = own.get();
        }
        const int numThreads = std::min(tasks, getDefaultNumThreads());
        int rc = job.runOn(threads, tasks, numThreads, params_.log, true);
        if (rc == ZkUtils::ThreadManager::kRunStartFailed) {
            // Not one worker could be started, so no task ran: they run here
            // one after the other, with the same result.
            rc = 0;
            for (int i = 0; i < tasks && !job.failure; ++i) {
                if (params_.log && (rc = params_.log->checkAbort()) != 0) break;
                job.process(i, &job.abortFlag, 0, 1);
            }
        }
        // What a task threw goes on as it is (memory running out above all;
        // subdivide turns any other failure into its error).
        if (job.failure) std::rethrow_exception(job.failure);
        if (rc == ZkUtils::ThreadManager::kRunJobFailed)
            return makeError(err, "MeshInfoSubdivider::subdivide", -1,
                             "A subdivision task failed; the mesh is unchanged");
        if (rc != 0)
            return makeError(err, "MeshInfoSubdivider::subdivide", -1,
                             "Subdivision was cancelled; the mesh is unchanged");
    }
    if (!job.geometryRefined)
        return makeError(err, "MeshInfoSubdivider::subdivide", -1,
                         "No %s topology could be built from %d polygons over %d vertices",
                         subdivSchemeName(params_.scheme), geometry.getNumTopologyPolygons(),
                         geometry.getNumTopologyVertices());
    return err;
}
