// Point-cloud levels of a mesh voxel: an octree of disks over its triangles
// and the channels that carry the levels (see pointcloud.h).
//
// The octree is built depth first; every cell passes on to its children only
// the triangles that meet it, so a triangle is clipped against the cells
// along its own path down the tree. Each level keeps one scratch list that
// its cells reuse in turn.
#include "meshfile/pointclouds/pointcloud.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

using ZkUtils::StaticBox;
using ZkUtils::TriDataInd;
using ZkUtils::Vector;

static_assert(sizeof(Transform) == 48, "a point-level map element is one Transform of 48 bytes");

namespace {

constexpr int kMaxLevels = 8;
constexpr float kPi = 3.141592f;
constexpr int kMaxMaps = 100;
constexpr int kMaxChainPoints = 16;

// Point-level channels that makePointCloud writes (and replaces).
bool isPointLevelChannel(const MeshChannel& ch)
{
    if (!(ch.flags & (CHF_POINT_LEVEL_DATA | CHF_POINT_LEVEL_TABLE))) return false;
    const int id = ch.id;
    return id == CH_POINT_LEVELS || (id >= CH_POINT_LEVEL_DISKS && id < CH_POINT_LEVEL_DISKS + 300) ||
           (id >= CH_POINT_LEVEL_MAPS && id < CH_POINT_LEVEL_MAPS + 1000);
}

// Data of a channel with `elementSize`-byte elements, or null when the channel
// is missing, has another element size or holds no data.
const void* channelData(const MeshVoxel* voxel, int id, int elementSize, int* count)
{
    *count = 0;
    const MeshChannel* ch = voxel->getChannel(id);
    if (!ch || !ch->data || ch->elementSize != elementSize || ch->numElements <= 0) return nullptr;
    *count = ch->numElements;
    return ch->data;
}

inline float axisValue(const Vector& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// One coordinate of origin + s axis1 + t axis2.
inline float framePoint(const Vector frame[3], float s, float t, int axis)
{
    return axisValue(frame[0], axis) + s * axisValue(frame[1], axis) + t * axisValue(frame[2], axis);
}

struct ChainPoint {
    float s, t;
};

// Clips the chain against one half-space of the box; returns the new count.
int clipChain(const Vector frame[3], ChainPoint* chain, int n, int axis, float bound, bool keepAbove)
{
    float value[kMaxChainPoints];
    bool inside[kMaxChainPoints];
    int numInside = 0;
    for (int i = 0; i < n; ++i) {
        value[i] = framePoint(frame, chain[i].s, chain[i].t, axis);
        inside[i] = keepAbove ? value[i] >= bound : value[i] <= bound;
        numInside += inside[i] ? 1 : 0;
    }
    if (numInside == 0) return 0;
    if (numInside == n) return n;

    // The last inside point before a run of outside points, and the run's end.
    int j = 0;
    while (!(inside[j] && !inside[(j + 1) % n])) ++j;
    int k = (j + 1) % n;
    while (!inside[(k + 1) % n]) k = (k + 1) % n;

    auto crossing = [&](int from, int to) {
        const float denom = value[to] - value[from];
        if (denom == 0.0f) return chain[from];
        const float u = (bound - value[from]) / denom;
        return ChainPoint{chain[from].s + u * (chain[to].s - chain[from].s),
                          chain[from].t + u * (chain[to].t - chain[from].t)};
    };

    ChainPoint out[kMaxChainPoints];
    int m = 0;
    out[m++] = chain[j];
    out[m++] = crossing(j, (j + 1) % n);
    out[m++] = crossing(k, (k + 1) % n);
    for (int i = (k + 1) % n; i != j; i = (i + 1) % n) out[m++] = chain[i];
    std::memcpy(chain, out, sizeof(ChainPoint) * size_t(m));
    return m;
}

// True when some face plane of the box has all three corners of the triangle
// outside it (or on it, for a max face named in openMax), so that clipping
// cannot leave anything.
bool triangleOutside(const Vector frame[3], const float box[6], int openMax)
{
    static const float corner[3][2] = {{1, 0}, {0, 0}, {0, 1}};
    for (int axis = 0; axis < 3; ++axis) {
        const bool open = (openMax >> axis) & 1;
        bool allBelow = true, allAbove = true;
        for (int c = 0; c < 3; ++c) {
            const float v = framePoint(frame, corner[c][0], corner[c][1], axis);
            if (v >= box[axis]) allBelow = false;
            if (open ? v < box[3 + axis] : v <= box[3 + axis]) allAbove = false;
        }
        if (allBelow || allAbove) return true;
    }
    return false;
}

// Unit normal of a triangle; a degenerate triangle gets a unit vector across
// its longest edge (or +z when it is a single point).
Vector unitNormal(const Vector& p0, const Vector& p1, const Vector& p2)
{
    const double e1[3] = {double(p1.x) - p0.x, double(p1.y) - p0.y, double(p1.z) - p0.z};
    const double e2[3] = {double(p2.x) - p0.x, double(p2.y) - p0.y, double(p2.z) - p0.z};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 0.0 && std::isfinite(len)) return Vector(float(n[0] / len), float(n[1] / len), float(n[2] / len));

    // Degenerate: perpendicular to the longest edge.
    const double e3[3] = {double(p2.x) - p1.x, double(p2.y) - p1.y, double(p2.z) - p1.z};
    const double* edges[3] = {e1, e2, e3};
    const double* longest = nullptr;
    double best = 0.0;
    for (const double* e : edges) {
        const double l = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        if (std::isfinite(l) && l > best) {
            best = l;
            longest = e;
        }
    }
    if (!longest) return Vector(0, 0, 1);
    // Cross the edge with the axis along which it is shortest.
    int a = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(longest[i]) < std::fabs(longest[a])) a = i;
    double axis[3] = {0, 0, 0};
    axis[a] = 1.0;
    const double c[3] = {longest[1] * axis[2] - longest[2] * axis[1], longest[2] * axis[0] - longest[0] * axis[2],
                         longest[0] * axis[1] - longest[1] * axis[0]};
    const double cl = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (!(cl > 0.0) || !std::isfinite(cl)) return Vector(0, 0, 1);
    return Vector(float(c[0] / cl), float(c[1] / cl), float(c[2] / cl));
}

