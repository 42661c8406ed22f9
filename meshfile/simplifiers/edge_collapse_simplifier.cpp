// Edge-collapse simplifier: patches, indexed edge heaps, collapses, result.
#include "meshfile/simplifiers/edge_collapse_simplifier.h"

#include "foundation/core/hashmap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using ZkUtils::StaticBox;
using ZkUtils::Vector;

namespace {

// Number of corners of f that are a or b.
inline int cornersAmong(const SimplifierFace& f, int a, int b) {
    int k = 0;
    for (int i = 0; i < 3; ++i)
        if (f.vertices[i] == a || f.vertices[i] == b)
            ++k;
    return k;
}

inline bool distinctCorners(const SimplifierFace& f) {
    return f.vertices[0] != f.vertices[1] && f.vertices[1] != f.vertices[2] && f.vertices[0] != f.vertices[2];
}

inline EdgeKey edgeKey(int a, int b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// The corner pairs of a face, in queueing order.
const int faceEdges[3][2] = {{0, 1}, {1, 2}, {0, 2}};

// Heap of patches (1-based), keyed by each patch's cheapest queued edge.
class PatchHeap {
public:
    PatchHeap() : items(new CollapsePatch*[5]), room(4), count(0) {}
    ~PatchHeap() { delete[] items; }
    PatchHeap(const PatchHeap&) = delete;
    PatchHeap& operator=(const PatchHeap&) = delete;

    bool empty() const { return count == 0; }

    void push(CollapsePatch* p) {
        if (count == room)
            reallocate(room * 2);
        items[++count] = p;
        rise(count);
    }

    // The hole at the top sinks toward the smaller child while it has a child
    // before the last patch; the last patch then fills it and rises.
    CollapsePatch* pop() {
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
        if (hole != last) {
            items[hole] = moved;
            rise(hole);
        }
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
inline uint32_t edgeSlotHash(EdgeKey k) {
    return (uint32_t)k.low * 0x9E3779B1u ^ (uint32_t)k.high * 0x85EBCA77u;
}
}  // namespace

void EdgeKeySet::clear() {
    keys.clear();
    if (++generation == 0) {
        std::fill(stamp.begin(), stamp.end(), 0u);
        generation = 1;
    }
}

void EdgeKeySet::grow() {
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
    if (2 * (keys.size() + 1) > table.size())
        grow();
    const uint32_t mask = (uint32_t)table.size() - 1;
    uint32_t h = edgeSlotHash(key) & mask;
    while (stamp[h] == generation) {
        if (table[h] == key)
            return;
        h = (h + 1) & mask;
    }
    table[h] = key;
    stamp[h] = generation;
    keys.push_back(key);
}

// ------------------------------------------------------------ EdgeSlotIndex

void EdgeSlotIndex::grow() {
    const size_t n = cells.empty() ? 16 : cells.size() * 2;
    std::vector<Cell> old;
    old.swap(cells);
    cells.assign(n, Cell{emptyKey, -1});
    mask = (uint32_t)n - 1;
    shift = 64 - __builtin_ctzll((unsigned long long)n);
    for (const Cell& c : old) {
        if (c.key == emptyKey)
            continue;
        uint32_t i = home(c.key);
        while (cells[i].key != emptyKey)
            i = (i + 1) & mask;
        cells[i] = c;
    }
}

void EdgeSlotIndex::insert(int low, int high, int slot) {
    // Load at most 7/10.
    if ((size_t)(count + 1) * 10 > cells.size() * 7)
        grow();
    const uint64_t key = pack(low, high);
    uint32_t i = home(key);
    for (;; i = (i + 1) & mask) {
        Cell& c = cells[i];
        if (c.key == key) {
            c.slot = slot;
            return;
        }
        if (c.key == emptyKey)
            break;
    }
    cells[i] = Cell{key, slot};
    ++count;
}

void EdgeSlotIndex::erase(int low, int high) {
    if (count == 0)
        return;
    const uint64_t key = pack(low, high);
    uint32_t i = home(key);
    for (;; i = (i + 1) & mask) {
        if (cells[i].key == key)
            break;
        if (cells[i].key == emptyKey)
            return;
    }
    // Pull back every later entry of the run that may sit at the hole.
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (cells[j].key == emptyKey)
            break;
        const uint32_t h = home(cells[j].key);
        // The entry stays when its home lies cyclically in (i, j].
        const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (!stays) {
            cells[i] = cells[j];
            i = j;
        }
    }
    cells[i].key = emptyKey;
    --count;
}

void EdgeSlotIndex::clear() {
    std::vector<Cell>().swap(cells);
    mask = 0;
    shift = 64;
    count = 0;
}

// ------------------------------------------------------------ EdgeAdjacency

void EdgeAdjacency::reset(int numVertices) {
    lines.assign((size_t)numVertices, Line());
    for (Line& l : lines) {
        l.inlineCount = 0;
        l.overflowCount = 0;
    }
    overflow.clear();
}

void EdgeAdjacency::insert(int low, int high, int slot) {
    Line& l = lines[(size_t)low];
    for (int i = 0; i < l.inlineCount; ++i)
        if (l.entries[i].high == high) {
            l.entries[i].slot = slot;
            return;
        }
    if (l.overflowCount > 0 && overflow.find(low, high) >= 0) {
        overflow.insert(low, high, slot);
        return;
    }
    if (l.inlineCount < inlineCapacity) {
        l.entries[l.inlineCount++] = Pair{high, slot};
    } else {
        overflow.insert(low, high, slot);
        ++l.overflowCount;
    }
}

void EdgeAdjacency::erase(int low, int high) {
    Line& l = lines[(size_t)low];
    for (int i = 0; i < l.inlineCount; ++i)
        if (l.entries[i].high == high) {
            l.entries[i] = l.entries[--l.inlineCount];
            return;
        }
    if (l.overflowCount > 0 && overflow.find(low, high) >= 0) {
        overflow.erase(low, high);
        --l.overflowCount;
    }
}

// ---------------------------------------------------------------- EdgeQueue

int EdgeQueue::takeSlot() {
    int slot;
    if (freeSlots.count > 0) {
        slot = freeSlots.data[freeSlots.count - 1];
        freeSlots.setCount(freeSlots.count - 1, false);
    } else {
        slot = slotPosition.count;
        slotPosition.setCount(slot + 1, false);
        slotCache.setCount(slot + 1, false);
    }
    slotCache.data[slot] = EdgeCostCache{0.0, 0.0, 0u, 0u};
    return slot;
}

// Moves the entry at i up while it is smaller than its parent, then down
// while a child is smaller, toward the smaller child (the left one unless the
// right one is smaller). The entry is held aside and the others shift into the
// hole, which ends where a chain of swaps would have put it.
void EdgeQueue::restore(int i) {
    Queued* h = heap.data;
    int* where = slotPosition.data;
    const Queued moving = h[i];
    while (i > 0) {
        const int parent = (i - 1) / 2;
        if (!less(moving, h[parent]))
            break;
        h[i] = h[parent];
        where[h[i].slot] = i;
        i = parent;
    }
    const int n = heap.count;
    for (;;) {
        int c = 2 * i + 1;
        if (c >= n)
            break;
        // The grandchildren are side by side: fetch them while the children
        // are compared.
        if (2 * c + 1 < n)
            __builtin_prefetch(&h[2 * c + 1]);
        if (2 * c + 4 < n)
            __builtin_prefetch(&h[2 * c + 4]);
        if (c + 1 < n && less(h[c + 1], h[c]))
            ++c;
        if (!less(h[c], moving))
            break;
        h[i] = h[c];
        where[h[i].slot] = i;
        i = c;
    }
    h[i] = moving;
    where[moving.slot] = i;
}

int EdgeQueue::push(const EdgeEntry& e) {
    if (e.cost != e.cost)
        sawNaN = true;
    remove(e.lowVertex, e.highVertex);
    const int slot = takeSlot();
    indexInsert(e.lowVertex, e.highVertex, slot);
    const int i = heap.count;
    heap.setCount(i + 1, false);
    Queued& q = heap.data[i];
    q.set(e);
    q.slot = slot;
    slotPosition.data[slot] = i;
    restore(i);
    return slot;
}

// Takes the entry at p out of the heap (its index entry already gone): the last
// entry moves into its place and the heap is restored from there.
void EdgeQueue::removeAt(int p) {
    freeSlots.append(heap.data[p].slot);
    const int last = heap.count - 1;
    if (p != last) {
        heap.data[p] = heap.data[last];
        slotPosition.data[heap.data[p].slot] = p;
    }
    heap.setCount(last, false);
    if (p != last)
        restore(p);
}

EdgeEntry EdgeQueue::pop() {
    const EdgeEntry e = heap.data[0].entry();
    indexErase(e.lowVertex, e.highVertex);
    removeAt(0);
    return e;
}

void EdgeQueue::remove(int low, int high) {
    const int slot = slotOf(low, high);
    if (slot < 0)
        return;
    const int p = slotPosition.data[slot];
    indexErase(low, high);
    removeAt(p);
}

void EdgeQueue::replace(int p, const EdgeEntry& e) {
    Queued& old = heap.data[p];
    // While no NaN cost has been queued the order is total and the heap holds
    // its order everywhere, so an entry replaced by an identical one stays
    // where it is: restoring would only read its parent and children.
    if (!sawNaN && old.lowVertex == e.lowVertex && old.highVertex == e.highVertex && old.target == e.target &&
        std::memcmp(&old.cost, &e.cost, sizeof(double)) == 0)
        return;
    if (e.cost != e.cost)
        sawNaN = true;
    if (old.lowVertex != e.lowVertex || old.highVertex != e.highVertex) {
        indexErase(old.lowVertex, old.highVertex);
        indexInsert(e.lowVertex, e.highVertex, old.slot);
        slotCache.data[old.slot] = EdgeCostCache{0.0, 0.0, 0u, 0u};
    }
    old.set(e);
    restore(p);
}

void EdgeQueue::clear() {
    if (shared)
        for (int i = 0; i < heap.count; ++i)
            shared->erase(heap.data[i].lowVertex, heap.data[i].highVertex);
    heap.freeMem();
    sawNaN = false;
    slotPosition.freeMem();
    slotCache.freeMem();
    freeSlots.freeMem();
    index.clear();
}

// ------------------------------------------------------------ CollapsePatch

void CollapsePatch::addFace(const SimplifierFace& f) {
    simplifier->addFaceEdges(queue, f, -1);
    ++faceCount;
}

void CollapsePatch::addAllFaces() {
    for (int i = 0; i < mesh->faces.count; ++i) {
        const SimplifierFace& f = mesh->faces.data[i];
        if (root == -1 || unionFindRoot(simplifier->componentParent, f.vertices[0]) == root)
            addFace(f);
    }
}

int CollapsePatch::collapseNext() {
    if (faceCount == 0)
        queue.clear();
    if (queue.empty())
        return 0;
    const EdgeEntry e = queue.pop();
    Table<int>& parent = *collapseParent;
    if (unionFindRoot(parent, e.lowVertex) != e.lowVertex || unionFindRoot(parent, e.highVertex) != e.highVertex)
        return 0;
    const Table<char>& border = simplifier->border;
    const bool bl = border.data[e.lowVertex] != 0;
    const bool bh = border.data[e.highVertex] != 0;
    if (bl != bh && e.target != (bl ? e.lowVertex : e.highVertex))
        return 0;
    if (!simplifier->collapseKeepsShape(e)) {
        simplifier->refuse(e.lowVertex, e.highVertex);
        return 0;
    }
    const int removed = simplifier->collapse(queue, e, parent);
    faceCount -= removed;
    return removed;
}

void CollapsePatch::finish(int targetFaces) {
    int64_t budget = (int64_t)faceCount - targetFaces;
    while (!queue.empty()) {
        if (budget <= 0 && queue.firstCost() != 0.0)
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
    const int nv = mesh->vertices.count;
    const int nf = mesh->faces.count;
    componentParent.setCount(nv, true);
    for (int i = 0; i < nv; ++i)
        componentParent.data[i] = -1;
    freeVertexFaces();
    vertexFaces = new Table<int>[(size_t)nv];
    numVertexFaces = nv;
    {
        // Each list gets its final length in one allocation.
        std::vector<int> uses((size_t)nv, 0);
        for (int i = 0; i < nf; ++i)
            for (int k = 0; k < 3; ++k)
                ++uses[(size_t)mesh->faces.data[i].vertices[k]];
        for (int i = 0; i < nv; ++i) {
            vertexFaces[i].step = -1;
            if (uses[(size_t)i] > 0) {
                vertexFaces[i].setCount(uses[(size_t)i], true);
                vertexFaces[i].setCount(0, false);
            }
        }
    }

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
    costFaces.resize((size_t)nf);
    for (int i = 0; i < nf; ++i) {
        SimplifierFace& f = mesh->faces.data[i];
        f.normal = faceNormalSingle(*mesh, f);
        syncCostFace(i);
        for (const auto& edge : faceEdges) {
            const int a = f.vertices[edge[0]];
            const int b = f.vertices[edge[1]];
            const Table<int>& list = vertexFaces[a];
            bool shared = false;
            for (int j = 0; j < list.count && !shared; ++j)
                if (list.data[j] != i && cornersAmong(mesh->faces.data[list.data[j]], a, b) >= 2)
                    shared = true;
            if (!shared) {
                border.data[a] = 1;
                border.data[b] = 1;
            }
        }
    }
    stampClock = 1;
    vertexStamp.assign((size_t)nv, 1u);
}

void EdgeCollapseSimplifier::syncCostFace(int face) {
    const SimplifierFace& f = mesh->faces.data[face];
    CostFace& c = costFaces[(size_t)face];
    const Vector& p = mesh->vertices.data[f.vertices[0]];
    for (int k = 0; k < 3; ++k)
        c.v[k] = f.vertices[k];
    c.c0[0] = p.x;
    c.c0[1] = p.y;
    c.c0[2] = p.z;
    c.n[0] = f.normal.x;
    c.n[1] = f.normal.y;
    c.n[2] = f.normal.z;
}

double EdgeCollapseSimplifier::planeSum(int moving, int low, int high, const Vector& t) const {
    const Table<int>& list = vertexFaces[moving];
    const CostFace* faces = costFaces.data();
    double cost = 0.0;
#if defined(__SSE2__)
    // The three corners compared with both ends at once (the fourth lane,
    // the first float of c0, is masked off).
    const __m128i lowLanes = _mm_set1_epi32(low);
    const __m128i highLanes = _mm_set1_epi32(high);
#endif
    for (int i = 0; i < list.count; ++i) {
        const CostFace& f = faces[list.data[i]];
#if defined(__SSE2__)
        const __m128i corners = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.v));
        const bool hasLow = (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(corners, lowLanes))) & 7) != 0;
        const bool hasHigh = (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(corners, highLanes))) & 7) != 0;
