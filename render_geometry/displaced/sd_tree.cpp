// Sub-face tree build and traversal: a kd-tree by surface-area cost with
// empty-space cuts (after Havran's thesis, "Heuristic Ray Shooting
// Algorithms", 2000), faces clipped to each side of a split.
#include "render_geometry/displaced/sd_tree.h"

#include "foundation/threads/progress.h"
#include "foundation/threads/worker_wait.h"
#include "render_geometry/core/moving_box.h"

#include <algorithm>
#include <cmath>

namespace ZkUtils {

namespace {

// compare_exchange_weak reloads seen on failure, so the loop ends once the stored value is at
// least value, whether this thread or another stored it.
void atomicMax(std::atomic<int>& target, int value) {
    int seen = target.load(std::memory_order_relaxed);
    while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// x moved away from the box by 2^(e-13), e being x's base-2 exponent.
float widenDown(float x) {
    // frexp gives x = m · 2^e with m in [0.5, 1), so the step is between 1/8192 and 1/4096 of |x|.
    // For x = 3, e = 2 and the step is 2^-11. For x = 0, e = 0 and the step is 2^-13.
    int e = 0;
    std::frexp(x, &e);
    return x - std::ldexp(1.0f, e - 13);
}
// Mirror of widenDown, moving upward.
float widenUp(float x) {
    int e = 0;
    std::frexp(x, &e);
    return x + std::ldexp(1.0f, e - 13);
}

float axisMin(const StaticBox& b, int a) { return axisOf(b.pmin, a); }
float axisMax(const StaticBox& b, int a) { return axisOf(b.pmax, a); }

// A face is a point p plus edges e1 and e2; its box spans the three corners.
StaticBox faceBox(const SubFace& f) {
    StaticBox b;
    const Vector p(f.p[0], f.p[1], f.p[2]);
    b.expand(p);
    b.expand(p + Vector(f.e1[0], f.e1[1], f.e1[2]));
    b.expand(p + Vector(f.e2[0], f.e2[1], f.e2[2]));
    return b;
}

// Boxes of the parts of the face below and above the plane on `axis`.
void clipFace(const SubFace& f, int axis, float plane, StaticBox& below, StaticBox& above) {
    // A vertex lying exactly on the plane is added to both boxes.
    below = StaticBox();
    above = StaticBox();
    const Vector p(f.p[0], f.p[1], f.p[2]);
    const Vector P[3] = {p, p + Vector(f.e1[0], f.e1[1], f.e1[2]), p + Vector(f.e2[0], f.e2[1], f.e2[2])};
    float d[3];
    for (int k = 0; k < 3; ++k) {
        d[k] = axisOf(P[k], axis) - plane;
        if (d[k] <= 0.0f) below.expand(P[k]);
        if (d[k] >= 0.0f) above.expand(P[k]);
    }
    for (int k = 0; k < 3; ++k) {
        const int l = (k + 1) % 3;
        // Only edges whose ends lie strictly on opposite sides cross the plane. The crossing lies
        // at fraction -d[k] / e along the edge: d = -1 and 3 give 0.25. Its axis coordinate is
        // then set to exactly plane, so rounding cannot leave it off the plane.
        if ((d[k] < 0.0f && d[l] > 0.0f) || (d[k] > 0.0f && d[l] < 0.0f)) {
            const Vector e = P[l] - P[k];
            Vector x = P[k] + e * (-d[k] / axisOf(e, axis));
            axisOf(x, axis) = plane;
            below.expand(x);
            above.expand(x);
        }
    }
}

// Overlap of two boxes; buildNode checks each result with isEmpty.
StaticBox intersectBoxes(const StaticBox& a, const StaticBox& b) {
    return StaticBox(Vector(std::max(a.pmin.x, b.pmin.x), std::max(a.pmin.y, b.pmin.y), std::max(a.pmin.z, b.pmin.z)),
                     Vector(std::min(a.pmax.x, b.pmax.x), std::min(a.pmax.y, b.pmax.y), std::min(a.pmax.z, b.pmax.z)));
}

// Side 0 accepts any facing, 1 only det < 0 and 2 only det > 0. The ray ignores a face whose id
// plus idOffset equals skipId. NaN values fail every comparison and are rejected. A hit shortens
// r->tmax, so later faces must be closer to replace it.
int testSubFace(const SubFace* face, SDTreeRay* r, int side) {
    const uint32_t faceId = face ? uint32_t(face->id) : uint32_t(-1);
    if (int32_t(faceId + uint32_t(r->idOffset)) == r->skipId) return 0;
    const double d[3] = {r->direction[0], r->direction[1], r->direction[2]};
    const double det = face->n[0] * d[0] + face->n[1] * d[1] + face->n[2] * d[2];
    if (side == 1 && !(det < 0.0)) return 0;
    if (side == 2 && !(det > 0.0)) return 0;
    const double s[3] = {face->p[0] - r->origin[0], face->p[1] - r->origin[1], face->p[2] - r->origin[2]};
    const double num = face->n[0] * s[0] + face->n[1] * s[1] + face->n[2] * s[2];
    // Strictly inside (tmin, tmax): the two ends on opposite sides (compared
    // by sign, so that tiny faces do not underflow the product).
    const float lo = float(num - det * r->tmin), hi = float(num - det * r->tmax);
    if (!((lo < 0.0f && hi > 0.0f) || (lo > 0.0f && hi < 0.0f))) return 0;
    const double t = num / det;
    const Vector w(float(s[0] - d[0] * t), float(s[1] - d[1] * t), float(s[2] - d[2] * t));
    const Vector q = cross(w, Vector(r->direction[0], r->direction[1], r->direction[2]));
    const float beta = float(double(dot(q, Vector(face->e2[0], face->e2[1], face->e2[2]))) / det);
    // beta >= beta² holds only for beta in [0, 1]: 0.3 passes, 1.2 fails.
    if (!(beta >= beta * beta)) return 0;
    const float gamma = float(-double(dot(q, Vector(face->e1[0], face->e1[1], face->e1[2]))) / det);
    // True only for gamma between 0 and 1 - beta, which keeps the hit inside the triangle.
    if (!(gamma * (gamma + beta - 1.0f) <= 0.0f)) return 0;
    SDTreeHit* h = r->hit;
    h->face = const_cast<SubFace*>(face);
    h->t = t;
    h->w = 1.0f - beta - gamma;
    h->u = beta;
    h->v = gamma;
    r->tmax = t;
    return 1;
}

} // namespace

// Three entry points sharing one test and differing only in the facing they accept.
int intersectSubFace(const SubFace* face, SDTreeRay* ray, void*) { return testSubFace(face, ray, 0); }
int intersectSubFaceFront(const SubFace* face, SDTreeRay* ray, void*) { return testSubFace(face, ray, 1); }
int intersectSubFaceBack(const SubFace* face, SDTreeRay* ray, void*) { return testSubFace(face, ray, 2); }

// --- the tree ------------------------------------------------------------------------------------

SDTree::SDTree() = default;

// Build threads go first, then nodes, then faces, since leaves and nodes point at faces.
SDTree::~SDTree() {
    freeBuildThreads();
    freeNodes();
    faces_.freeAll();
}

// Faces with a non-finite or near-zero normal (below 1e-12) or a non-finite coordinate are refused
// with null. Otherwise the face is copied into the pool under its lock.
SubFace* SDTree::addFace(const SubFace& face) {
    const double len = std::sqrt(face.n[0] * face.n[0] + face.n[1] * face.n[1] + face.n[2] * face.n[2]);
    if (!std::isfinite(len) || len < 1e-12) return nullptr;
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(face.p[k]) || !std::isfinite(face.e1[k]) || !std::isfinite(face.e2[k])) return nullptr;
    SubFace* f = faces_.lockedNewElement();
    *f = face;
    return f;
}

// Leaves root_ null, so intersect returns 0 until clearTree or build sets it again.
void SDTree::freeNodes() {
    nodes_.freeAll();
    leafRefs_.freeAll();
    rootNode_ = SDTreeNode();
    root_ = nullptr;
}

void SDTree::freeMem() {
    freeNodes();
    faces_.freeAll();
    freeBuildThreads();
}

// Each pool is locked on its own while its byte count is read.
uint64_t SDTree::getMemUsage() const {
    uint64_t sum = 0;
    {
        ScopedLock hold(faces_.lock);
        sum += uint64_t(faces_.bytes);
    }
    {
        ScopedLock hold(nodes_.lock);
        sum += uint64_t(nodes_.bytes);
    }
    {
        ScopedLock hold(leafRefs_.lock);
        sum += uint64_t(leafRefs_.bytes);
    }
    return sum;
}

int SDTree::faceCount() const {
    ScopedLock hold(faces_.lock);
    return faces_.count;
}

// Each pair allocation holds two nodes; the embedded root counts once.
int SDTree::nodeCount() const {
    ScopedLock hold(nodes_.lock);
    return nodes_.count * 2 + (root_ ? 1 : 0);
}

void SDTree::freeBuildThreads() {
    delete[] threads_;
    threads_ = nullptr;
    threadCount_ = 0;
}

// Progress is polled only without a thread manager, because the waiting thread polls it in
// threaded builds. Once set, abort_ stays set.
bool SDTree::aborted(bool pollProgress) {
    if (abort_.load(std::memory_order_relaxed)) return true;
    if (pollProgress && progress_ && !threadManager_ && progress_->isAborted()) {
        abort_ = 1;
        return true;
    }
    return false;
}

// root_ points at the embedded rootNode_, so even a tree with no splits has a node to traverse.
void SDTree::clearTree() {
    freeNodes();
    root_ = &rootNode_;
    maxLevel_ = 0;
    depthReached_ = 0;
    leafCount_ = 0;
    levelSum_ = 0;
}

// Collects a box per face, widens the total box, then builds on this thread or through worker
// threads starting at thread 0. Returns the face count, or 0 when there are no faces. A worker
// failure clears the tree and is rethrown here.
int SDTree::build(ProgressCallback* progress, ThreadManager* threads, bool freeThreads) {
    clearTree();
    abort_ = 0;
    bounds_ = StaticBox();
    const int n = faceCount();
    if (n < 1) return 0;
    if (progress) {
        progress->setProgress(0);
        progress->setTotal(n);
    }
    progress_ = progress;
    threadManager_ = (multithreaded && threads) ? threads : nullptr;

    std::vector<SDBuildRecord> localRecords, localSpill;
    std::vector<SDBuildRecord>* records = &localRecords;
    if (threadManager_) {
        if (!threads_) {
            threadCount_ = std::max(1, getDefaultNumThreads());
            if (progress) progress->logMessage(0, 30000, "Creating and initializing %i thread(s).\n", threadCount_);
            threads_ = new SDBuildThread[size_t(threadCount_)];
        }
        for (int i = 0; i < threadCount_; ++i) {
            threads_[i].tree = this;
            threads_[i].busy = 0;
        }
        // The logged byte count is capped at the int range; the MB figure is not.
        const double bytes = double(sizeof(SDBuildRecord)) * n;
        if (progress)
            progress->logMessage(0, 30000, "Allocating memory for build data of %i faces (%i bytes, %.1f MB).\n", n,
                                 int(std::min(bytes, 2147483647.0)), bytes / 1048576.0);
        {
            // Thread 0 is marked busy under the lock before use, so takeFreeThread cannot hand it
            // out.
            std::lock_guard<std::mutex> hold(threadLock_);
            threads_[0].busy = 1;
        }
        records = &threads_[0].records;
    }

    if (progress) progress->logMessage(0, 30000, "Initializing face build data.\n");
    records->reserve(size_t(n));
    StaticBox bounds;
    faces_.startIteration();
    int countdown = n - 1;
    for (SubFace* f = faces_.nextIteration(); f; f = faces_.nextIteration(), --countdown) {
        const SDBuildRecord rec{f, faceBox(*f)};
        records->push_back(rec);
        bounds.expand(rec.box);
        // The check runs when countdown is a multiple of 5000, including the last face at
        // countdown 0. A break stops collecting, and the build uses the faces gathered so far.
        if (progress && countdown % 5000 == 0 && progress->checkAbort()) break;
    }
    // Widening by a step relative to each coordinate's magnitude keeps faces on the box surface
    // inside it despite rounding in the slab test.
    bounds.pmin = Vector(widenDown(bounds.pmin.x), widenDown(bounds.pmin.y), widenDown(bounds.pmin.z));
    bounds.pmax = Vector(widenUp(bounds.pmax.x), widenUp(bounds.pmax.y), widenUp(bounds.pmax.z));
    bounds_ = bounds;

    if (!threadManager_) {
        buildNode(root_, bounds_, localRecords, localSpill, 1, 1, true);
    } else {
        if (progress) progress->logMessage(0, 30000, "Starting first thread.\n");
        SDBuildThread& first = threads_[0];
        first.cell = bounds_;
        first.node = root_;
        first.level = 1;
        first.depth = 1;
        {
            std::lock_guard<std::mutex> hold(threadLock_);
            // running_ rises before the start, so the wait cannot see zero before the first worker
            // has run.
            ++running_;
        }
        startThread(&first);
        if (progress) progress->logMessage(0, 30000, "Waiting for thread completion.\n");
        std::function<void()> poll;
        if (progress)
            poll = [&] {
                progress->pumpEvents();
                int leaves;
                {
                    ScopedLock l(leafRefs_.lock);
                    leaves = leafRefs_.count;
                }
                progress->setProgress(leaves);
                if (progress->checkAbort()) abort_ = 1;
            };
        waitUntilNoneRunning(threadLock_, threadDone_, running_, poll);
        if (progress) progress->logMessage(0, 30000, "Releasing thread resources.\n");
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> hold(threadLock_);
            std::swap(failure, failure_);
        }
        if (failure) {
            // A partial tree would answer some rays and not others: a failed
            // build leaves none.
            clearTree();
            if (freeThreads) freeBuildThreads();
            threadManager_ = nullptr;
            progress_ = nullptr;
            std::rethrow_exception(failure);
        }
    }
    // The widening factors are set only after a build that did not throw.
    widenLow = 1.0f - 1.0f / 4096.0f;
    widenHigh = 1.0f + 1.0f / 4096.0f;
    if (progress) {
        const int leaves = leafCount_.load();
        int refs, nodes;
        {
            ScopedLock l(leafRefs_.lock);
            refs = leafRefs_.count;
        }
        nodes = nodeCount();
        progress->logMessage(0, 20000, "SDTree statistics:\n");
        progress->indent();
        progress->logMessage(0, 20000, "Total number of faces stored: %i", n);
        progress->logMessage(0, 20000, "Max tree depth: %i", maxLevel_.load());
        progress->logMessage(0, 20000, "Average tree depth: %g",
                             leaves ? double(float(levelSum_.load()) / float(leaves)) : 0.0);
        progress->logMessage(0, 20000, "Number of tree nodes: %i", nodes);
        progress->logMessage(0, 20000, "Number of tree faces: %i", refs);
        progress->logMessage(0, 20000, "Number of tree leafs: %i", leaves);
        progress->logMessage(0, 20000, "Average faces/leaf: %g", leaves ? double(float(refs) / float(leaves)) : 0.0);
        progress->unindent();
    }
    if (freeThreads) freeBuildThreads();
    threadManager_ = nullptr;
    progress_ = nullptr;
    return n;
}