// clipTriangleToBox, with the max faces named in openMax (bit k: axis k) open:
// a piece that lies on one of them is not in the box.
int clipToCell(const Vector frame[3], float* points, int parallelogram, const float box[6], int openMax)
{
    ChainPoint chain[kMaxChainPoints] = {{1, 0}, {0, 0}, {0, 1}, {1, 1}};
    int n = parallelogram ? 4 : 3;
    for (int axis = 0; axis < 3 && n > 0; ++axis) {
        n = clipChain(frame, chain, n, axis, box[axis], true);
        if (n > 0) n = clipChain(frame, chain, n, axis, box[3 + axis], false);
    }
    if (n == 0) return 0;
    float local[3 * kMaxChainPoints];
    if (!points && openMax == 0) return 1;
    float* out = points ? points : local;
    for (int i = 0; i < n; ++i)
        for (int axis = 0; axis < 3; ++axis)
            out[3 * i + axis] = framePoint(frame, chain[i].s, chain[i].t, axis);
    // A piece with no point below an open face lies on it (a surface in its
    // plane, or an edge or a corner of one): it is the neighbour's.
    for (int axis = 0; axis < 3; ++axis) {
        if (!((openMax >> axis) & 1)) continue;
        bool below = false;
        for (int i = 0; i < n && !below; ++i) below = out[3 * i + axis] < box[3 + axis];
        if (!below) return 0;
    }
    return points ? n : 1;
}

} // namespace

int clipTriangleToBox(const Vector frame[3], float* points, int parallelogram, const float box[6])
{
    return clipToCell(frame, points, parallelogram, box, 0);
}

