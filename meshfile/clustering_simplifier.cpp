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

// Each cell keeps one of its own vertices: the cell is cut into (about) 3 x 3 x 3
// half-open sub-cells; the first corner met in each sub-cell (faces of the list
// in order, corners 0, 1, 2) is a candidate, and the candidate with the smallest
// sum of area-weighted plane distances to the cell's faces wins (the earlier
// sub-cell in x, y, z loop order on a tie). The corners are scanned once and
// sorted into the sub-cells, which gives the same candidates as scanning the
// list once per sub-cell.
Vector ClusteringSimplifier::choosePosition(int64_t cell, const Table<int>& faces) const {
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

    for (int i = 0; i < faces.count && filled < totalSubCells; ++i) {
        const SimplifierFace& f = mesh->faces.data[faces.data[i]];
        for (int k = 0; k < 3; ++k) {
            const int vi = f.vertices[k];
            const Vector& q = mesh->vertices.data[vi];
            const float qc[3] = {q.x, q.y, q.z};
            // Intervals may touch or overlap by rounding: collect every match.
            int match[3][maxSteps];
            int nm[3];
            bool any = true;
            for (int a = 0; a < 3 && any; ++a) {
                nm[a] = 0;
                for (int j = 0; j < steps[a]; ++j)
                    if (lo[a][j] <= qc[a] && qc[a] < hi[a][j])
                        match[a][nm[a]++] = j;
                any = nm[a] > 0;
            }
            if (!any)
                continue;
            for (int x = 0; x < nm[0]; ++x)
                for (int y = 0; y < nm[1]; ++y)
                    for (int z = 0; z < nm[2]; ++z) {
                        int& slot = first[match[0][x]][match[1][y]][match[2][z]];
                        if (slot == -1) {
                            slot = vi;
                            ++filled;
                        }
                    }
        }
    }

    double best = 1e99;
    Vector bestPos = o;
    int lastCandidate = -1;
    for (int x = 0; x < steps[0]; ++x)
        for (int y = 0; y < steps[1]; ++y)
            for (int z = 0; z < steps[2]; ++z) {
                const int vi = first[x][y][z];
                // The same vertex again costs the same and cannot win a strict test.
                if (vi == -1 || vi == lastCandidate)
                    continue;
                lastCandidate = vi;
                const Vector& p = mesh->vertices.data[vi];
                double cost = 0.0;
                for (int i = 0; i < faces.count; ++i)
                    cost += planeDistance(mesh->faces.data[faces.data[i]], p);
                if (cost < best) {
                    best = cost;
                    bestPos = p;
                }
            }
    return best != 1e99 ? bestPos : o;
}

int ClusteringSimplifier::ChooseVertices::run(std::atomic<int>* abortFlag, std::atomic<int>*, int threadIndex,
                                               int numThreads) {
    if (numThreads < 1)
        numThreads = 1;
    SimplifierMesh* m = simplifier->mesh;
    for (int i = threadIndex; i < numCells; i += numThreads) {
        if (abortFlag->load(std::memory_order_relaxed))
            return 1;
        ClusterCell* cell = cells[i];
        m->normals.data[cell->cluster] = simplifier->averageFaceNormal(cell->faces);
        newPositions[cell->cluster] = simplifier->choosePosition(cellIndices[i], cell->faces);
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
        // The job walks the cells in the map's own order.
        std::vector<ClusterCell*> order;
        std::vector<int> orderIndex;
        order.reserve((size_t)n);
        orderIndex.reserve((size_t)n);
        for (auto it = cellMap.begin(); it.node; cellMap.next(it)) {
            order.push_back(&it.node->value);
            orderIndex.push_back(it.node->key);
        }

        Table<Vector> newPositions;
        newPositions.setCount(n, true);
        mesh->normals.setCount(n, false);

        ChooseVertices job(this, order.data(), orderIndex.data(), n, newPositions.data);
        auto* manager = createThreadManager();
        manager->run(numThreads, &job, nullptr, false);
        deleteThreadManager(manager);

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
