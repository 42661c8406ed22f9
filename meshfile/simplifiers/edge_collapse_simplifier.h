// Edge-collapse simplifier.
//
// Contract: one end of an edge moves onto the other, the faces holding both
// ends disappear, and the cheapest queued edge goes first. The cost of a
// collapse is the area-weighted distance of the kept vertex from the planes of
// the faces that move, plus, for an edge with both ends on the border, the
// edge's length times the area of a face on it. An edge with exactly one border
// end always keeps that end. Positions never move: every output vertex is an
// input vertex.
// The mesh is split into its connected pieces (patches, a union-find over the
// faces); each patch has its own indexed min-heap of edges, and a heap of
// patches keyed by their cheapest edge picks the patch that collapses next.
// A patch whose queue runs dry stops, so the result may keep more faces than
// asked; once a patch has reached its share it still collapses every edge of
// cost 0. Everything runs on the calling thread.
// Two checks guard the shape where the cost cannot see a change (in a flat
// region every collapse inside the plane costs 0): a collapse that would turn
// a remaining face over or make it degenerate is refused, and so is a
// collapse of cost 0 between two border vertices unless the moving vertex
// lies on the straight line between its two border neighbours and moves
// onto one of them. A refused edge leaves its queue and is never queued
// again, so every pass ends.
#pragma once

#include <cstdint>
#include <vector>

#include "meshfile/simplifiers/simplifier_mesh.h"

struct EdgeEntry {
    int lowVertex;
    int highVertex;
    double cost;
    int target;  // the end that stays
};

// Key of an edge in the queue index: (lowVertex, highVertex).
struct EdgeKey {
    int low;
    int high;
    bool operator==(const EdgeKey& o) const { return low == o.low && high == o.high; }
};

// Open-addressing map from an edge to its queue slot: linear probing over a
// power-of-two table, deletion by shifting the following run back, so there
// are no tombstones and a lookup touches one or two cache lines.
class EdgeSlotIndex {
public:
    int find(int low, int high) const {
        if (count == 0)
            return -1;
        const uint64_t key = pack(low, high);
        for (uint32_t i = home(key);; i = (i + 1) & mask) {
            const Cell& c = cells[i];
            if (c.key == key)
                return c.slot;
            if (c.key == emptyKey)
                return -1;
        }
    }
    // Adds the edge, or gives it the slot when it is present.
    void insert(int low, int high, int slot);
    void erase(int low, int high);
    void clear();
    int size() const { return count; }

private:
    struct Cell {
        uint64_t key;
        int slot;
    };
    static const uint64_t emptyKey = ~0ull;
    static uint64_t pack(int low, int high) { return ((uint64_t)(uint32_t)low << 32) | (uint32_t)high; }
    uint32_t home(uint64_t key) const { return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> shift); }
    void grow();

    std::vector<Cell> cells;
    uint32_t mask = 0;
    int shift = 64;
    int count = 0;
};

// Map from an edge to its queue slot kept beside the edge's lower vertex: a
// 64-byte line per vertex holds up to seven of the edges it is the lower end
// of; more go to an open-addressing index. Neighbouring vertices have nearby
// lines, so the lookups of one collapse share a few cache lines. One map
// serves all the queues of a pass (an edge lies in one patch only).
class EdgeAdjacency {
public:
    void reset(int numVertices);
    int find(int low, int high) const {
        const Line& l = lines[(size_t)low];
        for (int i = 0; i < l.inlineCount; ++i)
            if (l.entries[i].high == high)
                return l.entries[i].slot;
        return l.overflowCount > 0 ? overflow.find(low, high) : -1;
    }
    void insert(int low, int high, int slot);
    void erase(int low, int high);
    void prefetch(int low) const { __builtin_prefetch(&lines[(size_t)low]); }

private:
    struct Pair {
        int high;
        int slot;
    };
    enum { inlineCapacity = 7 };
    struct alignas(64) Line {
        int inlineCount;
        int overflowCount;
        Pair entries[inlineCapacity];
    };
    std::vector<Line> lines;
    EdgeSlotIndex overflow;
};

