// Smoothed vertex normals: area-weighted averages, or groups of faces around
// each vertex joined through edges within an angle limit, flooded breadth
// first. See smoothed_normals.h for the contract.
#include "meshfile/simplifiers/smoothed_normals.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/simplifiers/simplifier_mesh.h"

using ZkUtils::Vector;

namespace {

constexpr int kNormalBlock = 20000;
constexpr int kNormalIndexBlock = 100000;

// Unit length unless the vector (nearly) vanishes: then it stays as it is.
Vector normalizedOrKept(const Vector& v)
{
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    const float m = std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
    if (!(len * 1e18f > m)) return v;
    const float inv = 1.0f / len;
    return Vector(v.x * inv, v.y * inv, v.z * inv);
}

bool readFace(const ZkUtils::SmoothedNormalsMeshInfo& info, int f, int v[3])
{
    info.getFace(v, f);
    for (int k = 0; k < 3; ++k)
        if (v[k] < 0 || v[k] >= info.numVertices) return false;
    return true;
}

void plainNormals(ZkUtils::SmoothedNormalsMeshCreator& creator, const ZkUtils::SmoothedNormalsMeshInfo& info)
{
    creator.init(info.numVertices);
    for (int f = 0; f < info.numFaces; ++f) {
        int v[3];
        if (!readFace(info, f, v)) continue;
        const Vector& c0 = *info.getVertex(v[0]);
        const Vector n = ZkUtils::cross(*info.getVertex(v[1]) - c0, *info.getVertex(v[2]) - c0);
        for (int k = 0; k < 3; ++k) creator.add(v[k], n);
    }
    creator.normalize();
}

// One edge and the faces on it.
struct EdgeRecord {
    int faceCount = 0;
    int face[2] = {-1, -1};   // the first two faces
    int lastFace = -1;        // the face counted last
    int v[2] = {-1, -1};      // its ends, as the first face has them
    bool smooth = false;
};

// Everything one angle-limited call works with.
struct SplitNormals {
    const ZkUtils::SmoothedNormalsMeshInfo& info;
    std::vector<int> corners;        // three vertex indices per face
    std::vector<char> valid;         // the face's corners are all vertices
    std::vector<Vector> faceNormal;  // unit (or zero) normal per face
    std::vector<EdgeRecord> edges;
    std::vector<int> faceEdge;       // three edge records per face, -1 for none
    // Edges by smaller vertex: list heads, then next entry, larger vertex, record.
    std::vector<int> listHead, listNext, listLarger, listRecord;
    std::vector<int> stamp;          // per face: the last normal whose flood reached it
    std::vector<int> queue;

    explicit SplitNormals(const ZkUtils::SmoothedNormalsMeshInfo& i) : info(i) {}

    void readFaces()
    {
        const int nf = info.numFaces;
        corners.resize(size_t(3) * size_t(nf));
        valid.resize(size_t(nf));
        faceNormal.resize(size_t(nf));
        for (int f = 0; f < nf; ++f) {
            int* v = &corners[size_t(3 * f)];
            valid[size_t(f)] = readFace(info, f, v);
            if (!valid[size_t(f)]) {
                faceNormal[size_t(f)] = Vector(0, 0, 0);
                continue;
            }
            // Differences in single precision, products in double.
            const Vector& c0 = *info.getVertex(v[0]);
            const Vector a = *info.getVertex(v[1]) - c0;
            const Vector b = *info.getVertex(v[2]) - c0;
            const Vector n(float(double(a.y) * b.z - double(a.z) * b.y),
                           float(double(a.z) * b.x - double(a.x) * b.z),
                           float(double(a.x) * b.y - double(a.y) * b.x));
            faceNormal[size_t(f)] = normalizedOrKept(n);
        }
    }