int extractCellDisk(const ZkUtils::PCTriProcessor* processor, const StaticBox& box, int openMax,
                    const Table<const TriDataInd*>& in, Table<const TriDataInd*>& out, PointDisk* disk)
{
    const float b[6] = {box.pmin.x, box.pmin.y, box.pmin.z, box.pmax.x, box.pmax.y, box.pmax.z};
    const Vector* verts = processor->vertices;
    float best = -1.0f;
    bool chosen = false;
    out.setCount(0);
    for (int i = in.count - 1; i >= 0; --i) {
        const TriDataInd* tri = in.data[i];
        const Vector& p0 = verts[tri->v[0]];
        const Vector& p1 = verts[tri->v[1]];
        const Vector& p2 = verts[tri->v[2]];
        const Vector frame[3] = {p0, p1 - p0, p2 - p0};
        if (triangleOutside(frame, b, openMax)) continue;
        float pts[3 * kMaxChainPoints];
        const int n = clipToCell(frame, pts, 0, b, openMax);
        if (n < 3) continue;

        Vector sum(0, 0, 0);
        const Vector q0(pts[0], pts[1], pts[2]);
        for (int k = 2; k < n; ++k) {
            const Vector a(pts[3 * (k - 1)], pts[3 * (k - 1) + 1], pts[3 * (k - 1) + 2]);
            const Vector c(pts[3 * k], pts[3 * k + 1], pts[3 * k + 2]);
            sum += cross(a - q0, c - q0);
        }
        const float size = length(sum);
        if (!chosen || size > best) {
            chosen = true;
            best = std::isnan(size) ? -1.0f : size;
            Vector centre(0, 0, 0);
            for (int k = 0; k < n; ++k) centre += Vector(pts[3 * k], pts[3 * k + 1], pts[3 * k + 2]);
            disk->centre = centre * (1.0f / float(n));
            disk->radius = (box.pmax.x - box.pmin.x) * 0.5f * std::sqrt(3.0f);
            disk->normal = unitNormal(p0, p1, p2);
            disk->triangle = tri->triangle;
        }
        out.append(tri);
    }
    return out.count;
}

namespace ZkUtils {

void PCTriProcessor::setTriangles(const int* faces, int faceCount, const Vector* verts, int numVertices)
{
    delete[] elements;
    elements = nullptr;
    count = 0;
    vertices = verts;
    bounds = StaticBox();
    if (!faces || !verts || faceCount <= 0) return;
    elements = new TriDataInd[size_t(faceCount)];
    for (int i = 0; i < faceCount; ++i) {
        const int* f = faces + 3 * i;
        if (f[0] < 0 || f[0] >= numVertices || f[1] < 0 || f[1] >= numVertices || f[2] < 0 ||
            f[2] >= numVertices)
            continue;
        TriDataInd& e = elements[count++];
        e.v[0] = f[0];
        e.v[1] = f[1];
        e.v[2] = f[2];
        e.triangle = i;
        for (int k = 0; k < 3; ++k) bounds.expand(verts[f[k]]);
    }
}

template <class T, class Processor>
int DiskExtractOctree<T, Processor>::init(float pointSize, Processor* proc)
{
    processor = proc;
    cube = proc->bounds;
    const float ex = cube.pmax.x - cube.pmin.x;
    const float ey = cube.pmax.y - cube.pmin.y;
    const float ez = cube.pmax.z - cube.pmin.z;
    float m = ex;
    if (ey > m) m = ey;
    if (ez > m) m = ez;
    const float side = m + 1.0f;
    const Vector c = (cube.pmin + cube.pmax) * 0.5f;
    const Vector half(side * 0.5f, side * 0.5f, side * 0.5f);
    cube = StaticBox(c - half, c + half);

    numLevels = 1;
    float s = side;
    while (pointSize <= s && numLevels < kMaxLevels) {
        ++numLevels;
        s *= 0.5f;
    }
    delete[] levelCounts;
    levelCounts = new int[size_t(numLevels)]();
    return 1;
}

template <class T, class Processor>
bool DiskExtractOctree<T, Processor>::build()
{
    if (!processor || numLevels < 1) return false;
    Table<const T*> root(processor->count > 0 ? processor->count : 1);
    root.setCount(processor->count, true);
    for (int i = 0; i < processor->count; ++i) root.data[i] = &processor->elements[i];

    scratch.assign(size_t(numLevels), Table<const T*>());
    const bool made = buildCell(cube, numLevels - 1, 0, root);
    scratch.clear();
    scratch.shrink_to_fit();
    return made;
}

template <class T, class Processor>
bool DiskExtractOctree<T, Processor>::buildCell(const StaticBox& box, int level, int openMax,
                                                const Table<const T*>& list)
{
    Table<const T*>& mine = scratch[size_t(level)];
    LevelDisk* entry = nullptr;
    PointDisk disk;
    if (extractCellDisk(processor, box, openMax, list, mine, &disk) == 0) return false;
    entry = disks.lockedNewElement();
    entry->disk = disk;
    entry->level = level;
    ++levelCounts[level];
    if (level > 0) {
        // The children halve the cell at its centre planes. Their planes are
        // the cell's own bounds and one centre per axis, not the centre plus
        // or minus a quarter of the side: rounded, that sum leaves slivers
        // between siblings, and a flat mesh on a cell's plane (a ground plane
        // on the root's centre plane) would fall between both children.
        // The lower child's max face is open, so that a surface on the
        // centre plane belongs to the upper child alone.
        const Vector lo = box.pmin, hi = box.pmax;
        const Vector mid = (lo + hi) * 0.5f;
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy)
                for (int dz = 0; dz < 2; ++dz) {
                    const StaticBox child(Vector(dx ? mid.x : lo.x, dy ? mid.y : lo.y, dz ? mid.z : lo.z),
                                          Vector(dx ? hi.x : mid.x, dy ? hi.y : mid.y, dz ? hi.z : mid.z));
                    const int openBelow = (dx ? 0 : 1) | (dy ? 0 : 2) | (dz ? 0 : 4);
                    buildCell(child, level - 1, openMax | openBelow, mine);
                }
    }
    return true;
}

