// Vertex-clustering simplifier: resolution search, cell map, per-cell choice.
#include "meshfile/clustering_simplifier.h"

#include <cmath>
#include <climits>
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

int ClusteringSimplifier::countSurvivingFaces() {
    const int nv = mesh->vertices.count;
    std::vector<int64_t> cells((size_t)nv);
    for (int i = 0; i < nv; ++i)
        cells[i] = cellIndex(mesh->vertices.data[i]);
    int count = 0;
    for (int i = 0; i < mesh->faces.count; ++i) {
        const int* v = mesh->faces.data[i].vertices;
        int64_t a = cells[v[0]], b = cells[v[1]], c = cells[v[2]];
        if (a != b && b != c && a != c)
            ++count;
    }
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
                                            Vector* normalSum, bool* summed) const {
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
                simplifier->choosePosition(cellIndices[i], cell->faces, planes, &sum, &summed);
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
    for (int i = 0; i < nv; ++i)
        vertexCluster.data[i] = -1;

    // The cell of each vertex, looked up in the map once per vertex.
    std::vector<ClusterCell*> vertexCell((size_t)nv, nullptr);
    std::vector<ClusterCell*> clusterCells;  // cell of each cluster number
    std::vector<int> clusterIndices;         // its grid index
    {
        HashMap<int, ClusterCell> cellMap;
        for (int fi = 0; fi < nf; ++fi) {
            SimplifierFace& f = mesh->faces.data[fi];
            f.normal = faceNormalDouble(*mesh, f);
            ClusterCell* fc[3];
            for (int k = 0; k < 3; ++k) {
                const int vi = f.vertices[k];
                ClusterCell* c = vertexCell[vi];
                if (!c) {
                    // At a resolution of at most 1000 the index fits in 32 bits.
                    const int index = (int)cellIndex(mesh->vertices.data[vi]);
                    c = &cellMap[index];
                    if (c->cluster == -1) {
                        c->cluster = (int)clusterCells.size();
                        clusterCells.push_back(c);
                        clusterIndices.push_back(index);
                    }
                    vertexCell[vi] = c;
                }
                vertexCluster.data[vi] = c->cluster;
                fc[k] = c;
            }
            fc[0]->faces.append(fi);
            if (fc[1] != fc[0])
                fc[1]->faces.append(fi);
            if (fc[2] != fc[0] && fc[2] != fc[1])
                fc[2]->faces.append(fi);
        }

        const int n = (int)clusterCells.size();
        // The job walks the cells in cluster order (the order the face scan
        // first met them), so cells handled close together share most of
        // their faces and corners in cache; each cell's result depends only
        // on its own face list, not on the order.
        Table<Vector> newPositions;
        newPositions.setCount(n, true);
        mesh->normals.setCount(n, false);

        ChooseVertices job(this, clusterCells.data(), clusterIndices.data(), n, newPositions.data);
        ZkUtils::ThreadManager* manager = createThreadManager();
        const int stopped = manager->run(numThreads < 0 ? 0 : numThreads, &job, nullptr, false);
        deleteThreadManager(manager);
        if (stopped != 0) {
            // The workers could not finish (the manager failed to run them):
            // the calling thread chooses every position itself.
            std::atomic<int> keepGoing{0}, done{0};
            ChooseVertices all(this, clusterCells.data(), clusterIndices.data(), n, newPositions.data);
            all.run(&keepGoing, &done, 0, 1);
        }

        mesh->vertexData.freeMem();

        int kept = 0;
        for (int fi = 0; fi < nf; ++fi) {
            SimplifierFace f = mesh->faces.data[fi];
            int a = vertexCluster.data[f.vertices[0]];
            int b = vertexCluster.data[f.vertices[1]];
            int c = vertexCluster.data[f.vertices[2]];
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
    }
    vertexCluster.freeMem();
    restoreFromUnitCube(*mesh, box, scale);
}