#else
        const bool hasLow = (f.v[0] == low) | (f.v[1] == low) | (f.v[2] == low);
        const bool hasHigh = (f.v[0] == high) | (f.v[1] == high) | (f.v[2] == high);
#endif
        if (hasLow == hasHigh)
            continue;
        // Exactly as Simplifier::planeDistance forms it.
        const float dx = t.x - f.c0[0];
        const float dy = t.y - f.c0[1];
        const float dz = t.z - f.c0[2];
        cost += std::fabs(f.n[0] * dx + f.n[1] * dy + f.n[2] * dz);
    }
    return cost;
}

float EdgeCollapseSimplifier::borderTerm(int low, int high) const {
    float area = 0.0f;
    const Table<int>& lowList = vertexFaces[low];
    for (int i = lowList.count - 1; i >= 0; --i) {
        const CostFace& f = costFaces[(size_t)lowList.data[i]];
        const bool hasLow = (f.v[0] == low) | (f.v[1] == low) | (f.v[2] == low);
        const bool hasHigh = (f.v[0] == high) | (f.v[1] == high) | (f.v[2] == high);
        if (hasLow && hasHigh) {
            const float nx = (float)f.n[0], ny = (float)f.n[1], nz = (float)f.n[2];
            area = 0.5f * std::sqrt(nx * nx + ny * ny + nz * nz);
            break;
        }
    }
    const Vector& a = mesh->vertices.data[low];
    const Vector& b = mesh->vertices.data[high];
    float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz) * area;
}

