// Subdividing mesh voxels in place: map channels refined as meshes of their
// own (a map equal to the positions follows them exactly), the channels
// written back with their order and flags, damaged voxels, cancels and
// failed tasks that leave the voxel as it was, map channels that do not fit
// or cannot be refined consistently left out alone with the reason,
// collapsed map polygons kept, and the thread count of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threads/recording_progress.h"
#include "foundation/threads/threads.h"
#include "subdivision/map_channel_descriptor.h"
#include "subdivision/subdivider.h"
#include "subdivision/voxel_subdivision.h"
#include "tests/subdivision/voxel_fixture.h"

using namespace subdiv_test;

namespace {

// Collects the channel ids in the voxel's array order, not sorted, so the tests that compare
// against a list also check where subdivision placed each channel.
std::vector<int> ids(const MeshVoxel& v) {
    std::vector<int> out;
    for (int i = 0; i < v.numChannels; ++i) out.push_back(v.channels[i].id);
    return out;
}

// Looks the channel up by id and returns its data cast to T, or nullptr when the voxel has no such
// channel. The cast is not checked against the channel's element size.
template <class T>
const T* dataOf(const MeshVoxel& v, int id) {
    const MeshChannel* ch = v.getChannel(id);
    return ch ? static_cast<const T*>(ch->data) : nullptr;
}

// Defaults to no map border pinning and to map channels being subdivided (1). Passing 0 for the
// last argument is what makes every map vertex pinned in the test below.
VoxelSubdivSettings settingsFor(int scheme, int level, int mapBorderMode = MAP_BORDER_NONE,
                                int subdivideMapChannels = 1) {
    VoxelSubdivSettings s;
    s.scheme = scheme;
    s.level = level;
    s.mapBorderMode = mapBorderMode;
    s.subdivideMapChannels = subdivideMapChannels;
    return s;
}

// The cube with a UV seam around its y = 1 face (polygon 3): that face has
// map vertices 8 to 11 of its own; with `fin`, a quad (1, 0, 8, 9) on the
// cube's edge 0-1 makes that edge non-manifold, so vertices 0 and 1 are split
// in the geometry and in the map.
struct SeamCube {
    PolyMesh geometry;
    PolyMesh map;
};
// The geometry and the map start as the same cube. The map then gets four extra vertices, so the
// map polygon count stays equal to the geometry's and their fans give the same number of
// triangles.
SeamCube seamCube(bool fin) {
    SeamCube c;
    c.geometry = cube();
    c.map = cube();
    // Each seam copy is its source vertex moved by 0.5 in y, so the two sides of the seam hold
    // different map values for the same geometry vertex. The pushes give these copies indices 8 to
    // 11.
    for (int v : {2, 6, 7, 3}) c.map.vertices.push_back(c.map.vertices[size_t(v)] + Vector(0.0f, 0.5f, 0.0f));
    c.map.polygons[3] = {8, 9, 10, 11};
    // The fin is appended as the last polygon in both meshes, so polygon p is the same face in the
    // geometry and the map. The geometry numbers its new vertices 8 and 9; the map uses 12 and 13,
    // because 8 to 11 are already the seam copies.
    if (fin) {
        c.geometry.vertices.insert(c.geometry.vertices.end(), {Vector(0, 0, -1), Vector(1, 0, -1)});
        c.geometry.polygons.push_back({1, 0, 8, 9});
        c.map.vertices.insert(c.map.vertices.end(), {Vector(0, 0, -1), Vector(1, 0, -1)});
        c.map.polygons.push_back({1, 0, 12, 13});
    }
    return c;
}

// Writes the geometry as channels 0, 1 and 6, then map channel 1000, which depends on its own
// triangle channel 2000 instead of the geometry's triangles. Both triangle lists are fans of
// polygons of equal sizes, so their counts match.
void buildSeamCube(MeshVoxel& voxel, const SeamCube& c) {
    VoxelBuilder b;
    addMesh(b, c.geometry);
    b.add(CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, c.map.vertices);
    b.add(CH_MAP_FACES, CH_VERTICES, CHF_FACE_INDICES, fanTriangles(c.map), 12);
    b.build(voxel);
}

} // namespace

TEST(VoxelSubdivision, MapEqualToThePositionsFollowsThemExactly) {
    struct Case {
        const char* name;
        int scheme;
        bool triangles;
        int mapBorderMode;
    };
    // Loop runs on a triangulated torus and the other two schemes on quads. Each case uses a
    // different border mode, and in every mode a map equal to the positions must still follow them
    // exactly.
    const Case cases[] = {
        {"Catmull-Clark, pinned seams", SUBDIV_CATMULL_CLARK, false, MAP_BORDER_PIN_SEAMS},
        {"Loop, pinned borders", SUBDIV_LOOP, true, MAP_BORDER_PIN_BORDERS},
        {"bilinear", SUBDIV_BILINEAR, false, MAP_BORDER_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PolyMesh mesh = c.triangles ? triangulated(torus(8, 6)) : torus(8, 6);
        VoxelBuilder b;
        addMesh(b, mesh);
        // A sharp edge loop and a corner, carried over to the maps.
        addMapsAndCreases(b, mesh, 6, 20);
        MeshVoxel voxel;
        b.build(voxel);
        // subdivide returns an error chain, so false means success here. The null argument is the
        // thread manager.
        ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(c.scheme, 2, c.mapBorderMode), nullptr));

        const MeshChannel* vertices = voxel.getChannel(CH_VERTICES);
        const MeshChannel* faces = voxel.getChannel(CH_FACES);
        ASSERT_TRUE(vertices && faces);
        // n is the refined vertex count. The check below it only proves that level 2 added
        // vertices, not how many.
        const int n = vertices->numElements;
        EXPECT_GT(n, int(mesh.vertices.size()));
        const Vector* p = static_cast<const Vector*>(vertices->data);
        for (int k : {0, 1}) {
            SCOPED_TRACE(k);
            const MeshChannel* m = voxel.getChannel(CH_MAP_VERTICES + k);
            ASSERT_TRUE(m);
            // Channel 1000 was built on the geometry's triangles (CH_FACES) and channel 1001 on
            // its own triangles (2001). Each must keep its own dependency after refinement.
            EXPECT_EQ(m->depId, k == 0 ? CH_FACES : CH_MAP_FACES + 1);
            // The refined map vertices, then one more, set to zero.
            ASSERT_EQ(m->numElements, n + 1);
            const Vector* uv = static_cast<const Vector*>(m->data);
            int differ = 0;
            // Counts, with exact float comparison, every refined map value whose x or y differs
            // from the refined position or whose z is not 0. planarMap drops z, so only x and y
            // can follow the positions.
            for (int i = 0; i < n; ++i) differ += uv[i].x != p[i].x || uv[i].y != p[i].y || uv[i].z != 0.0f;
            EXPECT_EQ(differ, 0);
            EXPECT_TRUE(uv[n].x == 0.0f && uv[n].y == 0.0f && uv[n].z == 0.0f);
        }
        // Channel 2001 was filled with the same fans as the geometry. After refinement it must be
        // byte for byte the geometry's refined triangles, with the same count.
        const MeshChannel* own = voxel.getChannel(CH_MAP_FACES + 1);
        ASSERT_TRUE(own && own->numElements == faces->numElements);
        EXPECT_EQ(std::memcmp(own->data, faces->data, size_t(faces->dataSize())), 0);
    }
}

