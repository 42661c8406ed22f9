// Geometry schema views: the real archives with their expected values, and
// builder-made archives for mistyped schemas, bad indices and hostile counts.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "alembic_reader/schema/curves_schema.h"
#include "alembic_reader/schema/mesh_schema.h"
#include "alembic_reader/schema/xform_schema.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// Shorthand for errorText in the failure messages below.
std::string text(const ErrorChain& e) { return errorText(e); }

// Copies valueCount() values, reading each one as T. T must match the stored pod type; nothing
// here checks it.
template <class T>
std::vector<T> valuesOf(const SampleView& s)
{
    std::vector<T> out(size_t(s.valueCount()));
    for (uint64_t i = 0; i < s.valueCount(); ++i) out[size_t(i)] = s.value<T>(i);
    return out;
}

// A unit quad of two triangles' worth: four points, one face.
const std::vector<float> kQuadPoints{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};

// The cube has 6 quad faces, which gives 24 face vertices and 6 × (4 − 2) = 12 triangles.
TEST(AlembicSchema, IndexedUvsOfTheCube)
{
    const AlembicArchive a = openShared("usd/indexedTextureCoordinates.abc");
    PolyMeshSchema mesh;
    // Both open and readTopology return an ErrorChain that is empty on success, which is why
    // ASSERT_FALSE means "succeeded".
    ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/Cube/CubeShape"), mesh));
    EXPECT_EQ(geomSchemaKind(objectAt(a, "/Cube/CubeShape").metadata()), GeomSchemaKind::PolyMesh);
    EXPECT_EQ(mesh.numSamples(), 1u);
    EXPECT_EQ(mesh.topologyVariance(), TopologyVariance::Constant);
    EXPECT_FALSE(mesh.normals().valid());

    MeshTopologySample topo;
    ASSERT_FALSE(mesh.readTopology(0, topo));
    EXPECT_EQ(topo.numFaces, 6);
    EXPECT_EQ(topo.numFaceVertices, 24);
    EXPECT_EQ(topo.numPoints, 8);
    EXPECT_EQ(topo.numTriangles, 12);

    const GeomParam& uv = mesh.uvs();
    ASSERT_TRUE(uv.valid());
    EXPECT_TRUE(uv.isIndexed());
    EXPECT_EQ(uv.scope(), GeometryScope::FaceVarying);
    EXPECT_EQ(uv.interpretation(), "vector");
    GeomParamSample s;
    ASSERT_FALSE(uv.readSample(0, s));
    // The UVs are indexed, with 14 distinct values but 24 corners. size() counts the indices, not
    // the stored values.
    EXPECT_EQ(s.values.elementCount(), 14u);
    EXPECT_EQ(s.size(), 24u);
    EXPECT_EQ(valuesOf<uint32_t>(s.indices), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 11, 12, 13, 8,
                                                                    11, 8, 4, 7, 9, 2, 1, 10}));
    const std::vector<float> uvs = valuesOf<float>(s.values);
    EXPECT_FLOAT_EQ(uvs[0], 0.9999134f);
    EXPECT_FLOAT_EQ(uvs[1], 0.25004348f);
    // Each value holds two floats, so uvs[26] and uvs[27] are value 13, the last one.
    // valueIndex(11) is indices[11], which is 4.
    EXPECT_FLOAT_EQ(uvs[26], 0.25004333f);
    EXPECT_FLOAT_EQ(uvs[27], 0.7499568f);
    EXPECT_EQ(s.valueIndex(11), 4u);
}