template <class T, class Processor>
uint64_t DiskExtractOctree<T, Processor>::getMemUsage() const
{
    return sizeof(*this) + uint64_t(numLevels > 0 ? numLevels : 0) * sizeof(int) +
           uint64_t(disks.count) * sizeof(LevelDisk);
}

template class DiskExtractOctree<TriDataInd, PCTriProcessor>;

} // namespace ZkUtils

namespace {

using ZkUtils::TriDiskOctree;

// Map transform of one disk: maps a world point on triangle t's plane to the
// coordinates of one map. False when it cannot be formed.
bool mapTransform(const Vector* verts, int numVerts, const int* faces, int numFaces, const Vector* mapVals,
                  int numMapVals, const int* mapFaces, int numMapFaces, int t, Transform& out)
{
    if (t < 0 || t >= numFaces || t >= numMapFaces) return false;
    const int* f = faces + 3 * t;
    const int* mf = mapFaces + 3 * t;
    for (int k = 0; k < 3; ++k) {
        if (f[k] < 0 || f[k] >= numVerts) return false;
        if (mf[k] < 0 || mf[k] >= numMapVals) return false;
    }
    const Vector &p0 = verts[f[0]], &p1 = verts[f[1]], &p2 = verts[f[2]];
    const Vector &t0 = mapVals[mf[0]], &t1 = mapVals[mf[1]], &t2 = mapVals[mf[2]];
    const Vector e1 = p1 - p0, e2 = p2 - p0;
    const Vector n = cross(e1, e2);
    const Vector m1 = t1 - t0, m2 = t2 - t0;

    // det(W) = |e1 x e2|^2: a triangle whose edges are (nearly) parallel has
    // no inverse; it maps every point to the centre of its map triangle.
    const double nn = double(dot(n, n));
    const double scale = double(dot(e1, e1)) * double(dot(e2, e2));
    if (!(nn > 1e-14 * scale) || !std::isfinite(nn) || !std::isfinite(scale)) {
        const Vector centre = (t0 + t1 + t2) * (1.0f / 3.0f);
        if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z)) return false;
        out.m = Matrix(Vector(0, 0, 0), Vector(0, 0, 0), Vector(0, 0, 0));
        out.offs = centre;
        return true;
    }
    Transform w;
    w.m = Matrix(e1, e2, n);
    w.offs = p0;
    w.makeInverse();
    const Matrix mm(m1, m2, cross(m1, m2));
    out.m = mm * w.m;
    out.offs = mm * w.offs + t0;
    return true;
}

} // namespace