// The two directed plane-distance sums of a queued edge (toward its low and
// toward its high end), each with the change stamp of the moving end it was
// summed for; a stamp of 0 marks a sum not yet known.
struct EdgeCostCache {
    double towardLow;
    double towardHigh;
    uint32_t towardLowStamp;
    uint32_t towardHighStamp;
};

// Min-heap of edges ordered by cost, then lowVertex, then highVertex (a NaN
// cost compares like an equal one), with an index from the edge to its heap
// position. Every edge is queued at most once.
// The index maps an edge to a slot that stays with the entry while it is
// queued; the slot knows the entry's heap position. Moving entries inside the
// heap therefore updates two plain arrays, and the index is touched only when
// an edge enters or leaves the queue. Each slot also holds the edge's cached
// directed cost sums (see EdgeCostCache), cleared when the slot is taken or
// its edge changes.
class EdgeQueue {
public:
    // A heap entry: an EdgeEntry's fields packed with the entry's slot into
    // 24 bytes.
    struct Queued {
        double cost;
        int lowVertex;
        int highVertex;
        int target;
        int slot;
        EdgeEntry entry() const { return EdgeEntry{lowVertex, highVertex, cost, target}; }
        void set(const EdgeEntry& e) {
            cost = e.cost;
            lowVertex = e.lowVertex;
            highVertex = e.highVertex;
            target = e.target;
        }
    };
    Table<Queued> heap;

    EdgeQueue() {
        heap.step = -1;
        slotPosition.step = -1;
        slotCache.step = -1;
        freeSlots.step = -1;
    }
    EdgeQueue(const EdgeQueue&) = delete;
    EdgeQueue& operator=(const EdgeQueue&) = delete;

    bool empty() const { return heap.count == 0; }
    int size() const { return heap.count; }
    EdgeEntry first() const { return heap.data[0].entry(); }
    double firstCost() const { return heap.data[0].cost; }
    // Heap position of the edge, or -1 when it is not queued.
    int position(int low, int high) const {
        const int slot = slotOf(low, high);
        return slot >= 0 ? slotPosition.data[slot] : -1;
    }
    // Slot of the edge, or -1 when it is not queued.
    int slotOf(int low, int high) const { return shared ? shared->find(low, high) : index.find(low, high); }
    int slotPositionOf(int slot) const { return slotPosition.data[slot]; }
    int slotAt(int position) const { return heap.data[position].slot; }
    EdgeCostCache& cacheOf(int slot) { return slotCache.data[slot]; }
    void prefetchSlot(int slot) const {
        __builtin_prefetch(&slotCache.data[slot]);
        __builtin_prefetch(&heap.data[slotPosition.data[slot]]);
    }

    // From now on the queue records its edges in the given map, shared with
    // other queues, instead of its own index. Only for an empty queue.
    void shareIndex(EdgeAdjacency* map) { shared = map; }
    EdgeAdjacency* sharedIndex() const { return shared; }

    // Returns the slot the entry was given.
    int push(const EdgeEntry& e);
    EdgeEntry pop();
    void remove(int low, int high);
    void replace(int position, const EdgeEntry& e);
    void clear();

    template <class A, class B>
    static bool less(const A& a, const B& b) {
        if (a.cost < b.cost)
            return true;
        if (b.cost < a.cost)
            return false;
        if (a.lowVertex != b.lowVertex)
            return a.lowVertex < b.lowVertex;
        return a.highVertex < b.highVertex;
    }

private:
    void restore(int i);
    int takeSlot();
    void removeAt(int p);

    void indexInsert(int low, int high, int slot) {
        if (shared)
            shared->insert(low, high, slot);
        else
            index.insert(low, high, slot);
    }
    void indexErase(int low, int high) {
        if (shared)
            shared->erase(low, high);
        else
            index.erase(low, high);
    }

    bool sawNaN = false;      // an entry with a NaN cost has been queued
    EdgeSlotIndex index;      // edge -> slot, unless shared
    EdgeAdjacency* shared = nullptr;
    Table<int> slotPosition;  // heap position of each slot
    Table<EdgeCostCache> slotCache;
    Table<int> freeSlots;
};

