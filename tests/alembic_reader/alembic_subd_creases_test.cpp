// Creases and corners of a subdivision surface carried into subdivision: the
// reader's subdivided voxel against OpenSubdiv run directly on the archive's
// polygons with the same creases and corners.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include "alembic_reader/schema/mesh_schema.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"

using namespace ZkUtils;
using namespace abctest;
using namespace OpenSubdiv;

namespace {

// The archive and object path are shared by the reader side of the test and by refineDirectly, so
// both subdivide the same stored cylinder.
const char* const kArchive = "usd/testUsdAbcP_OldEncoding.abc";
const char* const kObject = "/pCylinder1/pCylinderShape1";

// Three packed floats, so the test can view the reader's vertex channel as an array of Point.
// Clear and AddWithWeight are the two operations Far::PrimvarRefiner::Interpolate calls on the
// vertex type when it builds each refined vertex as a weighted sum.
struct Point {
    float x, y, z;
    void Clear() { x = y = z = 0.0f; }
    void AddWithWeight(const Point& p, float w)
    {
        x += p.x * w;
        y += p.y * w;
        z += p.z * w;
    }
};

// Reads sample 0; a false return is success here. It then copies valueCount values into a vector
// of T, so T must match the property's stored value type. On a failed read the test is marked
// failed and the copy still runs.
template <class T>
std::vector<T> sampleValues(const ArrayProperty& p)
{
    SampleView s;
    EXPECT_FALSE(p.readSample(0, s)) << p.name();
    std::vector<T> out(size_t(s.valueCount()));
    s.copyValues(out.data());
    return out;
}

// Catmull-Clark through OpenSubdiv on the stored polygons, one level, with
// or without the stored creases and corners.
std::vector<Point> refineDirectly(bool withCreases)
{
    // The archive is opened anew on each call, so the creased and smooth runs read identical
    // stored arrays.
    const AlembicArchive archive = openShared(kArchive);
    SubDSchema subd;
    EXPECT_FALSE(SubDSchema::open(objectAt(archive, kObject), subd));
    const std::vector<float> p = sampleValues<float>(subd.positions());
    const std::vector<int> sizes = sampleValues<int>(subd.faceCounts());
    const std::vector<int> corners = sampleValues<int>(subd.faceIndices());
    const std::vector<int> creases = sampleValues<int>(subd.creaseIndices());
    const std::vector<float> creaseWeights = sampleValues<float>(subd.creaseSharpnesses());
    const std::vector<int> cornerVertices = sampleValues<int>(subd.cornerIndices());
    const std::vector<float> cornerWeights = sampleValues<float>(subd.cornerSharpnesses());
    // Crease indices come in vertex pairs with one sharpness per pair. For example, 3 sharpnesses
    // need 6 indices.
    EXPECT_EQ(creases.size(), 2 * creaseWeights.size());   // two-vertex creases
    EXPECT_FALSE(cornerVertices.empty());

    // The descriptor only points into these local vectors, so they must stay alive until Create
    // has built the refiner. They do, because everything is used inside this function.
    Far::TopologyDescriptor desc;
    // Positions are flat x,y,z triples. For example, 24 floats give 8 vertices.
    desc.numVertices = int(p.size() / 3);
    desc.numFaces = int(sizes.size());
    desc.numVertsPerFace = sizes.data();
    desc.vertIndicesPerFace = corners.data();
    // Without creases the crease and corner counts keep their defaults, which gives the smooth
    // surface the test expects to differ.
    if (withCreases) {
        desc.numCreases = int(creaseWeights.size());
        desc.creaseVertexIndexPairs = creases.data();
        desc.creaseWeights = creaseWeights.data();
        desc.numCorners = int(cornerWeights.size());
        desc.cornerVertexIndices = cornerVertices.data();
        desc.cornerWeights = cornerWeights.data();
    }
    Sdc::Options options;
    // The reader's result must agree within 1e-5, so it has to use this same boundary rule as well
    // as the same scheme.
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
    std::unique_ptr<Far::TopologyRefiner> refiner(Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Create(
        desc, Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Options(Sdc::SCHEME_CATMARK, options)));
    EXPECT_TRUE(refiner);
    // An empty result makes the test's ASSERT_FALSE(creased.empty()) stop it.
    if (!refiner) return {};
    // Level 1 matches the default level the test relies on for the reader.
    refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(1));
    std::vector<Point> base(size_t(desc.numVertices));
    for (size_t i = 0; i < base.size(); ++i) base[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    // The level-1 vertex count sizes the output. Interpolate fills it from the level-0 positions
    // in base.
    std::vector<Point> refined(size_t(refiner->GetLevel(1).GetNumVertices()));
    Point* dst = refined.data();
    Far::PrimvarRefiner(*refiner).Interpolate(1, base.data(), dst);
    return refined;
}

// Every point of want has a point of got within eps, one for one.
bool samePoints(const std::vector<Point>& got, const std::vector<Point>& want, float eps)
{
    // Matching is greedy and one for one: each point of got can pair with only one point of want.
    // Repeated points in want therefore need as many close points in got. Order does not matter,
    // so the reader may number vertices differently from OpenSubdiv.
    if (got.size() != want.size()) return false;
    std::vector<bool> used(got.size(), false);
    for (const Point& w : want) {
        bool found = false;
        for (size_t i = 0; i < got.size() && !found; ++i) {
            if (used[i]) continue;
            if (std::fabs(got[i].x - w.x) <= eps && std::fabs(got[i].y - w.y) <= eps &&
                std::fabs(got[i].z - w.z) <= eps)
                used[i] = found = true;
        }
        if (!found) return false;
    }
    return true;
}

} // namespace

TEST(AlembicSubdCreases, CreasesAndCornersAreCarriedIntoSubdivision)
{
    // The subdivision surface is subdivided at level 1 by default.
    AlembicMeshFile f;
    ASSERT_TRUE(f.open(dataPath(kArchive).c_str()));
    ASSERT_GE(f.getNumVoxels(), 1);
    MeshVoxel* v = f.getVoxel(0, nullptr);
    ASSERT_NE(v, nullptr);
    const MeshChannel* verts = v->getChannel(CH_VERTICES);
    ASSERT_NE(verts, nullptr);
    // numElements counts whole vertices, each three floats matching Point.
    const Point* p = static_cast<const Point*>(verts->data);
    const std::vector<Point> got(p, p + verts->numElements);
    // got is copied before the voxel is released, since the channel data belongs to the voxel.
    f.releaseVoxel(v, nullptr);

    const std::vector<Point> creased = refineDirectly(true);
    const std::vector<Point> smooth = refineDirectly(false);
    ASSERT_FALSE(creased.empty());
    // Creased must match tightly. Smooth must miss even at the looser 1e-3, which shows the
    // creases and corners really move the reader's points.
    EXPECT_TRUE(samePoints(got, creased, 1e-5f));
    EXPECT_FALSE(samePoints(got, smooth, 1e-3f));
}
