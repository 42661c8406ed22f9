// Polygons from triangles joined by hidden edges. See build_polygons.h.
#include "subdivision/build_polygons.h"

#include <algorithm>
#include <vector>

void releasePolygonList(SubdivPolygonList& list) {
    delete[] list.polygons;
    delete[] list.vertices;
    list.polygons = nullptr;
    list.vertices = nullptr;
    list.count = 0;
}

namespace {

struct EdgeKey {
    int low, high;
    bool operator==(const EdgeKey& o) const { return low == o.low && high == o.high; }
};

inline EdgeKey edgeKey(int a, int b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// A visible edge of a polygon, its ends in the triangle's order.
struct LoopEdge {
    int from, to;
    int other(int v) const { return v == from ? to : from; }
};

// The temporary state of one buildPolygons call.
class PolygonBuilder {
public:
    explicit PolygonBuilder(MeshInfoSubdiv& mesh)
        : mesh_(mesh),
          faces_(mesh.getFaces()),
          numTriangles_(faces_ ? std::max(mesh.getNumFaces(), 0) : 0),
          numVertices_(std::max(mesh.getNumVertices(), 0)),
          starts_(mesh.getNgonStartVertices()) {}

    SubdivPolygonList build() {
        groupTriangles();
        for (size_t g = 0; g + 1 < groupStarts_.size(); ++g)
            addGroup(groupStarts_[g], groupStarts_[g + 1] - groupStarts_[g]);
        return pack();
    }

private:
    // Starts of the runs of triangles that form one polygon each, closed by
    // the triangle count.
    void groupTriangles() {
        std::vector<EdgeKey> open; // hidden edges met once in the current run
        int t = 0;
        while (t < numTriangles_) {
            groupStarts_.push_back(t);
            open.clear();
            do {
                const int* tri = faces_ + 3 * size_t(t);
                for (int e = 0; e < 3; ++e) {
                    if (mesh_.isEdgeVisible(t, e)) continue;
                    const EdgeKey key = edgeKey(tri[e], tri[(e + 1) % 3]);
                    auto it = std::find(open.begin(), open.end(), key);
                    if (it != open.end()) {
                        *it = open.back(); // closed: met from both sides
                        open.pop_back();
                    } else {
                        open.push_back(key);
                    }
                }
                ++t;
            } while (!open.empty() && t < numTriangles_);
        }
        groupStarts_.push_back(numTriangles_);
    }

    const int* triangle(int t) const { return faces_ + 3 * size_t(t); }

    void addPolygon(int firstTriangle, const int* corners, int n) {
        polygons_.push_back({n, nullptr, firstTriangle});
        corners_.insert(corners_.end(), corners, corners + n);
    }

    void addTrianglesAlone(int first, int k) {
        for (int t = first; t < first + k; ++t) addPolygon(t, triangle(t), 3);
    }

    void addGroup(int first, int k) {
        if (k == 1) {
            addPolygon(first, triangle(first), 3);
            return;
        }
        if (k == 2) {
            int loop[4];
            if (quadLoop(first, loop))
                addPolygon(first, loop, 4);
            else
                addTrianglesAlone(first, k);
            return;
        }
        // Every polygon of three or more triangles takes the next start vertex.
        const int start = nextStart_ < starts_.count && starts_.data ? starts_.data[nextStart_] : -1;
        ++nextStart_;
        std::vector<int>& loop = loopScratch_;
        loop.assign(size_t(k) + 2, 0);
        if (!polygonLoop(first, k, loop.data())) {
            addTrianglesAlone(first, k);
            return;
        }
        auto at = std::find(loop.begin(), loop.end(), start);
        if (at != loop.end()) std::rotate(loop.begin(), at, loop.end());
        addPolygon(first, loop.data(), k + 2);
    }

    // Corners of the two triangles from `first`: the first triangle's corners
    // after its hidden edge (its edge 2 when it has not exactly one), then the
    // second triangle's vertex that is not in the first. False when the second
    // triangle does not hold the shared edge or has no vertex of its own.
    bool quadLoop(int first, int* loop) const {
        const int* t0 = triangle(first);
        const int* t1 = triangle(first + 1);
        int hidden = 2, numHidden = 0;
        for (int e = 0; e < 3; ++e)
            if (!mesh_.isEdgeVisible(first, e)) {
                hidden = e;
                ++numHidden;
            }
        if (numHidden != 1) hidden = 2;
        auto inT1 = [t1](int v) { return v == t1[0] || v == t1[1] || v == t1[2]; };
        const int a = t0[(hidden + 1) % 3], b = t0[(hidden + 2) % 3], c = t0[hidden];
        if (!inT1(c) || !inT1(a)) return false;
        for (int k = 0; k < 3; ++k) {
            const int x = t1[k];
            if (x != t0[0] && x != t0[1] && x != t0[2]) {
                loop[0] = a;
                loop[1] = b;
                loop[2] = c;
                loop[3] = x;
                return true;
            }
        }
        return false;
    }

    // The corner loop of k >= 3 triangles from `first` into loop[0..k+1]
    // along their visible edges. False when they do not form one simple loop
    // of k + 2 corners.
    bool polygonLoop(int first, int k, int* loop) {
        const int n = k + 2;
        std::vector<LoopEdge>& edges = edgeScratch_;
        edges.clear();
        for (int t = first; t < first + k; ++t) {
            const int* tri = triangle(t);
            for (int e = 0; e < 3; ++e) {
                if (!mesh_.isEdgeVisible(t, e)) continue;
                const int a = tri[e], b = tri[(e + 1) % 3];
                if (a < 0 || a >= numVertices_ || b < 0 || b >= numVertices_ || a == b) return false;
                edges.push_back({a, b});
            }
        }
        if (int(edges.size()) != n) return false;
        if (adjacency_.empty()) adjacency_.assign(2 * size_t(numVertices_), -1);

        bool ok = true;
        for (int i = 0; i < n && ok; ++i) {
            for (int v : {edges[i].from, edges[i].to}) {
                int* slot = &adjacency_[2 * size_t(v)];
                if (slot[0] < 0)
                    slot[0] = i;
                else if (slot[1] < 0)
                    slot[1] = i;
                else
                    ok = false; // a third visible edge at v
            }
        }
        if (ok) ok = walkLoop(edges, n, loop);
        for (const LoopEdge& e : edges) {
            adjacency_[2 * size_t(e.from)] = adjacency_[2 * size_t(e.from) + 1] = -1;
            adjacency_[2 * size_t(e.to)] = adjacency_[2 * size_t(e.to) + 1] = -1;
        }
        return ok;
    }

    bool walkLoop(const std::vector<LoopEdge>& edges, int n, int* loop) const {
        const int start = edges[0].from;
        int written = 0;
        int edge = 0;
        int v = start;
        loop[written++] = start;
        v = edges[edge].other(v);
        while (v != start) {
            if (written == n) return false; // runs longer than the polygon
            const int* slot = &adjacency_[2 * size_t(v)];
            if (slot[0] < 0 || slot[1] < 0) return false; // v has one visible edge
            loop[written++] = v;
            edge = slot[0] + slot[1] - edge;
            v = edges[edge].other(v);
        }
        return written == n; // else the loop closed early
    }

    SubdivPolygonList pack() {
        SubdivPolygonList list;
        if (polygons_.empty()) return list;
        list.polygons = new SubdivPolygon[polygons_.size()];
        try {
            list.vertices = new int[corners_.size()];
        } catch (...) {
            delete[] list.polygons;
            throw;
        }
        std::copy(corners_.begin(), corners_.end(), list.vertices);
        int* next = list.vertices;
        for (size_t p = 0; p < polygons_.size(); ++p) {
            list.polygons[p] = polygons_[p];
            list.polygons[p].vertices = next;
            next += polygons_[p].numVertices;
        }
        list.count = int(polygons_.size());
        return list;
    }

    MeshInfoSubdiv& mesh_;
    const int* faces_;
    int numTriangles_;
    int numVertices_;
    RefArray<int> starts_;
    int nextStart_ = 0;
    std::vector<int> groupStarts_;
    std::vector<SubdivPolygon> polygons_; // vertices set when packed
    std::vector<int> corners_;
    std::vector<int> adjacency_; // two visible-edge slots per vertex, -1 when free
    std::vector<LoopEdge> edgeScratch_;
    std::vector<int> loopScratch_;
};

} // namespace

SubdivPolygonList buildPolygons(MeshInfoSubdiv& mesh) { return PolygonBuilder(mesh).build(); }