TEST(AlembicSchema, ColourSetNormalsAndXformOfHasColorSet)
{
    const AlembicArchive a = openShared("usd/hasColorSet.abc");
    PolyMeshSchema mesh;
    ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/hasColorSet/hasColorSetShape"), mesh));

    GeomParam colours;
    ASSERT_FALSE(GeomParam::find(mesh.arbGeomParams(), "colorSet", colours));
    EXPECT_TRUE(colours.isIndexed());
    EXPECT_EQ(colours.interpretation(), "rgb");
    EXPECT_EQ(colours.scope(), GeometryScope::FaceVarying);
    GeomParamSample c;
    ASSERT_FALSE(colours.readSample(0, c));
    // One rgb value (1, 1, 1) is shared by all 24 corners, because every index is 0.
    EXPECT_EQ(valuesOf<float>(c.values), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(c.size(), 24u);
    for (uint64_t i = 0; i < c.size(); ++i) EXPECT_EQ(c.valueIndex(i), 0u);

    ASSERT_TRUE(mesh.normals().valid());
    EXPECT_FALSE(mesh.normals().isIndexed());
    EXPECT_EQ(mesh.normals().scope(), GeometryScope::FaceVarying);
    GeomParamSample n;
    ASSERT_FALSE(mesh.normals().readSample(0, n));
    ASSERT_EQ(n.size(), 24u);
    const float faceNormals[6][3] = {{0, 0, 1}, {0, 1, 0}, {0, 0, -1}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}};
    const std::vector<float> normals = valuesOf<float>(n.values);
    // Normals are stored per corner without indices, four corners to a face in face order, so
    // corner / 4 selects the expected face normal.
    for (size_t corner = 0; corner < 24; ++corner)
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(normals[corner * 3 + k], faceNormals[corner / 4][k]) << corner;

    XformSchema xf;
    ASSERT_FALSE(XformSchema::open(objectAt(a, "/hasColorSet"), xf));
    ASSERT_EQ(xf.ops().size(), 2u);
    EXPECT_EQ(xf.ops()[0].type, XformOpType::Translate);
    EXPECT_EQ(xf.ops()[1].type, XformOpType::Scale);
    XformSample s;
    ASSERT_FALSE(xf.readSample(0, s));
    EXPECT_TRUE(s.inherits);
    // Translate followed by scale gives a uniform scale on the diagonal and the translation in the
    // bottom row, the row-vector layout of Imath::M44d.
    const double expected[4][4] = {{4.13739892044428, 0, 0, 0},
                                   {0, 4.13739892044428, 0, 0},
                                   {0, 0, 4.13739892044428, 0},
                                   {3.0579145030432717, 2.109449792594072, 0, 1}};
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) EXPECT_NEAR(s.matrix[r][col], expected[r][col], 1e-9) << r << "," << col;
}

TEST(AlembicSchema, CreasesAndCornersOfTheOldEncodingSubD)
{
    const AlembicArchive a = openShared("usd/testUsdAbcP_OldEncoding.abc");
    const ArchiveObject o = objectAt(a, "/pCylinder1/pCylinderShape1");
    EXPECT_EQ(geomSchemaKind(o.metadata()), GeomSchemaKind::SubD);
    SubDSchema subd;
    ASSERT_FALSE(SubDSchema::open(o, subd));  // P is stored with the interpretation "vector"
    EXPECT_EQ(subd.positions().info().interpretation(), "vector");
    EXPECT_EQ(subd.numSamples(), 1u);
    EXPECT_EQ(subd.scheme(), "catmull-clark");

    MeshTopologySample topo;
    ASSERT_FALSE(subd.readTopology(0, topo));
    EXPECT_EQ(topo.numPoints, 42);
    EXPECT_EQ(topo.numTriangles, 80);

    SampleView creases, corners, sharp;
    // The point count bounds the crease indices. 22 indices make 11 creases of length 2, which
    // matches the 11 lengths and 11 sharpnesses read next.
    ASSERT_FALSE(subd.readCreaseIndices(0, uint64_t(topo.numPoints), creases));
    const std::vector<int32_t> ci = valuesOf<int32_t>(creases);
    ASSERT_EQ(ci.size(), 22u);
    EXPECT_EQ(std::vector<int32_t>(ci.begin(), ci.begin() + 6), (std::vector<int32_t>{0, 1, 2, 3, 34, 35}));
    ASSERT_FALSE(subd.creaseLengths().readSample(0, sharp));
    EXPECT_EQ(valuesOf<int32_t>(sharp), std::vector<int32_t>(11, 2));
    ASSERT_FALSE(subd.creaseSharpnesses().readSample(0, sharp));
    EXPECT_EQ(sharp.valueCount(), 11u);
    EXPECT_NEAR(sharp.value<float>(10), 2.74f, 1e-5);

    ASSERT_FALSE(subd.readCornerIndices(0, uint64_t(topo.numPoints), corners));
    EXPECT_EQ(valuesOf<int32_t>(corners), (std::vector<int32_t>{31, 32, 33}));
    ASSERT_FALSE(subd.cornerSharpnesses().readSample(0, sharp));
    ASSERT_EQ(sharp.valueCount(), 3u);
    for (float v : valuesOf<float>(sharp)) EXPECT_NEAR(v, 1.82f, 1e-5);

    // The same corners against fewer points are refused, naming the vertex.
    const ErrorChain err = subd.readCornerIndices(0, 32, corners);
    EXPECT_EQ(errorCode(err, 0), SCHEMA_ERR_BAD_SAMPLE);
    EXPECT_NE(text(err).find("index 32"), std::string::npos) << text(err);
}

