// Sub-face tree: a kd-tree over triangles ("sub-faces"), built by a
// surface-area cost with empty-space cuts, optionally spread over build
// threads of a ThreadManager, and traversed by single rays that report the
// nearest sub-face hit.
//
// Build: the faces' boxes are split at the best of four candidates per axis
// (empty space below or above the faces, the centre of the faces' bound and
// the face-box bound nearest to it). A face across the plane goes to both
// sides, its box clipped to the part of the face on each side. Left records
// are compacted in place, right records wait on a stack while the left child
// is built. With a thread manager, right subtrees of more than 1500 records
// go to idle build threads; a build thread that cannot be started builds its
// subtree on the calling thread instead, and the waiting thread also stops
// waiting once no build thread runs, so a build never waits for ever. A
// build thread that fails (memory running out) stops the others as a cancel
// does; the build then leaves an empty tree and throws that failure on the
// calling thread. Only the calling thread talks to the progress callback.
//
// Nodes are packed: a 32-bit word (split position or face count) and a
// 64-bit link (child-pair address or leaf-list address | tag: 0-2 the split
// axis, 3 a leaf), read and written byte-wise so that no unaligned access is
// made. The traversal stack holds the depth the built tree really has.
//
// StaticDisplacedSubTriangleTree lays each piece of a displaced triangle in
// the root triangle's barycentric plane, scaled by 128, and finds the piece
// that covers a root point by shooting a ray along +z through that plane.
#pragma once

#include "foundation/core/sequence.h"
#include "foundation/threads/threads.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/renderdata.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

namespace ZkUtils {

class ProgressCallback;

struct SubFace {
    int32_t id = 0;
    float p[3];   // corner 0
    float e1[3];  // corner 1 - corner 0
    float e2[3];  // corner 2 - corner 0
    double n[3];  // e1 x e2, not normalised
    void* payload = nullptr;
};

struct SDTreeHit {
    double t = 1e30;
    SubFace* face = nullptr;
    float w = 0.0f, u = 0.0f, v = 0.0f; // weights of p, p + e1, p + e2
};

// What a traversal hands to the sub-face tests.
struct SDTreeRay {
    double origin[3];
    float direction[3];
    float invDirection[3]; // 1/direction clamped to +-1e18
    int32_t nearChild[3];  // 1 when the inverse direction is negative
    double tmin, tmax;
    int32_t skipId;
    double requestedTmin, requestedTmax;
    SDTreeHit* hit;
    int32_t mode;          // 0 both sides, 1 front faces only, 2 back faces only
    int32_t idOffset;
};

// Sub-face ray tests: 1 on a hit strictly inside (tmin, tmax) (the hit is
// written and the ray's tmax lowered to it), else 0. A face whose id + the
// ray's id offset equals the skip id is never hit. Front: only faces whose
// normal points against the ray; back: only those along it.
int intersectSubFace(const SubFace* face, SDTreeRay* ray, void* context);
int intersectSubFaceFront(const SubFace* face, SDTreeRay* ray, void* context);
int intersectSubFaceBack(const SubFace* face, SDTreeRay* ray, void* context);

struct SDBuildRecord {
    SubFace* face;
    StaticBox box; // the part of the face in the node's cell
};

#pragma pack(push, 4)
struct SDTreeNode {
    uint8_t bytes[12]; // 32-bit word, then the 64-bit link

    SDTreeNode() { set(0u, 3u); }
    uint32_t word() const {
        uint32_t w;
        std::memcpy(&w, bytes, 4);
        return w;
    }
    uint64_t link() const {
        uint64_t l;
        std::memcpy(&l, bytes + 4, 8);
        return l;
    }
    void set(uint32_t w, uint64_t l) {
        std::memcpy(bytes, &w, 4);
        std::memcpy(bytes + 4, &l, 8);
    }
    bool isLeaf() const { return (link() & 3) == 3; }
    int axis() const { return int(link() & 3); }
    float split() const {
        const uint32_t w = word();
        float f;
        std::memcpy(&f, &w, 4);
        return f;
    }
    int32_t count() const { return int32_t(word()); }
    const SDTreeNode* children() const { return reinterpret_cast<const SDTreeNode*>(uintptr_t(link() & ~uint64_t(3))); }
    SubFace* const* faces() const { return reinterpret_cast<SubFace* const*>(uintptr_t(link() & ~uint64_t(3))); }
};
#pragma pack(pop)
static_assert(sizeof(SDTreeNode) == 12, "a packed tree node is 12 bytes");

struct SDTreeNodePair {
    SDTreeNode node[2];
};

class SDTree;

class SDBuildThread final : public ThreadProcedure {
public:
    SDTree* tree = nullptr;
    int busy = 0; // guarded by the tree's lock
    std::vector<SDBuildRecord> records;
    std::vector<SDBuildRecord> spill;
    StaticBox cell;
    SDTreeNode* node = nullptr;
    int level = 0;
    int depth = 0;