    int findOrAddEdge(int a, int b)
    {
        const int lo = a < b ? a : b, hi = a < b ? b : a;
        for (int e = listHead[size_t(lo)]; e >= 0; e = listNext[size_t(e)])
            if (listLarger[size_t(e)] == hi) return listRecord[size_t(e)];
        const int record = int(edges.size());
        edges.emplace_back();
        edges.back().v[0] = a;
        edges.back().v[1] = b;
        listNext.push_back(listHead[size_t(lo)]);
        listLarger.push_back(hi);
        listRecord.push_back(record);
        listHead[size_t(lo)] = int(listNext.size()) - 1;
        return record;
    }

    void buildEdges(float threshold)
    {
        const int nf = info.numFaces;
        listHead.assign(size_t(info.numVertices), -1);
        faceEdge.assign(size_t(3) * size_t(nf), -1);
        for (int j = 0; j < nf; ++j) {
            if (!valid[size_t(j)]) continue;
            for (int k = 0; k < 3; ++k) {
                const int a = corners[size_t(3 * j + k)], b = corners[size_t(3 * j + (k + 1) % 3)];
                if (a == b) continue;  // a collapsed edge joins nothing
                const int r = findOrAddEdge(a, b);
                faceEdge[size_t(3 * j + k)] = r;
                EdgeRecord& e = edges[size_t(r)];
                if (e.lastFace == j) continue;  // the same face names it again
                e.lastFace = j;
                ++e.faceCount;
                if (e.faceCount == 1) {
                    e.face[0] = j;
                } else if (e.faceCount == 2) {
                    e.face[1] = j;
                    e.smooth = ZkUtils::dot(faceNormal[size_t(e.face[0])], faceNormal[size_t(j)]) >= threshold;
                } else {
                    e.smooth = false;
                }
            }
        }
    }

    // Queues the faces across x's smooth edges at w not yet reached by flood `id`.
    void crossEdges(int x, int w, int id)
    {
        for (int k = 0; k < 3; ++k) {
            const int r = faceEdge[size_t(3 * x + k)];
            if (r < 0) continue;
            const EdgeRecord& e = edges[size_t(r)];
            if (e.faceCount != 2 || !e.smooth || (e.v[0] != w && e.v[1] != w)) continue;
            const int y = e.face[0] == x ? e.face[1] : e.face[0];
            if (stamp[size_t(y)] == id) continue;
            stamp[size_t(y)] = id;
            queue.push_back(y);
        }
    }

    // Gives normal `id` to every corner of face f at vertex w still without one.
    void assign(int* indices, int f, int w, int id)
    {
        for (int k = 0; k < 3; ++k)
            if (corners[size_t(3 * f + k)] == w && indices[3 * f + k] < 0) indices[3 * f + k] = id;
    }

    void run(ZkUtils::SmoothedNormalsMeshCreator& creator)
    {
        const float threshold = std::cos(info.smoothAngle * 3.1415927f * 0.0055555557f);
        readFaces();
        buildEdges(threshold);

        const int nf = info.numFaces;
        Sequence<Vector> normals(kNormalBlock);
        Sequence<int> normalFaces(kNormalIndexBlock);
        int* indices = normalFaces.newArray(3 * nf);
        for (int i = 0; i < 3 * nf; ++i) indices[i] = -1;
        stamp.assign(size_t(nf), -1);
        for (int f = 0; f < nf; ++f) {
            if (!valid[size_t(f)]) {
                // No position to go by: the corners share one zero normal.
                const int id = normals.count;
                *normals.newElement() = Vector(0, 0, 0);
                for (int k = 0; k < 3; ++k) indices[3 * f + k] = id;
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                if (indices[3 * f + k] >= 0) continue;
                const int w = corners[size_t(3 * f + k)];
                const int id = normals.count;
                Vector* sum = normals.newElement();
                *sum = faceNormal[size_t(f)];
                assign(indices, f, w, id);
                stamp[size_t(f)] = id;
                queue.clear();
                crossEdges(f, w, id);
                for (size_t head = 0; head < queue.size(); ++head) {
                    const int x = queue[head];
                    *sum += faceNormal[size_t(x)];
                    assign(indices, x, w, id);
                    crossEdges(x, w, id);
                }
            }
        }
        creator.takeSplitNormals(normals, normalFaces);
    }
};

} // namespace