double EdgeCollapseSimplifier::collapseCost(const EdgeEntry& e) {
    const int low = e.lowVertex;
    const int high = e.highVertex;
    const int moving = e.target == low ? high : low;
    double cost = planeSum(moving, low, high, mesh->vertices.data[e.target]);
    if (border.data[low] && border.data[high])
        cost += borderTerm(low, high);
    return cost;
}

EdgeEntry EdgeCollapseSimplifier::candidate(int a, int b, EdgeCostCache* cache) {
    EdgeEntry e;
    e.lowVertex = std::min(a, b);
    e.highVertex = std::max(a, b);
    e.cost = -1.0;
    const int low = e.lowVertex;
    const int high = e.highVertex;
    const bool bl = border.data[low] != 0;
    const bool bh = border.data[high] != 0;
    const bool bothBorder = bl && bh;
    // The cost toward target: the directed sum (from the cache when the moving
    // end is unchanged), then the border term.
    auto toward = [&](int target) {
        const int moving = target == low ? high : low;
        double sum;
        if (cache) {
            double& cached = target == low ? cache->towardLow : cache->towardHigh;
            uint32_t& stamp = target == low ? cache->towardLowStamp : cache->towardHighStamp;
            if (stamp == vertexStamp[(size_t)moving]) {
                sum = cached;
            } else {
                sum = planeSum(moving, low, high, mesh->vertices.data[target]);
                cached = sum;
                stamp = vertexStamp[(size_t)moving];
            }
        } else {
            sum = planeSum(moving, low, high, mesh->vertices.data[target]);
        }
        if (bothBorder)
            sum += borderTerm(low, high);
        return sum;
    };
    if (bl != bh) {
        e.target = bl ? low : high;
        e.cost = toward(e.target);
    } else {
        const double toLow = toward(low);
        const double toHigh = toward(high);
        if (toLow < toHigh) {
            e.target = low;
            e.cost = toLow;
        } else {
            e.target = high;
            e.cost = toHigh;
        }
    }
    return e;
}