TEST(VoxelSubdivision, EveryMapVertexPinnedWhenMapsDoNotFollowTheGeometry) {
    // Level 1 keeps every base vertex as the first of the refined ones; a
    // pinned map vertex keeps its value there, a smooth position does not.
    const PolyMesh mesh = torus(6, 5);
    const std::vector<Vector> map = planarMap(mesh.vertices);
    VoxelBuilder b;
    // Only channel 1000 is added, on the geometry's triangles, with no creases or corners. The
    // last settings argument (0) turns map refinement off.
    addMesh(b, mesh).add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, map);
    MeshVoxel voxel;
    b.build(voxel);
    ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 1, MAP_BORDER_NONE, 0), nullptr));
    const MeshChannel* m = voxel.getChannel(CH_MAP_VERTICES);
    const MeshChannel* v = voxel.getChannel(CH_VERTICES);
    // The map has one value more than the positions, as in the test above, even when its values
    // are only pinned.
    ASSERT_TRUE(m && v && m->numElements == v->numElements + 1);
    const Vector* uv = static_cast<const Vector*>(m->data);
    const Vector* p = static_cast<const Vector*>(v->data);
    // Only the first map.size() entries are compared: the base vertices that level 1 keeps at the
    // front.
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(uv[i].x, map[i].x);
        EXPECT_EQ(uv[i].y, map[i].y);
    }
    // Shows that the positions really moved at vertex 0. Without this, the map matching its old
    // values could just mean that nothing was refined.
    EXPECT_NE(p[0].x, map[0].x);
}

