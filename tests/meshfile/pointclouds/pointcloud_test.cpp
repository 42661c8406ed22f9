/*
 * Checks makePointCloud, which turns a voxel's triangles into levels of disks over a cubic octree,
 * and checks clipTriangleToBox. Level 0 holds the finest cells and the last level holds the single
 * root cell. Each level's disks sit in channel CH_POINT_LEVEL_DISKS + level, and the
 * CH_POINT_LEVELS table keeps each level's box and the area of its smallest disk. Two shared
 * checkers test a built voxel: one that every disk lies on its triangle with half the cell
 * diagonal as radius, one that every level covers a sampled surface. A table of flat, boxed and
 * distant meshes feeds these checkers, and the remaining tests pin channel layout, per-disk data,
 * ties, bad input, rebuilding and empty voxels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/meshfile/grid_meshes.h"
#include "meshfile/pointclouds/pointcloud.h"

using ZkUtils::Vector;

namespace {

// Ratio of a cube's diagonal to its side; half of it times a cell side gives a level's disk
// radius.
const float kSqrt3 = std::sqrt(3.0f);

// Writes -1 and returns null when the level's channel is absent, so callers can tell a missing
// level from an empty one.
const PointDisk* disksOf(const MeshVoxel& v, int level, int* count)
{
    const MeshChannel* ch = v.getChannel(CH_POINT_LEVEL_DISKS + level);
    *count = ch ? ch->numElements : -1;
    return ch ? static_cast<const PointDisk*>(ch->data) : nullptr;
}

// Every disk of every level lies on its triangle, carries its unit normal and
// the radius of its level's cells; the table matches the octree.
void expectDisksOnMesh(const MeshVoxel& v)
{
    const int levels = getNumPointLevels(&v);
    ASSERT_GT(levels, 0);
    const MeshChannel* table = v.getChannel(CH_POINT_LEVELS);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->numElements, levels);
    const PointLevelInfo* info = static_cast<const PointLevelInfo*>(table->data);
    // The first box must be a cube; its side is the root cell's side, from which every level's
    // cell size is derived.
    const float side = info[0].box[3] - info[0].box[0];
    EXPECT_FLOAT_EQ(side, info[0].box[4] - info[0].box[1]);
    EXPECT_FLOAT_EQ(side, info[0].box[5] - info[0].box[2]);

    const Vector* p = static_cast<const Vector*>(v.getChannel(CH_VERTICES)->data);
    const MeshChannel* faces = v.getChannel(CH_FACES);
    const int* f = static_cast<const int*>(faces->data);
    int n = 0;
    disksOf(v, levels - 1, &n);
    EXPECT_EQ(n, 1) << "the root cell makes one disk";
    for (int L = 0; L < levels; ++L) {
        const PointDisk* d = disksOf(v, L, &n);
        ASSERT_EQ(n, getNumPointsAtLevel(&v, L));
        // Level L's cell is the root side halved levels-1-L times, and the radius is half its
        // diagonal: root side 5 with one level gives 5 × 0.5 × √3 ≈ 4.33.
        const float radius = side / float(1 << (levels - 1 - L)) * 0.5f * kSqrt3;
        float smallest = FLT_MAX;
        for (int i = 0; i < n; ++i) {
            const int t = d[i].triangle;
            ASSERT_GE(t, 0);
            ASSERT_LT(t, faces->numElements);
            const Vector a = p[f[3 * t]], b = p[f[3 * t + 1]], c = p[f[3 * t + 2]];
            // Unnormalised face normal; its length is twice the triangle's area, and dividing by
            // it gives the unit normal each disk must carry, following the a, b, c winding.
            const Vector nrm = cross(b - a, c - a);
            const float area2 = length(nrm);
            EXPECT_NEAR(length(d[i].normal - nrm * (1.0f / area2)), 0.0f, 1e-5f);
            // Barycentric coordinates of the centre, and its distance to the plane.
            const Vector x = d[i].centre;
            // Each weight is the area of the sub-triangle opposite one corner over the whole area,
            // both measured along nrm, so the three sum to 1 and are all non-negative only inside
            // or on the triangle; the -1e-4 slack admits centres on an edge.
            const float w0 = dot(nrm, cross(b - x, c - x)) / (area2 * area2);
            const float w1 = dot(nrm, cross(c - x, a - x)) / (area2 * area2);
            const float w2 = dot(nrm, cross(a - x, b - x)) / (area2 * area2);
            EXPECT_GE(w0, -1e-4f);
            EXPECT_GE(w1, -1e-4f);
            EXPECT_GE(w2, -1e-4f);
            // The plane-distance tolerance scales with the root side, so meshes far from the
            // origin get a proportional allowance.
            EXPECT_NEAR(dot(x - a, d[i].normal), 0.0f, 1e-4f * side);
            EXPECT_NEAR(d[i].radius, radius, 1e-5f * radius);
            // Disk area πr² with the same float constant, because the table's metric is compared
            // bit for bit below.
            smallest = std::min(smallest, 3.141592f * d[i].radius * d[i].radius);
        }
        // The metric must equal the level's smallest disk area exactly, and FLT_MAX when the level
        // holds no disks.
        EXPECT_EQ(info[L].levelMetric, n ? smallest : FLT_MAX);
    }
}

// Every level covers the voxel's surface: each sample of a lattice on every
// triangle (corners and edges included) lies within a cell's diagonal of some
// disk of that level. Finer levels hold at least as many disks as coarser ones.
void expectLevelsCoverTheSurface(const MeshVoxel& v, int lattice)
{
    const int levels = getNumPointLevels(&v);
    // At least two levels, so the finer-versus-coarser count check runs on at least one pair.
    ASSERT_GT(levels, 1);
    const PointLevelInfo* info = static_cast<const PointLevelInfo*>(v.getChannel(CH_POINT_LEVELS)->data);
    const Vector boxMin(info[0].box[0], info[0].box[1], info[0].box[2]);
    const float side = info[0].box[3] - info[0].box[0];

    const Vector* p = static_cast<const Vector*>(v.getChannel(CH_VERTICES)->data);
    const MeshChannel* faces = v.getChannel(CH_FACES);
    const int* f = static_cast<const int*>(faces->data);
    std::vector<Vector> samples;
    for (int t = 0; t < faces->numElements; ++t) {
        const Vector a = p[f[3 * t]], b = p[f[3 * t + 1]], c = p[f[3 * t + 2]];
        // Lattice points at i/lattice along ab and j/lattice along ac with i + j ≤ lattice cover
        // corners, edges and interior; lattice 6 gives 28 samples per triangle.
        for (int i = 0; i <= lattice; ++i)
            for (int j = 0; i + j <= lattice; ++j)
                samples.push_back(a + (b - a) * (float(i) / float(lattice)) + (c - a) * (float(j) / float(lattice)));
    }

    for (int L = 0; L < levels; ++L) {
        if (L + 1 < levels) {
            EXPECT_GE(getNumPointsAtLevel(&v, L), getNumPointsAtLevel(&v, L + 1)) << "level " << L;
        }
        // Disks bucketed by the cell of this level that holds their centre.
        const float cell = side / float(1 << (levels - 1 - L));
        // A sample counts as covered within a full cell diagonal of a centre, widened by a
        // relative 1e-4 for rounding.
        const float diagonal = cell * kSqrt3 * (1.0f + 1e-4f);
        auto index = [&](const Vector& x, int axis) {
            const float d = axis == 0 ? x.x - boxMin.x : axis == 1 ? x.y - boxMin.y : x.z - boxMin.z;
            // floor keeps positions below boxMin at negative indices instead of folding them onto
            // cell 0.
            return int64_t(std::floor(d / cell));
        };
        // Packs three cell indices into 20-bit fields; the +512 offset keeps indices down to -512
        // non-negative, so one field never borrows from the next.
        auto key = [](int64_t i, int64_t j, int64_t k) { return (i + 512) << 40 | (j + 512) << 20 | (k + 512); };
        std::unordered_map<int64_t, std::vector<Vector>> buckets;
        int n = 0;
        const PointDisk* d = disksOf(v, L, &n);
        for (int i = 0; i < n; ++i)
            buckets[key(index(d[i].centre, 0), index(d[i].centre, 1), index(d[i].centre, 2))].push_back(d[i].centre);

        int uncovered = 0;
        Vector first(0, 0, 0);
        for (const Vector& x : samples) {
            bool near = false;
            const int64_t i0 = index(x, 0), j0 = index(x, 1), k0 = index(x, 2);
            // A centre within one diagonal (about 1.73 cells) differs from the sample by at most 2
            // cell indices per axis, so the 5 × 5 × 5 block of buckets around the sample holds
            // every candidate.
            for (int64_t i = i0 - 2; i <= i0 + 2 && !near; ++i)
                for (int64_t j = j0 - 2; j <= j0 + 2 && !near; ++j)
                    for (int64_t k = k0 - 2; k <= k0 + 2 && !near; ++k) {
                        const auto it = buckets.find(key(i, j, k));
                        if (it == buckets.end()) continue;
                        for (const Vector& c : it->second)
                            if (length(c - x) <= diagonal) {
                                near = true;
                                break;
                            }
                    }
            // Every uncovered sample is counted, but only the first is kept for the failure
            // message.
            if (!near && uncovered++ == 0) first = x;
        }
        EXPECT_EQ(uncovered, 0) << "level " << L << " (" << n << " disks): " << uncovered << " of "
                                << samples.size() << " samples are farther than a cell's diagonal from every disk, "
                                << "the first at " << first.x << ", " << first.y << ", " << first.z;
    }
}

// A closed box of `n` x `n` quads a face, from `lo` to `hi` on every axis.
void buildBox(MeshVoxel& voxel, float lo, float hi, int n)
{
    // Each of the six faces gets its own (n + 1)² vertices, so edges and corners are duplicated
    // between faces, not shared.
    std::vector<Vector> pos;
    std::vector<int> tri;
    for (int axis = 0; axis < 3; ++axis)
        for (float plane : {lo, hi}) {
            const int base = int(pos.size());
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) {
                    // u and w run from lo to hi over the face; on axis 0 they become y and z, on
                    // axis 1 x and z, on axis 2 x and y.
                    const float u = lo + (hi - lo) * float(i) / float(n), w = lo + (hi - lo) * float(j) / float(n);
                    const float c[3] = {axis == 0 ? plane : u, axis == 1 ? plane : axis == 0 ? u : w,
                                        axis == 2 ? plane : w};
                    pos.push_back(Vector(c[0], c[1], c[2]));
                }
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    // Corners of quad (i, j): a and b along i, c and d one row up; the quad is
                    // split along its a–d diagonal into two triangles.
                    const int a = base + j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
                    tri.insert(tri.end(), {a, b, d, a, d, c});
                }
        }
    std::vector<MeshChannel> chans;
    // Positions go in as 12-byte elements of three floats and faces as 12-byte elements of three
    // int indices, hence the byte counts pos.size() × 12 and tri.size() × 4.
    std::memcpy(grid::addChannel(chans, 12, int(pos.size()), CH_VERTICES, CH_FACES, CHF_PER_VERTEX)->data,
                pos.data(), pos.size() * 12);
    std::memcpy(grid::addChannel(chans, 12, int(tri.size() / 3), CH_FACES, 0, CHF_FACE_INDICES)->data, tri.data(),
                tri.size() * 4);
    // The voxel gets its own array holding the channel structs built in chans.
    voxel.channels = new MeshChannel[chans.size()];
    for (size_t i = 0; i < chans.size(); ++i) voxel.channels[i] = chans[i];
    voxel.numChannels = int(chans.size());
}

// Flat, axis-aligned and boundary-hugging meshes: a plane on the root cell's
// centre plane, a box whose faces lie on cell planes of the octree, meshes far
// from the origin.
struct SurfaceCase {
    const char* what;
    // Passed to the grid builder as both nx and ny, or used as the quads per box face.
    int nx;
    // Grid cell size and origin; the box case ignores them.
    float cell, x0, y0, z0;
    bool wavy;
    bool acrossX;  // the grid's z becomes x: a plane x = const
    bool box;      // a box from 0 to 3 (cube 4: its faces lie on the planes of level 3)
    // Point size handed to makePointCloud.
    float pointSize;
};

// The three flat grids share one layout and differ only in their plane, so a failure points at the
// plane's position; the far cases put coordinates near 10⁴, where float spacing is coarse.
const SurfaceCase kSurfaceCases[] = {
    {"flat grid at z = 0", 40, 0.37f, -7.3f, -2.1f, 0, false, false, false, 0.2f},
    {"flat grid at z = 7.3", 40, 0.37f, -7.3f, -2.1f, 7.3f, false, false, false, 0.2f},
    {"flat grid at x = 2.5", 40, 0.37f, -7.3f, -2.1f, 2.5f, false, true, false, 0.2f},
    {"box on cell planes", 3, 1, 0, 0, 0, false, false, true, 0.1f},
    {"flat grid far away", 20, 0.37f, 12345.6f, -23456.7f, 5432.1f, false, false, false, 0.1f},
    {"wavy grid far away", 20, 0.37f, 12345.6f, -23456.7f, 5432.1f, true, false, false, 0.1f},
    {"wavy grid", 20, 0.37f, -3, -7, 0, true, false, false, 0.1f},
};

// The case's surface with its point-cloud levels.
void buildSurfaceLevels(MeshVoxel& v, const SurfaceCase& c)
{
    if (c.box) {
        buildBox(v, 0.0f, 3.0f, c.nx);
    } else {
        grid::GridSpec s;
        s.nx = s.ny = c.nx;
        s.cell = c.cell;
        s.x0 = c.x0;
        s.y0 = c.y0;
        s.z0 = c.z0;
        s.wavy = c.wavy;
        grid::buildGrid(v, s);
    }
    if (c.acrossX) {
        MeshChannel* ch = v.getChannel(CH_VERTICES);
        Vector* p = static_cast<Vector*>(ch->data);
        // Swapping x and z turns the grid's plane z = const into x = const; the swap is a
        // reflection, so the face normals from the unchanged index order point the other way.
        for (int i = 0; i < ch->numElements; ++i) p[i] = Vector(p[i].z, p[i].y, p[i].x);
    }
    // Built after any vertex edit, so the levels describe the final positions.
    makePointCloud(&v, c.pointSize);
}

TEST(PointCloud, EveryLevelCoversTheSurface)
{
    for (const SurfaceCase& c : kSurfaceCases) {
        SCOPED_TRACE(c.what);
        MeshVoxel v;
        buildSurfaceLevels(v, c);
        expectLevelsCoverTheSurface(v, 6);
    }
}

// A surface that lies on the face two cells share belongs to one of them, so
// no level holds the same disk twice.
TEST(PointCloud, NoLevelHoldsADiskTwice)
{
    for (const SurfaceCase& c : kSurfaceCases) {
        SCOPED_TRACE(c.what);
        MeshVoxel v;
        buildSurfaceLevels(v, c);
        for (int L = 0; L < getNumPointLevels(&v); ++L) {
            int n = 0;
            const PointDisk* d = disksOf(v, L, &n);
            std::set<std::string> distinct;
            // Each disk's raw bytes become a set key, so two disks merge only when byte-identical;
            // a set smaller than n means a repeated disk.
            for (int i = 0; i < n; ++i) distinct.insert(std::string(reinterpret_cast<const char*>(&d[i]), sizeof(d[i])));
            EXPECT_EQ(int(distinct.size()), n) << "level " << L;
        }
    }
}

TEST(PointCloud, LevelsFollowThePointSize)
{
    // A flat 4 x 4 grid: largest extent 4, cube side 5.
    const struct {
        float pointSize;
        int levels;
    } cases[] = {{100.0f, 1}, {5.0f, 2}, {4.9f, 2}, {1.0f, 4}, {0.001f, 8}};
    for (const auto& c : cases) {
        MeshVoxel v;
        grid::GridSpec s;
        // Default GridSpec: the flat 4 × 4 grid the comment above describes.
        grid::buildGrid(v, s);
        // The member form of makePointCloud reports success with 1.
        EXPECT_EQ(v.makePointCloud(c.pointSize), 1);
        SCOPED_TRACE(c.pointSize);
        EXPECT_EQ(v.getNumPointLevels(), c.levels);
        EXPECT_EQ(v.getNumPointsAtLevel(c.levels - 1), 1) << "the root cell makes one disk";
        // Asking for the level one past the last gives zero points.
        EXPECT_EQ(v.getNumPointsAtLevel(c.levels), 0);
        // x and y span 0..4 and are widened by 0.5 on each side to side 5 about their middle, 2;
        // every level shares this box.
        const PointLevelInfo* info = static_cast<const PointLevelInfo*>(v.getChannel(CH_POINT_LEVELS)->data);
        // The flat voxel still gets a cube: z is widened to 5 about 0.
        const float want[6] = {-0.5f, -0.5f, -2.5f, 4.5f, 4.5f, 2.5f};
        for (int L = 0; L < c.levels; ++L)
            for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(info[L].box[k], want[k]);
        expectDisksOnMesh(v);
        if (c.levels == 1) {
            int n = 0;
            const PointDisk* d = disksOf(v, 0, &n);
            ASSERT_EQ(n, 1);
            // With one level the root disk's radius is half the side-5 cube's diagonal, about
            // 4.33.
            EXPECT_FLOAT_EQ(d[0].radius, 5.0f * 0.5f * kSqrt3);
        }
    }
}

TEST(PointCloud, DisksLieOnACurvedMesh)
{
    MeshVoxel v;
    grid::GridSpec s;
    s.nx = 12;
    s.ny = 9;
    s.cell = 0.7f;
    s.x0 = -3.0f;
    s.wavy = true;
    grid::buildGrid(v, s);
    makePointCloud(&v, 0.3f);
    expectDisksOnMesh(v);
    // Finer levels hold more disks.
    for (int L = 0; L + 1 < getNumPointLevels(&v); ++L)
        EXPECT_GE(getNumPointsAtLevel(&v, L), getNumPointsAtLevel(&v, L + 1));
}

TEST(PointCloud, ChannelsAndPerDiskData)
{
    MeshVoxel v;
    grid::GridSpec s;
    s.wavy = true;
    s.normals = true;
    s.faceInfo = true;
    s.materialBase = 40;
    // Maps in slots 0 and 3 only.
    s.maps = {0, 3};
    grid::buildGrid(v, s);
    const int before = v.numChannels;
    makePointCloud(&v, 1.0f);
    const int levels = getNumPointLevels(&v);
    const int n = 4;  // map slots 0..3; 1 and 2 absent

    // Appended in order: the table, disks, maps (level by level), normals, face info.
    std::vector<int> want = {CH_POINT_LEVELS};
    // Expected ids: disks at 100 + level, normals at 200 + level, face info at 300 + level, and
    // map slot k of level L at 3000 + L·n + k.
    for (int L = 0; L < levels; ++L) want.push_back(100 + L);
    for (int L = 0; L < levels; ++L)
        for (int k = 0; k < n; ++k) want.push_back(3000 + L * n + k);
    for (int L = 0; L < levels; ++L) want.push_back(200 + L);
    for (int L = 0; L < levels; ++L) want.push_back(300 + L);
    ASSERT_EQ(v.numChannels, before + int(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        const MeshChannel& ch = v.channels[before + int(i)];
        EXPECT_EQ(ch.id, want[i]);
        EXPECT_EQ(ch.depId, 0);
        // k is the slot of a map channel and -1 for every other channel.
        const int k = ch.id >= 3000 ? (ch.id - 3000) % n : -1;
        // Absent map slots still get a channel, but with no elements, no data and the flag value
        // expected here.
        if (k == 1 || k == 2) {
            EXPECT_EQ(ch.flags, 0x40u);
            EXPECT_EQ(ch.elementSize, 0);
            EXPECT_EQ(ch.numElements, 0);
            EXPECT_EQ(ch.data, nullptr);
        } else {
            // The table and every filled channel carry data and the flag values expected here.
            EXPECT_EQ(ch.flags, ch.id == CH_POINT_LEVELS ? 0x480u : 0x440u);
            EXPECT_NE(ch.data, nullptr);
        }
    }

    for (int L = 0; L < levels; ++L) {
        int count = 0;
        const PointDisk* d = disksOf(v, L, &count);
        const Vector* normals = static_cast<const Vector*>(v.getChannel(200 + L)->data);
        const int* materials = static_cast<const int*>(v.getChannel(300 + L)->data);
        EXPECT_EQ(v.getChannel(200 + L)->numElements, count);
        EXPECT_EQ(v.getChannel(300 + L)->numElements, count);
        for (int i = 0; i < count; ++i) {
            const Vector c = d[i].centre;
            // Vertex normals are (x, y, 1): interpolated at the centre.
            EXPECT_NEAR(length(normals[i] - Vector(c.x, c.y, 1.0f)), 0.0f, 1e-4f);
            // Face info yields material 40 + triangle index, from materialBase.
            EXPECT_EQ(materials[i], 40 + d[i].triangle);
            for (int k : {0, 3}) {
                const MeshChannel* m = v.getChannel(3000 + L * n + k);
                // 48 bytes per element: a Transform, read here as a 3 × 3 matrix plus an offset,
                // twelve floats.
                ASSERT_EQ(m->elementSize, 48);
                ASSERT_EQ(m->numElements, count);
                const Transform& t = static_cast<const Transform*>(m->data)[i];
                // The disk's transform applied to its centre must reproduce the map's value at
                // that point.
                EXPECT_NEAR(length(t * c - grid::mapValue(k, c)), 0.0f, 1e-3f) << "level " << L << " map " << k;
            }
        }
    }
}

TEST(PointCloud, WithoutNormalsAndFaceInfo)
{
    MeshVoxel v;
    grid::GridSpec s;
    s.wavy = true;
    grid::buildGrid(v, s);
    makePointCloud(&v, 2.0f);
    // Without face info or maps no such channels are added, yet the normal channels at 200 + level
    // still exist.
    EXPECT_EQ(v.getChannel(300), nullptr);
    EXPECT_EQ(v.getChannel(3000), nullptr);
    for (int L = 0; L < getNumPointLevels(&v); ++L) {
        int count = 0;
        const PointDisk* d = disksOf(v, L, &count);
        const Vector* normals = static_cast<const Vector*>(v.getChannel(200 + L)->data);
        // Without vertex normals each per-disk normal is exactly the disk's face normal.
        for (int i = 0; i < count; ++i) EXPECT_EQ(normals[i], d[i].normal);
    }
}

TEST(PointCloud, EqualTrianglesTieTowardsTheLaterInTheCellList)
{
    MeshVoxel v;
    grid::GridSpec s;
    s.nx = 1;
    s.ny = 1;
    grid::buildGrid(v, s);
    int* f = static_cast<int*>(v.getChannel(CH_FACES)->data);
    // Indices 3..5 belong to triangle 1; copying triangle 0's indices makes the two triangles
    // identical.
    for (int k = 0; k < 3; ++k) f[3 + k] = f[k];  // triangle 1 = triangle 0
    makePointCloud(&v, 0.9f);
    ASSERT_GE(getNumPointLevels(&v), 2);
    const int root = getNumPointLevels(&v) - 1;
    int n = 0;
    // The root's single disk takes the later of the two equal triangles, index 1.
    EXPECT_EQ(disksOf(v, root, &n)[0].triangle, 1);
    // A child's list is in reverse order, so there triangle 0 is the later one.
    const PointDisk* d = disksOf(v, root - 1, &n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(d[i].triangle, 0);
}

TEST(PointCloud, DegenerateTrianglesGiveFiniteData)
{
    // Only degenerate triangles: a collinear one and one with two equal corners.
    MeshVoxel v;
    grid::GridSpec s;
    s.nx = 1;
    s.ny = 1;
    s.normals = true;
    s.maps = {0};
    grid::buildGrid(v, s);
    // The 1 × 1 grid's four vertices all move onto the x axis, two at the origin, so both of its
    // triangles have no area.
    Vector* p = static_cast<Vector*>(v.getChannel(CH_VERTICES)->data);
    p[0] = Vector(0, 0, 0);
    p[1] = Vector(1, 0, 0);
    p[2] = Vector(0, 0, 0);
    p[3] = Vector(2, 0, 0);

    makePointCloud(&v, 0.2f);
    ASSERT_GT(getNumPointLevels(&v), 1);
    int total = 0;
    for (int L = 0; L < getNumPointLevels(&v); ++L) {
        int n = 0;
        const PointDisk* d = disksOf(v, L, &n);
        total += n;
        const Transform* maps = static_cast<const Transform*>(v.getChannel(3000 + L)->data);
        const Vector* normals = static_cast<const Vector*>(v.getChannel(200 + L)->data);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(length(d[i].normal), 1.0f, 1e-5f);
            // Even without area the normal must be a unit vector perpendicular to the segment
            // along x.
            EXPECT_NEAR(dot(d[i].normal, Vector(1, 0, 0)), 0.0f, 1e-6f) << "across the segment";
            EXPECT_EQ(normals[i], d[i].normal);
            // Every point maps to the centre of the map triangle.
            const int* f = static_cast<const int*>(v.getChannel(CH_MAP_FACES)->data) + 3 * d[i].triangle;
            const Vector* m = static_cast<const Vector*>(v.getChannel(CH_MAP_VERTICES)->data);
            const Vector want = (m[f[0]] + m[f[1]] + m[f[2]]) * (1.0f / 3.0f);
            // A degenerate triangle's map is constant: the disk centre and an unrelated point such
            // as (5, 6, 7) both map to the centroid of the map triangle.
            EXPECT_NEAR(length(maps[i] * d[i].centre - want), 0.0f, 1e-5f);
            EXPECT_NEAR(length(maps[i] * Vector(5, 6, 7) - want), 0.0f, 1e-5f);
        }
    }
    // Degenerate triangles still yield disks, more than two over all levels.
    EXPECT_GT(total, 2);
}

TEST(PointCloud, IndicesOutsideTheirChannelsAreNotFollowed)
{
    MeshVoxel v;
    grid::GridSpec s;
    s.nx = 1;
    s.ny = 2;
    s.normals = true;
    s.maps = {0};
    s.faceInfo = true;
    s.materialBase = 10;
    grid::buildGrid(v, s);
    int* f = static_cast<int*>(v.getChannel(CH_FACES)->data);
    // Index 9 is triangle 3's first corner (three ints per triangle); pointing it far past the
    // vertices must keep triangle 3 out of every level.
    f[9] = 77777;  // triangle 3 is left out
    for (int k = 0; k < 3; ++k) {
        // Triangle 0's map and normal faces point outside their channels.
        static_cast<int*>(v.getChannel(CH_MAP_FACES)->data)[k] = 99999;      // triangle 0
        static_cast<int*>(v.getChannel(CH_NORMAL_FACES)->data)[k] = -5;      // triangle 0
    }
    // Shrinking face info to one element leaves triangles 1 to 3 without material ids.
    v.getChannel(CH_FACE_INFO)->numElements = 1;  // face info for triangle 0 only

    makePointCloud(&v, 0.2f);
    for (int L = 0; L < getNumPointLevels(&v); ++L) {
        int n = 0;
        const PointDisk* d = disksOf(v, L, &n);
        const Transform* maps = static_cast<const Transform*>(v.getChannel(3000 + L)->data);
        const Vector* normals = static_cast<const Vector*>(v.getChannel(200 + L)->data);
        const int* materials = static_cast<const int*>(v.getChannel(300 + L)->data);
        for (int i = 0; i < n; ++i) {
            const int t = d[i].triangle;
            EXPECT_NE(t, 3);
            const Transform& m = maps[i];
            const bool zero = m.m.a == Vector(0, 0, 0) && m.m.b == Vector(0, 0, 0) && m.m.c == Vector(0, 0, 0) &&
                              m.offs == Vector(0, 0, 0);
            // Only triangle 0, with out-of-range map indices, gets an all-zero transform; every
            // other triangle's transform must be non-zero.
            EXPECT_EQ(zero, t == 0) << "triangle " << t;
            if (t == 0) {
                // Triangle 0's out-of-range normal indices give the disk's face normal.
                EXPECT_EQ(normals[i], d[i].normal);
            }
            EXPECT_EQ(materials[i], t == 0 ? 10 : 0) << "material ids beyond the face info read as 0";
        }
    }
}

TEST(PointCloud, MapSlotsWithoutDataOrFacesGetZeroTransforms)
{
    // Map 0 names a face channel that does not exist; map 1 has no data. Both
    // slots are allocated at full size and every byte of them is written.
    MeshVoxel v;
    grid::GridSpec s;
    s.maps = {0, 1};
    grid::buildGrid(v, s);
    v.getChannel(CH_MAP_VERTICES)->depId = 2999;
    v.getChannel(CH_MAP_VERTICES + 1)->freeData();

    makePointCloud(&v, 0.5f);
    ASSERT_GT(getNumPointLevels(&v), 1);
    for (int L = 0; L < getNumPointLevels(&v); ++L) {
        for (int k = 0; k < 2; ++k) {
            const MeshChannel* m = v.getChannel(3000 + 2 * L + k);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(m->elementSize, 48);
            ASSERT_EQ(m->numElements, getNumPointsAtLevel(&v, L));
            const unsigned char* b = static_cast<const unsigned char*>(m->data);
            const size_t size = size_t(m->elementSize) * size_t(m->numElements);
            // Every byte of both slots must be zero, so none of them is left unwritten.
            EXPECT_EQ(std::count(b, b + size, 0), std::ptrdiff_t(size)) << "level " << L << " map " << k;
        }
    }
}

TEST(PointCloud, ASecondCallReplacesTheLevels)
{
    MeshVoxel v;
    grid::GridSpec s;
    s.maps = {1};
    s.faceInfo = true;
    grid::buildGrid(v, s);
    const int base = v.numChannels;
    makePointCloud(&v, 0.5f);
    makePointCloud(&v, 3.0f);
    const int levels = getNumPointLevels(&v);
    // One table plus, per level, disks, normals, two map slots (slots 0 and 1 for map 1) and face
    // info; none of the first call's channels may remain.
    EXPECT_EQ(v.numChannels, base + 1 + levels * (2 + 2) + levels);
    int tables = 0;
    for (int i = 0; i < v.numChannels; ++i) tables += v.channels[i].id == CH_POINT_LEVELS;
    EXPECT_EQ(tables, 1);
}

TEST(PointCloud, VoxelWithoutTrianglesGetsOneEmptyLevel)
{
    MeshVoxel v;
    // A default voxel with no channels at all.
    makePointCloud(&v, 1.0f);
    ASSERT_EQ(getNumPointLevels(&v), 1);
    const MeshChannel* table = v.getChannel(CH_POINT_LEVELS);
    ASSERT_NE(table, nullptr);
    // An empty level's metric is FLT_MAX, as in expectDisksOnMesh.
    EXPECT_EQ(static_cast<const PointLevelInfo*>(table->data)[0].levelMetric, FLT_MAX);
    EXPECT_EQ(v.getChannel(CH_POINT_LEVEL_DISKS)->numElements, 0);
}

TEST(ClipTriangleToBox, Cases)
{
    // Right triangle (0,0,0) (1,0,0) (0,1,0).
    const Vector frame[3] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)};
    const struct {
        const char* what;
        float box[6];
        // 1 clips the parallelogram spanned by the triangle's two edges from its first corner,
        // twice the triangle's area.
        int parallelogram;
        // Point count clipTriangleToBox must return for the case.
        int points;
        float area;  // of the clipped polygon
    } cases[] = {
        {"inside", {-1, -1, -1, 2, 2, 1}, 0, 3, 0.5f},
        {"outside", {2, 2, -1, 3, 3, 1}, 0, 0, 0.0f},
        {"cut at x = 0.5", {-1, -1, -1, 0.5f, 2, 1}, 0, 4, 0.375f},
        {"corner square", {-1, -1, -1, 0.25f, 0.25f, 1}, 0, 4, 0.0625f},
        {"touching a corner", {1, -1, -1, 2, 1, 1}, 0, 3, 0.0f},
        {"off the plane", {-1, -1, 0.5f, 2, 2, 1}, 0, 0, 0.0f},
        {"parallelogram", {-1, -1, -1, 2, 2, 1}, 1, 4, 1.0f},
        {"parallelogram cut", {-1, -1, -1, 2, 0.5f, 1}, 1, 4, 0.5f},
    };
    // Worked areas: x ≤ 0.5 removes the corner triangle (0.5,0)–(1,0)–(0.5,0.5) of area 0.125,
    // leaving 0.375; a box from x = 1 touches only the corner (1,0,0), three points and no area; a
    // box from z = 0.5 lies off the plane; the unit parallelogram cut at y = 0.5 keeps half.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for 16 points, more than a triangle or parallelogram clipped by a box's six planes
        // can yield.
        float pts[3 * 16];
        const int n = clipTriangleToBox(frame, pts, c.parallelogram, c.box);
        EXPECT_EQ(n, c.points);
        // With a null output only whether anything remains is reported, as 1 or 0.
        EXPECT_EQ(clipTriangleToBox(frame, nullptr, c.parallelogram, c.box), c.points ? 1 : 0);
        Vector sum(0, 0, 0);
        // Fan from the first point: the summed cross products are twice the polygon's area vector.
        for (int k = 2; k < n; ++k) {
            const Vector a(pts[0], pts[1], pts[2]);
            sum += cross(Vector(pts[3 * k - 3], pts[3 * k - 2], pts[3 * k - 1]) - a,
                         Vector(pts[3 * k], pts[3 * k + 1], pts[3 * k + 2]) - a);
        }
        EXPECT_NEAR(0.5f * length(sum), c.area, 1e-6f);
        for (int k = 0; k < n; ++k)
            for (int a = 0; a < 3; ++a) {
                // Every clipped point lies within the box, bounds included.
                EXPECT_GE(pts[3 * k + a], c.box[a]);
                EXPECT_LE(pts[3 * k + a], c.box[3 + a]);
            }
    }
}

} // namespace
