// Sphere tree: ray acceleration over sets of spheres and disks.
//
// A tree holds any number of registered sphere sets ("particle systems"),
// each a ParticleRenderData record of positions, radii and (for oriented
// disks) normals, and intersects them as
//   kind 0  spheres,
//   kind 1  disks facing the ray,
//   kind 2  disks oriented by the normals array;
// any other kind never hits.
//
// Build: a kd-tree over the spheres' bounding boxes, split by a surface-area
// cost (empty-space cuts, the centre of the records' box and the record
// bound nearest to it, per axis). A sphere across a plane goes to both sides
// with its box cut to the part of the sphere (or disk) on each side. Records
// are partitioned in place in one buffer per build thread: the left part is
// written back over the node's records, the right part follows it and is
// built after the left. With a thread manager, right subtrees of more than
// 1500 records are handed to free build threads; every thread writes only
// its own subtree and takes nodes and leaf lists from the shared pools under
// their locks. Only the calling thread talks to the progress callback: it
// polls for cancel while it waits (at least every 100 ms) and passes a
// cancel on to the build threads through an atomic flag.
//
// A cancelled build leaves an empty tree (every ray misses) and still logs
// its statistics. A build thread that fails (memory running out) stops the
// others as a cancel does; the build then leaves an empty tree and throws
// that failure on the calling thread. Spheres whose radius is not finite or below 1e-15, or
// whose centre is not finite, are left out.
//
// Queries are read-only and may run on many threads at once. The traversal
// stack is sized from the depth the built tree really has.
//
// A registered set is read while the tree is built; the queries read a copy
// of each valid sphere's centre, radius and normal taken then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "foundation/core/sequence.h"
#include "foundation/core/table.h"
#include "foundation/threads/threads.h"
#include "foundation/core/vecmath.h"
#include "meshfile/ray_records.h"
#include "meshfile/voxels/renderdata.h"

namespace ZkUtils {

// Sphere kinds of ParticleRenderData::tag.
enum SphereKind {
    SPHERE_KIND_SPHERES = 0,
    SPHERE_KIND_FACING_DISKS = 1,
    SPHERE_KIND_ORIENTED_DISKS = 2
};

// One registered sphere set.
struct SphereSource {
    const ParticleRenderData* source = nullptr;  // not owned; its tag is the kind
    uint64_t tag = 0;        // handed back as the hit primitive of every hit
    int baseId = -1;         // -1: ids are the point indices
    int count = 0;           // points read: the shortest of the arrays used
    const Vector* positions = nullptr;
    const float* radii = nullptr;
    const Vector* normals = nullptr;  // oriented disks only
};

// One valid sphere: a point of a registered set.
struct SDSphere {
    int32_t pointIndex;
    uint32_t system;  // index of the set in the tree's table, all 32 bits used
};

// A valid sphere's geometry as the queries read it (a copy taken at build).
struct SphereGeom {
    float centre[3];
    float radius;
    float normal[3];  // oriented disks
    int32_t kind;
};

// A sphere's box while the tree is built.
struct SphereBuildRecord {
    uint32_t index;   // into the tree's spheres
    float min[3];
    float max[3];
    float radius;
};
static_assert(sizeof(SphereBuildRecord) == 32, "SphereBuildRecord is a 32-byte record");

#pragma pack(push, 4)
// A tree node: an inner node holds its split position and, in `word`, the
// address of its two children (allocated together, left first) with the
// split axis (0, 1, 2) in the low two bits; a leaf holds its sphere count and
// the address of its sphere list with 3 in the low two bits.
struct SDSphereNode {
    union {
        float split;
        int32_t count;
    };
    uint64_t word;

    SDSphereNode() : count(0), word(3) {}
    bool isLeaf() const { return (word & 3) == 3; }
    int axis() const { return int(word & 3); }
    const SDSphereNode* children() const
    {
        return reinterpret_cast<const SDSphereNode*>(uintptr_t(word & ~uint64_t(3)));
    }
    const int32_t* spheres() const
    {
        return reinterpret_cast<const int32_t*>(uintptr_t(word & ~uint64_t(3)));
    }
};
#pragma pack(pop)
static_assert(sizeof(SDSphereNode) == 12, "SDSphereNode is a 12-byte record");

struct SDSphereNodePair {
    SDSphereNode node[2];
};

// Box [min, max] of one part of a sphere (or disk) cut by the plane
// coordinate `axis` = position: below (max on the axis = position) and above
// (min on the axis = position). A part that does not exist comes back
// inverted on the axis.
struct SphereSplit {
    float belowMin[3], belowMax[3];
    float aboveMin[3], aboveMax[3];
};
SphereSplit splitSphereBounds(const Vector& centre, float radius, int kind, const Vector* normal,
                              int axis, float position);

class SDSphereTree;

// A build thread: builds the subtree handed to it from the records in its
// own buffer.
class SDSphereBuildThread final : public ThreadProcedure {
public:
    SDSphereTree* tree = nullptr;
    int busy = 0;    // guarded by the tree's lock
    std::vector<SphereBuildRecord> records;  // the subtree's records
    std::vector<SphereBuildRecord> stack;    // right parts parked while left subtrees build
    StaticBox box;
    SDSphereNode* node = nullptr;
    int splitLevel = 0;
    int recursionLevel = 0;

    void run(void* data) override;
};

class SDSphereTree : public GeomTreeBase {
public:
    static constexpr int kNodeBlock = 20000;
    static constexpr int kLeafBlock = 20000;
    static constexpr int kHandOffRecords = 1500;
    // Traversal stack entries kept on the caller's stack; deeper trees (a
    // maxDepth raised above its default) take a heap stack.
    static constexpr int kLocalStackEntries = 72;