void ArrayNormalsCreator::init(int n)
{
    delete[] *target;
    *target = nullptr;
    count = 0;
    if (n <= 0) return;
    *target = new Vector[size_t(n)];
    for (int i = 0; i < n; ++i) (*target)[i] = Vector(0, 0, 0);
    count = n;
}

void ArrayNormalsCreator::add(int index, const Vector& n) { (*target)[index] += n; }

void ArrayNormalsCreator::normalize()
{
    for (int i = 0; i < count; ++i) (*target)[i] = normalizedOrKept((*target)[i]);
}

void ArrayNormalsCreator::takeSplitNormals(Sequence<Vector>& normals, Sequence<int>& normalFaces)
{
    (void)normalFaces;
    init(normals.count);
    normals.startIteration();
    for (int i = 0; i < count; ++i) (*target)[i] = *normals.nextIteration();
}

void computeSmoothedNormals(ZkUtils::SmoothedNormalsMeshCreator& creator,
                            const ZkUtils::SmoothedNormalsMeshInfo& info)
{
    if (!info.useAngle) {
        plainNormals(creator, info);
        return;
    }
    SplitNormals(info).run(creator);
}

namespace {

// Keeps both parts of the angle-limited result.
class KeptSplitNormals final : public ZkUtils::SmoothedNormalsMeshCreator {
public:
    std::vector<Vector> normals;
    std::vector<int> indices;

    void init(int n) override { normals.assign(size_t(n > 0 ? n : 0), Vector(0, 0, 0)); }
    void add(int index, const Vector& n) override { normals[size_t(index)] += n; }
    void normalize() override
    {
        for (Vector& n : normals) n = normalizedOrKept(n);
    }
    void takeSplitNormals(Sequence<Vector>& pool, Sequence<int>& normalFaces) override
    {
        normals.clear();
        pool.startIteration();
        while (const Vector* n = pool.nextIteration()) normals.push_back(*n);
        indices.clear();
        normalFaces.startIteration();
        while (const int* i = normalFaces.nextIteration()) indices.push_back(*i);
    }
};

// The channel's data becomes a copy of `count` elements of 12 bytes; the
// other header fields stay.
void replaceData(MeshChannel* channel, const void* data, int count)
{
    channel->freeData();
    channel->init(12, count, channel->id, channel->depId, channel->flags, true);
    if (count > 0) std::memcpy(channel->data, data, size_t(count) * 12u);
}

} // namespace

void unweldVoxelWithNormals(const SimplifierMesh& mesh, MeshVoxel* voxel)
{
    if (!voxel) return;
    MeshChannel* vertices = voxel->getChannel(CH_VERTICES);
    if (!vertices) return;
    MeshChannel* faces = voxel->getChannel(vertices->depId);
    if (!faces || faces == vertices) return;

    Vector* positions = nullptr;
    int* corners = nullptr;
    int nv = 0, nf = 0;
    mesh.getArrays(&positions, &corners, &nv, &nf, true);
    const std::unique_ptr<Vector[]> ownPositions(positions);
    const std::unique_ptr<int[]> ownCorners(corners);

    if (MeshChannel* normals = voxel->getChannel(CH_NORMALS)) {
        const MeshInfoArrays info(positions, nv, corners, nf, 0.0f, true);
        KeptSplitNormals result;
        computeSmoothedNormals(result, info);
        // The channel that indexes the normals follows them; one that is the
        // face channel is rewritten below anyway.
        MeshChannel* normalFaces = voxel->getChannel(normals->depId);
        replaceData(normals, result.normals.data(), int(result.normals.size()));
        if (normalFaces && normalFaces != faces && normalFaces != vertices && normalFaces != normals)
            replaceData(normalFaces, result.indices.data(), nf);
    }
    replaceData(vertices, positions, nv);
    replaceData(faces, corners, nf);
}