TEST(VoxelSubdivision, WriteBackChannelsOrderAndFlags) {
    const PolyMesh mesh = cube();
    // The map and velocity channels are sized from this base vertex count (8 for the cube, as the
    // 8 + 12 + 6 count below implies).
    const int n = int(mesh.vertices.size());
    const std::vector<int> triangles = fanTriangles(mesh);
    const char text[] = "attributes";
    VoxelBuilder b;
    b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, mesh.vertices);
    b.add(CH_FACES, CH_VERTICES, CHF_FACE_INDICES, triangles, 12);
    // The input mixes per-vertex, face-index, per-face and whole channels. It also has a normal
    // channel with its own triangles, two map channels (1003 on the geometry's triangles, 1000 on
    // 2000) and a crease pair. This lets the write-back be checked on every kind.
    b.add(CH_OBJECT_ID, 0, CHF_WHOLE, std::vector<int>{77});
    b.add(CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX, mesh.vertices);
    b.add(CH_NORMAL_FACES, CH_VERTICES, CHF_FACE_INDICES, triangles, 12);
    b.add(CH_MAP_VERTICES + 3, CH_FACES, CHF_PER_VERTEX, planarMap(mesh.vertices));
    b.add(CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, planarMap(mesh.vertices));
    b.add(CH_MAP_FACES, CH_VERTICES, CHF_FACE_INDICES, triangles, 12);
    b.add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, std::vector<Vector>(size_t(n), Vector(1, 2, 3)));
    VoxelBuilder polygons;
    addMesh(polygons, mesh);
    {
        // A scratch voxel built by addMesh supplies face info records identical to the fixture's.
        // They are copied into a vector before `source` leaves this block.
        MeshVoxel source;
        polygons.build(source);
        const MeshChannel* info = source.getChannel(CH_FACE_INFO);
        const FaceInfo* records = static_cast<const FaceInfo*>(info->data);
        b.add(CH_FACE_INFO, CH_VERTICES, CHF_PER_FACE, std::vector<FaceInfo>(records, records + info->numElements));
    }
    // The user attributes are one element of sizeof(text) bytes, terminator included, so the STREQ
    // check below can read the string straight from the channel data.
    b.add(CH_USER_ATTRIBUTES, 0, CHF_WHOLE, std::vector<char>(text, text + sizeof(text)), int(sizeof(text)));
    b.add(CH_CREASE_EDGES, 0, 0, std::vector<int>{0, 1});
    b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>{1.0f});

    // The same input is subdivided once unsorted and once after sortChannels. The expected list is
    // then the same records, in input order or by id.
    for (bool sorted : {false, true}) {
        SCOPED_TRACE(sorted ? "sorted" : "unsorted");
        MeshVoxel voxel;
        b.build(voxel);
        if (sorted) voxel.sortChannels();
        // The object id's data pointer is kept to check that a whole channel is moved over, not
        // reallocated.
        const void* objectId = voxel.getChannel(CH_OBJECT_ID)->data;
        ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 1), nullptr));

        struct Expected {
            int id, depId;
            uint32_t flags;
        };
        // Going by the input, the table has no normal-triangle channel and no crease channels
        // left. The normals now depend on channel 1. The flags read 0x401 per vertex, 0x402 face
        // indices, 0x408 per face and 0x404 whole.
        std::vector<Expected> expected = {
            {0, 1, 0x401},    {1, 0, 0x402},    {6, 0, 0x408},    {4, 1, 0x401},    {1003, 1, 0x401},
            {1000, 2000, 0x401}, {2000, 0, 0x402}, {7, 1, 0x401}, {9, 0, 0x404},    {13, 0, 0x404}}; // whole values as they were (owned here)
        // A sorted voxel must stay sorted after write-back: the expected records are reordered by
        // ascending id, and voxel.sorted must stay 1.
        if (sorted)
            std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& x) { return a.id < x.id; });
        ASSERT_EQ(voxel.numChannels, int(expected.size()));
        EXPECT_EQ(voxel.sorted, sorted ? 1 : 0);
        const MeshChannel* vertices = voxel.getChannel(CH_VERTICES);
        const MeshChannel* faces = voxel.getChannel(CH_FACES);
        ASSERT_TRUE(vertices && faces);
        const int refined = vertices->numElements;
        const int refinedTriangles = faces->numElements;
        EXPECT_EQ(refined, 26); // 8 + 12 edges + 6 faces
        // Level 1 turns each of the 6 quads into 4, and each refined quad is written as 2
        // triangles: 6 × 4 × 2 = 48.
        EXPECT_EQ(refinedTriangles, 48);
        for (size_t i = 0; i < expected.size(); ++i) {
            const MeshChannel& ch = voxel.channels[i];
            SCOPED_TRACE(ch.id);
            EXPECT_EQ(ch.id, expected[i].id);
            EXPECT_EQ(ch.depId, expected[i].depId);
            EXPECT_EQ(ch.flags, expected[i].flags);
            // Whole channels keep their own sizes and counts, so only their id, dependency and
            // flags are checked.
            if (ch.flags & CHF_WHOLE) continue;
            EXPECT_EQ(ch.elementSize, 12);
            // Channels 1, 6 and 2000 are counted per refined triangle (48). Every other non-whole
            // channel has one entry per refined vertex (26), and map channels 1000 to 1999 have
            // one more (27).
            const bool perTriangle = ch.id == 1 || ch.id == 6 || ch.id == 2000;
            const bool map = ch.id >= 1000 && ch.id < 2000;
            EXPECT_EQ(ch.numElements, perTriangle ? refinedTriangles : refined + (map ? 1 : 0));
        }
        // Whole values move over as they were; the velocities are refined.
        EXPECT_EQ(dataOf<void>(voxel, CH_OBJECT_ID), objectId);
        EXPECT_STREQ(dataOf<char>(voxel, CH_USER_ATTRIBUTES), text);
        const Vector* vel = dataOf<Vector>(voxel, CH_VELOCITIES);
        const FaceInfo* info = dataOf<FaceInfo>(voxel, CH_FACE_INFO);
        const Vector* normals = dataOf<Vector>(voxel, CH_NORMALS);
        const Vector* p = dataOf<Vector>(voxel, CH_VERTICES);
        ASSERT_TRUE(vel && info && normals && p);
        // Every velocity was (1, 2, 3). Refined values mixed from equal inputs keep z at 3 up to
        // rounding.
        for (int i = 0; i < refined; ++i) EXPECT_NEAR(vel[i].z, 3.0f, 1e-5f);
        // Face ids from the polygons, each quad's diagonal hidden.
        for (int t = 0; t < refinedTriangles; ++t) {
            // The fan rule of addMesh, for n = 4, gives k = 1 bits 1|2 = 3 and k = 2 bits 2|4 = 6.
            // So even triangles show 3 and odd ones 6, and the shared diagonal is hidden in both.
            EXPECT_EQ(info[t].edgeVisibility, t % 2 ? 6 : 3);
            // Each base quad yields 4 refined quads of 2 triangles, so 8 consecutive triangles per
            // polygon. t / 8 recovers the polygon index behind the face id 10 + p.
            EXPECT_EQ(info[t].materialId, 10 + t / 8);
            EXPECT_EQ(info[t].reserved, 0);
        }
        // Normals of the refined cube point away from its centre.
        for (int i = 0; i < refined; ++i) {
            // The test measures outward as a positive dot product with the offset from (0.5, 0.5,
            // 0.5), which it takes as the cube's centre.
            const Vector d = p[i] - Vector(0.5f, 0.5f, 0.5f);
            EXPECT_GT(normals[i].x * d.x + normals[i].y * d.y + normals[i].z * d.z, 0.0f);
        }
    }
}

TEST(VoxelSubdivision, LoopWithoutFaceInfoAndVelocitiesOfTheWrongCount) {
    // The input is 12 triangles with no face info, and a velocity channel of 5 values for 8
    // vertices.
    const PolyMesh mesh = triangulated(cube());
    VoxelBuilder b;
    b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, mesh.vertices);
    b.add(CH_FACES, CH_VERTICES, CHF_FACE_INDICES, fanTriangles(mesh), 12);
    b.add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, std::vector<Vector>(5, Vector(1, 0, 0)));
    MeshVoxel voxel;
    b.build(voxel);
    ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_LOOP, 1), nullptr));
    // Channels 6 and 4 appear although the input had neither. The velocity channel, whose count
    // does not match the vertices, is not in the output.
    EXPECT_EQ(ids(voxel), (std::vector<int>{0, 1, 6, 4}));
    const MeshChannel* info = voxel.getChannel(CH_FACE_INFO);
    ASSERT_NE(info, nullptr);
    // Loop level 1 splits each of the 12 triangles into 4: 12 × 4 = 48.
    ASSERT_EQ(info->numElements, 48);
    for (int t = 0; t < info->numElements; ++t) {
        // Without input face info, every refined triangle gets all three edges visible (1|2|4 = 7)
        // and face id 0.
        EXPECT_EQ(static_cast<const FaceInfo*>(info->data)[t].edgeVisibility, 7);
        EXPECT_EQ(static_cast<const FaceInfo*>(info->data)[t].materialId, 0);
    }
}