TEST(AlembicSchema, WidthsAndTopologyOfCollapsedCurves)
{
    const AlembicArchive a = openShared("usd/testUsdAbcXformPrimCollapsing.abc");
    CurvesSchema curves;
    ASSERT_FALSE(CurvesSchema::open(objectAt(a, "/CurvesAsset/Geom/Curve1/CurveShape1"), curves));
    ASSERT_TRUE(curves.widths().valid());
    EXPECT_EQ(curves.widths().scope(), GeometryScope::Constant);
    GeomParamSample w;
    ASSERT_FALSE(curves.widths().readSample(0, w));
    EXPECT_EQ(valuesOf<float>(w.values), std::vector<float>{0.1f});

    CurvesTopologySample topo;
    ASSERT_FALSE(curves.readTopology(0, topo));
    EXPECT_EQ(topo.numCurves, 1);
    EXPECT_EQ(topo.numPoints, 19);
    EXPECT_EQ(topo.type, CurveType::Cubic);
    EXPECT_EQ(topo.wrap, CurveWrap::NonPeriodic);
    EXPECT_EQ(topo.basis, CurveBasis::BSpline);

    // The xform above it has no .inherits of its own sampling but ops with hints.
    XformSchema xf;
    ASSERT_FALSE(XformSchema::open(objectAt(a, "/CurvesAsset/Geom"), xf));
    // The xform has no samples of its own, yet reading sample 0 still succeeds and yields the
    // identity matrix.
    EXPECT_EQ(xf.numSamples(), 0u);
    XformSample s;
    ASSERT_FALSE(xf.readSample(0, s));
    EXPECT_EQ(s.matrix, Imath::M44d());
}

TEST(AlembicSchema, XformOfPyCubeIsReadByTheInheritsIndex)
{
    const AlembicArchive a = openShared("core/py-cube.abc");
    XformSchema xf;
    ASSERT_FALSE(XformSchema::open(objectAt(a, "/cube1"), xf));
    EXPECT_EQ(xf.numSamples(), 3u);
    EXPECT_EQ(xf.timing().kind(), SampleTimingKind::Uniform);  // .inherits', not .vals' cyclic one
    const double scales[3] = {1, 2, 4};
    // floorSample at times 0, 1 and 2 lands on indices 0, 1 and 2 of the uniform timing. The x
    // scale doubles each time: 1, 2, 4.
    for (uint64_t i = 0; i < 3; ++i) {
        const uint64_t index = xf.timing().floorSample(double(i), xf.numSamples()).index;
        EXPECT_EQ(index, i);
        XformSample s;
        ASSERT_FALSE(xf.readSample(index, s));
        EXPECT_DOUBLE_EQ(s.matrix[0][0], scales[i]) << "t = " << i;
    }
}

TEST(AlembicSchema, FaceSetNamesAreSortedAndMembersChecked)
{
    // Two triangles give faces 0 and 1. The face sets are added in the order zeta, alpha, mid.
    // mid's member, face 2, lies past those faces.
    ObjectSpec mesh = meshObject("mesh", kQuadPoints, {3, 3}, {0, 1, 2, 0, 2, 3});
    for (const char* name : {"zeta", "alpha", "mid"}) {
        ObjectSpec fs = schemaObject(name, "AbcGeom_FaceSet_v1", ".faceset",
                                     {selfBounds(), arrayProperty(".faces", PodType::Int32, 1,
                                                                  {valueBytes<int32_t>({std::string(name) == "mid" ? 2 : 1})})});
        mesh.children.push_back(fs);
    }
    // A mesh child is not a face set. faceSetNames must leave it out, and faceSet must refuse it
    // as not matching.
    mesh.children.push_back(meshObject("notASet", kQuadPoints, {4}, {0, 1, 2, 3}));
    const AlembicArchive a = openBuilt(archiveOf({mesh}));
    PolyMeshSchema m;
    ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/mesh"), m));
    EXPECT_EQ(m.faceSetNames(), (std::vector<std::string>{"alpha", "mid", "zeta"}));

    FaceSetSchema fs;
    SampleView faces;
    ASSERT_FALSE(m.faceSet("alpha", fs));
    // The 2 is the face count of the mesh, checked against each face set member.
    ASSERT_FALSE(fs.readFaces(0, 2, faces));
    EXPECT_EQ(valuesOf<int32_t>(faces), std::vector<int32_t>{1});
    ASSERT_FALSE(m.faceSet("mid", fs));
    const ErrorChain err = fs.readFaces(0, 2, faces);
    EXPECT_EQ(errorCode(err, 0), SCHEMA_ERR_BAD_SAMPLE);
    EXPECT_NE(text(err).find("/mesh/mid"), std::string::npos) << text(err);
    EXPECT_EQ(errorCode(m.faceSet("notASet", fs), 0), SCHEMA_ERR_NOT_MATCHING);
}

