// simplifyMesh: the preview types, the combined pass, and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "meshfile/simplifiers/clustering_simplifier.h"
#include "meshfile/simplifiers/edge_collapse_simplifier.h"
#include "meshfile/simplifiers/simplify.h"
#include "tests/failing_allocations.h"
#include "tests/meshfile/simplify_support.h"

using ZkUtils::Vector;
using namespace simplify_test;

namespace {

TEST(SimplifyMeshTest, UnknownTypesLeaveTheMeshAlone) {
    const Mesh ball = sphere(8, 10);
    for (int type : {(int)PREVIEW_FACE_SKIPPING, 4, -1, 1000}) {
        SCOPED_TRACE(type);
        SimplifierMesh sm;
        fill(sm, ball);
        EXPECT_EQ(makeSimplifier(&sm, type), nullptr);
        EXPECT_FALSE(simplifyMesh(&sm, type, 10));
        ASSERT_EQ(sm.faces.count, ball.numFaces());
        for (int i = 0; i < sm.vertices.count; ++i)
            EXPECT_EQ(sm.vertices.data[i].x, ball.vertices[i].x);
    }
    EXPECT_FALSE(simplifyMesh(nullptr, PREVIEW_EDGE_COLLAPSE, 10));
}

// Memory that runs out for the simplifier itself is said, never taken for a
// mesh left as it was.
TEST(SimplifyMeshTest, ASimplifierWithoutMemoryThrows) {
    const Mesh ball = sphere(8, 10);
    for (int type : {(int)PREVIEW_VERTEX_CLUSTERING, (int)PREVIEW_EDGE_COLLAPSE, (int)PREVIEW_REFINED_CLUSTERING}) {
        SCOPED_TRACE(type);
        SimplifierMesh sm;
        fill(sm, ball);
        failing_allocations::Armed failing(0, false);
        EXPECT_THROW(simplifyMesh(&sm, type, 10), std::bad_alloc);
    }
}

// The refined preview clusters toward four times the target, then collapses
// edges toward the target.
TEST(SimplifyMeshTest, RefinedClusteringIsClusteringThenEdgeCollapse) {
    Mesh spot;
    ASSERT_TRUE(loadObj(meshPath("spot.obj"), spot));
    const int target = 300;

    SimplifierMesh combined;
    fill(combined, spot);
    ASSERT_TRUE(simplifyMesh(&combined, PREVIEW_REFINED_CLUSTERING, target));

    SimplifierMesh manual;
    fill(manual, spot);
    {
        ClusteringSimplifier c(&manual);
        c.simplify(4 * target);
        EXPECT_GT(manual.faces.count, target);
        EdgeCollapseSimplifier e(&manual);
        e.simplify(target);
    }
    ASSERT_EQ(combined.faces.count, manual.faces.count);
    ASSERT_EQ(combined.vertices.count, manual.vertices.count);
    for (int i = 0; i < combined.faces.count; ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(combined.faces.data[i].vertices[k], manual.faces.data[i].vertices[k]);
    for (int i = 0; i < combined.vertices.count; ++i)
        ASSERT_EQ(combined.vertices.data[i].y, manual.vertices.data[i].y);
    EXPECT_LE(combined.faces.count, target);
    EXPECT_GE(combined.faces.count, target - 10);
}

// Corners of -1 (which addFace lets through) and indices past the vertex table
// are dropped before any simplifier sees them; degenerate meshes, extreme
// targets and every type give a valid mesh.
TEST(SimplifyMeshTest, HostileInputGivesValidMeshes) {
    Mesh withHoles = sphere(10, 12);
    const int n = (int)withHoles.vertices.size();
    const int bad[4][3] = {{-1, 0, 1}, {0, -1, 2}, {1, 2, n + 5}, {n, 0, 1}};
    for (const auto& f : bad)
        withHoles.faces.insert(withHoles.faces.end(), f, f + 3);

    Mesh coinciding;
    for (int i = 0; i < 9; ++i)
        coinciding.vertices.push_back(Vector(7, 7, 7));
    coinciding.faces = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 4, 8};

    const Mesh flat = flatGrid(12);
    const Mesh emptyMesh;

    const Mesh* meshes[] = {&withHoles, &coinciding, &flat, &emptyMesh};
    for (const Mesh* m : meshes)
        for (int type : {1, 2, 3})
            for (int target : {-3, 0, 1, 17, m->numFaces(), 2000000000}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " target " << target << " faces "
                                                << m->numFaces());
                SimplifierMesh sm;
                fill(sm, *m);
                ASSERT_TRUE(simplifyMesh(&sm, type, target));
                EXPECT_TRUE(indicesValid(sm));
                EXPECT_TRUE(positionsFinite(sm));
                EXPECT_LE(sm.faces.count, m->numFaces());
            }
}

// A position that is not finite spoils at most its neighbourhood: the other
// positions keep their scale and come back finite, and nothing crashes.
TEST(SimplifyMeshTest, NonFinitePositionIsRefusedAndLeavesTheMeshAlone) {
    const Mesh ball = sphere(12, 16);
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        for (int type : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " value " << bad);
            Mesh m = ball;
            m.vertices[5].y = bad;
            SimplifierMesh sm;
            fill(sm, m);
            EXPECT_FALSE(simplifyMesh(&sm, type, m.numFaces() / 4));
            EXPECT_EQ(sm.faces.count, m.numFaces());
            ASSERT_EQ(sm.vertices.count, (int)m.vertices.size());
            for (int i = 0; i < sm.vertices.count; ++i) {
                if (i != 5) {
                    EXPECT_EQ(sm.vertices.data[i].x, m.vertices[i].x);
                }
            }
        }
    }
}

}  // namespace