TEST(VoxelSubdivision, VoxelsWithoutAMeshAreLeftAlone) {
    const PolyMesh mesh = cube();
    // Each pass frees the data of one of the two mesh channels, so the voxel has no usable mesh.
    for (int missing : {CH_VERTICES, CH_FACES}) {
        VoxelBuilder b;
        addMesh(b, mesh);
        MeshVoxel voxel;
        b.build(voxel);
        voxel.getChannel(missing)->freeData();
        const VoxelSnapshot before(voxel);
        // A voxel without a mesh is not an error. The snapshot, which checks the channel array
        // pointer, order flag, every field and every byte, must be unchanged.
        EXPECT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 1), nullptr));
        EXPECT_TRUE(VoxelSnapshot(voxel) == before);
    }
}

TEST(VoxelSubdivision, DamagedVoxelsGiveAnErrorAndAreLeftAsTheyWere) {
    const PolyMesh mesh = cube();
    const std::vector<Vector> map = planarMap(mesh.vertices);
    const std::vector<int> triangles = fanTriangles(mesh);
    auto withMesh = [&](VoxelBuilder& b) -> VoxelBuilder& { return addMesh(b, mesh); };
    struct Case {
        const char* name;
        std::function<void(VoxelBuilder&)> build;
        std::function<void(MeshVoxel&)> damage;
    };
    // In each case the voxel fails a check, so subdivide must return an error and leave every
    // channel as it was.
    const std::vector<Case> cases = {
        {"vertices of 8 bytes",
         [&](VoxelBuilder& b) {
             // 16 floats in 8-byte elements make 8 vertices of the wrong element size.
             b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, std::vector<float>(16, 0.0f), 8);
             b.add(CH_FACES, CH_VERTICES, CHF_FACE_INDICES, triangles, 12);
         },
         nullptr},
        {"a triangle beyond the vertices",
         [&](VoxelBuilder& b) {
             std::vector<int> bad = triangles;
             // Index 5 is the third corner of the second triangle. Setting it to 8 points one past
             // the cube's 8 vertices.
             bad[5] = 8;
             b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, mesh.vertices);
             b.add(CH_FACES, CH_VERTICES, CHF_FACE_INDICES, bad, 12);
         },
         nullptr},
        {"face info for 11 of 12 triangles",
         [&](VoxelBuilder& b) {
             b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, mesh.vertices);
             b.add(CH_FACES, CH_VERTICES, CHF_FACE_INDICES, triangles, 12);
             b.add(CH_FACE_INFO, CH_VERTICES, CHF_PER_FACE, std::vector<FaceInfo>(11, FaceInfo{0, 7, 0}));
         },
         nullptr},
        {"crease pairs of 8 bytes",
         [&](VoxelBuilder& b) {
             // Two ints in one 8-byte element give a single crease pair of the wrong element size.
             withMesh(b).add(CH_CREASE_EDGES, 0, 0, std::vector<int>{0, 1}, 8);
             b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>{1.0f});
         },
         nullptr},
        {"velocities with a negative count",
         [&](VoxelBuilder& b) {
             withMesh(b).add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, std::vector<Vector>(8, Vector(0, 0, 0)));
         },
         [](MeshVoxel& v) { v.getChannel(CH_VELOCITIES)->numElements = -1; }},
        {"a whole value under the id of a map channel",
         [&](VoxelBuilder& b) { withMesh(b).add(CH_MAP_VERTICES, CH_FACES, CHF_WHOLE, map); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelBuilder b;
        c.build(b);
        MeshVoxel voxel;
        b.build(voxel);
        if (c.damage) c.damage(voxel);
        const VoxelSnapshot before(voxel);
        EXPECT_TRUE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 1), nullptr));
        EXPECT_TRUE(VoxelSnapshot(voxel) == before);
    }
}

