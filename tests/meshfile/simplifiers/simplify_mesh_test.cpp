// SimplifierMesh filling and read-back, unit-cube moves and shared helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/simplifiers/simplifier_mesh.h"
#include "tests/meshfile/simplify_support.h"

using ZkUtils::StaticBox;
using ZkUtils::Vector;

namespace {

// Each case shifts every corner by the offset except a corner of -1, which stays as it is: {-1, 4,
// 5} with offset 7 gives {-1, 11, 12}, and {3, -1, -1} with offset -3 gives {0, -1, -1}.
TEST(SimplifierMeshTest, AddFaceOffsetsIndicesButKeepsMinusOne) {
    struct Case {
        int v[3];
        int offset;
        int expected[3];
    };
    const Case cases[] = {
        {{0, 1, 2}, 0, {0, 1, 2}},
        {{0, 1, 2}, 10, {10, 11, 12}},
        {{-1, 4, 5}, 7, {-1, 11, 12}},
        {{3, -1, -1}, -3, {0, -1, -1}},
    };
    SimplifierMesh m;
    for (const Case& c : cases) {
        // addFace appends, so the index it returns is always the last face's.
        const int index = m.addFace(c.v, 0, 0, c.offset);
        ASSERT_EQ(index, m.getNumFaces() - 1);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(m.faces.data[index].vertices[k], c.expected[k]);
    }
}

// Welded arrays share the four vertices between the two faces; unwelded arrays give each face
// corner its own copy, so six vertices and face indices 0 to 5, with vertex i copying vertex
// welded[i].
TEST(SimplifierMeshTest, GetArraysWeldedAndUnwelded) {
    SimplifierMesh m;
    for (int i = 0; i < 4; ++i)
        m.addVertex(Vector((float)i, (float)(2 * i), (float)(3 * i)));
    const int f0[3] = {0, 1, 2}, f1[3] = {2, 1, 3};
    m.addFace(f0, 0, 0, 0);
    m.addFace(f1, 0, 0, 0);

    Vector* verts = nullptr;
    int* faces = nullptr;
    int nv = -1, nf = -1;
    m.getArrays(&verts, &faces, &nv, &nf, false);
    ASSERT_EQ(nv, 4);
    ASSERT_EQ(nf, 2);
    const int welded[6] = {0, 1, 2, 2, 1, 3};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(faces[i], welded[i]);
    // Vertex 3 was built as (3, 6, 9).
    EXPECT_EQ(verts[3].z, 9.0f);
    delete[] verts;
    delete[] faces;

    m.getArrays(&verts, &faces, &nv, &nf, true);
    ASSERT_EQ(nv, 6);
    ASSERT_EQ(nf, 2);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(faces[i], i);
        // Corner 3 is the first corner of face {2, 1, 3}, so verts[3] copies vertex 2 at (2, 4,
        // 6).
        EXPECT_EQ(verts[i].x, (float)welded[i]);
        EXPECT_EQ(verts[i].y, (float)(2 * welded[i]));
    }
    delete[] verts;
    delete[] faces;

    SimplifierMesh empty;
    // An empty mesh gives zero counts in both modes; the caller still releases both arrays with
    // delete[].
    for (bool unweld : {false, true}) {
        empty.getArrays(&verts, &faces, &nv, &nf, unweld);
        EXPECT_EQ(nv, 0);
        EXPECT_EQ(nf, 0);
        delete[] verts;
        delete[] faces;
    }
}

// Two channels: the face indices and the four vertex positions at x = 0, 1, 2, 3.
TEST(SimplifierMeshTest, AddVoxelAppendsWithOffset) {
    MeshVoxel voxel;
    voxel.channels = new MeshChannel[2];
    voxel.numChannels = 2;
    // Faces first: the faces are found through the vertices' dependency id.
    const int tris[6] = {0, 1, 2, 2, 1, 3};
    voxel.channels[0].init(12, 2, CH_FACES, 0, CHF_FACE_INDICES, true);
    std::memcpy(voxel.channels[0].data, tris, sizeof(tris));
    voxel.channels[1].init(12, 4, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, true);
    Vector* p = static_cast<Vector*>(voxel.channels[1].data);
    for (int i = 0; i < 4; ++i)
        p[i] = Vector((float)i, 0, 0);

    // The loose vertex makes the first voxel's indices start at 1 and the second's at 5: 1 + 4 + 4
    // = 9 vertices and 2 + 2 = 4 faces.
    SimplifierMesh m;
    m.addVertex(Vector(9, 9, 9));
    m.addVoxel(&voxel);
    m.addVoxel(&voxel);
    ASSERT_EQ(m.getNumVertices(), 9);
    ASSERT_EQ(m.getNumFaces(), 4);
    EXPECT_EQ(m.vertices.data[8].x, 3.0f);
    // Face 0's corner 0 is 0 + 1; face 3's last corner is 3 + 5 = 8, the second copy of the vertex
    // at x = 3.
    EXPECT_EQ(m.faces.data[0].vertices[0], 1);
    EXPECT_EQ(m.faces.data[3].vertices[2], 8);

    // No faces: nothing is added.
    voxel.channels[0].numElements = 0;
    m.addVoxel(&voxel);
    EXPECT_EQ(m.getNumVertices(), 9);
}

// clear only resets the counts, so the storage is reused when the mesh is filled again.
TEST(SimplifierMeshTest, ClearKeepsStorage) {
    SimplifierMesh m;
    for (int i = 0; i < 10; ++i)
        m.addVertex(Vector(0, 0, 0));
    const int capacity = m.vertices.capacity;
    m.clear();
    EXPECT_EQ(m.getNumVertices(), 0);
    EXPECT_EQ(m.getNumFaces(), 0);
    EXPECT_EQ(m.vertices.capacity, capacity);
}

