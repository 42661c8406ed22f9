// Edge-collapse simplifier: patches, indexed edge heaps, collapses, result.
#include "meshfile/edge_collapse_simplifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

using ZkUtils::StaticBox;
using ZkUtils::Vector;

namespace {

// True when v is one of f's three corners. A face whose corners have all been set to one vertex
// matches only that vertex.
inline bool hasCorner(const SimplifierFace& f, int v) {
    return f.vertices[0] == v || f.vertices[1] == v || f.vertices[2] == v;
}

// Number of corners of f that are a or b.
inline int cornersAmong(const SimplifierFace& f, int a, int b) {
    // Repeated corners each count, so a face (a, a, b) gives 3. Callers test for exactly 2 to pick
    // the live faces that hold both ends of an edge.
    int k = 0;
    for (int i = 0; i < 3; ++i)
        if (f.vertices[i] == a || f.vertices[i] == b)
            ++k;
    return k;
}

// Fails for faces that a collapse or removeFace has flattened. writeResult drops those faces, and
// collapse neither counts nor relinks them.
inline bool distinctCorners(const SimplifierFace& f) {
    return f.vertices[0] != f.vertices[1] && f.vertices[1] != f.vertices[2] && f.vertices[0] != f.vertices[2];
}

// Orders the pair so the same undirected edge always gets the same key. For example, edgeKey(7, 3)
// and edgeKey(3, 7) both give {3, 7}.
inline EdgeKey edgeKey(int a, int b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// The corner pairs of a face, in queueing order.
const int faceEdges[3][2] = {{0, 1}, {1, 2}, {0, 2}};

// Heap of patches (1-based), keyed by each patch's cheapest queued edge.
class PatchHeap {
public:
    // Slot 0 is never used, so with room 4 the array needs 5 entries. The parent of slot i is slot
    // i / 2, and its children are 2i and 2i + 1.
    PatchHeap() : items(new CollapsePatch*[5]), room(4), count(0) {}
    ~PatchHeap() { delete[] items; }
    PatchHeap(const PatchHeap&) = delete;
    PatchHeap& operator=(const PatchHeap&) = delete;

    bool empty() const { return count == 0; }

    // Room doubles when the heap is full, so a run of pushes costs amortised constant copying plus
    // the rise.
    void push(CollapsePatch* p) {
        if (count == room)
            reallocate(room * 2);
        items[++count] = p;
        rise(count);
    }

    // The hole at the top sinks toward the smaller child while it has a child
    // before the last patch; the last patch then fills it and rises.
    CollapsePatch* pop() {
        // Callers check empty() first: there is no guard here. A child index must stay below last,
        // because the entry at last is the one that refills the hole.
        CollapsePatch* top = items[1];
        const int last = count;
        int hole = 1;
        while (2 * hole < last) {
            int c = 2 * hole;
            if (c + 1 < last && items[c + 1]->key() < items[c]->key())
                ++c;
            items[hole] = items[c];
            hole = c;
        }
        CollapsePatch* moved = items[last];
        --count;
        // hole equals last only when the heap held one patch. Then nothing is moved.
        if (hole != last) {
            items[hole] = moved;
            rise(hole);
        }
        // Shrinks once three quarters of the room are unused, but never below room 8. For example,
        // room 64 with 16 patches left becomes room 32, and room 16 with 4 left stays as it is.
        if (count > 4 && count * 4 <= room)
            reallocate(count * 2);
        return top;
    }

private:
    void rise(int i) {
        while (i > 1 && items[i]->key() < items[i / 2]->key()) {
            std::swap(items[i], items[i / 2]);
            i /= 2;
        }
    }
    void reallocate(int newRoom) {
        CollapsePatch** n = new CollapsePatch*[(size_t)newRoom + 1];
        for (int i = 1; i <= count; ++i)
            n[i] = items[i];
        delete[] items;
        items = n;
        room = newRoom;
    }

    CollapsePatch** items;
    int room;
    int count;
};

}  // namespace

// -------------------------------------------------------------- EdgeKeySet

namespace {
// Mixes both vertex indices into one word. Callers mask it with size − 1, which works as a modulo
// because the table size is always a power of two: 256, then doubled.
inline uint32_t edgeSlotHash(EdgeKey k) {
    return (uint32_t)k.low * 0x9E3779B1u ^ (uint32_t)k.high * 0x85EBCA77u;
}
}  // namespace

void EdgeKeySet::clear() {
    // Bumping the generation empties every slot at once without touching the table. A slot counts
    // as full only while its stamp equals the current generation.
    keys.clear();
    // When the counter wraps to 0, old stamps could match again, so every stamp is zeroed and
    // counting restarts at 1.
    if (++generation == 0) {
        std::fill(stamp.begin(), stamp.end(), 0u);
        generation = 1;
    }
}

void EdgeKeySet::grow() {
    // Rebuilds at double size and re-places every stored key by linear probing. Keys are already
    // unique, so no equality test is needed.
    const size_t n = table.empty() ? 256 : table.size() * 2;
    table.assign(n, EdgeKey{0, 0});
    stamp.assign(n, 0u);
    generation = 1;
    const uint32_t mask = (uint32_t)n - 1;
    for (const EdgeKey& k : keys) {
        uint32_t h = edgeSlotHash(k) & mask;
        while (stamp[h] == generation)
            h = (h + 1) & mask;
        table[h] = k;
        stamp[h] = generation;
    }
}

void EdgeKeySet::insert(EdgeKey key) {
    // Keeps the table at most half full. For example, with 256 slots and 128 keys, the 129th
    // insert asks for 258 and grows the table to 512. An empty table grows to 256 on its first
    // insert.
    if (2 * (keys.size() + 1) > table.size())
        grow();
    const uint32_t mask = (uint32_t)table.size() - 1;
    uint32_t h = edgeSlotHash(key) & mask;
    while (stamp[h] == generation) {
        // A duplicate is dropped. As a result, keys holds each edge once, in first-insertion
        // order, and collapse reads it through size() and [].
        if (table[h] == key)
            return;
        h = (h + 1) & mask;
    }
    table[h] = key;
    stamp[h] = generation;
    keys.push_back(key);
}

// ---------------------------------------------------------------- EdgeQueue

int EdgeQueue::takeSlot() {
    // A slot is a stable handle for an entry while the entry moves through the heap. The most
    // recently freed slot is reused first.
    if (freeSlots.count > 0) {
        const int slot = freeSlots.data[freeSlots.count - 1];
        freeSlots.setCount(freeSlots.count - 1, false);
        return slot;
    }
    const int slot = slotPosition.count;
    slotPosition.setCount(slot + 1, false);
    return slot;
}

// Heap entries and their slots move together, and slotPosition follows them. This keeps the index,
// which maps an edge to its slot, and from there to its heap position, correct after every move.
void EdgeQueue::swapEntries(int i, int j) {
    std::swap(heap.data[i], heap.data[j]);
    std::swap(heapSlot.data[i], heapSlot.data[j]);
    slotPosition.data[heapSlot.data[i]] = i;
    slotPosition.data[heapSlot.data[j]] = j;
}

// Sifts up first and then down, so it works whether the entry at i got cheaper or dearer. After an
// upward move, the downward loop stops at once.
void EdgeQueue::restore(int i) {
    const EdgeEntry* h = heap.data;
    while (i > 0) {
        const int parent = (i - 1) / 2;
        if (!less(h[i], h[parent]))
            break;
        swapEntries(i, parent);
        i = parent;
    }
    const int n = heap.count;
    for (;;) {
        int c = 2 * i + 1;
        if (c >= n)
            break;
        if (c + 1 < n && less(h[c + 1], h[c]))
            ++c;
        if (!less(h[c], h[i]))
            break;
        swapEntries(i, c);
        i = c;
    }
}

void EdgeQueue::push(const EdgeEntry& e) {
    // Drops any entry already queued for the same edge, so the queue holds at most one entry per
    // edge.
    remove(e.lowVertex, e.highVertex);
    const int slot = takeSlot();
    index.insert(EdgeKey{e.lowVertex, e.highVertex}, slot);
    const int i = heap.count;
    heap.setCount(i + 1, false);
    heapSlot.setCount(i + 1, false);
    heap.data[i] = e;
    heapSlot.data[i] = slot;
    slotPosition.data[slot] = i;
    restore(i);
}

// Takes the entry at p out of the heap (its index entry already gone): the last
// entry moves into its place and the heap is restored from there.
void EdgeQueue::removeAt(int p) {
    // The slot is freed even though the entry's index record has already been erased by the
    // caller.
    freeSlots.append(heapSlot.data[p]);
    const int last = heap.count - 1;
    if (p != last) {
        heap.data[p] = heap.data[last];
        heapSlot.data[p] = heapSlot.data[last];
        slotPosition.data[heapSlot.data[p]] = p;
    }
    heap.setCount(last, false);
    heapSlot.setCount(last, false);
    if (p != last)
        restore(p);
}

// Only valid on a non-empty queue. It returns the entry that less() orders first.
EdgeEntry EdgeQueue::pop() {
    const EdgeEntry e = heap.data[0];
    index.erase(EdgeKey{e.lowVertex, e.highVertex});
    removeAt(0);
    return e;
}

void EdgeQueue::remove(int low, int high) {
    // A missing edge is a no-op, so callers may remove edges that were never queued.
    auto it = index.find(EdgeKey{low, high});
    if (!it.node)
        return;
    const int p = slotPosition.data[it.node->value];
    index.erase(it);
    removeAt(p);
}

void EdgeQueue::replace(int p, const EdgeEntry& e) {
    const EdgeEntry& old = heap.data[p];
    // When collapse renames an endpoint, the index record moves to the new edge but keeps the same
    // slot. The caller has already checked that the new edge is not queued.
    if (old.lowVertex != e.lowVertex || old.highVertex != e.highVertex) {
        index.erase(EdgeKey{old.lowVertex, old.highVertex});
        index[EdgeKey{e.lowVertex, e.highVertex}] = heapSlot.data[p];
    }
    heap.data[p] = e;
    restore(p);
}

void EdgeQueue::clear() {
    heap.freeMem();
    heapSlot.freeMem();
    slotPosition.freeMem();
    freeSlots.freeMem();
    index.clear();
}

// ------------------------------------------------------------ CollapsePatch

void CollapsePatch::addFace(const SimplifierFace& f) {
    // Key -1 queues all three edges of the face, skipping degenerate or already queued edges.
    simplifier->addFaceEdges(queue, f, -1);
    ++faceCount;
}

void CollapsePatch::addAllFaces() {
    // With root -1 every face joins the patch. Otherwise only faces whose first corner lies in the
    // patch's connected component join it.
    for (int i = 0; i < mesh->faces.count; ++i) {
        const SimplifierFace& f = mesh->faces.data[i];
        if (root == -1 || unionFindRoot(simplifier->componentParent, f.vertices[0]) == root)
            addFace(f);
    }
}

int CollapsePatch::collapseNext() {
    // A patch whose faces are all gone has nothing left to collapse, so its queue is dropped and
    // the patch drains.
    if (faceCount == 0)
        queue.clear();
    if (queue.empty())
        return 0;
    const EdgeEntry e = queue.pop();
    Table<int>& parent = *collapseParent;
    // Stale entries are discarded and cost no faces: an endpoint already merged into another
    // vertex no longer has itself as its root in collapseParent.
    if (unionFindRoot(parent, e.lowVertex) != e.lowVertex || unionFindRoot(parent, e.highVertex) != e.highVertex)
        return 0;
    const Table<char>& border = simplifier->border;
    const bool bl = border.data[e.lowVertex] != 0;
    const bool bh = border.data[e.highVertex] != 0;
    // A border flag can change after an entry is queued, because collapse ORs the flags into the
    // target. An entry that would now move a border vertex onto an inner one is skipped.
    if (bl != bh && e.target != (bl ? e.lowVertex : e.highVertex))
        return 0;
    const int removed = simplifier->collapse(queue, e, parent);
    faceCount -= removed;
    return removed;
}

void CollapsePatch::finish(int targetFaces) {
    // The patch's own budget. For example, 100 faces with targetFaces 60 allow 40 removals. Once
    // the budget is spent, collapses with cost exactly 0 still go on.
    int64_t budget = (int64_t)faceCount - targetFaces;
    while (!queue.empty()) {
        if (budget <= 0 && queue.first().cost != 0.0)
            break;
        budget -= collapseNext();
    }
}

// --------------------------------------------------- EdgeCollapseSimplifier

EdgeCollapseSimplifier::EdgeCollapseSimplifier(SimplifierMesh* mesh)
    : ZkUtils::Simplifier(mesh), vertexFaces(nullptr), numVertexFaces(0) {
    componentParent.step = -1;
    border.step = -1;
}

EdgeCollapseSimplifier::~EdgeCollapseSimplifier() {
    freeVertexFaces();
    componentParent.freeMem();
    border.freeMem();
}

void EdgeCollapseSimplifier::freeVertexFaces() {
    delete[] vertexFaces;
    vertexFaces = nullptr;
    numVertexFaces = 0;
}

void EdgeCollapseSimplifier::setup() {
    // A componentParent value of -1 marks a component root. Every face then links its three
    // corners into one component.
    const int nv = mesh->vertices.count;
    const int nf = mesh->faces.count;
    componentParent.setCount(nv, true);
    for (int i = 0; i < nv; ++i)
        componentParent.data[i] = -1;
    freeVertexFaces();
    // For each vertex, this lists the faces that use it. Later it is kept current by collapse and
    // removeFaceFromVertex.
    vertexFaces = new Table<int>[(size_t)nv];
    numVertexFaces = nv;
    for (int i = 0; i < nv; ++i)
        vertexFaces[i].step = -1;

    for (int i = 0; i < nf; ++i) {
        const int* v = mesh->faces.data[i].vertices;
        for (int k = 0; k < 3; ++k)
            vertexFaces[v[k]].append(i);
        int r0 = unionFindRoot(componentParent, v[0]);
        int r1 = unionFindRoot(componentParent, v[1]);
        if (r0 != r1)
            componentParent.data[r1] = r0;
        r1 = unionFindRoot(componentParent, v[1]);
        int r2 = unionFindRoot(componentParent, v[2]);
        if (r1 != r2)
            componentParent.data[r2] = r1;
    }

    border.setCount(nv, true);
    for (int i = 0; i < nv; ++i)
        border.data[i] = 0;
    for (int i = 0; i < nf; ++i) {
        SimplifierFace& f = mesh->faces.data[i];
        f.normal = faceNormalSingle(*mesh, f);
        for (const auto& edge : faceEdges) {
            const int a = f.vertices[edge[0]];
            const int b = f.vertices[edge[1]];
            const Table<int>& list = vertexFaces[a];
            bool shared = false;
            // An edge is open when no other face in a's list holds both of its ends. Both ends of
            // an open edge are then flagged as border.
            for (int j = 0; j < list.count && !shared; ++j)
                if (list.data[j] != i && cornersAmong(mesh->faces.data[list.data[j]], a, b) >= 2)
                    shared = true;
            if (!shared) {
                border.data[a] = 1;
                border.data[b] = 1;
            }
        }
    }
}

// The moving vertex is the end that is not the target. Each face of the moving vertex that holds
// only one end survives the collapse, and each adds the planeDistance of the target's position.
double EdgeCollapseSimplifier::collapseCost(const EdgeEntry& e) {
    const int low = e.lowVertex;
    const int high = e.highVertex;
    const int moving = e.target == low ? high : low;
    const Vector& t = mesh->vertices.data[e.target];
    double cost = 0.0;
    const Table<int>& list = vertexFaces[moving];
    for (int i = 0; i < list.count; ++i) {
        const SimplifierFace& f = mesh->faces.data[list.data[i]];
        if (hasCorner(f, low) != hasCorner(f, high))
            cost += planeDistance(f, t);
    }
    // An edge with both ends on the border adds its length times the area of one face that holds
    // both ends. The area is taken as half the stored normal's length, and it stays 0 when no such
    // face is found.
    if (border.data[low] && border.data[high]) {
        float area = 0.0f;
        const Table<int>& lowList = vertexFaces[low];
        for (int i = lowList.count - 1; i >= 0; --i) {
            const SimplifierFace& f = mesh->faces.data[lowList.data[i]];
            if (hasCorner(f, low) && hasCorner(f, high)) {
                const Vector& n = f.normal;
                area = 0.5f * std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
                break;
            }
        }
        const Vector& a = mesh->vertices.data[low];
        const Vector& b = mesh->vertices.data[high];
        float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
        cost += std::sqrt(dx * dx + dy * dy + dz * dz) * area;
    }
    return cost;
}

EdgeEntry EdgeCollapseSimplifier::makeCandidate(int a, int b) {
    EdgeEntry e;
    e.lowVertex = std::min(a, b);
    e.highVertex = std::max(a, b);
    // The -1 is always overwritten: each branch sets both target and cost.
    e.cost = -1.0;
    const bool bl = border.data[e.lowVertex] != 0;
    const bool bh = border.data[e.highVertex] != 0;
    // A mixed edge may only move its inner end onto its border end, so the border keeps its shape.
    // Otherwise the cheaper direction wins, and a tie goes to high. For example, if toLow and
    // toHigh are both 0.3, the target is high.
    if (bl != bh) {
        e.target = bl ? e.lowVertex : e.highVertex;
        e.cost = collapseCost(e);
    } else {
        e.target = e.lowVertex;
        const double toLow = collapseCost(e);
        e.target = e.highVertex;
        const double toHigh = collapseCost(e);
        if (toLow < toHigh) {
            e.target = e.lowVertex;
            e.cost = toLow;
        } else {
            e.cost = toHigh;
        }
    }
    return e;
}

void EdgeCollapseSimplifier::addFaceEdges(EdgeQueue& queue, const SimplifierFace& f, int key) {
    for (const auto& edge : faceEdges) {
        const int a = f.vertices[edge[0]];
        const int b = f.vertices[edge[1]];
        if (a == b)
            continue;
        // With a key other than -1, only edges that touch that vertex are queued.
        if (key != -1 && a != key && b != key)
            continue;
        const EdgeKey k = edgeKey(a, b);
        if (queue.position(k.low, k.high) >= 0)
            continue;
        queue.push(makeCandidate(a, b));
    }
}

void EdgeCollapseSimplifier::addEdgeCandidate(EdgeQueue& queue, int a, int b) {
    const EdgeKey k = edgeKey(a, b);
    if (queue.position(k.low, k.high) < 0)
        queue.push(makeCandidate(a, b));
}

void EdgeCollapseSimplifier::removeFaceEdges(EdgeQueue& queue, const SimplifierFace& f, int key) {
    for (const auto& edge : faceEdges) {
        const int a = f.vertices[edge[0]];
        const int b = f.vertices[edge[1]];
        // Degenerate edges need no skip here, because removing an edge that is not queued does
        // nothing.
        if (key != -1 && a != key && b != key)
            continue;
        const EdgeKey k = edgeKey(a, b);
        queue.remove(k.low, k.high);
    }
}

bool EdgeCollapseSimplifier::removeFaceFromVertex(int vertex, int face) {
    Table<int>& list = vertexFaces[vertex];
    for (int i = 0; i < list.count; ++i) {
        if (list.data[i] == face) {
            // Swaps in the last face, so list order is not kept. Returns false when the face is
            // not listed.
            list.data[i] = list.data[list.count - 1];
            list.setCount(list.count - 1, false);
            return true;
        }
    }
    return false;
}

void EdgeCollapseSimplifier::removeFace(int face) {
    SimplifierFace& f = mesh->faces.data[face];
    // All corners become the first one, so distinctCorners fails and writeResult drops the face.
    const int first = f.vertices[0];
    for (int k = 0; k < 3; ++k) {
        removeFaceFromVertex(f.vertices[k], face);
        f.vertices[k] = first;
    }
}

int EdgeCollapseSimplifier::collapse(EdgeQueue& queue, const EdgeEntry& e, Table<int>& collapseParent) {
    const int low = e.lowVertex;
    const int high = e.highVertex;
    const int target = e.target;
    // Returns 0, leaving the mesh unchanged, when the target is not one of the edge's ends.
    if (target != low && target != high)
        return 0;
    const int moving = target == low ? high : low;
    // Marks the moving vertex as merged. Entries that still name it are then skipped by
    // collapseNext, and writeResult omits it.
    collapseParent.data[moving] = target;
    border.data[target] = (border.data[low] || border.data[high]) ? 1 : 0;

    // Edges whose cost may change: around the moving vertex and around its
    // neighbours. The order in which they are revisited does not matter: each
    // ends as a fresh candidate computed from the collapsed mesh, or removed,
    // and the queue's order is total, so the same entries give the same pops.
    revisit.clear();
    auto addEdge = [this](int a, int b) {
        if (a != b)
            revisit.insert(edgeKey(a, b));
    };
    auto addEdgesTouching = [&addEdge](const SimplifierFace& f, int o) {
        for (const auto& edge : faceEdges) {
            const int a = f.vertices[edge[0]];
            const int b = f.vertices[edge[1]];
            if (a == o || b == o)
                addEdge(a, b);
        }
    };
    {
        // A neighbour met through several faces adds the same edges each time:
        // its faces are walked once.
        int neighbours[64];
        // Past 64 neighbours, later neighbours are not remembered and may be walked again. The
        // revisit set still holds each edge only once.
        int numNeighbours = 0;
        const Table<int>& list = vertexFaces[moving];
        for (int i = 0; i < list.count; ++i) {
            const SimplifierFace& f = mesh->faces.data[list.data[i]];
            const int k = cornersAmong(f, low, high);
            // Faces that do not hold the edge keep all three edges. For faces that do hold it,
            // only the edges at the opposite corner change.
            if (k != 2)
                for (const auto& edge : faceEdges)
                    addEdge(f.vertices[edge[0]], f.vertices[edge[1]]);
            for (int c = 0; c < 3; ++c) {
                const int o = f.vertices[c];
                if (o == low || o == high)
                    continue;
                if (k == 2)
                    addEdgesTouching(f, o);
                bool seen = false;
                for (int j = 0; j < numNeighbours && !seen; ++j)
                    seen = neighbours[j] == o;
                if (seen)
                    continue;
                if (numNeighbours < 64)
                    neighbours[numNeighbours++] = o;
                const Table<int>& around = vertexFaces[o];
                for (int j = 0; j < around.count; ++j) {
                    const SimplifierFace& g = mesh->faces.data[around.data[j]];
                    if (!(hasCorner(g, low) && hasCorner(g, high)))
                        addEdgesTouching(g, o);
                }
            }
        }
    }

    int removed = 0;
    const int ends[2] = {low, high};
    for (int g : ends) {
        Table<int>& list = vertexFaces[g];
        for (int i = 0; i < list.count;) {
            const int fi = list.data[i];
            SimplifierFace& f = mesh->faces.data[fi];
            const int k = cornersAmong(f, low, high);
            if (k == 0) {
                ++i;
                continue;
            }
            const bool distinct = distinctCorners(f);
            // A face that only the moving vertex shares with the edge joins the target's list. A
            // face holding both ends is unlinked from all its corners and counted as removed.
            if (distinct && g != target && k == 1) {
                vertexFaces[target].append(fi);
            } else if (k == 2 && distinct) {
                ++removed;
                for (int c = 0; c < 3; ++c)
                    removeFaceFromVertex(f.vertices[c], fi);
            }
            // Corners are renamed even on removed faces. Those faces become degenerate and are
            // dropped at write time.
            for (int c = 0; c < 3; ++c)
                if (f.vertices[c] == low || f.vertices[c] == high)
                    f.vertices[c] = target;
            f.normal = faceNormalDouble(*mesh, f);
            // A removed face's slot now holds another face: visit it again.
            if (i < list.count && list.data[i] == fi)
                ++i;
        }
    }

    // The index lookups below miss the cache more often than not: fetch the
    // buckets and then the chain heads of all revisited edges ahead of use.
    const int numRevisit = revisit.size();
    // Assumes the index has at least one bucket, since the bucket is chosen by hash modulo
    // bucketCount.
    const uint32_t bucketCount = (uint32_t)queue.index.buckets.count;
    for (int r = 0; r < numRevisit; ++r)
        __builtin_prefetch(&queue.index.buckets.data[HashKeyTraits<EdgeKey>::hash(revisit[r]) % bucketCount]);
    for (int r = 0; r < numRevisit; ++r)
        __builtin_prefetch(queue.index.buckets.data[HashKeyTraits<EdgeKey>::hash(revisit[r]) % bucketCount]);
    for (int r = 0; r < numRevisit; ++r) {
        const EdgeKey edge = revisit[r];
        const int p = queue.position(edge.low, edge.high);
        // The edge is no longer queued, for example because an earlier step in this loop removed
        // it.
        if (p < 0)
            continue;
        const int x = edge.low;
        const int y = edge.high;
        // For example, collapsing (3, 7) onto 3 turns the queued edge (7, 9) into (3, 9). If (3,
        // 9) is already queued, (7, 9) is dropped; otherwise its entry is replaced in place,
        // keeping its slot.
        const int nx = (x == low || x == high) ? target : x;
        const int ny = (y == low || y == high) ? target : y;
        const bool changed = nx != x || ny != y;
        // The collapsed edge itself, or any edge joining low and high, shrinks to a point.
        if (nx == ny) {
            queue.remove(x, y);
        } else if (vertexFaces[x].count > 0 && vertexFaces[y].count > 0) {
            const EdgeEntry candidate = makeCandidate(nx, ny);
            if (changed && queue.position(candidate.lowVertex, candidate.highVertex) >= 0)
                queue.remove(x, y);
            else
                queue.replace(p, candidate);
        } else {
            queue.remove(x, y);
        }
    }
    return removed;
}

void EdgeCollapseSimplifier::writeResult(Table<int>& collapseParent, float scale, const StaticBox& box) {
    const int nv = mesh->vertices.count;
    std::vector<int> newIndex((size_t)nv, -1);
    Table<Vector> positions;
    positions.step = -1;
    for (int i = 0; i < nv; ++i) {
        // Keeps only vertices that were never merged and still carry faces. Positions are mapped
        // back out of the unit cube: with scale 2 and pmin.x 10, a stored x of 0.5 becomes 11.
        if (collapseParent.data[i] != -1 || vertexFaces[i].count == 0)
            continue;
        newIndex[i] = positions.count;
        const Vector& p = mesh->vertices.data[i];
        positions.append(Vector(p.x * scale + box.pmin.x, p.y * scale + box.pmin.y, p.z * scale + box.pmin.z));
    }
    int kept = 0;
    for (int i = 0; i < mesh->faces.count; ++i) {
        SimplifierFace f = mesh->faces.data[i];
        if (!distinctCorners(f))
            continue;
        const int a = newIndex[f.vertices[0]], b = newIndex[f.vertices[1]], c = newIndex[f.vertices[2]];
        // Every live face refers to live vertices; a face that does not is dropped.
        if (a < 0 || b < 0 || c < 0)
            continue;
        f.vertices[0] = a;
        f.vertices[1] = b;
        f.vertices[2] = c;
        // kept never passes i, so the compaction in place never overwrites a face that has not
        // been read yet.
        mesh->faces.data[kept++] = f;
    }
    mesh->faces.setCount(kept, false);
    mesh->vertices.setCount(positions.count, false);
    for (int i = 0; i < positions.count; ++i)
        mesh->vertices.data[i] = positions.data[i];
    positions.freeMem();
    // vertexFaces indexes the old vertices and is invalid after renumbering.
    freeVertexFaces();
}

void EdgeCollapseSimplifier::simplify(int targetFaces) {
    dropInvalidFaces(*mesh);
    const StaticBox box = simplifierMeshBox(*mesh);
    // The returned scale is what writeResult multiplies back, along with box.pmin.
    const float scale = normalizeToUnitCube(*mesh, box);
    const int nv = mesh->vertices.count;

    Table<int> collapseParent;
    collapseParent.setCount(nv, true);
    for (int i = 0; i < nv; ++i)
        collapseParent.data[i] = -1;
    setup();

    // One patch per connected component. Each face joins the patch of its first corner's root.
    HashMap<int, CollapsePatch*> patches;
    for (int j = 0; j < nv; ++j)
        if (componentParent.data[j] == -1)
            patches[j] = new CollapsePatch(j, mesh, this, &collapseParent);
    for (int i = 0; i < mesh->faces.count; ++i) {
        const SimplifierFace& f = mesh->faces.data[i];
        patches.find(unionFindRoot(componentParent, f.vertices[0])).node->value->addFace(f);
    }

    PatchHeap heap;
    for (auto it = patches.begin(); it.node; patches.next(it))
        heap.push(it.node->value);

    // Kept in 64 bits, so a large or negative targetFaces cannot overflow the subtraction.
    int64_t budget = (int64_t)mesh->faces.count - targetFaces;
    while (budget > 0 && !heap.empty()) {
        CollapsePatch* p = heap.pop();
        // The popped patch was the last one, so it finishes alone, working on its own budget.
        if (heap.empty()) {
            p->finish(targetFaces);
            delete p;
            break;
        }
        // Only one edge is collapsed per turn, then the patch is pushed again under its new
        // cheapest edge. The cheapest patch therefore always goes next.
        budget -= p->collapseNext();
        if (!p->queue.empty())
            heap.push(p);
        else
            delete p;
    }
    // Once the shared budget is spent, each remaining patch still finishes. It collapses until its
    // own face count reaches targetFaces, and after that only edges of cost 0.
    while (!heap.empty()) {
        CollapsePatch* p = heap.pop();
        p->finish(targetFaces);
        delete p;
    }

    writeResult(collapseParent, scale, box);
    collapseParent.freeMem();
}