EdgeEntry EdgeCollapseSimplifier::makeCandidate(int a, int b) { return candidate(a, b, nullptr); }

void EdgeCollapseSimplifier::addFaceEdges(EdgeQueue& queue, const SimplifierFace& f, int key) {
    for (const auto& edge : faceEdges) {
        const int a = f.vertices[edge[0]];
        const int b = f.vertices[edge[1]];
        if (a == b)
            continue;
        if (key != -1 && a != key && b != key)
            continue;
        const EdgeKey k = edgeKey(a, b);
        if (queue.slotOf(k.low, k.high) >= 0)
            continue;
        EdgeCostCache cache{0.0, 0.0, 0u, 0u};
        const EdgeEntry e = candidate(a, b, &cache);
        const int slot = queue.push(e);
        queue.cacheOf(slot) = cache;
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
            list.data[i] = list.data[list.count - 1];
            list.setCount(list.count - 1, false);
            if (!vertexStamp.empty())
                touch(vertex);
            return true;
        }
    }
    return false;
}

void EdgeCollapseSimplifier::removeFace(int face) {
    // During a pass the face records are the live copy of the faces.
    int* v = (size_t)face < costFaces.size() ? costFaces[(size_t)face].v : mesh->faces.data[face].vertices;
    const int first = v[0];
    for (int k = 0; k < 3; ++k) {
        removeFaceFromVertex(v[k], face);
        v[k] = first;
    }
}

