// Vertex-clustering simplifier: resolution search, cell map, per-cell choice.
#include "meshfile/simplifiers/clustering_simplifier.h"

#include <cmath>
#include <climits>
#include <memory>
#include <vector>

using ZkUtils::StaticBox;
using ZkUtils::Vector;

ClusteringSimplifier::ClusteringSimplifier(SimplifierMesh* mesh)
    : ZkUtils::Simplifier(mesh), resolution(0), resolutionSquared(0) {}

ClusteringSimplifier::~ClusteringSimplifier() {}

int64_t ClusteringSimplifier::cellIndex(const Vector& p) const {
    const int64_t r = resolution;
    const float coords[3] = {p.x, p.y, p.z};
    int64_t c[3];
    for (int a = 0; a < 3; ++a) {
        double v = (double)resolution * coords[a];
        // Unit-cube coordinates are never negative; a NaN position lands in cell 0.
        if (!(v >= 0.0))
            c[a] = 0;
        else if (v >= (double)r)
            c[a] = r - 1;
        else
            c[a] = (int64_t)v;
    }
    return c[0] + r * c[1] + resolutionSquared * c[2];
}

namespace {

// Blocks of a parallel loop, each handed to fn(begin, end).
template <class Fn>
class RangeJob : public ZkUtils::MultiThreadedFor {
public:
    RangeJob(int count, int grain, Fn& fn) : total(count), grain(grain), fn(fn) {}
    void process(int index, std::atomic<int>*, int, int) override {
        const int begin = index * grain;
        const int end = total - begin < grain ? total : begin + grain;
        fn(begin, end);
    }

private:
    int total, grain;
    Fn& fn;
};

const int kVertexGrain = 16384;
const int kFaceGrain = 8192;

}  // namespace

template <class Fn>
void ClusteringSimplifier::forRanges(int count, int grain, Fn fn) {
    if (count <= 0)
        return;
    const int blocks = (count - 1) / grain + 1;
    if (manager_ && blocks > 1) {
        RangeJob<Fn> job(count, grain, fn);
        if (job.runOn(manager_, blocks, numThreads < 0 ? 0 : numThreads, nullptr, false) == 0)
            return;
    }
    fn(0, count);
}

int ClusteringSimplifier::countSurvivingFaces() {
    const int nv = mesh->vertices.count;
    const int nf = mesh->faces.count;
    vertexCells_.resize((size_t)nv);
    int64_t* cells = vertexCells_.data();
    forRanges(nv, kVertexGrain, [&](int begin, int end) {
        for (int i = begin; i < end; ++i)
            cells[i] = cellIndex(mesh->vertices.data[i]);
    });
    // One partial count per block of faces, added up in block order.
    std::vector<int> partial((size_t)((nf + kFaceGrain - 1) / kFaceGrain));
    forRanges(nf, kFaceGrain, [&](int begin, int end) {
        for (int b = begin; b < end; b += kFaceGrain) {
            int count = 0;
            const int stop = end - b < kFaceGrain ? end : b + kFaceGrain;
            for (int i = b; i < stop; ++i) {
                const int* v = mesh->faces.data[i].vertices;
                int64_t x = cells[v[0]], y = cells[v[1]], z = cells[v[2]];
                if (x != y && y != z && x != z)
                    ++count;
            }
            partial[(size_t)(b / kFaceGrain)] = count;
        }
    });
    int count = 0;
    for (int c : partial)
        count += c;
    return count;
}

int ClusteringSimplifier::chooseResolution(int targetFaces) {
    if (targetFaces > mesh->faces.count)
        return 0;
    // A negative target asks for no faces at all, which the grid cannot give.
    if (targetFaces < 0)
        targetFaces = 0;
    resolution = 50;
    for (int i = 0; i < 5; ++i) {
        resolutionSquared = (int64_t)resolution * resolution;
        const int count = countSurvivingFaces();
        if (i == 0) {
            if (count == 0) {
                // Nothing survives at 50: with a target of 0 that is as far as
                // the grid can go; otherwise keep 50 and let the search refine.
                if (targetFaces == 0) {
                    resolution = 0;
                }
                continue;
            }
            double r = std::ceil((double)resolution * targetFaces / count);
            resolution = r > (double)maxSearchResolution ? maxSearchResolution : (int)r;
            continue;
        }
        if (count < targetFaces / 2) {
            resolution *= 2;
            if (resolution > maxResolution)
                break;
        } else if ((int64_t)count > 2 * (int64_t)targetFaces) {
            resolution /= 2;
        } else {
            break;
        }
    }
    if (resolution > maxResolution)
        resolution = maxResolution;
    resolutionSquared = (int64_t)resolution * resolution;
    return resolution;
}