// Each case changes a valid quad mesh; the mesh must then not match, and the
// caller's view must stay as it was.
TEST(AlembicSchema, MistypedMeshesDoNotMatch)
{
    // Retypes a schema child and refills each of its samples with zeros. A scalar gets room for
    // one value; an array gets room for four, matching the quad's four points. For example, P as
    // Float64 with extent 3 gets 8 × 3 × 4 = 96 bytes.
    auto replace = [](const char* name, PodType pod, uint32_t extent, PropertyKind kind = PropertyKind::Array) {
        return [=](ObjectSpec& o) {
            PropertySpec* p = schemaProperty(o, name);
            p->pod = pod;
            p->extent = extent;
            p->kind = kind;
            const uint32_t bytes = podBytes(pod) * extent;
            for (SampleSpec& s : p->samples) s.values.assign(bytes * (kind == PropertyKind::Scalar ? 1 : 4), 0);
        };
    };
    auto add = [](PropertySpec p) { return [=](ObjectSpec& o) { o.properties[0].children.push_back(p); }; };
    // Erases the schema children whose name matches, which lets a case take away a property the
    // schema needs.
    auto remove = [](const char* name) {
        return [=](ObjectSpec& o) {
            auto& c = o.properties[0].children;
            for (size_t i = 0; i < c.size(); ++i)
                if (c[i].name == name) c.erase(c.begin() + long(i));
        };
    };
    const PropertySpec uvVals = arrayProperty(".vals", PodType::Float32, 3, {valueBytes<float>({0, 0, 0})});
    const PropertySpec idx = arrayProperty(".indices", PodType::Uint32, 1, {valueBytes<uint32_t>({0, 0, 0, 0})});
    const struct {
        const char* what;
        std::function<void(ObjectSpec&)> change;
    } cases[] = {
        {"P missing", remove("P")},
        {".faceCounts missing", remove(".faceCounts")},
        {".selfBnds missing", remove(".selfBnds")},
        {"P of doubles", replace("P", PodType::Float64, 3)},
        {"P of two floats", replace("P", PodType::Float32, 2)},
        {"P a scalar", replace("P", PodType::Float32, 3, PropertyKind::Scalar)},
        {".faceIndices unsigned", replace(".faceIndices", PodType::Uint32, 1)},
        {"N of two floats", add(arrayProperty("N", PodType::Float32, 2, {valueBytes<float>({0, 0})}))},
        {"N a scalar", add(scalarProperty("N", PodType::Float32, 3, {valueBytes<float>({0, 0, 1})}))},
        {"uv of three floats", add(arrayProperty("uv", PodType::Float32, 3, {valueBytes<float>({0, 0, 0})}))},
        {"indexed uv whose values are three floats",
         add(compoundProperty("uv", "podName=float32_t;podExtent=2", {uvVals, idx}))},
        {"indexed uv without indices", add(compoundProperty("uv", "podName=float32_t;podExtent=2", {uvVals}))},
        {".velocities of doubles",
         add(arrayProperty(".velocities", PodType::Float64, 3, {valueBytes<double>({0, 0, 0})}))},
        {"no schema metadata", [](ObjectSpec& o) { o.metadata = "schema=AbcGeom_PolyMesh_v1"; }},
        {"a subdivision surface", [](ObjectSpec& o) {
             o.metadata = "schema=AbcGeom_SubD_v1;schemaObjTitle=AbcGeom_SubD_v1:.geom";
         }},
    };
    PolyMeshSchema before;
    {
        const AlembicArchive good = openBuilt(archiveOf({meshObject("m", kQuadPoints, {4}, {0, 1, 2, 3})}));
        ASSERT_FALSE(PolyMeshSchema::open(objectAt(good, "/m"), before));
    }
    for (const auto& c : cases) {
        ObjectSpec o = meshObject("m", kQuadPoints, {4}, {0, 1, 2, 3});
        c.change(o);
        const AlembicArchive a = openBuilt(archiveOf({o}));
        // Each case starts from a copy of the good view. After the failed open, the checks below
        // require it to still show /m, to be valid, and to have P's single sample.
        PolyMeshSchema view = before;
        const ErrorChain err = PolyMeshSchema::open(objectAt(a, "/m"), view);
        EXPECT_EQ(errorCode(err, 0), SCHEMA_ERR_NOT_MATCHING) << c.what << ": " << text(err);
        EXPECT_EQ(view.object().fullName(), "/m") << c.what;
        EXPECT_TRUE(view.valid()) << c.what;
        EXPECT_EQ(view.positions().numSamples(), 1u) << c.what;
    }
}

