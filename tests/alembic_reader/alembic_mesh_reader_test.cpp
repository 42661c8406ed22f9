// The mesh reader over the shared archives and builder-made meshes:
// triangles and face information, world transforms of nested instances,
// instancing by digest, animated positions over every sample, subdivision,
// and samples that give no voxel.
#include <gtest/gtest.h>

#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_mesh.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/foundation/temp_dir.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// Resolves a file name under the shared archives' usd folder, so each test below names only the
// archive itself.
std::string usd(const char* name) { return dataPath(std::string("usd/") + name); }

void openOrFail(AlembicMeshFile& f, const std::string& file)
{
    // The error chain is turned into text before the assertion, so a failed open reports the file
    // and the reasons in one message. A failed ASSERT here ends only this helper, which is why
    // callers follow it with their own ASSERTs on the voxel count.
    ErrorChain err;
    const bool ok = f.openObjectPath(file.c_str(), "", &err);
    char text[1024];
    errorChainToText(err, text, sizeof text);
    ASSERT_TRUE(ok) << file << ": " << text;
}

// Copies the first n ints of a channel. Face channels store three corner ints per triangle, so n =
// 6 reads the first two triangles of a 12-element channel.
std::vector<int> ints(const MeshChannel* c, int n)
{
    const int* p = static_cast<const int*>(c->data);
    return std::vector<int>(p, p + n);
}

// Centre of a voxel's vertices carried through its world transform at t = 0.
Vector worldCentre(const MeshVoxel* v)
{
    // Averages every vertex of sample 0, so the voxel must carry a vertex channel; an empty
    // channel would divide by zero.
    const MeshChannel* verts = v->getChannel(CH_VERTICES);
    const Vector* p = static_cast<const Vector*>(verts->data);
    // Sums in double and converts to float only after dividing, so rounding does not build up over
    // many vertices.
    double c[3] = {0, 0, 0};
    for (int i = 0; i < verts->numElements; ++i) {
        c[0] += p[i].x;
        c[1] += p[i].y;
        c[2] += p[i].z;
    }
    const Vector local{float(c[0] / verts->numElements), float(c[1] / verts->numElements),
                       float(c[2] / verts->numElements)};
    // Evaluated at t = 0 only: the matrix is applied to the local centre and the offset is added
    // after it, giving the centre in world space.
    TransformKey x;
    EXPECT_TRUE(v->getTransform(x, 0.0f));
    const Vector q = x.m * local;
    return Vector{float(q.x + x.offs[0]), float(q.y + x.offs[1]), float(q.z + x.offs[2])};
}

} // namespace

TEST(AlembicMeshReader, IndexedTextureCoordinatesTriangles)
{
    AlembicMeshFile f;
    openOrFail(f, usd("indexedTextureCoordinates.abc"));
    // Voxel 0 is the mesh and voxel 1 is the preview, so only index 0 is read as geometry.
    ASSERT_EQ(f.getNumVoxels(), 2);   // the mesh and the preview
    EXPECT_EQ(f.getVoxelFlags(0), uint32_t(VF_MESH));
    MeshVoxel* v = f.getVoxel(0, nullptr);
    ASSERT_NE(v, nullptr);
    const MeshChannel* faces = v->getChannel(CH_FACES);
    ASSERT_NE(faces, nullptr);
    // Triangle count, not polygon count; the reader's own primitive count below is checked against
    // the same 12.
    ASSERT_EQ(faces->numElements, 12);
    // The first quad (2, 3, 1, 0) as (0, 1, 3) and (0, 3, 2).
    EXPECT_EQ(ints(faces, 6), std::vector<int>({0, 1, 3, 0, 3, 2}));
    const MeshChannel* info = v->getChannel(CH_FACE_INFO);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->numElements, 12);
    const FaceInfo* fi = static_cast<const FaceInfo*>(info->data);
    // The two triangles cut from one quad get different edge masks, since each borders a different
    // pair of the quad's outer edges.
    EXPECT_EQ(fi[0].edgeVisibility, 3);
    EXPECT_EQ(fi[1].edgeVisibility, 6);
    EXPECT_EQ(fi[0].materialId, f.getReader(0)->firstMaterialId);
    EXPECT_EQ(f.getReader(0)->getPrimitiveCount(0.0), 12);
    EXPECT_NE(v->getChannel(CH_TRANSFORMS), nullptr);
    // Channel ids must rise strictly, which also rules out two channels with the same id.
    for (int i = 1; i < v->numChannels; ++i)
        EXPECT_LT(v->channels[i - 1].id, v->channels[i].id);
    f.releaseVoxel(v, nullptr);

    // Flipped winding swaps corners 0 and 2 and keeps the face information.
    AlembicMeshFile flipped;
    MeshFileParams p;
    p.version = 257;
    p.flipFlags = 4;
    flipped.setParams(&p);
    openOrFail(flipped, usd("indexedTextureCoordinates.abc"));
    v = flipped.getVoxel(0, nullptr);
    ASSERT_NE(v, nullptr);
    // Each triangle keeps corner 1 and swaps corners 0 and 2: (0, 1, 3) becomes (3, 1, 0), and (0,
    // 3, 2) becomes (2, 3, 0).
    EXPECT_EQ(ints(v->getChannel(CH_FACES), 6), std::vector<int>({3, 1, 0, 2, 3, 0}));
    EXPECT_EQ(static_cast<const FaceInfo*>(v->getChannel(CH_FACE_INFO)->data)[0].edgeVisibility, 3);
    flipped.releaseVoxel(v, nullptr);
}