TEST(VoxelSubdivision, MapChannelsThatDoNotFitAreLeftOutAlone) {
    // Each case damages map channel 1000; channel 1001 is sound. The voxel is
    // subdivided with 1001, without 1000, and the reason names 1000.
    const PolyMesh mesh = cube();
    const std::vector<Vector> map = planarMap(mesh.vertices);
    const std::vector<int> triangles = fanTriangles(mesh);
    struct Case {
        const char* name;
        std::function<void(VoxelBuilder&)> addDamaged;
        std::function<void(MeshVoxel&)> damage;
        const char* reason;
        bool firstOfTwoKept;
    };
    // The reason strings are matched as substrings of the left-out chain. firstOfTwoKept marks the
    // duplicate case, where one channel 1000 still shows up in the output.
    const std::vector<Case> cases = {
        {"map faces missing", [&](VoxelBuilder& b) { b.add(CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, map); },
         nullptr, "which is missing", false},
        {"map depending on the vertices",
         [&](VoxelBuilder& b) { b.add(CH_MAP_VERTICES, CH_VERTICES, CHF_PER_VERTEX, map); }, nullptr,
         "holds no triangles", false},
        {"map faces one triangle short",
         [&](VoxelBuilder& b) {
             b.add(CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, map);
             b.add(CH_MAP_FACES, CH_VERTICES, CHF_FACE_INDICES,
                   std::vector<int>(triangles.begin(), triangles.end() - 3), 12);
         },
         nullptr, "has 11 triangles (channel 2000); the mesh has 12", false},
        {"map on the geometry's triangles with too few vertices",
         [&](VoxelBuilder& b) {
             // Seven values for a map on the geometry's triangles, so the triangles' vertex 7 has
             // no map value.
             b.add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, std::vector<Vector>(map.begin(), map.end() - 1));
         },
         nullptr, "uses vertex 7", false},
        {"map vertices without data", [&](VoxelBuilder& b) { b.add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, map); },
         [](MeshVoxel& v) { v.getChannel(CH_MAP_VERTICES)->freeData(); }, "without data", false},
        {"the same map channel twice",
         [&](VoxelBuilder& b) {
             b.add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, map);
             b.add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, map);
         },
         nullptr, "holds channel 1000 twice", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelBuilder b;
        addMesh(b, mesh);
        c.addDamaged(b);
        // The sound channel 1001 is always added last, on the geometry's triangles.
        b.add(CH_MAP_VERTICES + 1, CH_FACES, CHF_PER_VERTEX, map);
        MeshVoxel voxel;
        b.build(voxel);
        if (c.damage) c.damage(voxel);
        ErrorChain leftOut;
        // The fourth argument collects why map channels were left out. The run itself still has to
        // succeed.
        ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 1), nullptr, &leftOut));
        const MeshChannel* faces = voxel.getChannel(CH_FACES);
        ASSERT_NE(faces, nullptr);
        // 48 refined triangles show the geometry was refined even though a map channel was left
        // out.
        EXPECT_EQ(faces->numElements, 48);
        EXPECT_EQ(ids(voxel), c.firstOfTwoKept ? (std::vector<int>{0, 1, 6, 4, 1000, 1001})
                                               : (std::vector<int>{0, 1, 6, 4, 1001}));
        const std::string text = errorChainToString(leftOut).cStr();
        EXPECT_NE(text.find("Map channel 1000 is left out of the subdivision"), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // The sound channel must not appear anywhere in the left-out text.
        EXPECT_EQ(text.find("1001"), std::string::npos) << text;
    }
}

TEST(VoxelSubdivision, RefusedCancelledAndFailedRunsLeaveTheVoxelAsItWas) {
    const PolyMesh mesh = torus(6, 4);
    VoxelBuilder b;
    addMesh(b, mesh);
    b.add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, planarMap(mesh.vertices));
    b.add(CH_MAP_VERTICES + 1, CH_FACES, CHF_PER_VERTEX, planarMap(mesh.vertices));
    struct Case {
        const char* name;
        int level;
        ForwardingManager::Mode mode;
    };
    // Levels 0 and 16 run on a passing manager. Cancelled answers 1 without running the job, and
    // failed runs the job and then reports kRunJobFailed. Every case must give an error and an
    // unchanged voxel.
    for (const Case& c : {Case{"level 0", 0, ForwardingManager::kPass}, Case{"level 16", 16, ForwardingManager::kPass},
                          Case{"cancelled", 2, ForwardingManager::kCancel},
                          Case{"a task failed", 2, ForwardingManager::kFail}}) {
        SCOPED_TRACE(c.name);
        MeshVoxel voxel;
        b.build(voxel);
        const VoxelSnapshot before(voxel);
        // A fresh manager for each case, so its mode and counters start clean.
        ForwardingManager threads;
        threads.mode = c.mode;
        EXPECT_TRUE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, c.level), &threads));
        EXPECT_TRUE(VoxelSnapshot(voxel) == before);
    }
}

TEST(VoxelSubdivision, OneRunOnAsManyThreadsAsTasksAtMost) {
    const PolyMesh mesh = torus(6, 4);
    // With no map channels there is nothing to hand out, and the manager must not be called. With
    // two maps, one run is expected, with one thread per task (maps + 1), capped by the default
    // thread count.
    for (int maps : {0, 2}) {
        SCOPED_TRACE(maps);
        VoxelBuilder b;
        addMesh(b, mesh);
        for (int k = 0; k < maps; ++k) b.add(CH_MAP_VERTICES + k, CH_FACES, CHF_PER_VERTEX, planarMap(mesh.vertices));
        MeshVoxel voxel;
        b.build(voxel);
        ForwardingManager threads;
        ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 1), &threads));
        // The geometry alone runs on the calling thread.
        EXPECT_EQ(threads.runs, maps ? 1 : 0);
        if (maps) {
            EXPECT_EQ(threads.lastThreads, std::min(maps + 1, getDefaultNumThreads()));
        }
        // The 4 channels are 0, 1, 6 and 4, followed by one channel per map.
        EXPECT_EQ(int(ids(voxel).size()), 4 + maps);
    }
}

// A run that cannot start a single worker leaves the tasks to the calling
// thread: the voxel is refined as on the workers.
TEST(VoxelSubdivision, WithoutWorkersTheTasksRunOnTheCallingThread) {
    const PolyMesh mesh = torus(6, 4);
    VoxelBuilder b;
    addMesh(b, mesh);
    for (int k = 0; k < 2; ++k) b.add(CH_MAP_VERTICES + k, CH_FACES, CHF_PER_VERTEX, planarMap(mesh.vertices));
    // Index 0 holds the channels of a run on a real manager; index 1 those of a run whose manager
    // starts no worker. Each entry is a channel id and its data bytes.
    std::vector<std::pair<int, std::vector<char>>> refined[2];
    for (int k = 0; k < 2; ++k) {
        MeshVoxel voxel;
        b.build(voxel);
        ForwardingManager threads;
        // kNoWorker returns kRunStartFailed without calling the real manager. subdivide must still
        // succeed, so the tasks have to run on the calling thread.
        threads.mode = k ? ForwardingManager::kNoWorker : ForwardingManager::kPass;
        ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 2), &threads)) << k;
        EXPECT_EQ(threads.runs, 1);
        for (int i = 0; i < voxel.numChannels; ++i) {
            const MeshChannel& ch = voxel.channels[i];
            const char* data = static_cast<const char*>(ch.data);
            // A channel without data contributes zero bytes instead of reading through a null
            // pointer.
            refined[k].push_back({ch.id, std::vector<char>(data, data + (data ? ch.dataSize() : 0))});
        }
    }
    // More than 4 channels shows that the map channels made it into the comparison.
    EXPECT_GT(refined[0].size(), 4u);
    EXPECT_TRUE(refined[1] == refined[0]);
}