// Returns null when every thread is running. Marking a thread busy and counting it happen under
// one lock, so two callers cannot take the same thread.
SDBuildThread* SDTree::takeFreeThread() {
    std::lock_guard<std::mutex> hold(threadLock_);
    if (running_ >= threadCount_) return nullptr;
    for (int i = 0; i < threadCount_; ++i)
        if (threads_[i].busy == 0) {
            threads_[i].busy = 1;
            ++running_;
            return &threads_[i];
        }
    return nullptr;
}

void SDTree::startThread(SDBuildThread* t) {
    // A worker that cannot be started builds its subtree here instead.
    if (threadManager_->runProcedure(t, nullptr) != 0) t->run(nullptr);
}

// The vectors are cleared before the lock is taken. The last thread to finish wakes the waiter in
// build.
void SDTree::threadFinished(SDBuildThread* t) {
    t->records.clear();
    t->spill.clear();
    std::lock_guard<std::mutex> hold(threadLock_);
    t->busy = 0;
    if (--running_ == 0) threadDone_.notify_all();
}

void SDBuildThread::run(void*) {
    if (!tree) return;
    // A failure ends this thread's part as a cancel would, and is thrown on
    // the calling thread once every build thread has finished: the wait
    // there must see this thread finish whatever happens.
    try {
        tree->buildNode(node, cell, records, spill, level, depth, false);
    } catch (...) {
        std::lock_guard<std::mutex> hold(tree->threadLock_);
        if (!tree->failure_) tree->failure_ = std::current_exception();
        tree->abort_.store(1, std::memory_order_relaxed);
    }
    tree->threadFinished(this);
}