TEST(AlembicSchema, OldStylePositionsAndSchemaTitleInSchemaMatch)
{
    // P stored with the interpretation "vector", with the compound title written inside "schema="
    // instead of schemaObjTitle, must still open as a poly mesh.
    ObjectSpec o = meshObject("m", kQuadPoints, {4}, {0, 1, 2, 3});
    schemaProperty(o, "P")->metadata = "interpretation=vector";
    o.metadata = "schema=AbcGeom_PolyMesh_v1:.geom";
    const AlembicArchive a = openBuilt(archiveOf({o}));
    PolyMeshSchema m;
    EXPECT_FALSE(PolyMeshSchema::open(objectAt(a, "/m"), m));
}

// Each case is a mesh sample whose indices or counts cannot be used.
TEST(AlembicSchema, BadTopologySamplesAreRefusedWithTheReason)
{
    const int32_t big = INT32_MAX;
    const struct {
        const char* what;
        std::vector<int32_t> counts, indices;
        const char* reason;
    } cases[] = {
        {"index past the points", {4}, {0, 1, 2, 4}, "face index 4 at corner 3"},
        {"negative index", {4}, {0, -1, 2, 3}, "face index -1"},
        {"negative count", {-4, 8}, {0, 1, 2, 3}, "face 0 has -4 corners"},
        {"counts short of the indices", {3}, {0, 1, 2, 3}, "add up to 3"},
        {"counts past the indices", {4, 4}, {0, 1, 2, 3}, "add up to 8"},
        {"counts that overflow 32 bits", {big, big, 2}, {0, 1, 2, 3}, "add up to 4294967296"},
    };
    for (const auto& c : cases) {
        const AlembicArchive a = openBuilt(archiveOf({meshObject("m", kQuadPoints, c.counts, c.indices)}));
        PolyMeshSchema m;
        // Opening always succeeds; the bad topology is only found by readTopology.
        ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/m"), m)) << c.what;
        MeshTopologySample topo;
        const ErrorChain err = m.readTopology(0, topo);
        EXPECT_EQ(errorCode(err, 0), SCHEMA_ERR_BAD_SAMPLE) << c.what;
        EXPECT_NE(text(err).find(c.reason), std::string::npos) << c.what << ": " << text(err);
        // After a refusal, the topology sample is left empty: no faces and no face indices.
        EXPECT_EQ(topo.numFaces, 0) << c.what;
        EXPECT_EQ(topo.faceIndices.elementCount(), 0u) << c.what;
    }
}

TEST(AlembicSchema, ChannelCountsAreCheckedInSixtyFourBits)
{
    const struct {
        uint64_t elements, bytes;
        bool fits;
    } cases[] = {
        {0, 12, true},
        {0x7FFFFFFF, 1, true},
        {0x80000000, 1, false},
        {0x7FFFFFFF / 12, 12, true},
        {0x7FFFFFFF / 12 + 1, 12, false},
        {uint64_t(1) << 40, uint64_t(1) << 30, false},  // the product overflows 64 bits
        {3, UINT64_MAX, false},
    };
    for (const auto& c : cases) {
        ErrorChain why;
        EXPECT_EQ(checkChannelCount(c.elements, c.bytes, "P", why), c.fits) << c.elements << " x " << c.bytes;
        EXPECT_EQ(errorCode(why, 0), c.fits ? 0 : SCHEMA_ERR_BAD_SAMPLE);
    }
}