int makePointCloud(MeshVoxel* voxel, float pointSize)
{
    if (!voxel) return 1;
    delete voxel->pointCloud;
    voxel->pointCloud = nullptr;

    // Drop the point-level channels of an earlier call.
    {
        int kept = 0;
        for (int i = 0; i < voxel->numChannels; ++i) {
            MeshChannel& ch = voxel->channels[i];
            if (isPointLevelChannel(ch)) {
                ch.freeData();
                continue;
            }
            if (kept != i) voxel->channels[kept] = ch;
            ++kept;
        }
        voxel->numChannels = kept;
    }

    int numVerts = 0, numFaces = 0;
    const Vector* verts = static_cast<const Vector*>(channelData(voxel, CH_VERTICES, 12, &numVerts));
    const int* faces = static_cast<const int*>(channelData(voxel, CH_FACES, 12, &numFaces));

    ZkUtils::PCTriProcessor processor;
    if (verts && faces) processor.setTriangles(faces, numFaces, verts, numVerts);

    TriDiskOctree* octree = new TriDiskOctree;
    voxel->pointCloud = octree;
    octree->init(pointSize, &processor);
    octree->build();
    octree->processor = nullptr;
    const int levels = octree->numLevels;

    // Map slots.
    int numMaps = 0;
    for (int i = 0; i < voxel->numChannels; ++i) {
        const int id = voxel->channels[i].id;
        if (id >= CH_MAP_VERTICES && id < CH_MAP_VERTICES + kMaxMaps && id - CH_MAP_VERTICES + 1 > numMaps)
            numMaps = id - CH_MAP_VERTICES + 1;
    }
    const bool hasFaceInfo = voxel->getChannel(CH_FACE_INFO) != nullptr;

    const int added = 1 + levels * (numMaps + 2) + (hasFaceInfo ? levels : 0);
    MeshChannel* all = new MeshChannel[size_t(voxel->numChannels + added)];
    for (int i = 0; i < voxel->numChannels; ++i) all[i] = voxel->channels[i];
    MeshChannel* out = all + voxel->numChannels;

    // Layout of the appended channels.
    MeshChannel* table = out;
    MeshChannel* diskCh = table + 1;
    MeshChannel* mapCh = diskCh + levels;        // [L * numMaps + k]
    MeshChannel* normalCh = mapCh + levels * numMaps;
    MeshChannel* infoCh = normalCh + levels;     // only with face info

    table->init(int(sizeof(PointLevelInfo)), levels, CH_POINT_LEVELS, 0,
                CHF_POINT_LEVEL_TABLE | CHF_OWNS_DATA, true);
    for (int L = 0; L < levels; ++L) {
        const int count = octree->levelCounts[L];
        diskCh[L].init(int(sizeof(PointDisk)), count, uint16_t(CH_POINT_LEVEL_DISKS + L), 0,
                       CHF_POINT_LEVEL_DATA | CHF_OWNS_DATA, true);
        for (int k = 0; k < numMaps; ++k) {
            const uint16_t id = uint16_t(CH_POINT_LEVEL_MAPS + L * numMaps + k);
            if (voxel->getChannel(CH_MAP_VERTICES + k))
                mapCh[L * numMaps + k].init(int(sizeof(Transform)), count, id, 0,
                                            CHF_POINT_LEVEL_DATA | CHF_OWNS_DATA, true);
            else
                mapCh[L * numMaps + k].init(0, 0, id, 0, CHF_POINT_LEVEL_DATA, false);
        }
        normalCh[L].init(12, count, uint16_t(CH_POINT_LEVEL_NORMALS + L), 0,
                         CHF_POINT_LEVEL_DATA | CHF_OWNS_DATA, true);
        if (hasFaceInfo)
            infoCh[L].init(4, count, uint16_t(CH_POINT_LEVEL_FACE_INFO + L), 0,
                           CHF_POINT_LEVEL_DATA | CHF_OWNS_DATA, true);
    }

    // Disks, level by level in the order made; the smallest area per level.
    std::vector<int> next(size_t(levels), 0);
    std::vector<float> smallest(size_t(levels), FLT_MAX);
    octree->disks.startIteration();
    while (const ZkUtils::LevelDisk* d = octree->disks.nextIteration()) {
        const int L = d->level;
        static_cast<PointDisk*>(diskCh[L].data)[next[size_t(L)]++] = d->disk;
        const float area = kPi * d->disk.radius * d->disk.radius;
        if (area < smallest[size_t(L)]) smallest[size_t(L)] = area;
    }
    PointLevelInfo* info = static_cast<PointLevelInfo*>(table->data);
    for (int L = 0; L < levels; ++L) {
        info[L].levelMetric = smallest[size_t(L)];
        const StaticBox& c = octree->cube;
        const float box[6] = {c.pmin.x, c.pmin.y, c.pmin.z, c.pmax.x, c.pmax.y, c.pmax.z};
        std::memcpy(info[L].box, box, sizeof(box));
    }

    // Map transforms.
    for (int k = 0; k < numMaps; ++k) {
        const MeshChannel* mapVals = voxel->getChannel(CH_MAP_VERTICES + k);
        if (!mapVals) continue;
        int numMapVals = 0, numMapFaces = 0;
        const Vector* vals = mapVals->data && mapVals->elementSize == 12
                                 ? static_cast<const Vector*>(mapVals->data)
                                 : nullptr;
        if (vals) numMapVals = mapVals->numElements;
        const int* mapFaces = static_cast<const int*>(channelData(voxel, mapVals->depId, 12, &numMapFaces));
        for (int L = 0; L < levels; ++L) {
            const PointDisk* disks = static_cast<const PointDisk*>(diskCh[L].data);
            Transform* outT = static_cast<Transform*>(mapCh[L * numMaps + k].data);
            for (int i = 0; i < diskCh[L].numElements; ++i) {
                Transform t;
                const bool ok = vals && mapFaces && faces && verts &&
                                mapTransform(verts, numVerts, faces, numFaces, vals, numMapVals, mapFaces,
                                             numMapFaces, disks[i].triangle, t);
                if (!ok) std::memset(&t, 0, sizeof(t));
                outT[i] = t;
            }
        }
    }

    // Normals: the vertex normals interpolated at the centre.
    {
        const MeshChannel* normals = voxel->getChannel(CH_NORMALS);
        int numNormals = 0, numNormalFaces = 0;
        const Vector* nv = nullptr;
        const int* nf = nullptr;
        if (normals && normals->data && normals->elementSize == 12) {
            nv = static_cast<const Vector*>(normals->data);
            numNormals = normals->numElements;
            nf = static_cast<const int*>(channelData(voxel, normals->depId, 12, &numNormalFaces));
        }
        for (int L = 0; L < levels; ++L) {
            const PointDisk* disks = static_cast<const PointDisk*>(diskCh[L].data);
            Vector* outN = static_cast<Vector*>(normalCh[L].data);
            for (int i = 0; i < diskCh[L].numElements; ++i) {
                const PointDisk& d = disks[i];
                Vector result = d.normal;
                const int t = d.triangle;
                if (nv && nf && t >= 0 && t < numFaces && t < numNormalFaces) {
                    const int* f = faces + 3 * t;
                    const int* g = nf + 3 * t;
                    bool valid = true;
                    for (int k = 0; k < 3; ++k)
                        valid = valid && f[k] >= 0 && f[k] < numVerts && g[k] >= 0 && g[k] < numNormals;
                    if (valid) {
                        const Vector &p0 = verts[f[0]], &p1 = verts[f[1]], &p2 = verts[f[2]];
                        const float G = dot(d.normal, cross(p1 - p0, p2 - p0));
                        if (G >= 1e-8f) {
                            const Vector& c = d.centre;
                            const float w0 = dot(d.normal, cross(p1 - c, p2 - c)) / G;
                            const float w1 = dot(d.normal, cross(p2 - c, p0 - c)) / G;
                            const float w2 = dot(d.normal, cross(p0 - c, p1 - c)) / G;
                            result = nv[g[0]] * w0 + nv[g[1]] * w1 + nv[g[2]] * w2;
                        }
                    }
                }
                outN[i] = result;
            }
        }
    }

    // Material ids.
    if (hasFaceInfo) {
        int numInfos = 0;
        const FaceInfo* fi = static_cast<const FaceInfo*>(channelData(voxel, CH_FACE_INFO, 12, &numInfos));
        for (int L = 0; L < levels; ++L) {
            const PointDisk* disks = static_cast<const PointDisk*>(diskCh[L].data);
            int* outM = static_cast<int*>(infoCh[L].data);
            for (int i = 0; i < diskCh[L].numElements; ++i) {
                const int t = disks[i].triangle;
                outM[i] = fi && t >= 0 && t < numInfos ? fi[t].materialId : 0;
            }
        }
    }

    delete[] voxel->channels;
    voxel->channels = all;
    voxel->numChannels += added;
    if (voxel->sorted) voxel->sortChannels();
    return 1;
}

int getNumPointLevels(const MeshVoxel* voxel)
{
    const TriDiskOctree* o = voxel ? dynamic_cast<const TriDiskOctree*>(voxel->pointCloud) : nullptr;
    return o && o->numLevels > 0 ? o->numLevels : 0;
}

int getNumPointsAtLevel(const MeshVoxel* voxel, int level)
{
    const TriDiskOctree* o = voxel ? dynamic_cast<const TriDiskOctree*>(voxel->pointCloud) : nullptr;
    if (!o || level < 0 || level >= o->numLevels) return 0;
    return o->levelCounts[level];
}

int MeshVoxel::makePointCloud(float pointSize) { return ::makePointCloud(this, pointSize); }
int MeshVoxel::getNumPointLevels() const { return ::getNumPointLevels(this); }
int MeshVoxel::getNumPointsAtLevel(int level) const { return ::getNumPointsAtLevel(this, level); }