TEST(AlembicMeshReader, NestedInstancingOffsetsAndInstances)
{
    // Twelve expected world centres: three x, two y and two z values. They are sorted because
    // reader order need not match this loop order.
    std::vector<std::vector<float>> expected;
    for (float z : {0.0f, 5.0f})
        for (float y : {0.0f, 5.0f})
            for (float x : {-2.0f, 0.0f, 2.0f})
                expected.push_back({x, y, z});
    std::sort(expected.begin(), expected.end());

    // Both settings must place every copy at the same world centres; only how the copies are
    // stored differs.
    for (int instancing : {0, 1}) {
        AlembicMeshFile f;
        MeshFileParams p;
        p.version = 260;
        p.instancing = instancing;
        f.setParams(&p);
        openOrFail(f, usd("nestedInstancing.abc"));
        // Twelve mesh readers plus the preview.
        ASSERT_EQ(f.getNumVoxels(), 13);
        int instances = 0;
        std::vector<std::vector<float>> offsets;
        // Loops over the 12 readers, leaving out the preview at index 12.
        for (int i = 0; i < 12; ++i) {
            const AlembicVoxel* r = f.getReader(i);
            if (r->isInstance()) {
                ++instances;
                EXPECT_EQ(r->instanceOf, 0) << i;
                EXPECT_EQ(r->objectId, f.getReader(0)->objectId);
            }
            MeshVoxel* v = f.getVoxel(i, nullptr);
            ASSERT_NE(v, nullptr) << i;
            if (r->isInstance()) {
                // The instance voxel: its transform and the source's index only.
                EXPECT_EQ(v->numChannels, 2);
                int ref = -1;
                EXPECT_TRUE(v->getVoxelReference(ref));
                EXPECT_EQ(ref, 0);
                // The instance voxel has no vertex channel, so its centre is found by taking the
                // source's vertices through the instance's own transform.
                MeshVoxel* src = f.getVoxel(0, nullptr);
                // Source geometry through the instance's transform.
                const MeshChannel* verts = src->getChannel(CH_VERTICES);
                const Vector* pts = static_cast<const Vector*>(verts->data);
                Vector c{0, 0, 0};
                for (int k = 0; k < verts->numElements; ++k)
                    c = c + pts[k] * (1.0f / float(verts->numElements));
                TransformKey x;
                v->getTransform(x, 0.0f);
                const Vector q = x.m * c;
                offsets.push_back({float(q.x + x.offs[0]), float(q.y + x.offs[1]), float(q.z + x.offs[2])});
                f.releaseVoxel(src, nullptr);
            } else {
                const Vector w = worldCentre(v);
                offsets.push_back({w.x, w.y, w.z});
            }
            f.releaseVoxel(v, nullptr);
        }
        // With instancing, all 11 copies other than the source at index 0 share its digest and
        // become instances of it.
        EXPECT_EQ(instances, instancing ? 11 : 0);
        // Sorting pairs each centre with its expected entry. The expected centres differ by at
        // least 2 on some axis, far beyond the 1e-5 tolerance, so both lists sort the same way.
        std::sort(offsets.begin(), offsets.end());
        for (size_t i = 0; i < offsets.size(); ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(offsets[i][size_t(k)], expected[i][size_t(k)], 1e-5) << instancing << " " << i;
    }
}

TEST(AlembicMeshReader, AnimatedPositionsOverEverySample)
{
    AlembicMeshFile f;
    // The archive holds 240 frames. The test looks up one mesh by full name, because reader order
    // is not what is being checked.
    openOrFail(f, usd("testUsdAbcIsConstant.abc"));
    EXPECT_EQ(f.getNumFrames(), 240);
    // Two meshes: one with animated points, one still under an animated transform.
    int mesh = -1;
    for (int i = 0; i < f.getNumVoxels(); ++i) {
        const CharString name = f.getReader(i)->getFullName();
        if (name.cStr() && std::string(name.cStr()) == "/sphere_object1/transform1") mesh = i;
    }
    ASSERT_GE(mesh, 0);
    // A reader with animated points must not report itself as static, or its first sample would
    // serve every frame.
    EXPECT_FALSE(f.getReader(mesh)->isStatic());
    std::vector<Vector> first;
    int changed = 0;
    // Each frame is built afresh after setCurrentFrame; the face count stays at 528 on every
    // frame, so only the positions move.
    for (int frame = 0; frame < 240; ++frame) {
        f.setCurrentFrame(float(frame));
        MeshVoxel* v = f.getVoxel(mesh, nullptr);
        ASSERT_NE(v, nullptr) << frame;
        ASSERT_EQ(v->getChannel(CH_FACES)->numElements, 528) << frame;
        const MeshChannel* verts = v->getChannel(CH_VERTICES);
        const Vector* p = static_cast<const Vector*>(verts->data);
        // Frame 0 is the reference; each later frame whose positions differ from it in any point
        // counts as changed.
        if (frame == 0)
            first.assign(p, p + verts->numElements);
        else if (!std::equal(first.begin(), first.end(), p))
            ++changed;
        // The box must be non-empty (pmin <= pmax) on every frame, including frames whose voxel
        // was just built.
        StaticBox box;
        f.getVoxelBBox(box, mesh);
        EXPECT_LE(box.pmin.x, box.pmax.x) << frame;
        f.releaseVoxel(v, nullptr);
    }
    // More than 200 of the 239 later frames must differ from frame 0.
    EXPECT_GT(changed, 200);
}

// CH_TRANSFORMS holds the world transform at both ends of the shutter: under
// a moving transform the two differ, under still ones they are the same.
TEST(AlembicMeshReader, TransformChannelAtBothEndsOfTheShutter)
{
    AlembicMeshFile f;
    openOrFail(f, usd("testUsdAbcIsConstant.abc"));
    // The shutter opens at t and closes dt later. Both ends are compared with getWorldTransform at
    // those exact times.
    const double t = 10.25 / 24.0;
    const float dt = 0.5f / 24.0f;
    int moving = 0;
    for (int i = 0; i < f.getNumVoxels(); ++i) {
        const AlembicVoxel* r = f.getReader(i);
        if (!(r->getFlags() & VF_MESH)) continue;
        MeshChannel ch;
        // The channel owns its data, which is why freeData is called at the end of each pass.
        r->makeTransformChannel(ch, t, dt);
        ASSERT_EQ(ch.numElements, 2);
        const TransformKey* keys = static_cast<const TransformKey*>(ch.data);
        const TransformKey atStart = r->getWorldTransform(t);
        const TransformKey atEnd = r->getWorldTransform(t + double(dt));
        // Compared bytewise, so the channel must hold exactly what getWorldTransform returns, not
        // just a nearby value.
        EXPECT_EQ(std::memcmp(&keys[0], &atStart, sizeof atStart), 0) << i;
        EXPECT_EQ(std::memcmp(&keys[1], &atEnd, sizeof atEnd), 0) << i;
        if (std::memcmp(&atStart, &atEnd, sizeof atEnd) != 0) ++moving;
        ch.freeData();
    }
    // At least one mesh sits under a transform that moves within the shutter, so the check is not
    // only against still pairs.
    EXPECT_GT(moving, 0);
}

// A subdivision surface subdivided on reading: the level-L vertex and quad
// counts are those of OpenSubdiv refining the file's polygons directly.
TEST(AlembicMeshReader, SubdivisionSurfaceRefinedAtLevel)
{
    namespace Far = OpenSubdiv::Far;
    namespace Sdc = OpenSubdiv::Sdc;
    for (int level : {0, 1, 2}) {
        AlembicMeshFile f;
        MeshFileParams p;
        p.version = 259;
        p.subdivisionSettings.level = level;  // a subdivision surface needs no enable flag
        f.setParams(&p);
        openOrFail(f, usd("testUsdAbcP_OldEncoding.abc"));
        ASSERT_EQ(f.getNumVoxels(), 2);   // the surface and the preview
        const auto* reader = dynamic_cast<const AlembicSubDMesh*>(f.getReader(0));
        ASSERT_NE(reader, nullptr);
        // Level 0 asks for no subdivision, so the surface is read as stored.
        EXPECT_EQ(reader->wantsSubdivision(), level > 0);

        // Sample 0's polygons build a reference refiner: Catmark scheme with edge-only boundary
        // interpolation. Its vertex and face counts at the same level are what the reader must
        // match.
        MeshTopologySample topo;
        ASSERT_FALSE(reader->schema.readTopology(0, topo).isError());
        std::vector<int> sizes(size_t(topo.numFaces)), corners(size_t(topo.numFaceVertices));
        topo.faceCounts.copyValues(sizes.data());
        topo.faceIndices.copyValues(corners.data());
        // The descriptor points into sizes and corners, which stay alive in this scope for as long
        // as the refiner is used.
        Far::TopologyDescriptor desc;
        desc.numVertices = topo.numPoints;
        desc.numFaces = topo.numFaces;
        desc.numVertsPerFace = sizes.data();
        desc.vertIndicesPerFace = corners.data();
        Sdc::Options options;
        options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
        std::unique_ptr<Far::TopologyRefiner> refiner(Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Create(
            desc, Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Options(Sdc::SCHEME_CATMARK, options)));
        ASSERT_NE(refiner, nullptr);
        refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
        const Far::TopologyLevel& last = refiner->GetLevel(level);

        MeshVoxel* v = f.getVoxel(0, nullptr);
        ASSERT_NE(v, nullptr) << level;
        const MeshChannel* verts = v->getChannel(CH_VERTICES);
        const MeshChannel* faces = v->getChannel(CH_FACES);
        ASSERT_NE(verts, nullptr);
        ASSERT_NE(faces, nullptr);
        EXPECT_EQ(verts->numElements, last.GetNumVertices()) << level;
        // At level 0 the counts are the file's own: 42 points and 80 triangles.
        if (level == 0) {
            EXPECT_EQ(verts->numElements, 42);
            EXPECT_EQ(faces->numElements, 80);
        } else {
            // Every refined face is a quad, kept as two triangles.
            EXPECT_EQ(faces->numElements, 2 * last.GetNumFaces()) << level;
        }
        f.releaseVoxel(v, nullptr);

        // The preview thins the surface as read, never subdivided.
        MeshVoxel* preview = f.getVoxel(1, nullptr);
        ASSERT_NE(preview, nullptr);
        // The preview keeps 80 triangles at every level, showing it is made from the polygons as
        // read.
        EXPECT_EQ(preview->getChannel(CH_FACES)->numElements, 80) << level;
        f.releaseVoxel(preview, nullptr);
    }
}

TEST(AlembicMeshReader, CurvesAndOtherObjectsMakeNoMeshVoxel)
{
    for (const char* name : {"testAbcCamera.abc", "testUsdAbcSDFArgumentsUV.abc"}) {
        AlembicMeshFile f;
        ErrorChain err;
        // Neither archive has a polygon mesh, so opening finds no reader and must fail with an
        // error set.
        EXPECT_FALSE(f.openObjectPath(usd(name).c_str(), "", &err)) << name;
        EXPECT_TRUE(err.isError()) << name;
    }
}

namespace {

class BuiltMeshTest : public TempDirTest {
protected:
    // Every call writes the same built.abc in the test's folder, so a file opened on an earlier
    // write must be gone before the next call.
    std::string write(std::vector<ObjectSpec> objects)
    {
        const std::vector<uint8_t> bytes = buildArchive(archiveOf(std::move(objects)));
        const std::string file = path("built.abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }

    // A quad (0 1 2 3) and a triangle (1 4 2) over five points.
    static ObjectSpec quadAndTriangle(const std::string& name)
    {
        // Fifteen floats give five points; sizes {4, 3} use all seven corners. Read back, this
        // makes three triangles: two from the quad and one from the triangle.
        return meshObject(name, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0}, {4, 3}, {0, 1, 2, 3, 1, 4, 2});
    }

    static ObjectSpec faceSet(const std::string& name, std::vector<int32_t> faces)
    {
        ObjectSpec o = schemaObject(name, "AbcGeom_FaceSet_v1", ".faceset",
                                    {selfBounds(), arrayProperty(".faces", PodType::Int32, 1, {valueBytes(faces)})});
        // Appended to the schema metadata that schemaObject gives the face set.
        o.metadata += ";schemaBaseType=AbcGeom_GeomBase_v1";
        return o;
    }

    static std::vector<int> materialIds(AlembicMeshFile& f, int index)
    {
        MeshVoxel* v = f.getVoxel(index, nullptr);
        EXPECT_NE(v, nullptr);
        std::vector<int> ids;
        // A missing voxel yields an empty list, so the comparison in the test fails instead of
        // reading a null channel.
        if (!v) return ids;
        const MeshChannel* info = v->getChannel(CH_FACE_INFO);
        for (int i = 0; i < info->numElements; ++i)
            ids.push_back(static_cast<const FaceInfo*>(info->data)[i].materialId);
        f.releaseVoxel(v, nullptr);
        return ids;
    }
};

} // namespace

TEST_F(BuiltMeshTest, FaceSetsAndStoredMaterialIds)
{
    ObjectSpec sets = quadAndTriangle("box");
    // Listed as b then a, to show the ids follow the sorted names and not the child order.
    sets.children = {faceSet("b", {1}), faceSet("a", {0})};
    ObjectSpec stored = quadAndTriangle("stored");
    stored.children = {faceSet("a", {0})};
    // Two stored ids, one per polygon, attached to the mesh's first property.
    stored.properties[0].children.push_back(arrayProperty(".materialids", PodType::Int32, 1, {valueBytes<int32_t>({40, 41})}));
    const std::string file = write({quadAndTriangle("plain"), sets, stored});

    AlembicMeshFile f;
    ASSERT_TRUE(f.open(file.c_str()));
    ASSERT_EQ(f.getNumVoxels(), 4);
    // The plain mesh before it takes id 0 with its single material, so the box's ids start at 1.
    EXPECT_EQ(f.getReader(1)->firstMaterialId, 1);
    EXPECT_EQ(f.getReader(1)->getNumMaterialIds(), 2);
    EXPECT_EQ(materialIds(f, 0), std::vector<int>({0, 0, 0}));
    // Face sets are sorted by name: a (the quad) is 1, b (the triangle) 2.
    EXPECT_EQ(materialIds(f, 1), std::vector<int>({1, 1, 2}));
    // Stored ids win over face sets and are taken as they are.
    EXPECT_EQ(materialIds(f, 2), std::vector<int>({40, 40, 41}));
    // Set names join the mesh name and the face-set name, at the ids 1 and 2 given above.
    DefaultMeshSetsData sets2 = f.getSetsData();
    EXPECT_STREQ(sets2.getSetName(2, 1), "boxa");
    EXPECT_STREQ(sets2.getSetName(2, 2), "boxb");

    AlembicMeshFile off;
    // With face sets off, the box's three triangles all fall under its first id, 1.
    off.setSplitByFaceSets(0);
    ASSERT_TRUE(off.open(file.c_str()));
    EXPECT_EQ(materialIds(off, 1), std::vector<int>({1, 1, 1}));
}

TEST_F(BuiltMeshTest, SamplesThatGiveNoVoxel)
{
    struct Case {
        const char* what;
        ObjectSpec mesh;
    } cases[] = {
        {"corner beyond the points", meshObject("m", {0, 0, 0, 1, 0, 0, 1, 1, 0}, {3}, {0, 1, 7})},
        {"negative corner", meshObject("m", {0, 0, 0, 1, 0, 0, 1, 1, 0}, {3}, {0, -1, 2})},
        {"negative polygon size", meshObject("m", {0, 0, 0, 1, 0, 0, 1, 1, 0}, {-3}, {0, 1, 2})},
        {"sizes beyond the corners", meshObject("m", {0, 0, 0, 1, 0, 0, 1, 1, 0}, {3, 3}, {0, 1, 2})},
        {"no points", meshObject("m", {}, {3}, {0, 1, 2})},
        {"no polygons", meshObject("m", {0, 0, 0}, {}, {})},
    };
    // Each case opens its own file: f is destroyed at the end of every pass, before the next write
    // replaces built.abc.
    int opened = 0;
    for (Case& c : cases) {
        AlembicMeshFile f;
        const std::string file = write({c.mesh});
        // A case that open refuses still counts as handled; the final count shows that none were
        // refused.
        if (!f.open(file.c_str())) continue;   // refused at open: fine too
        ++opened;
        // Starts at 7 so the check below proves a refused sample sets the reported memory to 0.
        uint64_t mem = 7;
        EXPECT_EQ(f.getVoxel(0, &mem), nullptr) << c.what;
        EXPECT_EQ(mem, 0u) << c.what;
        EXPECT_EQ(f.getVoxel(0, nullptr), nullptr) << c.what;
        StaticBox box;
        // The box is only asked for, not checked: a refused sample must still give a box call that
        // returns.
        f.getVoxelBBox(box, 0);
    }
    // All six cases open: the schemas are accepted and only their sample data is turned down.
    EXPECT_EQ(opened, 6);   // the schemas match; only their samples are refused
}
