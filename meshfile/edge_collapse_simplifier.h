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
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/hashmap.h"
#include "meshfile/simplifier_mesh.h"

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

// Min-heap of edges ordered by cost, then lowVertex, then highVertex (a NaN
// cost compares like an equal one), with an index from the edge to its heap
// position. Every edge is queued at most once.
// The index maps an edge to a slot that stays with the entry while it is
// queued; the slot knows the entry's heap position. Moving entries inside the
// heap therefore updates two plain arrays, and the hash map is touched only
// when an edge enters or leaves the queue.
class EdgeQueue {
public:
    Table<EdgeEntry> heap;
    HashMap<EdgeKey, int> index;  // edge -> slot

    EdgeQueue() {
        heap.step = -1;
        heapSlot.step = -1;
        slotPosition.step = -1;
        freeSlots.step = -1;
    }
    EdgeQueue(const EdgeQueue&) = delete;
    EdgeQueue& operator=(const EdgeQueue&) = delete;

    bool empty() const { return heap.count == 0; }
    int size() const { return heap.count; }
    const EdgeEntry& first() const { return heap.data[0]; }
    // Heap position of the edge, or -1 when it is not queued.
    int position(int low, int high) const {
        auto it = index.find(EdgeKey{low, high});
        return it.node ? slotPosition.data[it.node->value] : -1;
    }

    void push(const EdgeEntry& e);
    EdgeEntry pop();
    void remove(int low, int high);
    void replace(int position, const EdgeEntry& e);
    void clear();

    static bool less(const EdgeEntry& a, const EdgeEntry& b) {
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
    void swapEntries(int i, int j);
    int takeSlot();
    void removeAt(int p);

    Table<int> heapSlot;      // slot of the entry at each heap position
    Table<int> slotPosition;  // heap position of each slot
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
    double key() const { return queue.empty() ? 1e99 : queue.first().cost; }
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

    void addEdgeCandidate(EdgeQueue& queue, int a, int b);
    void removeFaceEdges(EdgeQueue& queue, const SimplifierFace& f, int key);
    bool removeFaceFromVertex(int vertex, int face);
    void removeFace(int face);

private:
    void freeVertexFaces();
    EdgeKeySet revisit;
};
