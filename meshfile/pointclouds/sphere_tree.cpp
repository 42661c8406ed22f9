// Sphere tree: a kd-tree over sphere and disk bounds, split by a surface-area
// cost, built on one thread or handing right subtrees to build threads, and
// the ray and bunch queries over it. See sphere_tree.h for the contract.
//
// Built on the classic kd-tree construction with a surface-area heuristic
// (MacDonald and Booth 1990; Havran 2000) and its front-to-back traversal
// with an explicit stack.
#include "meshfile/pointclouds/sphere_tree.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "foundation/threads/progress.h"
#include "foundation/threads/worker_wait.h"

namespace ZkUtils {

namespace {

// A plain min/max box with indexable axes, used by the build and the traversal so that an axis
// number selects the coordinate.
struct Box3 {
    float min[3];
    float max[3];
};

Box3 toBox3(const StaticBox& b)
{
    return Box3{{b.pmin.x, b.pmin.y, b.pmin.z}, {b.pmax.x, b.pmax.y, b.pmax.z}};
}

StaticBox toStaticBox(const Box3& b)
{
    return StaticBox(Vector(b.min[0], b.min[1], b.min[2]), Vector(b.max[0], b.max[1], b.max[2]));
}

// A value is finite when its exponent bits are not all ones.
bool isFiniteValue(float v) { return std::isfinite(v); }

// The compare-exchange loop raises target to value without a lock. A failed exchange reloads
// `seen`, and the loop ends once the stored value is at least `value`.
void atomicMax(std::atomic<int>& target, int value)
{
    int seen = target.load(std::memory_order_relaxed);
    while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// x widened away from the box by 2^(e-13), e being x's base-2 exponent
// (frexp: mantissa in [0.5, 1)); 0 stays 0.
float widenDown(float x)
{
    // The step is taken from x's own exponent, so it scales with the magnitude. For example, x = 1
    // has frexp exponent 1, so x becomes 1 - 2^-12; x = -3 has exponent 2, so it moves down by
    // 2^-11.
    int e = 0;
    std::frexp(x, &e);
    return x - std::ldexp(1.0f, e - 13);
}

// This mirrors widenDown and always moves up; x = 1 becomes 1 + 2^-12.
float widenUp(float x)
{
    int e = 0;
    std::frexp(x, &e);
    return x + std::ldexp(1.0f, e - 13);
}

// Surface-area term of a child spanning [a, b] on the split axis, with the
// node's extents o and q on the two other axes.
double surfaceArea(double a, double b, double o, double q) { return ((b - a) + q) * o + (b - a) * q; }

// Conservative rounding of a double bound to float.
float roundDown(double v)
{
    // The cast rounds to nearest. When that landed above v, one step toward -infinity makes the
    // float bound lie at or below the exact value, so no box loses part of its sphere.
    float f = float(v);
    return double(f) > v ? std::nextafter(f, -INFINITY) : f;
}

float roundUp(double v)
{
    // The mirror of roundDown, so the float bound lies at or above v.
    float f = float(v);
    return double(f) < v ? std::nextafter(f, INFINITY) : f;
}

// The cap on per-axis inverse directions, so zero or tiny direction components give large finite
// slab distances instead of infinities.
constexpr double kMaxInverse = 1e18;
// This must be a power of two: the distribution loop tests the low bits of the record index to
// poll for cancel once every 1024 records.
constexpr int kAbortPollRecords = 1024;

// Half extents of the box of a sphere (kind other than 2) or of an oriented
// disk of unit normal n: r * (sqrt(ny^2 + nz^2), sqrt(nx^2 + nz^2),
// sqrt(nx^2 + ny^2)), rounded up.
void sphereExtents(float radius, int kind, const Vector* normal, float ext[3])
{
    // A disk's extent on an axis is r times the sine of the angle between its normal and that
    // axis. A normal of (0, 0, 1) gives (r, r, 0). The min with radius keeps rounding from pushing
    // an extent above r.
    if (kind == SPHERE_KIND_ORIENTED_DISKS && normal) {
        const double r = radius;
        const double nx = normal->x, ny = normal->y, nz = normal->z;
        ext[0] = std::min(radius, roundUp(r * std::sqrt(ny * ny + nz * nz)));
        ext[1] = std::min(radius, roundUp(r * std::sqrt(nx * nx + nz * nz)));
        ext[2] = std::min(radius, roundUp(r * std::sqrt(nx * nx + ny * ny)));
    } else {
        ext[0] = ext[1] = ext[2] = radius;
    }
}

} // namespace

// ---- split bounds ----

SphereSplit splitSphereBounds(const Vector& centre, float radius, int kind, const Vector* normal,
                              int axis, float position)
{
    const float c[3] = {centre.x, centre.y, centre.z};
    const double r = radius;
    // d is the signed distance along the axis from the centre to the plane; its sign decides which
    // side gets the full box.
    const double d = double(position) - c[axis];
    float ext[3];
    sphereExtents(radius, kind, normal, ext);
    float nearMin[3], nearMax[3], farMin[3], farMax[3];
    for (int k = 0; k < 3; ++k) {
        nearMin[k] = roundDown(double(c[k]) - ext[k]);
        nearMax[k] = roundUp(double(c[k]) + ext[k]);
    }
    // A disk is not trimmed to its exact section: both sides keep the whole disk box while the
    // plane is within r of the centre.
    if (kind == SPHERE_KIND_ORIENTED_DISKS) {
        // The far part exists only while the plane cuts the disk's sphere.
        if (std::fabs(d) < r) {
            std::memcpy(farMin, nearMin, sizeof farMin);
            std::memcpy(farMax, nearMax, sizeof farMax);
        } else {
            // When the plane misses, the far part collapses to the centre point. After the axis is
            // clamped to the plane at the end of the function, that box is empty, so buildNode
            // drops the part.
            for (int k = 0; k < 3; ++k) farMin[k] = farMax[k] = c[k];
        }
    } else {
        // The cap beyond the plane: within b of the centre on the other axes.
        const double b2 = r * r - d * d;
        // The section of the sphere by the plane has radius b = sqrt(r^2 - d^2). For example, r =
        // 2 and d = 1 give b of about 1.732, and that bounds the far cap on every axis. The split
        // axis is reset just after.
        const double b = b2 > 0.0 ? std::sqrt(b2) : 0.0;
        for (int k = 0; k < 3; ++k) {
            farMin[k] = roundDown(double(c[k]) - b);
            farMax[k] = roundUp(double(c[k]) + b);
        }
        farMin[axis] = nearMin[axis];
        farMax[axis] = nearMax[axis];
    }
    SphereSplit out;
    // d >= 0: the centre lies below (or on) the plane.
    const bool centreBelow = d >= 0.0;
    const float* belowMin = centreBelow ? nearMin : farMin;
    const float* belowMax = centreBelow ? nearMax : farMax;
    const float* aboveMin = centreBelow ? farMin : nearMin;
    const float* aboveMax = centreBelow ? farMax : nearMax;
    std::memcpy(out.belowMin, belowMin, sizeof out.belowMin);
    std::memcpy(out.belowMax, belowMax, sizeof out.belowMax);
    std::memcpy(out.aboveMin, aboveMin, sizeof out.aboveMin);
    std::memcpy(out.aboveMax, aboveMax, sizeof out.aboveMax);
    // The clamp to the plane puts each side's box on its own side of the split.
    out.belowMax[axis] = position;
    out.aboveMin[axis] = position;
    return out;
}

// ---- registration and memory ----

SDSphereTree::SDSphereTree()
{
    systems_.setCount(1);
    systems_.count = 0;
}

SDSphereTree::~SDSphereTree() { freeMem(); }

int SDSphereTree::addParticleSystem(uint64_t tag, int baseId, const ParticleRenderData* source)
{
    // The position and radius arrays are referenced, not copied, so they must stay valid until the
    // tree is freed or rebuilt.
    if (!source || !source->positions.data || source->positions.count <= 0 || !source->radii.data ||
        source->radii.count <= 0)
        return 0;
    SphereSource s;
    s.source = source;
    s.tag = tag;
    s.baseId = baseId;
    s.positions = source->positions.data;
    s.radii = source->radii.data;
    // The set's usable count is the shortest of its arrays, so no array is read past its end.
    s.count = std::min(source->positions.count, source->radii.count);
    if (source->tag == SPHERE_KIND_ORIENTED_DISKS) {
        // An oriented-disk set without normals is refused as a whole, because the queries read a
        // normal for every disk.
        if (!source->normals.data || source->normals.count <= 0) return 0;
        s.normals = source->normals.data;
        s.count = std::min(s.count, source->normals.count);
    }
    systems_.append(s);
    return 1;
}

void SDSphereTree::freeNodes()
{
    nodes_.freeAll();
    leafLists_.freeAll();
    // The root node lives inside the tree, so clearing the pools leaves it reset in place rather
    // than freed.
    rootNode_ = SDSphereNode();
    root_ = nullptr;
    maxDepthReached_ = 0;
    maxRecursionReached_ = 0;
    numLeaves_ = 0;
    depthSum_ = 0;
}

void SDSphereTree::freeThreads()
{
    delete[] threads_;
    threads_ = nullptr;
    numThreads_ = 0;
}

void SDSphereTree::freeMem()
{
    delete[] spheres_;
    spheres_ = nullptr;
    delete[] geom_;
    geom_ = nullptr;
    numValid_ = 0;
    numTotal_ = 0;
    freeNodes();
    systems_.freeMem();
    singleSystem_ = 0;
    freeThreads();
    bounds_ = StaticBox();
}

uint64_t SDSphereTree::getMemUsage() const
{
    // The pools' figures are read under their locks (a build may be going on).
    auto& nodes = const_cast<Sequence<SDSphereNodePair>&>(nodes_);
    auto& leaves = const_cast<Sequence<int32_t>&>(leafLists_);
    uint64_t total = 0;
    {
        ScopedLock hold(nodes.lock);
        total += uint64_t(nodes.bytes);
    }
    {
        ScopedLock hold(leaves.lock);
        total += uint64_t(leaves.bytes);
    }
    // Sphere records are counted for every collected slot, but geometry only for the valid spheres
    // it was made for.
    return total + uint64_t(numTotal_) * sizeof(SDSphere) + uint64_t(geom_ ? numValid_ : 0) * sizeof(SphereGeom);
}

// ---- build ----

void SDSphereTree::build(ProgressCallback* progress, ThreadManager* threads)
{
    // The build's result is dropped; a caller that needs to know about a cancel calls buildTree.
    buildTree(progress, threads);
}

bool SDSphereTree::aborted(bool pollProgress)
{
    // Once set, the abort flag stays set for the rest of the build. The progress callback is
    // polled only when asked, which the code does only on the calling thread.
    if (abort_.load(std::memory_order_relaxed)) return true;
    if (pollProgress && progress_ && progress_->isAborted()) {
        abort_.store(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

int SDSphereTree::buildTree(ProgressCallback* progress, ThreadManager* threads)
{
    freeThreads();
    // Single-system mode, one set with base id -1, changes which ray bounds the queries read and
    // how ids are formed.
    singleSystem_ = (systems_.count == 1 && systems_.data[0].baseId == -1) ? 1 : 0;

    // 1./2. Collect the valid spheres, set by set, point by point.
    uint64_t total = 0;
    for (int i = 0; i < systems_.count; ++i) total += uint64_t(systems_.data[i].count);
    // The total is clamped so that sphere indices and the counts logged as int still fit in 32
    // bits.
    if (total > uint64_t(INT32_MAX)) total = uint64_t(INT32_MAX);
    delete[] spheres_;
    spheres_ = nullptr;
    delete[] geom_;
    geom_ = nullptr;
    numTotal_ = uint32_t(total);
    numValid_ = 0;
    if (numTotal_ > 0) spheres_ = new SDSphere[numTotal_];
    for (int i = 0; i < systems_.count && numValid_ < numTotal_; ++i) {
        const SphereSource& s = systems_.data[i];
        for (int p = 0; p < s.count && numValid_ < numTotal_; ++p) {
            const float r = s.radii[p];
            const Vector& c = s.positions[p];
            // The negated comparison also rejects a NaN radius, and the 1e-15 floor drops zero and
            // negative radii.
            if (!isFiniteValue(r) || !(r >= 1e-15f) || !isFiniteValue(c.x) || !isFiniteValue(c.y) ||
                !isFiniteValue(c.z))
                continue;
            // Each valid sphere keeps its point index within its own set, not a running index over
            // all sets.
            spheres_[numValid_++] = SDSphere{p, uint32_t(i)};
        }
    }
    // What the queries read of each valid sphere, in one place.
    if (numValid_ > 0) geom_ = new SphereGeom[numValid_];
    // geom_ is parallel to spheres_: leaf lists hold record indices v, and the queries read
    // geom_[v] without going back to the sets.
    for (uint32_t v = 0; v < numValid_; ++v) {
        const SphereSource& s = systems_.data[spheres_[v].system];
        const int p = spheres_[v].pointIndex;
        SphereGeom& g = geom_[v];
        g.centre[0] = s.positions[p].x, g.centre[1] = s.positions[p].y, g.centre[2] = s.positions[p].z;
        g.radius = s.radii[p];
        // Sets without normals get a zero normal; only the oriented-disk kind reads it.
        const Vector n = s.normals ? s.normals[p] : Vector(0, 0, 0);
        g.normal[0] = n.x, g.normal[1] = n.y, g.normal[2] = n.z;
        g.kind = s.source->tag;
    }

    // 3. An empty root.
    freeNodes();
    root_ = &rootNode_;
    bounds_ = StaticBox();
    abort_ = 0;
    // With no valid sphere the build succeeds with an empty leaf root, and the queries return at
    // once.
    if (numValid_ == 0) return 1;

    progress_ = progress;
    threadManager_ = (multithreaded && threads) ? threads : nullptr;

    // 4. Where the records go.
    std::vector<SphereBuildRecord> localRecords;
    std::vector<SphereBuildRecord> localStack;
    std::vector<SphereBuildRecord>* records = &localRecords;
    if (threadManager_) {
        // getDefaultNumThreads gives the size of the pool of build records.
        numThreads_ = std::max(1, getDefaultNumThreads());
        if (progress)
            progress->logMessage(0, 30000, "Creating and initializing %i thread(s).\n", numThreads_);
        threads_ = new SDSphereBuildThread[numThreads_];
        for (int i = 0; i < numThreads_; ++i) threads_[i].tree = this;
        const uint64_t bytes = uint64_t(numValid_) * sizeof(SphereBuildRecord);
        if (progress)
            progress->logMessage(0, 30000,
                                 "Allocating memory for build data of %i spheres (%i bytes, %.1f MB).\n",
                                 int(numValid_), int(std::min<uint64_t>(bytes, INT32_MAX)),
                                 double(bytes) / 1048576.0);
        {
            // Thread 0 is marked busy before any helper can be handed out, because it will take
            // the root and must not be offered by takeFreeThread.
            std::lock_guard<std::mutex> hold(threadLock_);
            threads_[0].busy = 1;
        }
        // The root records are written straight into thread 0's vector, so no copy is needed when
        // it starts.
        records = &threads_[0].records;
    }

    // 5. One record per valid sphere.
    if (progress) progress->logMessage(0, 30000, "Initializing sphere build data.\n");
    records->reserve(numValid_);
    StaticBox bounds;
    for (uint32_t i = 0; i < numValid_; ++i) {
        const SDSphere& s = spheres_[i];
        const SphereSource& src = systems_.data[s.system];
        const Vector& c = src.positions[s.pointIndex];
        const float r = src.radii[s.pointIndex];
        // The sphere's box; an oriented disk's own (flatter) box.
        float ext[3];
        sphereExtents(r, src.source->tag, src.normals ? &src.normals[s.pointIndex] : nullptr, ext);
        SphereBuildRecord rec;
        rec.index = i;
        rec.min[0] = roundDown(double(c.x) - ext[0]);
        rec.min[1] = roundDown(double(c.y) - ext[1]);
        rec.min[2] = roundDown(double(c.z) - ext[2]);
        rec.max[0] = roundUp(double(c.x) + ext[0]);
        rec.max[1] = roundUp(double(c.y) + ext[1]);
        rec.max[2] = roundUp(double(c.z) + ext[2]);
        rec.radius = r;
        records->push_back(rec);
        bounds.expand(StaticBox(Vector(rec.min[0], rec.min[1], rec.min[2]),
                                Vector(rec.max[0], rec.max[1], rec.max[2])));
        // A cancel here stops the record loop; the bounds are still widened, but the build below
        // is skipped.
        if (progress && progress->isAborted()) {
            abort_ = 1;
            break;
        }
    }

    // 6. Widen the bounds a little.
    bounds.pmin = Vector(widenDown(bounds.pmin.x), widenDown(bounds.pmin.y), widenDown(bounds.pmin.z));
    bounds.pmax = Vector(widenUp(bounds.pmax.x), widenUp(bounds.pmax.y), widenUp(bounds.pmax.z));
    bounds_ = bounds;

    if (!abort_) {
        if (!threadManager_) {
            // 7. On the calling thread.
            buildNode(root_, bounds_, localRecords, localStack, 1, 1, true);
        } else {
            // 8. Build thread 0 takes the root; the calling thread waits, polls
            //    for cancel and passes it on.
            if (progress) progress->logMessage(0, 30000, "Creating 'done' event.\n");
            if (progress) progress->logMessage(0, 30000, "Starting first thread.\n");
            SDSphereBuildThread& first = threads_[0];
            first.box = bounds_;
            first.node = root_;
            first.splitLevel = 1;
            first.recursionLevel = 1;
            {
                std::lock_guard<std::mutex> hold(threadLock_);
                // The running count is raised before the thread starts, so the wait below cannot
                // see zero before the root's thread has even begun.
                ++runningThreads_;
            }
            startThread(&first);
            if (progress) progress->logMessage(0, 30000, "Waiting for thread completion.\n");
            std::function<void()> poll;
            if (progress)
                poll = [&] {
                    if (progress->isAborted()) abort_ = 1;
                };
            // The wait returns only when every build thread, including helpers started by other
            // helpers, has called threadFinished.
            waitUntilNoneRunning(threadLock_, threadDone_, runningThreads_, poll);
            if (progress) progress->logMessage(0, 30000, "Releasing thread resources.\n");
        }
    }

    // 9. Statistics.
    if (progress) logStatistics();
    // 10. The thread records go.
    freeThreads();
    threadManager_ = nullptr;
    progress_ = nullptr;
    std::exception_ptr failure;
    {
        // The failure is taken under the lock because build threads set it under the same lock.
        std::lock_guard<std::mutex> hold(threadLock_);
        std::swap(failure, failure_);
    }

    if (abort_) {
        // A partial tree would answer some rays and not others: a cancelled
        // or failed build leaves none.
        freeNodes();
        root_ = &rootNode_;
        numValid_ = 0;
        // A failure from a build thread is thrown here, only after every thread has finished and
        // the tree has been cleared.
        if (failure) std::rethrow_exception(failure);
        return 0;
    }
    return 1;
}

void SDSphereTree::logStatistics()
{
    ProgressCallback* p = progress_;
    const StaticBox& b = bounds_;
    const int leaves = numLeaves_.load();
    int nodeCount, leafCount;
    int64_t nodeBytes, leafBytes;
    {
        ScopedLock hold(nodes_.lock);
        // Each pool element is a pair of children, and the +1 counts the root that lives in the
        // tree.
        nodeCount = nodes_.count * 2 + 1;
        nodeBytes = nodes_.bytes;
    }
    {
        ScopedLock hold(leafLists_.lock);
        leafCount = leafLists_.count;
        leafBytes = leafLists_.bytes;
    }
    const double perLeafDepth = leaves > 0 ? double(depthSum_.load()) / leaves : 0.0;
    const double perLeafSpheres = leaves > 0 ? double(leafCount) / leaves : 0.0;
    p->logMessage(0, 20000, "SDSphereTree statistics:\n");
    p->logMessage(0, 20000, "  Bounding box: (%f, %f, %f)-(%f, %f, %f)", b.pmin.x, b.pmin.y, b.pmin.z,
                  b.pmax.x, b.pmax.y, b.pmax.z);
    p->logMessage(0, 20000, "  Memory usage: %u MB", unsigned(getMemUsage() >> 20));
    p->logMessage(0, 20000, "  Number of particle systems : %i", systems_.count);
    p->logMessage(0, 20000, "  Total number of spheres stored: %i (%u MB)", int(numValid_),
                  unsigned((uint64_t(numTotal_) * 8u) >> 20));
    p->logMessage(0, 20000, "  Max tree depth: %i", maxDepthReached_.load());
    p->logMessage(0, 20000, "  Average tree depth: %g", perLeafDepth);
    p->logMessage(0, 20000, "  Number of tree nodes: %i (%u MB)", nodeCount,
                  unsigned(uint64_t(nodeBytes) >> 20));
    p->logMessage(0, 20000, "  Number of leaf spheres: %i (%u MB)", leafCount,
                  unsigned(uint64_t(leafBytes) >> 20));
    p->logMessage(0, 20000, "  Number of tree leafs: %i", leaves);
    p->logMessage(0, 20000, "  Average spheres/leaf: %g", perLeafSpheres);
}

SDSphereBuildThread* SDSphereTree::takeFreeThread()
{
    std::lock_guard<std::mutex> hold(threadLock_);
    // Returns null when every build thread is busy, and the caller then builds the right child
    // itself.
    if (runningThreads_ >= numThreads_) return nullptr;
    for (int i = 0; i < numThreads_; ++i) {
        if (threads_[i].busy == 0) {
            threads_[i].busy = 1;
            ++runningThreads_;
            return &threads_[i];
        }
    }
    return nullptr;
}

void SDSphereTree::startThread(SDSphereBuildThread* t)
{
    // A worker that cannot be started must not leave the subtree (and the
    // waiting thread) behind: it is built here instead.
    if (threadManager_->runProcedure(t, nullptr) != 0) t->run(nullptr);
}

void SDSphereTree::threadFinished(SDSphereBuildThread* t)
{
    // The vectors are cleared before taking the lock, because once the count is released the
    // waiting thread may free them.
    t->records.clear();
    t->stack.clear();
    std::lock_guard<std::mutex> hold(threadLock_);
    t->busy = 0;
    // Only the last finishing thread wakes the waiter.
    if (--runningThreads_ == 0) threadDone_.notify_all();
    // Nothing of the record may be touched after the lock is left: the
    // waiting thread frees the records once the count is 0.
}

void SDSphereBuildThread::run(void*)
{
    // A failure ends this thread's part as a cancel would, and is thrown on
    // the calling thread once every build thread has finished: the wait
    // there must see this thread finish whatever happens.
    try {
        tree->buildNode(node, box, records, stack, splitLevel, recursionLevel, false);
    } catch (...) {
        std::lock_guard<std::mutex> hold(tree->threadLock_);
        // Only the first failure is kept; later ones just set abort.
        if (!tree->failure_) tree->failure_ = std::current_exception();
        tree->abort_.store(1, std::memory_order_relaxed);
    }
    tree->threadFinished(this);
}

void SDSphereTree::makeLeaf(SDSphereNode* node, const SphereBuildRecord* records, size_t count,
                            int splitLevel)
{
    int32_t* list;
    {
        ScopedLock hold(leafLists_.lock);
        list = leafLists_.newArray(int(count));
    }
    for (size_t i = 0; i < count; ++i) list[i] = int32_t(records[i].index);
    node->count = int32_t(count);
    // Leaf lists and node pairs are at least 4-byte aligned, so the low two bits of the pointer
    // are free. Split nodes store the axis 0, 1 or 2 there, and 3 marks a leaf.
    node->word = uint64_t(reinterpret_cast<uintptr_t>(list)) | 3u;
    numLeaves_.fetch_add(1, std::memory_order_relaxed);
    // The depth sum over leaves feeds the average tree depth in the statistics.
    depthSum_.fetch_add(splitLevel, std::memory_order_relaxed);
}

void SDSphereTree::buildNode(SDSphereNode* node, const StaticBox& nodeBox,
                             std::vector<SphereBuildRecord>& records,
                             std::vector<SphereBuildRecord>& stack, int splitLevel,
                             int recursionLevel, bool pollProgress)
{
    // 1.
    atomicMax(maxDepthReached_, splitLevel);
    atomicMax(maxRecursionReached_, recursionLevel);
    const size_t count = records.size();
    if (count == 0 || aborted(pollProgress)) return;

    // 2. The records' box and the smallest radius.
    Box3 rb{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    float smallest = INFINITY;
    for (const SphereBuildRecord& r : records) {
        for (int k = 0; k < 3; ++k) {
            rb.min[k] = std::min(rb.min[k], r.min[k]);
            rb.max[k] = std::max(rb.max[k], r.max[k]);
        }
        smallest = std::min(smallest, r.radius);
    }

    // 3./4. Leaf rule.
    const int s = splitLevel;
    // The leaf size limit grows linearly with the split level up to half of maxDepth, then faster.
    // For example, with maxDepth 20 and leafFactor 2, level 3 allows 7 records, and level 12
    // allows (12 - 10 + 1) * 12 * 2 + 1 = 73.
    const double limitValue = (2 * s < maxDepth)
                                  ? double(s) * leafFactor
                                  : double(s - maxDepth / 2 + 1) * s * leafFactor;
    const int64_t leafLimit = int64_t(limitValue + 1.0);
    // Nodes whose diagonal is smaller than three times the smallest radius, or minSize, are not
    // split, because cutting them would only duplicate straddling spheres.
    const double splitSize = std::max(double(minSize), 3.0 * smallest);
    const Box3 box = toBox3(nodeBox);
    double diag2 = 0.0;
    for (int k = 0; k < 3; ++k) diag2 += double(box.max[k] - box.min[k]) * (box.max[k] - box.min[k]);
    const bool inverted = rb.min[0] > rb.max[0] || rb.min[1] > rb.max[1] || rb.min[2] > rb.max[2];
    if (inverted || int64_t(count) <= leafLimit || maxDepth < recursionLevel ||
        diag2 < splitSize * splitSize) {
        makeLeaf(node, records.data(), count, s);
        return;
    }

    // 5. Candidates.
    // Any finite cost beats no split (a fixed start such as 1e36 would turn
    // every node of a scene with large coordinates into one leaf).
    double bestCost = INFINITY;
    int bestAxis = -1;
    float bestPos = 0.0f;
    int childLevel = s;
    for (int a = 0; a < 3; ++a) {
        // Axes where the records span less than 1e-6 are not cut.
        if (!(double(rb.max[a]) - rb.min[a] >= 1e-6)) continue;
        const int a1 = (a + 1) % 3, a2 = (a + 2) % 3;
        const double P = box.min[a], R = box.max[a];
        const double O = double(box.max[a1]) - box.min[a1];
        const double Q = double(box.max[a2]) - box.min[a2];
        const double V = rb.min[a], W = rb.max[a];
        const double n = double(count);
        // The empty-space cuts at the records' min and max cost only the occupied side. For
        // example, with the box [0, 4], O = Q = 1 and records in [1, 4], the cut at 1 costs 7n.
        // These cuts keep the child's split level at s, so they do not tighten the leaf limit.
        if (P < V) {
            const double cost = surfaceArea(V, R, O, Q) * n;
            if (cost < bestCost) {
                bestCost = cost, bestAxis = a, bestPos = rb.min[a], childLevel = s;
            }
        }
        if (W < R) {
            const double cost = surfaceArea(P, W, O, Q) * n;
            if (cost < bestCost) {
                bestCost = cost, bestAxis = a, bestPos = rb.max[a], childLevel = s;
            }
        }
        // The middle of the records' span is one candidate, and the record bound nearest to it is
        // another, so a cut can fall on a box face instead of through many spheres.
        const float c = float((V + W) * 0.5);
        float nearest = 0.0f;
        double nearestDist = 1e18;
        for (const SphereBuildRecord& r : records) {
            const double dmin = std::fabs(double(r.min[a]) - c);
            if (dmin < nearestDist) nearestDist = dmin, nearest = r.min[a];
            const double dmax = std::fabs(double(r.max[a]) - c);
            if (dmax < nearestDist) nearestDist = dmax, nearest = r.max[a];
        }
        size_t leftC = 0, rightC = 0, leftB = 0, rightB = 0;
        for (const SphereBuildRecord& r : records) {
            // A record that straddles the cut is counted on both sides. A record ending exactly at
            // the cut counts only on the left, matching the distribution below.
            leftC += (r.min[a] < c || r.max[a] <= c);
            rightC += (r.max[a] > c);
            leftB += (r.min[a] < nearest || r.max[a] <= nearest);
            rightB += (r.max[a] > nearest);
        }
        const double costC = surfaceArea(P, c, O, Q) * double(leftC) + surfaceArea(c, R, O, Q) * double(rightC);
        // The `<=` lets the middle and nearest cuts win ties, while empty-space cuts must be
        // strictly cheaper. Either of these cuts raises the children's split level.
        if (costC <= bestCost) bestCost = costC, bestAxis = a, bestPos = c, childLevel = s + 1;
        const double costB = surfaceArea(P, nearest, O, Q) * double(leftB) +
                             surfaceArea(nearest, R, O, Q) * double(rightB);
        if (costB <= bestCost) bestCost = costB, bestAxis = a, bestPos = nearest, childLevel = s + 1;
    }
    if (bestAxis < 0) {
        makeLeaf(node, records.data(), count, s);
        return;
    }

    // 6. Split.
    const int a = bestAxis;
    const float pos = bestPos;
    // The pool needs its lock because helper threads allocate pairs at the same time.
    SDSphereNodePair* pair = nodes_.lockedNewElement();
    pair->node[0] = SDSphereNode();
    pair->node[1] = SDSphereNode();
    node->split = pos;
    node->word = uint64_t(reinterpret_cast<uintptr_t>(pair)) | uint64_t(a);
    Box3 leftBox = box, rightBox = box;
    leftBox.max[a] = pos;
    rightBox.min[a] = pos;

    // 7. A free build thread may take the right child.
    SDSphereBuildThread* helper = nullptr;
    // Only nodes with more than kHandOffRecords records are handed off, so small subtrees stay on
    // their own thread.
    if (threadManager_ && count > size_t(kHandOffRecords)) helper = takeFreeThread();
    // A helper taken is counted as running: given back if this thread fails
    // before it starts, so that the wait for the build threads ends.
    struct HelperHold {
        SDSphereTree* tree;
        SDSphereBuildThread* helper;
        ~HelperHold()
        {
            if (helper) tree->threadFinished(helper);
        }
    } hold{this, helper};
    // Right records go either to the helper's own vector or onto the shared stack above
    // `rightStart`, so the stack's existing entries are kept.
    std::vector<SphereBuildRecord>& right = helper ? helper->records : stack;
    const size_t rightStart = right.size();

    // 8. Distribute: the left part in place, the right part after it.
    size_t nl = 0;
    for (size_t i = 0; i < count; ++i) {
        // On cancel the loop stops early; the partial split is discarded later, because an aborted
        // build clears the whole tree.
        if ((i & (kAbortPollRecords - 1)) == kAbortPollRecords - 1 && aborted(pollProgress)) break;
        const SphereBuildRecord rec = records[i];
        if (rec.min[a] >= pos) {
            right.push_back(rec);
        } else if (rec.max[a] <= pos) {
            // Compacting in place is safe because nl never exceeds i.
            records[nl++] = rec;
        } else {
            const SDSphere& sp = spheres_[rec.index];
            const SphereSource& src = systems_.data[sp.system];
            const SphereSplit parts =
                splitSphereBounds(src.positions[sp.pointIndex], src.radii[sp.pointIndex],
                                  src.source->tag, src.normals ? &src.normals[sp.pointIndex] : nullptr,
                                  a, pos);
            SphereBuildRecord below = rec, above = rec;
            bool keepBelow = true, keepAbove = true;
            for (int k = 0; k < 3; ++k) {
                // Each part is clipped to the record's current box, so earlier cuts stay in effect
                // and parts only shrink.
                below.min[k] = std::max(rec.min[k], parts.belowMin[k]);
                below.max[k] = std::min(rec.max[k], parts.belowMax[k]);
                above.min[k] = std::max(rec.min[k], parts.aboveMin[k]);
                above.max[k] = std::min(rec.max[k], parts.aboveMax[k]);
                // A part whose box is empty holds nothing of the sphere.
                keepBelow = keepBelow && below.min[k] <= below.max[k];
                keepAbove = keepAbove && above.min[k] <= above.max[k];
            }
            if (keepBelow) records[nl++] = below;
            if (keepAbove) right.push_back(above);
        }
    }
    records.resize(nl);
    const size_t nr = right.size() - rightStart;

    if (helper) {
        // 9. The helper builds the right child; this thread the left.
        helper->box = toStaticBox(rightBox);
        helper->node = &pair->node[1];
        helper->splitLevel = childLevel;
        helper->recursionLevel = recursionLevel + 1;
        // Clearing the hold hands responsibility for finishing the helper to the thread's own run.
        hold.helper = nullptr;
        startThread(helper);
        buildNode(&pair->node[0], toStaticBox(leftBox), records, stack, childLevel,
                  recursionLevel + 1, pollProgress);
        return;
    }
    // 9. Left child first; then the right records come back from the stack.
    buildNode(&pair->node[0], toStaticBox(leftBox), records, stack, childLevel, recursionLevel + 1,
              pollProgress);
    if (aborted(false)) {
        stack.resize(rightStart);
        return;
    }
    // The right records are copied back before recursing, and the stack is cut to `rightStart`, so
    // the right subtree reuses the same stack space.
    records.assign(stack.begin() + std::ptrdiff_t(rightStart),
                   stack.begin() + std::ptrdiff_t(rightStart + nr));
    stack.resize(rightStart);
    buildNode(&pair->node[1], toStaticBox(rightBox), records, stack, childLevel, recursionLevel + 1,
              pollProgress);
}

// ---- queries ----

struct SDSphereTree::Query {
    double origin[3];
    double dir[3];
    double inv[3];
    int negative[3];
    double tmin;
    double tmax;
    uint32_t skip;
    bool single;
};

struct SDSphereTree::Hit {
    double t = 0.0;
    const SDSphere* sphere = nullptr;
};

struct SDSphereTree::HitReport {
    float normal[3];
    int64_t id;
    const void* tag;
    int32_t pointIndex;
};

bool SDSphereTree::testLeaf(const SDSphereNode* leaf, Query& q, double tenter, double texit,
                            Hit& hit) const
{
    const int32_t* list = leaf->spheres();
    bool found = false;
    // Leaves are scanned from the back. Because texit shrinks to each hit and the range test is
    // strict, a later candidate must be strictly nearer, so ties keep the one found first.
    for (int i = leaf->count - 1; i >= 0; --i) {
        const SphereGeom& g = geom_[list[i]];
        const double r = g.radius;
        const double oc[3] = {g.centre[0] - q.origin[0], g.centre[1] - q.origin[1], g.centre[2] - q.origin[2]};
        const int kind = g.kind;
        double t;
        if (kind == SPHERE_KIND_ORIENTED_DISKS) {
            const float* n = g.normal;
            const double nd = n[0] * q.dir[0] + n[1] * q.dir[1] + n[2] * q.dir[2];
            if (std::fabs(nd) < 1e-6) continue;
            // The plane hit is t = (n·oc)/(n·d). Directions within 1e-6 of parallel to the disk
            // are skipped.
            t = (n[0] * oc[0] + n[1] * oc[1] + n[2] * oc[2]) / nd;
            if (!(t >= tenter && t < texit)) continue;
            // p is the hit point minus the centre, and the disk is hit when p lies within r of the
            // centre.
            const double p[3] = {t * q.dir[0] - oc[0], t * q.dir[1] - oc[1], t * q.dir[2] - oc[2]};
            if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] > r * r) continue;
        } else if (kind == SPHERE_KIND_SPHERES || kind == SPHERE_KIND_FACING_DISKS) {
            const double dd = q.dir[0] * q.dir[0] + q.dir[1] * q.dir[1] + q.dir[2] * q.dir[2];
            if (!(dd > 0.0)) continue;
            const double b = oc[0] * q.dir[0] + oc[1] * q.dir[1] + oc[2] * q.dir[2];
            // tca is the parameter of the point on the ray nearest the centre. dist2 is the
            // squared distance from that point to the centre, which stays correct for a direction
            // of any length.
            const double tca = b / dd;
            const double dist2 = (oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2]) - b * tca;
            const double r2 = r * r;
            if (dist2 > r2) continue;
            if (kind == SPHERE_KIND_FACING_DISKS) {
                // A facing disk is treated as perpendicular to the ray through its centre, so it
                // is hit at tca.
                t = tca;
                if (!(t >= tenter && t < texit)) continue;
            } else {
                // thc is half the chord in t units, so the entry is tca - thc and the exit is tca
                // + thc.
                const double thc = std::sqrt(std::max(0.0, (r2 - dist2) / dd));
                const SDSphere& sp = spheres_[list[i]];
                const uint32_t id =
                    uint32_t(sp.pointIndex) + (q.single ? 0u : uint32_t(systems_.data[sp.system].baseId));
                if (id == q.skip) {
                    // The ray's own sphere: only leaving it counts.
                    if (tca < 0.0) continue;
                    // A ray starting at its own sphere could otherwise hit it again at once. Only
                    // the exit counts, and only when the centre is ahead.
                    t = tca + thc;
                    if (!(t > tenter && t < texit)) continue;
                } else {
                    t = tca - thc;
                    if (!(t >= tenter && t < texit)) {
                        // An entry before the segment means the origin is inside, so the exit is
                        // taken.
                        if (!(t < tenter)) continue;
                        t = tca + thc;
                        if (!(t > tenter && t < texit)) continue;
                    }
                }
            }
        } else {
            continue;
        }
        // Shrinking texit limits the rest of this leaf to nearer hits.
        texit = t;
        hit.t = t;
        hit.sphere = &spheres_[list[i]];
        found = true;
    }
    return found;
}

bool SDSphereTree::traverse(Query& q, Hit& hit) const
{
    // 1. Clip the segment to the bounds.
    const Box3 b = toBox3(bounds_);
    double best = std::min(q.tmax, 1e30);
    double tenter = q.tmin, texit = best;
    for (int a = 0; a < 3; ++a) {
        double t0 = (b.min[a] - q.origin[a]) * q.inv[a];
        double t1 = (b.max[a] - q.origin[a]) * q.inv[a];
        if (q.negative[a]) std::swap(t0, t1);
        tenter = std::max(tenter, t0);
        texit = std::min(texit, t1);
    }
    // The relative slack of 2^-20 keeps rays that graze the widened bounds from being rejected by
    // rounding.
    if (!(tenter <= texit * (1.0 + 1.0 / 1048576.0))) return false;

    // 2. Front to back with an explicit stack as deep as the tree.
    struct Entry {
        const SDSphereNode* node;
        double tenter, texit;
    };
    // The stack needs at most one entry per recursion level, plus slack; only deep trees use the
    // heap.
    const size_t depth = size_t(std::max(0, maxRecursionReached_.load(std::memory_order_relaxed))) + 5;
    Entry local[kLocalStackEntries];
    std::vector<Entry> deep;
    Entry* stack = local;
    if (depth > size_t(kLocalStackEntries)) {
        deep.resize(depth);
        stack = deep.data();
    }
    size_t top = 0;
    const SDSphereNode* node = root_;
    bool found = false;
    for (;;) {
        while (!node->isLeaf()) {
            const int a = node->axis();
            const double tp = (double(node->split) - q.origin[a]) * q.inv[a];
            const SDSphereNode* children = node->children();
            // children[0] is below the split, so for a negative direction the near child is
            // children[1].
            const SDSphereNode* nearChild = children + q.negative[a];
            const SDSphereNode* farChild = children + (1 - q.negative[a]);
            // A split plane before the segment means only the far child is crossed; one beyond it
            // means only the near child.
            if (tp < tenter) {
                node = farChild;
            } else if (tp > texit) {
                node = nearChild;
            } else {
                assert(top < depth);
                stack[top++] = Entry{farChild, tp, texit};
                texit = tp;
                node = nearChild;
            }
        }
        // 3. A leaf, over a slightly widened segment.
        if (node->count > 0) {
            // The leaf's segment is widened by a relative and an absolute 1e-5, so hits on cell
            // faces are not lost to rounding. It is still bounded by the query's tmin and the best
            // hit so far.
            const double lt0 = std::max(q.tmin, tenter * 0.99999 - 1e-5);
            const double lt1 = std::min(texit * 1.00001 + 1e-5, best);
            if (testLeaf(node, q, lt0, lt1, hit)) {
                found = true;
                best = hit.t;
            }
        }
        // 4. The next entry, unless it starts beyond the nearest hit.
        if (top == 0) break;
        const Entry& e = stack[--top];
        // The entries come off in front-to-back order, so once one starts beyond the nearest hit,
        // every remaining one does too.
        if (e.tenter > best) break;
        node = e.node;
        tenter = e.tenter;
        texit = std::min(e.texit, best);
    }
    return found;
}

namespace {

// Sets up a query from an origin, a direction and a segment.
template <class Q>
void setupQuery(Q& q, const double origin[3], const float dir[3], double tmin, double tmax,
                int64_t skipId, int idBase, bool single)
{
    for (int a = 0; a < 3; ++a) {
        q.origin[a] = origin[a];
        q.dir[a] = dir[a];
        double inv = 1.0 / double(dir[a]);
        // The negated tests also send a NaN to +kMaxInverse.
        if (!(inv <= kMaxInverse)) inv = kMaxInverse;
        if (!(inv >= -kMaxInverse)) inv = -kMaxInverse;
        // A zero component takes the sign of its zero, so -0.0 counts as a negative direction.
        if (dir[a] == 0.0f) inv = std::signbit(dir[a]) ? -kMaxInverse : kMaxInverse;
        q.inv[a] = inv;
        q.negative[a] = inv < 0.0 ? 1 : 0;
    }
    q.tmin = tmin;
    q.tmax = tmax;
    // The skip id is made relative to idBase in 32-bit arithmetic, matching the ids that testLeaf
    // computes.
    q.skip = uint32_t(uint64_t(skipId)) - uint32_t(idBase);
    q.single = single;
}

} // namespace

// What a hit reports: the normal, the id, the set's tag, and the result
// (2 for disks facing the ray, else 1).
int SDSphereTree::describeHit(const Query& q, const Hit& hit, int idBase, HitReport& out) const
{
    const SDSphere& sp = *hit.sphere;
    const SphereSource& src = systems_.data[sp.system];
    const int kind = src.source->tag;
    if (kind == SPHERE_KIND_SPHERES) {
        const Vector& c = src.positions[sp.pointIndex];
        // The sphere normal is hit minus centre, unnormalised, so its length is about the radius.
        out.normal[0] = float(q.origin[0] + hit.t * q.dir[0] - c.x);
        out.normal[1] = float(q.origin[1] + hit.t * q.dir[1] - c.y);
        out.normal[2] = float(q.origin[2] + hit.t * q.dir[2] - c.z);
    } else if (kind == SPHERE_KIND_FACING_DISKS) {
        for (int k = 0; k < 3; ++k) out.normal[k] = -float(q.dir[k]);
    } else {
        const Vector& n = src.normals[sp.pointIndex];
        out.normal[0] = n.x, out.normal[1] = n.y, out.normal[2] = n.z;
    }
    // The 32-bit sum, widened with its sign.
    const uint32_t base = singleSystem_ ? uint32_t(idBase) : uint32_t(src.baseId);
    // The id is formed in 32 bits and may wrap. For example, base -1 with point 5 gives 4.
    out.id = int64_t(int32_t(base + uint32_t(sp.pointIndex)));
    out.tag = reinterpret_cast<const void*>(uintptr_t(src.tag));
    out.pointIndex = sp.pointIndex;
    return kind == SPHERE_KIND_FACING_DISKS ? 2 : 1;
}

int SDSphereTree::intersectRay(RayRecord* ray, int idBase) const
{
    if (numValid_ == 0 || !root_) return 0;
    Query q;
    // In single-system mode the primary segment is used. Otherwise the second segment is used, cut
    // at the ray's current hit, so only a nearer hit replaces it.
    const double tmin = singleSystem_ ? ray->tmin : ray->secondTmin;
    const double tmax = singleSystem_ ? ray->tmax : std::min(ray->secondTmax, ray->hitDistance);
    setupQuery(q, ray->origin, ray->direction, tmin, tmax, ray->skipId, idBase, singleSystem_ != 0);
    Hit hit;
    if (!traverse(q, hit)) return 0;
    HitReport report;
    const int result = describeHit(q, hit, idBase, report);
    ray->hitDistance = hit.t;
    ray->hitPrimitive = report.tag;
    ray->hitId = report.id;
    for (int k = 0; k < 3; ++k) setHitWordFloat(ray->extraHitWords[k], report.normal[k]);
    // The fourth extra word carries the point index for callers that map hits back to their own
    // arrays.
    ray->extraHitWords[3] = report.pointIndex;
    return result;
}

int SDSphereTree::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                 const double* tmax, const uint8_t* lanes, int count, int idBase,
                                 uint64_t* hitLanes) const
{
    uint64_t mask = 0;
    if (numValid_ > 0 && root_) {
        for (int i = 0; i < count; ++i) {
            const int lane = lanes[i];
            if (lane >= kRayBunchLanes) continue;
            const double origin[3] = {rays->origin[0][lane], rays->origin[1][lane], rays->origin[2][lane]};
            const float dir[3] = {rays->direction[0][lane], rays->direction[1][lane],
                                  rays->direction[2][lane]};
            Query q;
            // tmin is indexed by lane but tmax by list position i. The bunch's current hit
            // distance caps tmax, so a lane is overwritten only by a nearer hit.
            setupQuery(q, origin, dir, tmin[lane], std::min(tmax[i], hits->hitDistance[lane]),
                       rays->skipId[lane], idBase, singleSystem_ != 0);
            Hit hit;
            if (!traverse(q, hit)) continue;
            HitReport report;
            hits->hitFlag[lane] = uint8_t(describeHit(q, hit, idBase, report));
            hits->hitPrimitive[lane] = report.tag;
            hits->hitDistance[lane] = hit.t;
            hits->hitId[lane] = report.id;
            for (int k = 0; k < 3; ++k) setHitWordFloat(hits->extraHitWords[k][lane], report.normal[k]);
            hits->extraHitWords[3][lane] = report.pointIndex;
            mask |= uint64_t(1) << lane;
        }
    }
    // The no-hit flag is only cleared, never set, so a bunch with earlier hits keeps its state.
    if (mask) hits->noHit = 0;
    if (hitLanes) *hitLanes = mask;
    return mask ? 1 : 0;
}

} // namespace ZkUtils
