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
class EdgeQueue {
public:
    Table<EdgeEntry> heap;
    HashMap<EdgeKey, int> index;

    EdgeQueue() { heap.step = -1; }
    ~EdgeQueue() { heap.freeMem(); }
    EdgeQueue(const EdgeQueue&) = delete;
    EdgeQueue& operator=(const EdgeQueue&) = delete;

    bool empty() const { return heap.count == 0; }
    int size() const { return heap.count; }
    const EdgeEntry& first() const { return heap.data[0]; }
    // Heap position of the edge, or -1 when it is not queued.
    int position(int low, int high);

    void push(const EdgeEntry& e);
    EdgeEntry pop();
    void remove(int low, int high);
    void replace(int position, const EdgeEntry& e);
    void clear();

    static bool less(const EdgeEntry& a, const EdgeEntry& b);

private:
    void restore(int i);
    void record(int i);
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
};