double ClusteringSimplifier::vertexCost(int vertex, const Table<int>& faces) const {
    const Vector& p = mesh->vertices.data[vertex];
    double cost = 0.0;
    for (int i = 0; i < faces.count; ++i)
        cost += planeDistance(mesh->faces.data[faces.data[i]], p);
    return cost;
}

namespace {

// Sum of the area-weighted plane distances of p over the planes (first corner
// and normal, six floats a face), formed exactly as Simplifier::planeDistance
// forms each term and added in list order. The terms are never negative, so
// the running sum only grows: the sum stops early once it is known to lose
// against the best candidate so far (it exceeds the best cost, or equals it
// and the candidate comes later in the sub-cell order).
bool planeSum(const float* planes, int n, const Vector& p, double best, int order, int bestOrder, double& sum) {
    double cost = 0.0;
    for (int i = 0; i < n; ++i) {
        const float* t = planes + 6 * i;
        const float dx = p.x - t[0];
        const float dy = p.y - t[1];
        const float dz = p.z - t[2];
        cost += std::fabs((double)t[3] * dx + (double)t[4] * dy + (double)t[5] * dz);
        if ((i & 7) == 7 && (cost > best || (cost == best && order > bestOrder)))
            return false;
    }
    sum = cost;
    return true;
}

}  // namespace

Vector ClusteringSimplifier::choosePosition(int64_t cell, const Table<int>& faces) const {
    std::vector<float> planes;
    return choosePosition(cell, faces, planes);
}