TEST(AlembicSchema, BadParameterIndicesMakeTheParameterUnusable)
{
    ObjectSpec o = meshObject("m", kQuadPoints, {4}, {0, 1, 2, 3});
    // Two uv values of two floats each, so valid indices are 0 and 1. The index 2 at position 2 is
    // out of range.
    const PropertySpec vals = arrayProperty(".vals", PodType::Float32, 2, {valueBytes<float>({0, 0, 1, 1})});
    o.properties[0].children.push_back(compoundProperty(
        "uv", "podName=float32_t;podExtent=2;geoScope=fvr",
        {vals, arrayProperty(".indices", PodType::Uint32, 1, {valueBytes<uint32_t>({0, 1, 2, 0})})}));
    const AlembicArchive a = openBuilt(archiveOf({o}));
    PolyMeshSchema m;
    ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/m"), m));
    GeomParamSample s;
    const ErrorChain err = m.uvs().readSample(0, s);
    EXPECT_EQ(errorCode(err, 0), SCHEMA_ERR_BAD_SAMPLE);
    EXPECT_NE(text(err).find("index 2 at position 2"), std::string::npos) << text(err);
    // After a refusal, the sample holds no indices.
    EXPECT_EQ(s.size(), 0u);
}

TEST(AlembicSchema, CurveCountsMustMatchThePoints)
{
    auto curves = [](std::vector<int32_t> counts, std::vector<uint8_t> basis) {
        // P holds the quad's four points, so a valid set of counts must add up to exactly 4.
        PropertySpec p = arrayProperty("P", PodType::Float32, 3, {valueBytes(kQuadPoints)});
        return schemaObject("c", "AbcGeom_Curve_v2", ".geom",
                            {selfBounds(), p, arrayProperty("nVertices", PodType::Int32, 1, {valueBytes(counts)}),
                             scalarProperty("curveBasisAndType", PodType::Uint8, 4, {basis})});
    };
    const struct {
        std::vector<int32_t> counts;
        std::vector<uint8_t> basis;
        const char* reason;  // null: reads
    } cases[] = {
        {{2, 2}, {1, 0, 0, 0}, nullptr},
        {{4}, {0, 1, 2, 2}, nullptr},
        {{2, 3}, {1, 0, 0, 0}, "the curves have 5 points, P holds 4"},
        {{2, 1}, {1, 0, 0, 0}, "the curves have 3 points, P holds 4"},  // short of the points
        {{}, {1, 0, 0, 0}, "the curves have 0 points, P holds 4"},
        {{5, -1}, {1, 0, 0, 0}, "curve 1 has -1 points"},
        {{INT32_MAX, INT32_MAX, 2}, {1, 0, 0, 0}, "the curves have 4294967296 points"},
        {{4}, {3, 0, 0, 0}, "unknown curve type 3"},
        {{4}, {1, 0, 9, 9}, "basis 9"},
    };
    for (const auto& c : cases) {
        const AlembicArchive a = openBuilt(archiveOf({curves(c.counts, c.basis)}));
        CurvesSchema s;
        // Opening succeeds in every case; counts, type and basis are only checked by readTopology.
        ASSERT_FALSE(CurvesSchema::open(objectAt(a, "/c"), s));
        CurvesTopologySample topo;
        const ErrorChain err = s.readTopology(0, topo);
        if (!c.reason) {
            EXPECT_FALSE(err) << text(err);
            EXPECT_EQ(topo.numPoints, 4);
            continue;
        }
        EXPECT_EQ(errorCode(err, 0), SCHEMA_ERR_BAD_SAMPLE);
        EXPECT_NE(text(err).find(c.reason), std::string::npos) << text(err);
    }
}