TEST(VoxelSubdivision, CollapsedMapPolygonIsKeptAndRefined) {
    // Map channel 0 is the cube's own map with map vertex 0 on two corners
    // of a quad (a UV pole); channel 1 is sound. Both are refined; the
    // collapsed corners stay on their map value.
    struct Case {
        const char* name;
        PolyMesh map;
        std::vector<int> collapsedQuads;
    };
    std::vector<Case> cases(2);
    // One quad has map vertex 0 where it had 2: the pole opens the map along
    // the quad's sides.
    cases[0] = {"one collapsed quad", cube(), {0}};
    // Polygon 0's map loop gets map vertex 0 on two corners. Its other corners are taken unchanged
    // from the cube's loop.
    cases[0].map.polygons[0] = {0, 0, 3, 1};
    // The cube's edge 0-1 shrunk to map vertex 0: both quads on it are
    // collapsed and the map stays closed (every edge used twice), so only the
    // repeated corners show that vertex 0 must be split.
    cases[1] = {"a collapsed edge between two quads", cube(), {0, 2}};
    // Every map reference to vertex 1 becomes 0. Each quad that used both 0 and 1 then repeats map
    // vertex 0.
    for (std::vector<int>& polygon : cases[1].map.polygons)
        std::replace(polygon.begin(), polygon.end(), 1, 0);

    const PolyMesh mesh = cube();
    // Distinct map values, map vertex 0 at (0, 0, 0).
    std::vector<Vector> map;
    // 5 and 8 share no factor, so i * 5 % 8 takes each value 0 to 7 once. All eight map values are
    // distinct, lie in [0, 7/8], and vertex 0 sits at (0, 0, 0).
    for (int i = 0; i < 8; ++i) map.push_back(Vector(float(i) / 8.0f, float(i * 5 % 8) / 8.0f, 0.0f));
    for (const Case& c : cases) {
        for (int scheme : {SUBDIV_CATMULL_CLARK, SUBDIV_BILINEAR}) {
            for (int border : {MAP_BORDER_NONE, MAP_BORDER_PIN_SEAMS, MAP_BORDER_PIN_BORDERS}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(scheme) + " " + std::to_string(border));
                VoxelBuilder b;
                addMesh(b, mesh);
                // Channel 1000 uses its own triangles from the collapsed map. Channel 1001 uses
                // the same values on the geometry's triangles.
                b.add(CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, map);
                b.add(CH_MAP_FACES, CH_VERTICES, CHF_FACE_INDICES, fanTriangles(c.map), 12);
                b.add(CH_MAP_VERTICES + 1, CH_FACES, CHF_PER_VERTEX, map);
                MeshVoxel voxel;
                b.build(voxel);
                ErrorChain leftOut;
                ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(scheme, 2, border), nullptr, &leftOut));
                // A collapsed polygon must not make the map be left out.
                EXPECT_FALSE(leftOut) << errorChainToString(leftOut).cStr();
                EXPECT_EQ(ids(voxel), (std::vector<int>{0, 1, 6, 4, 1000, 2000, 1001}));
                const MeshChannel* faces = voxel.getChannel(CH_FACES);
                const MeshChannel* values = voxel.getChannel(CH_MAP_VERTICES);
                const MeshChannel* mapFaceChannel = voxel.getChannel(CH_MAP_FACES);
                ASSERT_TRUE(faces && values && mapFaceChannel);
                const int numTriangles = faces->numElements;
                ASSERT_EQ(mapFaceChannel->numElements, numTriangles);
                // At level 2, each of the 6 quads yields 16 refined quads of 2 triangles: 6 × 16 ×
                // 2 = 192.
                ASSERT_EQ(numTriangles, 6 * 32);
                const int* mapFaces = static_cast<const int*>(mapFaceChannel->data);
                const Vector* uv = static_cast<const Vector*>(values->data);
                // Every refined map index must be within the value count. Every value it reads
                // must have x and y in [0, 1] and z 0.
                for (int i = 0; i < 3 * numTriangles; ++i) {
                    ASSERT_GE(mapFaces[i], 0);
                    ASSERT_LT(mapFaces[i], values->numElements);
                    const Vector& v = uv[mapFaces[i]];
                    EXPECT_TRUE(v.x >= 0.0f && v.x <= 1.0f && v.y >= 0.0f && v.y <= 1.0f && v.z == 0.0f)
                        << i << ": " << v.x << " " << v.y;
                }
                // Each collapsed quad's 32 refined triangles: its two
                // collapsed corners are pinned copies of map vertex 0,
                // (0, 0, 0), so the collapsed side stays collapsed: its 5
                // refined map vertices (4 segments at level 2) all hold that
                // value.
                for (int quad : c.collapsedQuads) {
                    std::set<int> atPole;
                    // The test takes triangles 32 × quad to 32 × (quad + 1) as that quad's refined
                    // triangles, and collects the distinct map indices there whose value is
                    // exactly (0, 0, 0).
                    for (int i = 3 * 32 * quad; i < 3 * 32 * (quad + 1); ++i)
                        if (uv[mapFaces[i]] == Vector(0, 0, 0)) atPole.insert(mapFaces[i]);
                    EXPECT_EQ(atPole.size(), 5u) << "quad " << quad;
                }
            }
        }
    }
}