// Each cell keeps one of its own vertices: the cell is cut into (about) 3 x 3 x 3
// half-open sub-cells; the first corner met in each sub-cell (faces of the list
// in order, corners 0, 1, 2) is a candidate, and the candidate with the smallest
// sum of area-weighted plane distances to the cell's faces wins (the earlier
// sub-cell in x, y, z loop order on a tie). The corners are scanned once and
// sorted into the sub-cells, which gives the same candidates as scanning the
// list once per sub-cell. The middle sub-cell's candidate is costed first: it
// is usually good, which lets the others stop their sums early.
Vector ClusteringSimplifier::choosePosition(int64_t cell, const Table<int>& faces, std::vector<float>& planes,
                                            Vector* normalSum, bool* summed, VertexMarks* marks) const {
    if (summed)
        *summed = false;
    const int64_t r = resolution;
    if (r <= 0)
        return Vector(0.0f, 0.0f, 0.0f);
    const float s = 1.0f / (float)r;
    const Vector o((float)(cell % r) * s, (float)((cell / r) % r) * s, (float)((cell / r / r) % r) * s);
    if (!(s > 0.0f))
        return o;
    const float h = s * 0.33333334f;

    // Sub-cell bounds per axis, formed exactly as the nested loops form them.
    enum { maxSteps = 8 };
    float lo[3][maxSteps], hi[3][maxSteps];
    int steps[3];
    const float origin[3] = {o.x, o.y, o.z};
    for (int a = 0; a < 3; ++a) {
        int n = 0;
        for (float g = 0.0f; g < s && n < maxSteps; g += h, ++n) {
            lo[a][n] = origin[a] + g;
            hi[a][n] = origin[a] + g + h;
        }
        steps[a] = n;
    }

    // First corner per sub-cell, as a vertex index (-1 = none yet).
    int first[maxSteps][maxSteps][maxSteps];
    for (int x = 0; x < steps[0]; ++x)
        for (int y = 0; y < steps[1]; ++y)
            for (int z = 0; z < steps[2]; ++z)
                first[x][y][z] = -1;
    const int totalSubCells = steps[0] * steps[1] * steps[2];
    int filled = 0;
    uint32_t* mark = nullptr;
    uint32_t current = 0;
    if (marks) {
        const size_t nv = (size_t)mesh->vertices.count;
        if (marks->mark.size() < nv || ++marks->current == 0) {
            marks->mark.assign(nv, 0);
            marks->current = 1;
        }
        mark = marks->mark.data();
        current = marks->current;
    }

    const int nf = faces.count;
    planes.resize((size_t)6 * nf);
    Vector sum(0.0f, 0.0f, 0.0f);
    // The faces of a cell lie scattered over the mesh: their records are
    // fetched a few faces ahead, and the corners' positions of a face whose
    // record has arrived meanwhile.
    enum { faceAhead = 8, cornerAhead = 4 };
    for (int i = 0; i < nf && i < faceAhead; ++i)
        __builtin_prefetch(&mesh->faces.data[faces.data[i]]);
    for (int i = 0; i < nf; ++i) {
        if (i + faceAhead < nf)
            __builtin_prefetch(&mesh->faces.data[faces.data[i + faceAhead]]);
        if (i + cornerAhead < nf) {
            const int* ahead = mesh->faces.data[faces.data[i + cornerAhead]].vertices;
            __builtin_prefetch(&mesh->vertices.data[ahead[0]]);
            __builtin_prefetch(&mesh->vertices.data[ahead[1]]);
            __builtin_prefetch(&mesh->vertices.data[ahead[2]]);
        }
        const SimplifierFace& f = mesh->faces.data[faces.data[i]];
        sum.x += f.normal.x;
        sum.y += f.normal.y;
        sum.z += f.normal.z;
        const Vector& c0 = mesh->vertices.data[f.vertices[0]];
        float* t = &planes[(size_t)6 * i];
        t[0] = c0.x;
        t[1] = c0.y;
        t[2] = c0.z;
        t[3] = f.normal.x;
        t[4] = f.normal.y;
        t[5] = f.normal.z;
        if (filled == totalSubCells)
            continue;
        for (int k = 0; k < 3; ++k) {
            const int vi = f.vertices[k];
            const Vector& q = mesh->vertices.data[vi];
            const float qc[3] = {q.x, q.y, q.z};
            // Both bounds rise with the sub-cell index: a corner outside the
            // first lower and the last upper bound lies in no sub-cell (most
            // corners of the list belong to neighbouring cells).
            if (qc[0] < lo[0][0] || !(qc[0] < hi[0][steps[0] - 1]) || qc[1] < lo[1][0] ||
                !(qc[1] < hi[1][steps[1] - 1]) || qc[2] < lo[2][0] || !(qc[2] < hi[2][steps[2] - 1]))
                continue;
            if (mark) {
                if (mark[vi] == current)
                    continue;
                mark[vi] = current;
            }
            // Intervals may touch or overlap by rounding. The lower bounds that
            // the corner reaches form a prefix and the upper bounds above it a
            // suffix, so the matches are the indices from - to.
            int from[3], to[3];
            for (int a = 0; a < 3; ++a) {
                int below = 0, reached = 0;
                for (int j = 0; j < steps[a]; ++j) {
                    below += !(qc[a] < hi[a][j]);
                    reached += lo[a][j] <= qc[a];
                }
                from[a] = below;
                to[a] = reached - 1;
            }
            for (int x = from[0]; x <= to[0]; ++x)
                for (int y = from[1]; y <= to[1]; ++y)
                    for (int z = from[2]; z <= to[2]; ++z) {
                        int& slot = first[x][y][z];
                        if (slot == -1) {
                            slot = vi;
                            ++filled;
                        }
                    }
        }
    }

    if (normalSum) {
        *normalSum = sum;
        *summed = true;
    }

    // Candidates in sub-cell loop order; a vertex met again costs the same and
    // cannot win, so it is costed once, at its first sub-cell.
    int candidate[maxSteps * maxSteps * maxSteps];
    int order[maxSteps * maxSteps * maxSteps];
    int numCandidates = 0;
    int middle = -1;
    int index = 0;
    for (int x = 0; x < steps[0]; ++x)
        for (int y = 0; y < steps[1]; ++y)
            for (int z = 0; z < steps[2]; ++z, ++index) {
                const int vi = first[x][y][z];
                if (vi == -1)
                    continue;
                bool seen = false;
                for (int c = 0; c < numCandidates && !seen; ++c)
                    seen = candidate[c] == vi;
                if (seen)
                    continue;
                if (x == 1 && y == 1 && z == 1)
                    middle = numCandidates;
                candidate[numCandidates] = vi;
                order[numCandidates] = index;
                ++numCandidates;
            }

    double best = 1e99;
    int bestOrder = 1 << 30;
    Vector bestPos = o;
    auto consider = [&](int c) {
        const Vector& p = mesh->vertices.data[candidate[c]];
        double cost;
        if (!planeSum(planes.data(), nf, p, best, order[c], bestOrder, cost))
            return;
        if (cost < best || (cost == best && order[c] < bestOrder && best != 1e99)) {
            best = cost;
            bestOrder = order[c];
            bestPos = p;
        }
    };
    if (middle >= 0)
        consider(middle);
    for (int c = 0; c < numCandidates; ++c)
        if (c != middle)
            consider(c);
    return best != 1e99 ? bestPos : o;
}