TEST(AlembicSchema, PointsCountTheLargerOfPositionsAndIds)
{
    PropertySpec p = arrayProperty("P", PodType::Float32, 3, {valueBytes<float>({0, 0, 0}), valueBytes<float>({1, 1, 1})});
    PropertySpec ids = arrayProperty(".pointIds", PodType::Uint64, 1,
                                     {valueBytes<uint64_t>({7}), valueBytes<uint64_t>({7}), valueBytes<uint64_t>({8})});
    PropertySpec widths = arrayProperty(".widths", PodType::Float64, 1, {valueBytes<double>({1})});
    const AlembicArchive a = openBuilt(archiveOf({schemaObject("p", "AbcGeom_Points_v1", ".geom", {selfBounds(), p, ids, widths})}));
    PointsSchema s;
    ASSERT_FALSE(PointsSchema::open(objectAt(a, "/p"), s));
    // P has 2 samples and .pointIds has 3; the schema reports the larger count.
    EXPECT_EQ(s.numSamples(), 3u);
    EXPECT_FALSE(s.widths().valid());  // widths of doubles are not taken
}

TEST(AlembicSchema, XformOpsComposeOutermostFirst)
{
    auto xform = [](std::vector<uint8_t> ops, PropertySpec vals) {
        return schemaObject("x", "AbcGeom_Xform_v3", ".xform",
                            {scalarProperty(".inherits", PodType::Bool, 1, {{0}}),
                             scalarProperty(".ops", PodType::Uint8, uint32_t(ops.size()), {ops}), vals});
    };
    // translate (1, 2, 3), rotateZ 90 degrees, scale 2: a point is scaled, then rotated, then moved.
    const AlembicArchive a = openBuilt(archiveOf(
        {xform({0x10, 0x60, 0x00}, scalarProperty(".vals", PodType::Float64, 7, {valueBytes<double>({1, 2, 3, 90, 2, 2, 2})}))}));
    XformSchema xf;
    ASSERT_FALSE(XformSchema::open(objectAt(a, "/x"), xf));
    EXPECT_EQ(xf.numChannels(), 7);
    XformSample s;
    ASSERT_FALSE(xf.readSample(0, s));
    EXPECT_FALSE(s.inherits);
    const Imath::V3d p = Imath::V3d(1, 0, 0) * s.matrix;
    EXPECT_NEAR(p.x, 1.0, 1e-12);
    EXPECT_NEAR(p.y, 4.0, 1e-12);
    EXPECT_NEAR(p.z, 3.0, 1e-12);

    // Malformed ops and values.
    const struct {
        const char* what;
        ObjectSpec object;
        int code;
    } cases[] = {
        {"unknown op type", xform({0x70}, scalarProperty(".vals", PodType::Float64, 1, {valueBytes<double>({1})})),
         SCHEMA_ERR_NOT_MATCHING},
        {"scalar values short of the ops",
         xform({0x10}, scalarProperty(".vals", PodType::Float64, 2, {valueBytes<double>({1, 2})})), SCHEMA_ERR_NOT_MATCHING},
        {"values of floats", xform({0x10}, scalarProperty(".vals", PodType::Float32, 3, {valueBytes<float>({1, 2, 3})})),
         SCHEMA_ERR_NOT_MATCHING},
        {"array values short of the ops",
         xform({0x30}, arrayProperty(".vals", PodType::Float64, 1, {valueBytes<double>({1, 2, 3})})), SCHEMA_ERR_BAD_SAMPLE},
    };
    for (const auto& c : cases) {
        const AlembicArchive b = openBuilt(archiveOf({c.object}));
        XformSchema x;
        ErrorChain err = XformSchema::open(objectAt(b, "/x"), x);
        // readSample runs only if open succeeded, so each case reports the code from whichever
        // stage failed first.
        if (!err) err = x.readSample(0, s);
        EXPECT_EQ(errorCode(err, 0), c.code) << c.what << ": " << text(err);
    }
}

TEST(AlembicSchema, AnimatedMeshCountsAndVariance)
{
    const AlembicArchive a = openShared("usd/testUsdAbcIsConstant.abc");
    PolyMeshSchema mesh;
    ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/sphere_object2/sphere1"), mesh));
    // The 240 samples are checked through the first sample time, 1/24, and the topology of the
    // last index, 239.
    EXPECT_EQ(mesh.numSamples(), 240u);
    EXPECT_NEAR(mesh.timing().sampleTime(0), 1.0 / 24.0, 1e-12);
    MeshTopologySample topo;
    ASSERT_FALSE(mesh.readTopology(239, topo));
    EXPECT_EQ(topo.numTriangles, 528);
    EXPECT_EQ(topo.numPoints, 266);
}

} // namespace