    void run(void* data) override;
};

class SDTree : public GeomTreeBase {
public:
    static constexpr int kBlock = 20000;
    static constexpr size_t kHandOffRecords = 1500;

    float widenLow = 1.0f, widenHigh = 1.0f; // set by every build
    float leafFactor = 2.0f;
    float minCellSize = 0.0f; // the build uses at least 1e-6
    int maxDepth = 60;
    int multithreaded = 1;
    void* testContext = nullptr; // handed to every sub-face test

    SDTree();
    ~SDTree() override;
    SDTree(const SDTree&) = delete;
    SDTree& operator=(const SDTree&) = delete;

    // Copies the face in; null (nothing added) when its normal is not finite
    // or shorter than 1e-12.
    SubFace* addFace(const SubFace& face);

    void freeMem() override;
    uint64_t getMemUsage() const override;
    void build(ProgressCallback* progress, ThreadManager* threads) override { build(progress, threads, true); }
    // Builds over the faces added so far (a tree can be rebuilt); answers the
    // number of faces. freeThreads: the build threads go after the build.
    int build(ProgressCallback* progress, ThreadManager* threads, bool freeThreads);

    // Nearest face hit by the ray inside (tmin, min(tmax, 1e30)): 1 and the
    // hit written, else 0.
    int intersect(const double origin[3], const float direction[3], double tmin, double tmax, SDTreeHit* hit,
                  int mode, int skipId, int idOffset) const;

    // Figures of the last build.
    int faceCount() const;
    int nodeCount() const;
    int leafCount() const { return leafCount_.load(); }
    int maxLevel() const { return maxLevel_.load(); }
    int depthReached() const { return depthReached_.load(); }
    const StaticBox& bounds() const { return bounds_; }

private:
    friend class SDBuildThread;

    void buildNode(SDTreeNode* node, const StaticBox& cell, std::vector<SDBuildRecord>& records,
                   std::vector<SDBuildRecord>& spill, int level, int depth, bool pollProgress);
    void makeLeaf(SDTreeNode* node, const std::vector<SDBuildRecord>& records, int level);
    bool aborted(bool pollProgress);
    SDBuildThread* takeFreeThread();
    void startThread(SDBuildThread* t);
    void threadFinished(SDBuildThread* t);
    void freeBuildThreads();
    void freeNodes();
    // An empty tree (every ray misses) with its statistics at zero.
    void clearTree();
    int traverse(SDTreeRay& r) const;

    SDTreeNode rootNode_;
    SDTreeNode* root_ = nullptr;
    StaticBox bounds_;
    mutable Sequence<SubFace> faces_{kBlock};
    mutable Sequence<SDTreeNodePair> nodes_{kBlock};
    mutable Sequence<SubFace*> leafRefs_{kBlock};
    std::atomic<int> maxLevel_{0};
    std::atomic<int> depthReached_{0};
    std::atomic<int> leafCount_{0};
    std::atomic<int64_t> levelSum_{0};
    std::atomic<int> abort_{0};

    std::mutex threadLock_;
    std::condition_variable threadDone_;
    int running_ = 0; // guarded by threadLock_
    std::exception_ptr failure_; // the first build thread's; guarded by threadLock_
    int threadCount_ = 0;
    SDBuildThread* threads_ = nullptr;
    ThreadManager* threadManager_ = nullptr;
    ProgressCallback* progress_ = nullptr;
};

// The tree a displaced triangle keeps over its pieces' footprints.
class StaticDisplacedSubTriangleTree final : public SDTree {};

} // namespace ZkUtils