int EdgeCollapseSimplifier::collapse(EdgeQueue& queue, const EdgeEntry& e, Table<int>& collapseParent) {
    const int low = e.lowVertex;
    const int high = e.highVertex;
    const int target = e.target;
    if (target != low && target != high)
        return 0;
    const int moving = target == low ? high : low;
    collapseParent.data[moving] = target;
    border.data[target] = (border.data[low] || border.data[high]) ? 1 : 0;
    // Every cached sum whose moving end is touched below is stale from now on.
    ++stampClock;
    touch(low);
    touch(high);

    // Edges whose cost may change: around the moving vertex and around its
    // neighbours. The order in which they are revisited does not matter: each
    // ends as a fresh candidate computed from the collapsed mesh, or removed,
    // and the queue's order is total, so the same entries give the same pops.
    revisit.clear();
    const CostFace* faces = costFaces.data();
    auto addEdge = [this](int a, int b) {
        if (a != b)
            revisit.insert(edgeKey(a, b));
    };
    auto addEdgesTouching = [&addEdge](const CostFace& f, int o) {
        for (const auto& edge : faceEdges) {
            const int a = f.v[edge[0]];
            const int b = f.v[edge[1]];
            if (a == o || b == o)
                addEdge(a, b);
        }
    };
    {
        // The walk below goes from the moving vertex's faces to the lists of
        // its neighbours and their faces, each step a likely cache miss that
        // waits for the one before. Fetching ahead level by level lets the
        // misses of one level overlap.
        const Table<int>& own = vertexFaces[moving];
        for (int i = 0; i < own.count; ++i)
            __builtin_prefetch(&faces[own.data[i]]);
        for (int i = 0; i < own.count; ++i) {
            const int* v = faces[own.data[i]].v;
            for (int c = 0; c < 3; ++c)
                __builtin_prefetch(&vertexFaces[v[c]]);
        }
        for (int i = 0; i < own.count; ++i) {
            const int* v = faces[own.data[i]].v;
            for (int c = 0; c < 3; ++c)
                __builtin_prefetch(vertexFaces[v[c]].data);
        }
        for (int i = 0; i < own.count; ++i) {
            const int* v = faces[own.data[i]].v;
            for (int c = 0; c < 3; ++c) {
                const Table<int>& around = vertexFaces[v[c]];
                for (int j = 0; j < around.count; ++j)
                    __builtin_prefetch(&faces[around.data[j]]);
            }
        }
    }
    {
        // A neighbour met through several faces adds the same edges each time:
        // its faces are walked once.
        int neighbours[64];
        int numNeighbours = 0;
        const Table<int>& list = vertexFaces[moving];
        for (int i = 0; i < list.count; ++i) {
            const CostFace& f = faces[list.data[i]];
            int k = 0;
            for (int c = 0; c < 3; ++c)
                k += (f.v[c] == low) | (f.v[c] == high);
            if (k != 2)
                for (const auto& edge : faceEdges)
                    addEdge(f.v[edge[0]], f.v[edge[1]]);
            for (int c = 0; c < 3; ++c) {
                const int o = f.v[c];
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
                    const CostFace& g = faces[around.data[j]];
                    const bool hasLow = (g.v[0] == low) | (g.v[1] == low) | (g.v[2] == low);
                    const bool hasHigh = (g.v[0] == high) | (g.v[1] == high) | (g.v[2] == high);
                    if (!(hasLow && hasHigh))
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
            CostFace& f = costFaces[(size_t)fi];
            int k = 0;
            for (int c = 0; c < 3; ++c)
                k += (f.v[c] == low) | (f.v[c] == high);
            if (k == 0) {
                ++i;
                continue;
            }
            const bool distinct = f.v[0] != f.v[1] && f.v[1] != f.v[2] && f.v[0] != f.v[2];
            if (distinct && g != target && k == 1) {
                vertexFaces[target].append(fi);
                touch(target);
            } else if (k == 2 && distinct) {
                ++removed;
                for (int c = 0; c < 3; ++c)
                    removeFaceFromVertex(f.v[c], fi);
            }
            const CostFace before = f;
            SimplifierFace moved;
            for (int c = 0; c < 3; ++c) {
                if (f.v[c] == low || f.v[c] == high)
                    f.v[c] = target;
                moved.vertices[c] = f.v[c];
            }
            const Vector n = faceNormalDouble(*mesh, moved);
            const Vector& p0 = mesh->vertices.data[f.v[0]];
            f.c0[0] = p0.x;
            f.c0[1] = p0.y;
            f.c0[2] = p0.z;
            f.n[0] = n.x;
            f.n[1] = n.y;
            f.n[2] = n.z;
            // A face that comes out with other corners or another normal
            // changes every sum over a list that holds it (a face whose
            // normal was already formed this way usually comes out the same).
            if (std::memcmp(&before, &f, sizeof(f)) != 0) {
                for (int c = 0; c < 3; ++c) {
                    touch(before.v[c]);
                    touch(f.v[c]);
                }
            }
            // A removed face's slot now holds another face: visit it again.
            if (i < list.count && list.data[i] == fi)
                ++i;
        }
    }

    const int numRevisit = revisit.size();
    // The lookups below are spread over the edges' lower vertices: fetch their
    // map lines ahead of use.
    if (EdgeAdjacency* map = queue.sharedIndex())
        for (int r = 0; r < numRevisit; ++r)
            map->prefetch(revisit[r].low);
    // Then the slot records and heap entries of the queued ones (the lookups
    // are made again below: a replacement may queue an edge of the list).
    for (int r = 0; r < numRevisit; ++r) {
        const int slot = queue.slotOf(revisit[r].low, revisit[r].high);
        if (slot >= 0)
            queue.prefetchSlot(slot);
    }
    for (int r = 0; r < numRevisit; ++r) {
        const EdgeKey edge = revisit[r];
        const int slot = queue.slotOf(edge.low, edge.high);
        if (slot < 0)
            continue;
        const int p = queue.slotPositionOf(slot);
        const int x = edge.low;
        const int y = edge.high;
        const int nx = (x == low || x == high) ? target : x;
        const int ny = (y == low || y == high) ? target : y;
        const bool changed = nx != x || ny != y;
        if (nx == ny) {
            queue.remove(x, y);
        } else if (vertexFaces[x].count > 0 && vertexFaces[y].count > 0) {
            // A changed edge starts a fresh cache; the slot gets it only when
            // the entry is replaced.
            EdgeCostCache fresh{0.0, 0.0, 0u, 0u};
            const EdgeEntry c = candidate(nx, ny, changed ? &fresh : &queue.cacheOf(slot));
            if (changed && (queue.slotOf(c.lowVertex, c.highVertex) >= 0 || isRefused(c.lowVertex, c.highVertex))) {
                queue.remove(x, y);
            } else {
                queue.replace(p, c);
                if (changed)
                    queue.cacheOf(slot) = fresh;
            }
        } else {
            queue.remove(x, y);
        }
    }
    return removed;
}

namespace {

struct D3 {
    double x, y, z;
};
inline D3 d3(const Vector& v) { return D3{v.x, v.y, v.z}; }
inline D3 operator-(D3 a, D3 b) { return D3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 cross(D3 a, D3 b) { return D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// A triangle counts as degenerate when its height is below this fraction of
// its longest side: well above the rounding of single-precision positions in
// the unit cube, far below any face a mesh means to have.
const double kDegenerateRatio = 1e-5;
// A border vertex lies on the line between its border neighbours when its
// distance from that line is below this fraction of their distance.
const double kOnLineRatio = 1e-5;

// The cross product of triangle abc's edges from a (its length is twice the
// area).
inline D3 triangleNormal(D3 a, D3 b, D3 c) { return cross(b - a, c - a); }

inline bool degenerate(D3 n, D3 a, D3 b, D3 c) {
    const double longest = std::max(dot(b - a, b - a), std::max(dot(c - b, c - b), dot(a - c, a - c)));
    const double len = std::sqrt(dot(n, n));
    return len <= kDegenerateRatio * longest;
}

}  // namespace

bool EdgeCollapseSimplifier::collapseKeepsShape(const EdgeEntry& e) const {
    const int low = e.lowVertex;
    const int high = e.highVertex;
    const int target = e.target;
    if (target != low && target != high)
        return true;  // refused later as an invalid entry
    const int moving = target == low ? high : low;
    const Vector* pos = mesh->vertices.data;
    const D3 t = d3(pos[target]);
    const Table<int>& list = vertexFaces[moving];

    // Faces that keep existing with the moving corner on the target.
    for (int i = 0; i < list.count; ++i) {
        const CostFace& f = costFaces[(size_t)list.data[i]];
        if (f.v[0] == f.v[1] || f.v[1] == f.v[2] || f.v[0] == f.v[2])
            continue;
        int k = 0, at = -1;
        for (int c = 0; c < 3; ++c) {
            if (f.v[c] == moving)
                at = c;
            k += (f.v[c] == low) | (f.v[c] == high);
        }
        if (at < 0 || k != 1)
            continue;
        D3 p[3] = {d3(pos[f.v[0]]), d3(pos[f.v[1]]), d3(pos[f.v[2]])};
        const D3 before = triangleNormal(p[0], p[1], p[2]);
        if (degenerate(before, p[0], p[1], p[2]))
            continue;  // no side to turn over, nothing to keep
        p[at] = t;
        const D3 after = triangleNormal(p[0], p[1], p[2]);
        if (dot(before, after) <= 0.0 || degenerate(after, p[0], p[1], p[2]))
            return false;
    }

    // A free collapse along the border must leave the outline where it is.
    if (e.cost != 0.0 || !border.data[low] || !border.data[high])
        return true;
    // Border neighbours: vertices joined to the moving one by an edge of one face.
    int neighbour[64];
    int uses[64];
    int count = 0;
    for (int i = 0; i < list.count; ++i) {
        const CostFace& f = costFaces[(size_t)list.data[i]];
        if (f.v[0] == f.v[1] || f.v[1] == f.v[2] || f.v[0] == f.v[2])
            continue;
        if (f.v[0] != moving && f.v[1] != moving && f.v[2] != moving)
            continue;
        for (int c = 0; c < 3; ++c) {
            const int o = f.v[c];
            if (o == moving)
                continue;
            int j = 0;
            while (j < count && neighbour[j] != o)
                ++j;
            if (j == count) {
                if (count == 64)
                    return false;
                neighbour[count] = o;
                uses[count++] = 0;
            }
            ++uses[j];
        }
    }
    int ends[2];
    int numEnds = 0;
    for (int j = 0; j < count; ++j)
        if (uses[j] == 1) {
            if (numEnds == 2)
                return false;
            ends[numEnds++] = neighbour[j];
        }
    if (numEnds != 2 || (target != ends[0] && target != ends[1]))
        return false;
    const D3 a = d3(pos[ends[0]]), b = d3(pos[ends[1]]), m = d3(pos[moving]);
    const D3 ab = b - a;
    const double ab2 = dot(ab, ab);
    if (!(ab2 > 0.0))
        return false;
    const D3 off = cross(m - a, ab);
    // Off the line by less than the tolerance, and between the two ends.
    return std::sqrt(dot(off, off)) <= kOnLineRatio * ab2 && dot(m - a, b - m) > 0.0;
}

void EdgeCollapseSimplifier::writeResult(Table<int>& collapseParent, float scale, const StaticBox& box) {
    // The collapses edit the face records; the mesh's faces take them back
    // (the normals narrow to the floats they were widened from).
    if (costFaces.size() == (size_t)mesh->faces.count) {
        for (int i = 0; i < mesh->faces.count; ++i) {
            const CostFace& c = costFaces[(size_t)i];
            SimplifierFace& f = mesh->faces.data[i];
            for (int k = 0; k < 3; ++k)
                f.vertices[k] = c.v[k];
            f.normal = Vector((float)c.n[0], (float)c.n[1], (float)c.n[2]);
        }
    }
    const int nv = mesh->vertices.count;
    std::vector<int> newIndex((size_t)nv, -1);
    Table<Vector> positions;
    positions.step = -1;
    for (int i = 0; i < nv; ++i) {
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
        mesh->faces.data[kept++] = f;
    }
    mesh->faces.setCount(kept, false);
    mesh->vertices.setCount(positions.count, false);
    for (int i = 0; i < positions.count; ++i)
        mesh->vertices.data[i] = positions.data[i];
    positions.freeMem();
    freeVertexFaces();
}

void EdgeCollapseSimplifier::simplify(int targetFaces) {
    refused.clear();
    dropInvalidFaces(*mesh);
    const StaticBox box = simplifierMeshBox(*mesh);
    const float scale = normalizeToUnitCube(*mesh, box);
    const int nv = mesh->vertices.count;

    Table<int> collapseParent;
    collapseParent.setCount(nv, true);
    for (int i = 0; i < nv; ++i)
        collapseParent.data[i] = -1;
    setup();

    EdgeAdjacency adjacency;
    adjacency.reset(nv);
    HashMap<int, CollapsePatch*> patches;
    for (int j = 0; j < nv; ++j)
        if (componentParent.data[j] == -1) {
            CollapsePatch* p = new CollapsePatch(j, mesh, this, &collapseParent);
            p->queue.shareIndex(&adjacency);
            patches[j] = p;
        }
    for (int i = 0; i < mesh->faces.count; ++i) {
        const SimplifierFace& f = mesh->faces.data[i];
        patches.find(unionFindRoot(componentParent, f.vertices[0])).node->value->addFace(f);
    }

    PatchHeap heap;
    for (auto it = patches.begin(); it.node; patches.next(it))
        heap.push(it.node->value);

    int64_t budget = (int64_t)mesh->faces.count - targetFaces;
    while (budget > 0 && !heap.empty()) {
        CollapsePatch* p = heap.pop();
        if (heap.empty()) {
            p->finish(targetFaces);
            delete p;
            break;
        }
        budget -= p->collapseNext();
        if (!p->queue.empty())
            heap.push(p);
        else
            delete p;
    }
    while (!heap.empty()) {
        CollapsePatch* p = heap.pop();
        p->finish(targetFaces);
        delete p;
    }

    writeResult(collapseParent, scale, box);
    collapseParent.freeMem();
    refused.clear();
}