TEST(VoxelSubdivision, SubdividerLeavesChannelsItCannotRefine) {
    // A negative channel index and a triangle count other than the
    // geometry's: the channel keeps its arrays.
    const PolyMesh mesh = cube();
    VoxelBuilder b;
    addMesh(b, mesh);
    for (int k = 0; k < 3; ++k) b.add(CH_MAP_VERTICES + k, CH_FACES, CHF_PER_VERTEX, planarMap(mesh.vertices));
    MeshVoxel voxel;
    b.build(voxel);
    MeshVoxelMeshInfo info;
    bool hasMesh = false;
    // fill builds the mesh description from the voxel and reports through hasMesh whether one was
    // found.
    ASSERT_FALSE(info.fill(voxel, &hasMesh));
    ASSERT_TRUE(hasMesh);
    // The damage goes into the description, not the voxel. Channel 0 gets a negative channel
    // index; channel 1 keeps its data but claims 33 indices, that is 11 triangles.
    info.mapChannels.data[0].channelIndex = -1;
    info.mapChannels.data[1].faces.count = 3 * 11;
    // The vertex pointers are kept to prove that left-out channels keep their arrays.
    const Vector* kept[2] = {info.mapChannels.data[0].vertices.data, info.mapChannels.data[1].vertices.data};
    SubdivisionParams params;
    params.mesh = &info;
    params.level = 1;
    std::unique_ptr<MeshInfoSubdivider> s(createMeshInfoSubdivider());
    s->setup(params);
    ASSERT_FALSE(s->subdivide(nullptr));
    // The second reason pairs the damaged 11 triangles with the channel's 8 vertices against the
    // mesh's 12 triangles.
    const char* const reasons[2] = {"index is negative", "has 11 triangles over 8 vertices; the mesh has 12"};
    for (int k = 0; k < 2; ++k) {
        EXPECT_FALSE(info.mapChannels.data[k].refined);
        EXPECT_EQ(info.mapChannels.data[k].vertices.data, kept[k]);
        const std::string why = errorChainToString(s->mapChannelLeftOut(k)).cStr();
        EXPECT_NE(why.find(reasons[k]), std::string::npos) << why;
    }
    // Channel 2 was left sound, so it has no left-out reason, is refined, and has the geometry's
    // triangle count.
    EXPECT_FALSE(s->mapChannelLeftOut(2));
    EXPECT_TRUE(info.mapChannels.data[2].refined);
    EXPECT_EQ(info.mapChannels.data[2].getNumFaces(), info.getNumFaces());

    // Written back, only a refined channel whose triangles are the
    // geometry's goes with them: channel 2 as refined, then with one of its
    // triangles renumbered.
    for (bool renumbered : {false, true}) {
        SCOPED_TRACE(renumbered ? "renumbered" : "as refined");
        // A fresh copy of the original voxel is built for each pass. The same refined `info` is
        // written back into it both times.
        MeshVoxel copy;
        b.build(copy);
        if (renumbered) {
            RefArray<int> faces;
            faces.allocate(info.faces.count);
            std::copy(info.faces.data, info.faces.data + info.faces.count, faces.data);
            // Swapping the first two indices keeps the count but changes triangle 0. Channel 2's
            // triangles are then no longer identical to the geometry's, and write-back drops
            // channel 1002.
            std::swap(faces.data[0], faces.data[1]);
            info.mapChannels.data[2].faces = faces;
        }
        info.writeBack(copy);
        EXPECT_EQ(ids(copy), renumbered ? (std::vector<int>{0, 1, 6, 4}) : (std::vector<int>{0, 1, 6, 4, 1002}));
    }
}

namespace {

// A mesh whose one map channel throws when its triangles are read, on
// whatever thread reads them.
class ThrowingChannel final : public MapChannelBase {
public:
    // The test sets numFaces to the mesh's triangle count. getFaces throws on every call.
    int numFaces = 0;
    void setVertices(const RefArray<Vector>&) override {}
    // One map value and no vertex array; only the read of the triangles is meant to fail.
    int getNumVertices() override { return 1; }
    Vector* getVertices() override { return nullptr; }
    void setFaces(const RefArray<int>&) override {}
    int getNumFaces() override { return numFaces; }
    int* getFaces() override { throw std::runtime_error("map triangles unreadable"); }
    int getChannelIndex() override { return 0; }
    int reservedOperation() override { return 0; }
};

// Exposes exactly one map channel and returns the same throwing channel for any index.
class MeshWithThrowingMap final : public TestMesh {
public:
    ThrowingChannel channel;
    int getNumMapChannels() override { return 1; }
    MapChannelBase* getMapChannel(int) override { return &channel; }
};

} // namespace

TEST(VoxelSubdivision, ThrowingTaskOrCancelLeavesTheMeshDescriptionUnchanged) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "throwing task");
        MeshWithThrowingMap mesh;
        fillMesh(mesh, torus(4, 4));
        // The map's triangle count is made to match the geometry's.
        mesh.channel.numFaces = mesh.getNumFaces();
        // The vertex and face pointers are kept to show that the description was not replaced.
        const void* vertices = mesh.vertices.data;
        const void* faces = mesh.faces.data;
        ZkUtils::RecordingProgress log;
        // In the cancel case, the progress log is passed as params.log with cancelAfterPolls set
        // to 0. In the other case the log is null and the throwing map channel is what fails.
        log.cancelAfterPolls = 0;
        SubdivisionParams params;
        params.mesh = &mesh;
        params.level = 1;
        params.log = cancel ? &log : nullptr;
        std::unique_ptr<MeshInfoSubdivider> s(createMeshInfoSubdivider());
        s->setup(params);
        // Both cases must return an error, leave the vertex and face arrays in place, and never
        // reach finishCalls.
        EXPECT_TRUE(s->subdivide(nullptr));
        EXPECT_EQ(mesh.vertices.data, vertices);
        EXPECT_EQ(mesh.faces.data, faces);
        EXPECT_EQ(mesh.finishCalls, 0);
    }
}