// Small set of edges, emptied in constant time: the edges one collapse revisits.
class EdgeKeySet {
public:
    void clear();
    void insert(EdgeKey key);
    int size() const { return (int)keys.size(); }
    const EdgeKey& operator[](int i) const { return keys[i]; }

private:
    void grow();
    std::vector<EdgeKey> keys;  // in insertion order
    std::vector<EdgeKey> table;
    std::vector<uint32_t> stamp;  // slot is used when it equals generation
    uint32_t generation = 1;
};

class EdgeCollapseSimplifier;

class CollapsePatch {
public:
    int root;
    int faceCount;
    EdgeQueue queue;
    SimplifierMesh* mesh;
    EdgeCollapseSimplifier* simplifier;
    Table<int>* collapseParent;

    CollapsePatch(int root, SimplifierMesh* mesh, EdgeCollapseSimplifier* simplifier, Table<int>* collapseParent)
        : root(root), faceCount(0), mesh(mesh), simplifier(simplifier), collapseParent(collapseParent) {}

    void addFace(const SimplifierFace& f);
    void addAllFaces();
    int collapseNext();
    void finish(int targetFaces);
    // Heap key: the cost of the first queued edge, 1e99 with an empty queue.
    double key() const { return queue.empty() ? 1e99 : queue.firstCost(); }
};

class EdgeCollapseSimplifier : public ZkUtils::Simplifier {
public:
    Table<int> componentParent;
    Table<char> border;
    Table<int>* vertexFaces;  // one list per vertex
    int numVertexFaces;

    explicit EdgeCollapseSimplifier(SimplifierMesh* mesh);
    ~EdgeCollapseSimplifier() override;

    void simplify(int targetFaces) override;
    void setup();
    EdgeEntry makeCandidate(int a, int b);
    double collapseCost(const EdgeEntry& e);
    int collapse(EdgeQueue& queue, const EdgeEntry& e, Table<int>& collapseParent);
    void addFaceEdges(EdgeQueue& queue, const SimplifierFace& f, int key);
    void writeResult(Table<int>& collapseParent, float scale, const ZkUtils::StaticBox& box);
    // False when the entry's collapse would turn a remaining face over or make
    // it degenerate, or when it is a collapse of cost 0 between two border
    // vertices that would change the outline (see the contract above).
    bool collapseKeepsShape(const EdgeEntry& e) const;
    // Marks the edge as refused: it is never queued again during the pass.
    void refuse(int low, int high) { refused.insert(low, high, 0); }
    bool isRefused(int low, int high) const { return refused.find(low, high) >= 0; }

    void addEdgeCandidate(EdgeQueue& queue, int a, int b);
    void removeFaceEdges(EdgeQueue& queue, const SimplifierFace& f, int key);
    bool removeFaceFromVertex(int vertex, int face);
    void removeFace(int face);

    // Face corners with the first corner's position and the stored normal
    // beside them: what a cost sum reads, in one record per face. Made from
    // the mesh's faces by setup; the collapses edit these records only, and
    // writeResult copies corners and normals back into the mesh.
    // The normal is held widened to double (exactly), as the sums use it.
    struct CostFace {
        int v[3];
        float c0[3];
        double n[3];
    };

private:
    void freeVertexFaces();
    // Sum of the plane distances of position t over the faces in the list of
    // moving that hold exactly one of low and high, in list order.
    double planeSum(int moving, int low, int high, const ZkUtils::Vector& t) const;
    // Length of the edge times the area of the last face in low's list on it.
    float borderTerm(int low, int high) const;
    // makeCandidate, reusing a directed sum whose moving end has not changed
    // since the cache took it (cache may be null).
    EdgeEntry candidate(int a, int b, EdgeCostCache* cache);
    void syncCostFace(int face);
    void touch(int vertex) { vertexStamp[vertex] = stampClock; }

    EdgeKeySet revisit;
    EdgeSlotIndex refused;  // edges refused by collapseKeepsShape
    std::vector<CostFace> costFaces;
    // Per vertex: the clock value of the last change to its face list or to
    // any face in it (corners, normal). A cached sum for a moving end stays
    // valid while this is unchanged.
    std::vector<uint32_t> vertexStamp;
    uint32_t stampClock = 1;
};