// The face list comes from the leafRefs_ pool. The low bits 3 tag the node as a leaf, while
// buildNode stores a split axis 0-2 in the same bits.
void SDTree::makeLeaf(SDTreeNode* node, const std::vector<SDBuildRecord>& records, int level) {
    const int count = int(records.size());
    SubFace** list;
    {
        ScopedLock hold(leafRefs_.lock);
        list = leafRefs_.newArray(count);
    }
    for (int i = 0; i < count; ++i) list[i] = records[size_t(i)].face;
    node->set(uint32_t(count), uint64_t(reinterpret_cast<uintptr_t>(list)) | 3u);
    leafCount_.fetch_add(1, std::memory_order_relaxed);
    levelSum_.fetch_add(level, std::memory_order_relaxed);
}

// Splits on the top third of records into the left side, with right-side records pushed above
// rightStart on spill (or into a helper's records) and popped after the left recursion. level
// rises only for non-empty-space splits, while depth counts every split.
void SDTree::buildNode(SDTreeNode* node, const StaticBox& cell, std::vector<SDBuildRecord>& records,
                       std::vector<SDBuildRecord>& spill, int level, int depth, bool poll) {
    atomicMax(maxLevel_, level);
    atomicMax(depthReached_, depth);
    const size_t count = records.size();
    if (count == 0 || aborted(poll)) return;

    StaticBox fb;
    for (const SDBuildRecord& r : records) fb.expand(r.box);
    const double k = leafFactor;
    // The leaf limit grows with level and grows faster past maxDepth / 2. With k = 1 and maxDepth
    // = 20, level 3 allows 4 faces, and level 12 allows (12 - 10 + 1) · 12 + 1 = 37.
    const double limit = (2 * level < maxDepth) ? level * k + 1.0 : (level - maxDepth / 2 + 1) * double(level) * k + 1.0;
    const double minSize = std::max(double(minCellSize), 1e-6);
    const Vector ext = cell.pmax - cell.pmin;
    const double diag2 = double(ext.x) * ext.x + double(ext.y) * ext.y + double(ext.z) * ext.z;
    if (fb.isEmpty() || double(count) <= double(int64_t(limit)) || depth > maxDepth || diag2 < minSize * minSize) {
        makeLeaf(node, records, level);
        return;
    }

    double best = INFINITY;
    int bestAxis = -1, childLevel = level;
    float bestPos = 0.0f;
    bool bestKeepsAll = false; // every record on both sides
    for (int a = 0; a < 3; ++a) {
        const float fmin = axisMin(fb, a), fmax = axisMax(fb, a);
        // Axes on which the faces are flat, with extent below 1e-6, offer no split.
        if (!(double(fmax) - fmin >= 1e-6)) continue;
        const float cmin = axisMin(cell, a), cmax = axisMax(cell, a);
        const float a1 = axisOf(ext, (a + 1) % 3), a2 = axisOf(ext, (a + 2) % 3);
        // SA(x) is half the surface area of a box with extent x on axis a and the cell's extents
        // on the other two axes: x·a1 + x·a2 + a1·a2.
        auto SA = [&](float x) { return (x + a2) * a1 + x * a2; };
        const float n = float(count);
        // An empty-space cut at the face bound costs only the occupied part. Keeping childLevel
        // unchanged means such cuts do not raise the leaf limit.
        if (fmin > cmin) {
            const double cost = double(SA(cmax - fmin) * n);
            if (cost < best) best = cost, bestAxis = a, bestPos = fmin, childLevel = level, bestKeepsAll = false;
        }
        if (fmax < cmax) {
            const double cost = double(SA(fmax - cmin) * n);
            if (cost < best) best = cost, bestAxis = a, bestPos = fmax, childLevel = level, bestKeepsAll = false;
        }
        // Two more candidates: the middle of the face extent, and the face-box boundary nearest to
        // it.
        const float mid = 0.5f * (fmin + fmax);
        float nearest = 0.0f;
        double nearDist = 1e18;
        for (const SDBuildRecord& r : records) {
            const double dlo = std::fabs(double(axisMin(r.box, a)) - mid);
            if (dlo < nearDist) nearDist = dlo, nearest = axisMin(r.box, a);
            const double dhi = std::fabs(double(axisMax(r.box, a)) - mid);
            if (dhi < nearDist) nearDist = dhi, nearest = axisMax(r.box, a);
        }
        size_t lm = 0, rm = 0, ln = 0, rn = 0;
        for (const SDBuildRecord& r : records) {
            const float lo = axisMin(r.box, a), hi = axisMax(r.box, a);
            // A box spanning the plane counts on both sides. One ending exactly at the plane
            // counts left only, and one starting at the plane counts right only.
            rm += hi > mid;
            lm += (hi <= mid || lo < mid);
            rn += hi > nearest;
            ln += (hi <= nearest || lo < nearest);
        }
        const double costMid = double(SA(mid - cmin) * float(lm) + SA(cmax - mid) * float(rm));
        // Using <= lets ties go to the later candidate, so median or nearest splits beat an
        // empty-space cut of equal cost.
        if (costMid <= best)
            best = costMid, bestAxis = a, bestPos = mid, childLevel = level + 1, bestKeepsAll = lm == count && rm == count;
        const double costNear = double(SA(nearest - cmin) * float(ln) + SA(cmax - nearest) * float(rn));
        if (costNear <= best)
            best = costNear, bestAxis = a, bestPos = nearest, childLevel = level + 1,
            bestKeepsAll = ln == count && rn == count;
    }
    // A plane that every record straddles separates nothing: splitting there
    // would double the records at each level until the depth limit.
    if (bestAxis < 0 || bestKeepsAll) {
        makeLeaf(node, records, level);
        return;
    }

    const int a = bestAxis;
    const float plane = bestPos;
    // The split value's float bits are stored in the node, with the axis in the pointer's low
    // bits.
    SDTreeNodePair* pair = nodes_.lockedNewElement();
    pair->node[0] = SDTreeNode();
    pair->node[1] = SDTreeNode();
    uint32_t bits;
    std::memcpy(&bits, &plane, 4);
    node->set(bits, uint64_t(reinterpret_cast<uintptr_t>(pair)) | uint64_t(a));
    StaticBox leftCell = cell, rightCell = cell;
    axisOf(leftCell.pmax, a) = plane;
    axisOf(rightCell.pmin, a) = plane;

    SDBuildThread* helper = nullptr;
    // Work is handed off only for subtrees above kHandOffRecords records, and only if a thread is
    // free.
    if (threadManager_ && count > kHandOffRecords) helper = takeFreeThread();
    // A helper taken is counted as running: given back if this thread fails
    // before it starts, so that the wait for the build threads ends.
    struct HelperHold {
        SDTree* tree;
        SDBuildThread* helper;
        ~HelperHold() {
            if (helper) tree->threadFinished(helper);
        }
    } hold{this, helper};
    // Right-side records go straight into the helper's vector, or onto spill above rightStart.
    std::vector<SDBuildRecord>& right = helper ? helper->records : spill;
    const size_t rightStart = right.size();
    size_t nl = 0;
    // Left records are compacted to the front of records in place. A straddling face is clipped,
    // each side's box is limited to the original box, and empty parts are dropped.
    for (size_t i = 0; i < count; ++i) {
        const SDBuildRecord rec = records[i];
        const float lo = axisMin(rec.box, a), hi = axisMax(rec.box, a);
        if (hi <= plane) {
            records[nl++] = rec;
        } else if (lo >= plane) {
            right.push_back(rec);
        } else {
            StaticBox below, above;
            clipFace(*rec.face, a, plane, below, above);
            const StaticBox b = intersectBoxes(below, rec.box), t = intersectBoxes(above, rec.box);
            if (!t.isEmpty()) right.push_back(SDBuildRecord{rec.face, t});
            if (!b.isEmpty()) records[nl++] = SDBuildRecord{rec.face, b};
        }
    }
    records.resize(nl);
    const size_t nr = right.size() - rightStart;

    if (helper) {
        helper->cell = rightCell;
        helper->node = &pair->node[1];
        helper->level = childLevel;
        helper->depth = depth + 1;
        // Clearing the hold means run, not this scope, calls threadFinished for the helper.
        hold.helper = nullptr;
        startThread(helper);
        buildNode(&pair->node[0], leftCell, records, spill, childLevel, depth + 1, poll);
        return;
    }
    buildNode(&pair->node[0], leftCell, records, spill, childLevel, depth + 1, poll);
    if (aborted(false)) {
        // On abort, the right records pushed here are popped so that spill stays a stack.
        spill.resize(rightStart);
        return;
    }
    // records is free again after the left recursion; the right set moves into it and off spill.
    records.assign(spill.begin() + std::ptrdiff_t(rightStart), spill.begin() + std::ptrdiff_t(rightStart + nr));
    spill.resize(rightStart);
    buildNode(&pair->node[1], rightCell, records, spill, childLevel, depth + 1, poll);
}