TEST(MapChannelTopology, PinnedSeamsAndBordersOfACubeWithAUVSeam) {
    for (bool fin : {false, true}) {
        SCOPED_TRACE(fin ? "after a vertex split" : "no split");
        MeshVoxel voxel;
        // Without the fin there are no non-manifold vertices. With it, geometry and map prepare
        // both report a split.
        buildSeamCube(voxel, seamCube(fin));
        for (int mode : {MAP_BORDER_PIN_SEAMS, MAP_BORDER_PIN_BORDERS}) {
            SCOPED_TRACE(mode);
            MeshVoxelMeshInfo mesh;
            bool hasMesh = false;
            ASSERT_FALSE(mesh.fill(voxel, &hasMesh));
            GeometryDescriptor geometry(mesh);
            ASSERT_FALSE(geometry.checkInput());
            EXPECT_EQ(geometry.prepare(), fin);
            // The test builds the geometry's edge table and unique edges before the map descriptor
            // is made from it.
            geometry.buildEdgeTable();
            geometry.buildUniqueEdges();
            MapChannelDescriptor map(geometry, mesh.mapChannels.data[0]);
            ASSERT_FALSE(map.checkInput());
            ASSERT_TRUE(map.consistentWithGeometry());
            EXPECT_EQ(map.prepare(), fin);
            // Corners added by the map's prepare come first. Only the entries that pinBorders
            // appends after them are compared.
            const int split = map.cornerVertices.count; // the split's own pinned copies
            map.pinBorders(mode);
            std::vector<int> added(map.cornerVertices.data + split, map.cornerVertices.data + map.cornerVertices.count);
            // Every corner weight, from the split and from pinning, must be 100.
            for (int i = 0; i < map.cornerWeights.count; ++i) EXPECT_EQ(map.cornerWeights.data[i], 100.0f);
            std::sort(added.begin(), added.end());

            std::vector<int> expected;
            if (mode == MAP_BORDER_PIN_SEAMS) {
                // Both sides of the seam: the y = 1 face's own map vertices
                // and those of the faces around it.
                for (int v = 0; v < map.getNumTopologyVertices(); ++v) {
                    // Geometry vertices 2, 3, 6 and 7 lie on one side of the seam; map copies 8 to
                    // 11 lie on the other. Without the fin that makes 8 topology vertices.
                    const int o = map.originalVertex(v);
                    if (o == 2 || o == 3 || o == 6 || o == 7 || (o >= 8 && o <= 11)) expected.push_back(v);
                }
                if (!fin) {
                    EXPECT_EQ(expected.size(), 8u);
                }
            } else {
                // Both ends of every map edge that one polygon uses, counted here.
                std::map<std::pair<int, int>, int> uses;
                const SubdivPolygon* polygons = map.getTopologyPolygons();
                for (int p = 0; p < map.getNumTopologyPolygons(); ++p)
                    for (int c = 0; c < polygons[p].numVertices; ++c) {
                        const int a = polygons[p].vertices[c];
                        const int z = polygons[p].vertices[(c + 1) % polygons[p].numVertices];
                        ++uses[{std::min(a, z), std::max(a, z)}];
                    }
                // Each edge used by one polygon adds both its ends, so a vertex appears once per
                // border edge it ends. Without the fin, 8 border edges give 16 entries, and
                // pinBorders must repeat vertices in the same way.
                for (const auto& e : uses)
                    if (e.second == 1) expected.insert(expected.end(), {e.first.first, e.first.second});
                if (!fin) {
                    EXPECT_EQ(expected.size(), 16u);
                }
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(added, expected);
        }
    }
}

// Run under ThreadSanitizer with ZELK_NUM_THREADS=8 (scripts/test.d/tsan.sh):
// eight map channels and the geometry on eight threads, on a manager made
// for the call and on one the caller keeps for two voxels.
TEST(VoxelSubdivisionThreads, EightMapChannelsOnEightThreads) {
    const PolyMesh mesh = torus(12, 10);
    const std::vector<Vector> map = planarMap(mesh.vertices);
    VoxelBuilder b;
    addMesh(b, mesh);
    // Even k use the geometry's triangles; odd k have a triangle channel of their own at
    // CH_MAP_FACES + k. Both kinds are refined on the same run.
    for (int k = 0; k < 8; ++k) {
        if (k % 2 == 0) {
            b.add(CH_MAP_VERTICES + k, CH_FACES, CHF_PER_VERTEX, map);
        } else {
            b.add(CH_MAP_VERTICES + k, CH_MAP_FACES + k, CHF_PER_VERTEX, map);
            b.add(CH_MAP_FACES + k, CH_VERTICES, CHF_FACE_INDICES, fanTriangles(mesh), 12);
        }
    }
    // The kept manager is freed with deleteThreadManager when the test ends.
    std::unique_ptr<ZkUtils::ThreadManager, void (*)(ZkUtils::ThreadManager*)> kept(createThreadManager(),
                                                                                   deleteThreadManager);
    // A null manager comes first. The kept manager is then used for two voxels in a row, so a
    // manager reused across calls is also exercised.
    for (ZkUtils::ThreadManager* threads : {static_cast<ZkUtils::ThreadManager*>(nullptr), kept.get(), kept.get()}) {
        MeshVoxel voxel;
        b.build(voxel);
        ASSERT_FALSE(MeshVoxel::subdivide(voxel, settingsFor(SUBDIV_CATMULL_CLARK, 2, MAP_BORDER_PIN_SEAMS), threads));
        const MeshChannel* v = voxel.getChannel(CH_VERTICES);
        ASSERT_NE(v, nullptr);
        const Vector* p = static_cast<const Vector*>(v->data);
        for (int k = 0; k < 8; ++k) {
            const MeshChannel* m = voxel.getChannel(CH_MAP_VERTICES + k);
            // Each map has one value more than the refined positions. Its first v->numElements
            // values must equal the positions in x and y.
            ASSERT_TRUE(m && m->numElements == v->numElements + 1) << k;
            const Vector* uv = static_cast<const Vector*>(m->data);
            int differ = 0;
            for (int i = 0; i < v->numElements; ++i) differ += uv[i].x != p[i].x || uv[i].y != p[i].y;
            EXPECT_EQ(differ, 0) << k;
        }
    }
}