    float leafFactor = 2.0f;
    float minSize = 0.0f;    // smallest node diagonal that may still be split
    int maxDepth = 60;       // deepest recursion level
    int multithreaded = 1;   // subtrees may go to build threads

    SDSphereTree();
    ~SDSphereTree() override;
    SDSphereTree(const SDSphereTree&) = delete;
    SDSphereTree& operator=(const SDSphereTree&) = delete;

    // Registers a set (not copied). 0 for a null source or one without
    // positions or radii, or an oriented-disk set without normals; else 1.
    int addParticleSystem(uint64_t tag, int baseId, const ParticleRenderData* source);

    // Frees everything: spheres, nodes, leaf lists, registered sets.
    void freeMem() override;
    // Bytes held by the node and leaf pools, 8 per registered point and the
    // copy of the valid spheres' geometry.
    uint64_t getMemUsage() const override;
    void build(ProgressCallback* progress, ThreadManager* threads) override;
    // Builds the tree over the registered sets; 0 when the build was
    // cancelled (the tree is then empty), else 1.
    int buildTree(ProgressCallback* progress, ThreadManager* threads);

    // Nearest hit of one ray. The segment is the ray's [tmin, tmax] when the
    // tree holds one set with base id -1, else [secondTmin, min(secondTmax,
    // hitDistance)]. On a hit the ray receives the distance, the set's tag as
    // hit primitive, the id (base + point index, 32-bit sum widened with its
    // sign), the normal in extra hit words 0-2 and the point index in word 3.
    // Returns 0 without a hit, 2 for a set of kind 1, else 1.
    int intersectRay(RayRecord* ray, int idBase) const;
    // The same for `count` listed lanes: lane lanes[i] runs over
    // [tmin[lanes[i]], min(tmax[i], the lane's hit distance)]. A hit lane gets
    // its flag (the result above), tag, distance, id, normal (extra words
    // 0-2) and point index (word 3); noHit is cleared when any lane hits.
    // Returns 1 when a lane was hit, else 0; hitLanes (optional) receives the
    // mask of the lanes hit by this call.
    int intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                       const uint8_t* lanes, int count, int idBase,
                       uint64_t* hitLanes = nullptr) const;

    // Figures of the last build.
    int numValidSpheres() const { return int(numValid_); }
    int numTotalPoints() const { return int(numTotal_); }
    int numSystems() const { return systems_.count; }
    int maxDepthReached() const { return maxDepthReached_.load(); }
    int maxRecursionReached() const { return maxRecursionReached_.load(); }
    int numLeaves() const { return numLeaves_.load(); }
    int numNodes() const { return nodes_.count * 2 + (root_ ? 1 : 0); }
    int numLeafEntries() const { return leafLists_.count; }
    const StaticBox& bounds() const { return bounds_; }
    const SDSphereNode* root() const { return root_; }

private:
    friend class SDSphereBuildThread;
    struct Hit;
    struct HitReport;
    struct Query;

    // Builds `node` over all of `records` (left in any state). The right
    // records of each split are parked on `stack` while the left child is
    // built and taken back afterwards; the stack ends as it started.
    // pollProgress: this is the calling thread, which may ask the progress
    // callback for a cancel.
    void buildNode(SDSphereNode* node, const StaticBox& box, std::vector<SphereBuildRecord>& records,
                   std::vector<SphereBuildRecord>& stack, int splitLevel, int recursionLevel,
                   bool pollProgress);
    void makeLeaf(SDSphereNode* node, const SphereBuildRecord* records, size_t count,
                  int splitLevel);
    bool aborted(bool pollProgress);
    SDSphereBuildThread* takeFreeThread();
    void startThread(SDSphereBuildThread* t);
    void threadFinished(SDSphereBuildThread* t);
    void freeNodes();
    void freeThreads();
    void logStatistics();
    bool traverse(Query& q, Hit& hit) const;
    bool testLeaf(const SDSphereNode* leaf, Query& q, double tenter, double texit, Hit& hit) const;
    int describeHit(const Query& q, const Hit& hit, int idBase, HitReport& out) const;

    StaticBox bounds_;
    SDSphereNode* root_ = nullptr;
    SDSphereNode rootNode_;
    uint32_t numValid_ = 0;
    uint32_t numTotal_ = 0;
    SDSphere* spheres_ = nullptr;   // numTotal_ entries, numValid_ used
    SphereGeom* geom_ = nullptr;    // numValid_ entries, as spheres_
    Sequence<SDSphereNodePair> nodes_{kNodeBlock};
    Sequence<int32_t> leafLists_{kLeafBlock};
    std::atomic<int> maxDepthReached_{0};
    std::atomic<int> maxRecursionReached_{0};
    std::atomic<int> numLeaves_{0};
    std::atomic<int64_t> depthSum_{0};

    // Threaded build.
    std::mutex threadLock_;
    std::condition_variable threadDone_;   // runningThreads_ reached 0
    int runningThreads_ = 0;               // guarded by threadLock_
    int numThreads_ = 0;
    SDSphereBuildThread* threads_ = nullptr;  // numThreads_ records, during a threaded build
    ThreadManager* threadManager_ = nullptr;
    ProgressCallback* progress_ = nullptr;
    std::atomic<int> abort_{0};
    std::exception_ptr failure_;           // the first build thread's; guarded by threadLock_

    Table<SphereSource> systems_{1000};
    int singleSystem_ = 0;
};

} // namespace ZkUtils