// --- traversal -----------------------------------------------------------------------------------

int SDTree::intersect(const double origin[3], const float direction[3], double tmin, double tmax, SDTreeHit* hit,
                      int mode, int skipId, int idOffset) const {
    // hit->t starts at the smaller of 1e30 and tmax; a null face means no hit.
    hit->t = 1e30;
    if (tmax < hit->t) hit->t = tmax;
    hit->face = nullptr;
    if (!root_) return 0;
    SDTreeRay r;
    for (int k = 0; k < 3; ++k) {
        r.origin[k] = origin[k];
        r.direction[k] = direction[k];
        // A zero direction component gives an infinite inverse, which is clamped to ±1e18.
        // nearChild is 1 when the inverse is negative, since the ray then meets the upper child
        // first.
        float inv = 1.0f / direction[k];
        if (inv > 1e18f) inv = 1e18f;
        if (inv < -1e18f) inv = -1e18f;
        r.invDirection[k] = inv;
        r.nearChild[k] = inv < 0.0f ? 1 : 0;
    }
    r.tmin = r.requestedTmin = tmin;
    r.tmax = r.requestedTmax = tmax;
    r.skipId = skipId;
    r.hit = hit;
    r.mode = mode;
    r.idOffset = idOffset;
    return traverse(r);
}