int ClusteringSimplifier::ChooseVertices::run(std::atomic<int>* abortFlag, std::atomic<int>*, int, int) {
    enum { take = 64 };  // cells taken at a time
    SimplifierMesh* m = simplifier->mesh;
    std::vector<float> planes;
    VertexMarks marks;
    for (;;) {
        const int begin = nextCell.fetch_add(take, std::memory_order_relaxed);
        if (begin >= numCells)
            break;
        const int end = numCells - begin < take ? numCells : begin + take;
        for (int i = begin; i < end; ++i) {
            if (abortFlag->load(std::memory_order_relaxed))
                return 1;
            ClusterCell* cell = cells[i];
            // One walk over the cell's faces gives the position and the normal sum.
            Vector sum;
            bool summed = false;
            newPositions[cell->cluster] =
                simplifier->choosePosition(cellIndices[i], cell->faces, planes, &sum, &summed, &marks);
            m->normals.data[cell->cluster] =
                summed ? normalizedNormalSum(sum) : simplifier->averageFaceNormal(cell->faces);
        }
    }
    return 0;
}

void ClusteringSimplifier::simplify(int targetFaces) {
    dropInvalidFaces(*mesh);
    const StaticBox box = simplifierMeshBox(*mesh);
    const float scale = normalizeToUnitCube(*mesh, box);

    // One manager serves every parallel pass of this call.
    struct ManagerOwner {
        ZkUtils::ThreadManager*& slot;
        explicit ManagerOwner(ZkUtils::ThreadManager*& s) : slot(s) { slot = createThreadManager(); }
        ~ManagerOwner() {
            deleteThreadManager(slot);
            slot = nullptr;
        }
    } owner(manager_);

    resolution = chooseResolution(targetFaces);
    if (resolution <= 0) {
        restoreFromUnitCube(*mesh, box, scale);
        return;
    }
    resolutionSquared = (int64_t)resolution * resolution;

    const int nv = mesh->vertices.count;
    const int nf = mesh->faces.count;
    Table<int> vertexCluster;
    vertexCluster.setCount(nv, true);

    // Each vertex's cell, and each face's normal, side by side.
    vertexCells_.resize((size_t)nv);
    int64_t* vertexCells = vertexCells_.data();
    forRanges(nv, kVertexGrain, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            vertexCells[i] = cellIndex(mesh->vertices.data[i]);
            vertexCluster.data[i] = -1;
        }
    });
    forRanges(nf, kFaceGrain, [&](int begin, int end) {
        for (int fi = begin; fi < end; ++fi)
            mesh->faces.data[fi].normal = faceNormalDouble(*mesh, mesh->faces.data[fi]);
    });

    // Cluster numbers in order of first meeting (faces in order, corners 0,
    // 1, 2): the one pass that stays on this thread. The cell map is looked
    // up once per vertex.
    std::vector<int> clusterIndices;  // grid index of each cluster
    {
        HashMap<int, int> cellMap;
        for (int fi = 0; fi < nf; ++fi) {
            const int* corners = mesh->faces.data[fi].vertices;
            for (int k = 0; k < 3; ++k) {
                const int vi = corners[k];
                if (vertexCluster.data[vi] != -1)
                    continue;
                // At a resolution of at most 1000 the index fits in 32 bits.
                const int index = (int)vertexCells[vi];
                const int next = (int)clusterIndices.size();
                const int cluster = cellMap.insert(index, next).node->value;
                if (cluster == next)
                    clusterIndices.push_back(index);
                vertexCluster.data[vi] = cluster;
            }
        }
    }
    const int n = (int)clusterIndices.size();

    // Each face's three cluster numbers, side by side.
    std::vector<int> faceClusters((size_t)3 * nf);
    forRanges(nf, kFaceGrain, [&](int begin, int end) {
        for (int fi = begin; fi < end; ++fi) {
            const int* corners = mesh->faces.data[fi].vertices;
            for (int k = 0; k < 3; ++k)
                faceClusters[(size_t)3 * fi + k] = vertexCluster.data[corners[k]];
        }
    });

    // Face lists in face order: each worker walks all faces' cluster numbers
    // and fills the cells of its own range of clusters, so each list has one
    // writer.
    std::unique_ptr<ClusterCell[]> cellStore(new ClusterCell[n > 0 ? n : 1]);
    std::vector<ClusterCell*> clusterCells((size_t)n);
    for (int i = 0; i < n; ++i) {
        cellStore[i].cluster = i;
        clusterCells[(size_t)i] = &cellStore[i];
    }
    {
        const int ranges = numThreads > 0 ? numThreads : getDefaultNumThreads();
        const int perRange = n / ranges + 1;
        forRanges(ranges, 1, [&](int begin, int end) {
            const int lo = begin * perRange;
            const int hi = end * perRange;
            for (int r = lo; r < hi && r < n; ++r)
                cellStore[r].faces.setCount(0);
            const int* fc = faceClusters.data();
            for (int fi = 0; fi < nf; ++fi, fc += 3) {
                const int a = fc[0], b = fc[1], c = fc[2];
                if (a >= lo && a < hi)
                    cellStore[a].faces.append(fi);
                if (b != a && b >= lo && b < hi)
                    cellStore[b].faces.append(fi);
                if (c != a && c != b && c >= lo && c < hi)
                    cellStore[c].faces.append(fi);
            }
        });
    }

    // The job walks the cells in cluster order (the order the face scan
    // first met them), so cells handled close together share most of their
    // faces and corners in cache; each cell's result depends only on its own
    // face list, not on the order.
    Table<Vector> newPositions;
    newPositions.setCount(n, true);
    mesh->normals.setCount(n, false);

    ChooseVertices job(this, clusterCells.data(), clusterIndices.data(), n, newPositions.data);
    const int stopped = manager_->run(numThreads < 0 ? 0 : numThreads, &job, nullptr, false);
    if (stopped != 0) {
        // The workers could not finish (the manager failed to run them):
        // the calling thread chooses every position itself.
        std::atomic<int> keepGoing{0}, done{0};
        ChooseVertices all(this, clusterCells.data(), clusterIndices.data(), n, newPositions.data);
        all.run(&keepGoing, &done, 0, 1);
    }
    cellStore.reset();

    mesh->vertexData.freeMem();

    int kept = 0;
    for (int fi = 0; fi < nf; ++fi) {
        SimplifierFace f = mesh->faces.data[fi];
        const int a = faceClusters[(size_t)3 * fi];
        const int b = faceClusters[(size_t)3 * fi + 1];
        const int c = faceClusters[(size_t)3 * fi + 2];
        if (a == b || b == c || a == c)
            continue;
        f.vertices[0] = a;
        f.vertices[1] = b;
        f.vertices[2] = c;
        mesh->faces.data[kept++] = f;
    }
    mesh->faces.setCount(kept, false);

    mesh->vertices.setCount(n, false);
    for (int i = 0; i < n; ++i)
        mesh->vertices.data[i] = newPositions.data[i];
    newPositions.freeMem();
    vertexCluster.freeMem();
    std::vector<int64_t>().swap(vertexCells_);
    restoreFromUnitCube(*mesh, box, scale);
}