TEST(SimplifierMeshTest, UnitCubeRoundTrip) {
    SimplifierMesh m;
    const Vector pts[] = {{-3.5f, 2.0f, 10.0f}, {4.25f, -1.0f, 12.0f}, {0.1f, 0.2f, 11.0f}};
    for (const Vector& p : pts)
        m.addVertex(p);
    const StaticBox box = simplifierMeshBox(m);
    // The box spans 7.75 in x, 3 in y and 2 in z; the scale is 7.75, the largest of the three, so
    // every coordinate lands in [0, 1].
    const float scale = normalizeToUnitCube(m, box);
    EXPECT_FLOAT_EQ(scale, 7.75f);
    for (int i = 0; i < m.getNumVertices(); ++i) {
        const Vector& p = m.vertices.data[i];
        for (float c : {p.x, p.y, p.z}) {
            EXPECT_GE(c, 0.0f);
            EXPECT_LE(c, 1.0f);
        }
    }
    // Restoring with the same box and scale brings each position back within 1e-5.
    restoreFromUnitCube(m, box, scale);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m.vertices.data[i].x, pts[i].x, 1e-5);
        EXPECT_NEAR(m.vertices.data[i].y, pts[i].y, 1e-5);
        EXPECT_NEAR(m.vertices.data[i].z, pts[i].z, 1e-5);
    }
}

// A box without extent must not divide by zero: coinciding positions come back
// unchanged and stay finite; an empty mesh is left alone.
TEST(SimplifierMeshTest, UnitCubeOfBoxWithoutExtent) {
    SimplifierMesh m;
    for (int i = 0; i < 3; ++i)
        m.addVertex(Vector(1.5f, -2.0f, 4.0f));
    const StaticBox box = simplifierMeshBox(m);
    const float scale = normalizeToUnitCube(m, box);
    EXPECT_TRUE(simplify_test::positionsFinite(m));
    restoreFromUnitCube(m, box, scale);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.vertices.data[i].x, 1.5f);
        EXPECT_EQ(m.vertices.data[i].y, -2.0f);
        EXPECT_EQ(m.vertices.data[i].z, 4.0f);
    }

    SimplifierMesh empty;
    const StaticBox emptyBox = simplifierMeshBox(empty);
    restoreFromUnitCube(empty, emptyBox, normalizeToUnitCube(empty, emptyBox));
    EXPECT_EQ(empty.getNumVertices(), 0);
}

TEST(SimplifierMeshTest, PlaneDistanceAndAverageNormal) {
    SimplifierMesh m;
    m.addVertex(Vector(0, 0, 0));
    m.addVertex(Vector(2, 0, 0));
    m.addVertex(Vector(0, 2, 0));
    const int up[3] = {0, 1, 2}, down[3] = {0, 2, 1};
    m.addFace(up, 0, 0, 0);
    m.addFace(down, 0, 0, 0);
    for (int i = 0; i < 2; ++i)
        m.faces.data[i].normal = faceNormalDouble(m, m.faces.data[i]);
    EXPECT_EQ(m.faces.data[0].normal.z, 4.0f);  // twice the area

    ZkUtils::Simplifier s(&m);
    // Distance to the plane, weighted by twice the face's area.
    EXPECT_DOUBLE_EQ(s.planeDistance(m.faces.data[0], Vector(5, 5, 0.5f)), 2.0);
    EXPECT_DOUBLE_EQ(s.planeDistance(m.faces.data[1], Vector(5, 5, -0.5f)), 2.0);

    Table<int> one, both;
    one.append(0);
    both.append(0);
    both.append(1);
    // One face gives the unit normal (0, 0, 1); the opposite normals of both faces sum to zero and
    // the result stays the zero vector.
    const Vector n = s.averageFaceNormal(one);
    EXPECT_FLOAT_EQ(n.z, 1.0f);
    const Vector zero = s.averageFaceNormal(both);  // the normals cancel
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
}

// Vertices 3, 2 and 1 form a chain ending at root 0 (parent -1); finding 3's root points all three
// straight at 0, and the separate root 4 is left as it was.
TEST(SimplifierMeshTest, UnionFindRootCompressesPath) {
    Table<int> parent;
    const int init[5] = {-1, 0, 1, 2, -1};
    for (int v : init)
        parent.append(v);
    EXPECT_EQ(unionFindRoot(parent, 3), 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(parent.data[i], 0);
    EXPECT_EQ(parent.data[0], -1);
    EXPECT_EQ(unionFindRoot(parent, 4), 4);
    EXPECT_EQ(parent.data[4], -1);
}

// Faces with a -1 corner or with index 3, past the three vertices, are dropped: 2 of the 5. The
// first corners 0, 2, 1 show that the remaining three keep their order.
TEST(SimplifierMeshTest, DropInvalidFacesKeepsOrder) {
    SimplifierMesh m;
    for (int i = 0; i < 3; ++i)
        m.addVertex(Vector((float)i, 0, 0));
    const int faces[5][3] = {{0, 1, 2}, {-1, 1, 2}, {2, 1, 0}, {0, 1, 3}, {1, 2, 0}};
    for (const auto& f : faces)
        m.addFace(f, 0, 0, 0);
    EXPECT_EQ(dropInvalidFaces(m), 2);
    ASSERT_EQ(m.getNumFaces(), 3);
    EXPECT_EQ(m.faces.data[0].vertices[0], 0);
    EXPECT_EQ(m.faces.data[1].vertices[0], 2);
    EXPECT_EQ(m.faces.data[2].vertices[0], 1);
}

}  // namespace