int SDTree::traverse(SDTreeRay& r) const {
    double tmin = r.tmin, tmax = r.tmax;
    // Slab test against the widened tree bounds. The rejection below allows a relative slack of
    // 2^-20.
    for (int a = 0; a < 3; ++a) {
        const double lo = axisMin(bounds_, a), hi = axisMax(bounds_, a);
        const double entry = r.nearChild[a] ? hi : lo, exit = r.nearChild[a] ? lo : hi;
        tmin = std::max(tmin, (entry - r.origin[a]) * r.invDirection[a]);
        tmax = std::min(tmax, (exit - r.origin[a]) * r.invDirection[a]);
    }
    if (tmin > tmax * (1.0 + 1.0 / 1048576.0)) return 0;

    struct Entry {
        const SDTreeNode* node;
        double tmin, tmax;
    };
    // One entry per inner node on a path: the built depth bounds it.
    Entry local[72];
    std::vector<Entry> heap;
    // depthReached_ + 2 entries are needed; beyond 72, a heap buffer is used.
    const size_t need = size_t(depthReached_.load(std::memory_order_relaxed)) + 2;
    Entry* stack = local;
    if (need > 72) {
        heap.resize(need);
        stack = heap.data();
    }
    size_t top = 0;
    int (*test)(const SubFace*, SDTreeRay*, void*) =
        r.mode == 1 ? intersectSubFaceFront : r.mode == 2 ? intersectSubFaceBack : intersectSubFace;
    const SDTreeNode* node = root_;
    int any = 0;
    for (;;) {
        while (!node->isLeaf()) {
            const int a = node->axis();
            const double t = (double(node->split()) - r.origin[a]) * r.invDirection[a];
            const SDTreeNode* kids = node->children();
            const int nearIdx = r.nearChild[a];
            // A positive product means t lies outside [tmin, tmax], so only one child is visited.
            // Otherwise the far child is pushed with [t, tmax] and the walk continues near with
            // [tmin, t].
            if (float((t - tmax) * (t - tmin)) > 0.0f) {
                node = t < tmin ? &kids[1 - nearIdx] : &kids[nearIdx];
            } else {
                stack[top++] = Entry{&kids[1 - nearIdx], t, tmax};
                tmax = t;
                node = &kids[nearIdx];
            }
        }
        const int32_t count = node->count();
        if (count > 0) {
            // The face test interval is padded by 1e-5 relative plus 1e-5 absolute, but never
            // below the requested tmin or beyond the current hit.
            r.tmin = std::max(r.requestedTmin, tmin * 0.99999 - 1e-5);
            r.tmax = std::min(tmax * 1.00001 + 1e-5, r.hit->t);
            SubFace* const* faces = node->faces();
            // Faces are tested from last to first. any records whether some face in any leaf was
            // hit.
            for (int32_t i = count - 1; i >= 0; --i) any |= test(faces[i], &r, testContext);
        }
        if (top == 0) break;
        --top;
        node = stack[top].node;
        tmin = stack[top].tmin;
        tmax = stack[top].tmax;
        // A popped entry starting beyond the current hit ends the walk, since entries beneath it
        // start later along the ray.
        if (tmin > r.hit->t) break;
    }
    return any;
}

} // namespace ZkUtils
