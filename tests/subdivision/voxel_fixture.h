// Mesh voxels for the voxel subdivision tests, benchmark and fuzz target:
// channels added one by one, a polygon mesh written as channels 0, 1 and 6
// (fans with hidden inner edges, face id 10 + polygon index), map channels
// made from the positions (two of them with a crease loop and a corner), a
// snapshot that tells whether a voxel was left exactly as it was, and a
// thread manager that counts, caps, cancels or fails the runs it hands to a
// real one.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/threads/threads.h"
#include "meshfile/voxels/meshvoxel.h"
#include "tests/subdivision/subdiv_test_mesh.h"

namespace subdiv_test {

// Channels collected in order, then handed to a voxel.
class VoxelBuilder {
public:
    // A channel of `values` as elements of `elementSize` bytes.
    template <class T>
    VoxelBuilder& add(int id, int depId, uint32_t flags, const std::vector<T>& values,
                      int elementSize = int(sizeof(T))) {
        const size_t bytes = values.size() * sizeof(T);
        Spec s{id, depId, flags, elementSize, int(bytes / size_t(elementSize)), {}};
        s.bytes.resize(bytes);
        if (bytes) std::memcpy(s.bytes.data(), values.data(), bytes);
        specs_.push_back(s);
        return *this;
    }
    // Replaces the voxel's channels by owned copies of the collected ones.
    void build(MeshVoxel& voxel) const {
        voxel.freeChannels();
        voxel.channels = new MeshChannel[specs_.size()];
        voxel.numChannels = int(specs_.size());
        for (size_t i = 0; i < specs_.size(); ++i) {
            const Spec& s = specs_[i];
            MeshChannel& ch = voxel.channels[i];
            ch.init(s.elementSize, s.count, uint16_t(s.id), uint16_t(s.depId), s.flags, true);
            if (!s.bytes.empty()) std::memcpy(ch.data, s.bytes.data(), s.bytes.size());
        }
    }

private:
    struct Spec {
        int id, depId;
        uint32_t flags;
        int elementSize, count;
        std::vector<char> bytes;
    };
    std::vector<Spec> specs_;
};

// The polygons as fan triangles (v0, vk, vk+1).
inline std::vector<int> fanTriangles(const PolyMesh& pm) {
    std::vector<int> faces;
    for (const std::vector<int>& poly : pm.polygons)
        for (size_t k = 1; k + 1 < poly.size(); ++k) faces.insert(faces.end(), {poly[0], poly[k], poly[k + 1]});
    return faces;
}

// Channels 0, 1 and 6 of a polygon mesh: fans with hidden inner edges, face
// id 10 + polygon index.
inline VoxelBuilder& addMesh(VoxelBuilder& b, const PolyMesh& pm) {
    std::vector<FaceInfo> info;
    for (size_t p = 0; p < pm.polygons.size(); ++p) {
        const int n = int(pm.polygons[p].size());
        for (int k = 1; k + 1 < n; ++k)
            info.push_back(FaceInfo{0, (k == 1 ? 1 : 0) | 2 | (k == n - 2 ? 4 : 0), 10 + int(p)});
    }
    b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, pm.vertices);
    b.add(CH_FACES, CH_VERTICES, CHF_FACE_INDICES, fanTriangles(pm), 12);
    b.add(CH_FACE_INFO, CH_VERTICES, CHF_PER_FACE, info);
    return b;
}

// Map values (x, y, 0) of the positions.
inline std::vector<Vector> planarMap(const std::vector<Vector>& vertices) {
    std::vector<Vector> map;
    for (const Vector& v : vertices) map.push_back(Vector(v.x, v.y, 0.0f));
    return map;
}

// Two map channels of planarMap(mesh.vertices): 1000 on the geometry's
// triangles, 1001 on triangles of its own (2001, the geometry's fans); a
// sharp edge loop over vertices 0 to loop - 1 (weight 2) and a corner at
// `corner` (weight 3).
inline VoxelBuilder& addMapsAndCreases(VoxelBuilder& b, const PolyMesh& mesh, int loop, int corner) {
    const std::vector<Vector> map = planarMap(mesh.vertices);
    b.add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, map);
    b.add(CH_MAP_VERTICES + 1, CH_MAP_FACES + 1, CHF_PER_VERTEX, map);
    b.add(CH_MAP_FACES + 1, CH_VERTICES, CHF_FACE_INDICES, fanTriangles(mesh), 12);
    std::vector<int> edges;
    for (int v = 0; v < loop; ++v) edges.insert(edges.end(), {v, (v + 1) % loop});
    b.add(CH_CREASE_EDGES, 0, 0, edges);
    b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>(size_t(loop), 2.0f));
    b.add(CH_CORNER_VERTICES, 0, 0, std::vector<int>{corner});
    b.add(CH_CORNER_WEIGHTS, 0, 0, std::vector<float>{3.0f});
    return b;
}

// Everything a subdivision could change of a voxel.
struct VoxelSnapshot {
    struct Channel {
        int elementSize, numElements, id, depId;
        uint32_t flags;
        const void* data;
        std::vector<char> bytes;
        bool operator==(const Channel& o) const {
            return elementSize == o.elementSize && numElements == o.numElements && id == o.id &&
                   depId == o.depId && flags == o.flags && data == o.data && bytes == o.bytes;
        }
    };
    const MeshChannel* array = nullptr;
    int sorted = 0;
    std::vector<Channel> channels;

    explicit VoxelSnapshot(const MeshVoxel& v) : array(v.channels), sorted(v.sorted) {
        for (int i = 0; i < v.numChannels; ++i) {
            const MeshChannel& ch = v.channels[i];
            Channel c{ch.elementSize, ch.numElements, ch.id, ch.depId, ch.flags, ch.data, {}};
            if (ch.data) c.bytes.assign(static_cast<const char*>(ch.data),
                                        static_cast<const char*>(ch.data) + ch.dataSize());
            channels.push_back(c);
        }
    }
    bool operator==(const VoxelSnapshot& o) const {
        return array == o.array && sorted == o.sorted && channels == o.channels;
    }
};

// A thread manager that hands runs to a real one and counts them. It can cap
// their thread count, answer a run as cancelled without running it, as
// failed after running it (as when a task threw), or as one that could not
// start a single worker.
class ForwardingManager final : public ZkUtils::ThreadManager {
public:
    enum Mode { kPass, kCancel, kFail, kNoWorker };
    Mode mode = kPass;
    int threadCap = 0; // 0: as asked
    int runs = 0;
    int lastThreads = -1; // as asked

    ForwardingManager() : real_(createThreadManager()) {}
    ~ForwardingManager() { deleteThreadManager(real_); }

    void terminate(bool force) override { real_->terminate(force); }
    int run(int numThreads, ZkUtils::MultiThreaded* job, ZkUtils::ProgressCallback* progress,
            bool sumProgress) override {
        ++runs;
        lastThreads = numThreads;
        if (mode == kCancel) return 1;
        if (mode == kNoWorker) return kRunStartFailed;
        if (threadCap > 0 && numThreads > threadCap) numThreads = threadCap;
        const int rc = real_->run(numThreads, job, progress, sumProgress);
        return mode == kFail ? kRunJobFailed : rc;
    }
    void setLowPriority(int low) override { real_->setLowPriority(low); }
    int runProcedure(ZkUtils::ThreadProcedure* p, void* data) override { return real_->runProcedure(p, data); }
    void setStackSize(int bytes) override { real_->setStackSize(bytes); }
    int getThreadIndex() override { return real_->getThreadIndex(); }

private:
    ZkUtils::ThreadManager* real_;
};

} // namespace subdiv_test
