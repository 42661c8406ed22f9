// The mesh reader's optional channels: map and colour sets, normals read and
// smoothed, velocities and boxes, user attributes and the object id,
// creases and corners; and channels from the file that do not fit the mesh,
// which are left out while the voxel still builds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_mesh.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/smooth_normals.h"
#include "foundation/os/platform.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/foundation/temp_dir.h"
#include "tests/program_run.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// Path of an archive in the shared usd data folder.
std::string usd(const char* name) { return dataPath(std::string("usd/") + name); }

// Copies a channel's raw contents as T values, numElements × elementSize / sizeof(T) of them. A
// face channel of 3 triangles (12-byte elements) gives 9 ints, and 24 normals give 24 Vectors.
// Sizes go through size_t before multiplying, and a null channel gives an empty vector.
template <class T>
std::vector<T> data(const MeshChannel* c)
{
    if (!c) return {};
    const T* p = static_cast<const T*>(c->data);
    return std::vector<T>(p, p + size_t(c->numElements) * size_t(c->elementSize) / sizeof(T));
}

// The fan of the polygons of counts over the corner values (as the reader
// fans CH_FACES).
std::vector<int> fan(const std::vector<int>& counts, const std::vector<int>& corners)
{
    // Each polygon of n corners starting at s fans from its last corner: for k from last-1 down to
    // s+1 it emits (last, k, k-1). A quad over 0..3 then a triangle over 4..6 give (3,2,1),
    // (3,1,0), (6,5,4). Passing indices as corners fans those indices.
    std::vector<int> out;
    size_t s = 0;
    for (int n : counts) {
        const size_t last = s + size_t(n) - 1;
        for (size_t k = last - 1; k > s; --k)
            out.insert(out.end(), {corners[last], corners[k], corners[k - 1]});
        s += size_t(n);
    }
    return out;
}

// The ints 0 .. n-1, used as corner numbers in order.
std::vector<int> iota(int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = i;
    return v;
}

// A voxel of a file, released at the end of the scope.
struct Voxel {
    AlembicMeshFile& file;
    MeshVoxel* v;
    // Builds through getVoxel, which may give null; the destructor hands a non-null voxel back
    // through releaseVoxel.
    Voxel(AlembicMeshFile& f, int index) : file(f), v(f.getVoxel(index, nullptr)) {}
    ~Voxel()
    {
        if (v) file.releaseVoxel(v, nullptr);
    }
    // A failed build reads as null for every channel, so later lookups fail their checks instead
    // of dereferencing null.
    const MeshChannel* operator[](int id) const { return v ? v->getChannel(id) : nullptr; }
};

// Subdivision level 0 keeps the mesh as read unless a test raises it.
MeshFileParams params(int version)
{
    MeshFileParams p;
    p.version = version;
    p.subdivisionSettings.level = 0;
    return p;
}

// Compares each component within eps, labelling any failure with what.
void expectNear(const Vector& a, const Vector& b, float eps, const std::string& what)
{
    EXPECT_NEAR(a.x, b.x, eps) << what;
    EXPECT_NEAR(a.y, b.y, eps) << what;
    EXPECT_NEAR(a.z, b.z, eps) << what;
}

} // namespace

// Reads the usd colour-set archive twice: plain, and with flipFlags 2, under which every normal is
// expected negated while colours and UVs stay the same.
TEST(AlembicMeshChannels, HasColorSetColoursNormalsAndUvs)
{
    // Six quads: 24 polygon corners, 12 triangles, 36 triangle corners.
    const std::vector<int> counts(6, 4);
    const std::vector<Vector> quadNormals = {{0, 0, 1}, {0, 1, 0}, {0, 0, -1}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}};
    for (int flags : {0, 2}) {
        AlembicMeshFile f;
        MeshFileParams p = params(263);
        p.flipFlags = flags;
        f.setParams(&p);
        ASSERT_TRUE(f.open(usd("hasColorSet.abc").c_str()));
        Voxel v(f, 0);
        ASSERT_NE(v.v, nullptr);

        // The indexed colour set: one value, every corner on it.
        const int colorSet = f.findColorSetIndex("colorSet");
        ASSERT_GE(colorSet, 0);
        const MeshChannel* values = v[CH_MAP_VERTICES + colorSet];
        ASSERT_NE(values, nullptr);
        // The set's values depend on their own face channel, CH_MAP_FACES offset by the set index.
        EXPECT_EQ(values->depId, CH_MAP_FACES + colorSet);
        EXPECT_EQ(data<Vector>(values), std::vector<Vector>({{1, 1, 1}}));
        // All 36 triangle corners point at value 0.
        EXPECT_EQ(data<int>(v[CH_MAP_FACES + colorSet]), std::vector<int>(36, 0));

        // "vary" is a colour of constant scope (one value, no indices): it
        // colours every corner too.
        const int vary = f.findColorSetIndex("vary");
        ASSERT_GE(vary, 0);
        const std::vector<Vector> constant = data<Vector>(v[CH_MAP_VERTICES + vary]);
        ASSERT_EQ(constant.size(), 1u);
        expectNear(constant[0], {0.6061388f, 0.80782884f, 0.73636574f}, 1e-6f, "vary");
        EXPECT_EQ(data<int>(v[CH_MAP_FACES + vary]), std::vector<int>(36, 0));

        // Normals per face corner: indexed by the fan of the corner numbers.
        const MeshChannel* normals = v[CH_NORMALS];
        ASSERT_NE(normals, nullptr);
        // One normal per polygon corner (6 × 4 = 24), reached through a separate normal face
        // channel whose indices are the corners fanned in order.
        EXPECT_EQ(normals->numElements, 24);
        EXPECT_EQ(normals->depId, CH_NORMAL_FACES);
        EXPECT_EQ(data<int>(v[CH_NORMAL_FACES]), fan(counts, iota(24)));
        const std::vector<Vector> n = data<Vector>(normals);
        for (int k = 0; k < 24; ++k) {
            // Corner k belongs to quad k / 4, so corners 0..3 take (0,0,1) and corners 20..23 take
            // (-1,0,0). Flipped flags negate each normal.
            const Vector want = flags ? -quadNormals[size_t(k / 4)] : quadNormals[size_t(k / 4)];
            EXPECT_EQ(n[size_t(k)], want) << "corner " << k << " flags " << flags;
        }

        // Indexed UVs: 14 values, the fan of the 24 indices.
        const MeshChannel* uv = v[CH_MAP_VERTICES];
        ASSERT_NE(uv, nullptr);
        // 14 stored UV values; the 24 file indices are fanned like the faces.
        EXPECT_EQ(uv->numElements, 14);
        EXPECT_EQ(data<int>(v[CH_MAP_FACES]),
                  fan(counts, {2, 3, 1, 0, 4, 5, 3, 2, 6, 7, 5, 4, 8, 9, 7, 6, 3, 11, 10, 1, 13, 2, 0, 12}));
    }
}

// UV values must equal fixed baseline st pairs widened with z 0. flipFlags 4 leaves the values
// alone and reverses the winding of the UV triangles.
TEST(AlembicMeshChannels, IndexedTextureCoordinatesMatchTheBaseline)
{
    const std::vector<std::pair<float, float>> st = {
        {0.9999134f, 0.25004348f},     {0.7499567f, 0.2500434f},      {0.74995667f, 0.50000006f},
        {0.9999133f, 0.5000001f},      {0.25004333f, 0.25004333f},    {0.25004333f, 0.000086587555f},
        {0.000086587555f, 0.000086587555f}, {0.000086587555f, 0.25004333f}, {0.25004333f, 0.50000006f},
        {0.5f, 0.50000006f},           {0.50000006f, 0.25004336f},    {0.000086587555f, 0.50000006f},
        {0.000086587555f, 0.7499568f}, {0.25004333f, 0.7499568f}};
    // The file's 24 UV indices, one per quad corner in order.
    const std::vector<int> indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 11, 12, 13, 8, 11, 8, 4, 7, 9, 2, 1, 10};
    for (int flags : {0, 4}) {
        AlembicMeshFile f;
        MeshFileParams p = params(263);
        p.flipFlags = flags;
        f.setParams(&p);
        ASSERT_TRUE(f.open(usd("indexedTextureCoordinates.abc").c_str()));
        Voxel v(f, 0);
        ASSERT_NE(v.v, nullptr);
        const MeshChannel* uv = v[CH_MAP_VERTICES];
        ASSERT_NE(uv, nullptr);
        EXPECT_EQ(uv->depId, CH_MAP_FACES);
        const std::vector<Vector> got = data<Vector>(uv);
        ASSERT_EQ(got.size(), st.size());
        for (size_t i = 0; i < st.size(); ++i)
            EXPECT_EQ(got[i], Vector(st[i].first, st[i].second, 0.0f)) << i;
        std::vector<int> faces = fan(std::vector<int>(6, 4), indices);
        // Flag 4 reverses every triangle by swapping its first and third corner: (3,2,1) becomes
        // (1,2,3).
        if (flags)
            for (size_t t = 0; t < faces.size(); t += 3) std::swap(faces[t], faces[t + 2]);
        EXPECT_EQ(data<int>(v[CH_MAP_FACES]), faces);
        // No normals stored and no smoothing asked: no normal channels.
        EXPECT_EQ(v[CH_NORMALS], nullptr);
    }
}

namespace {

// Collects what the mesh library's smoothing hands over, normalised.
struct CollectedNormals final : SmoothedNormalsMeshCreator {
    std::vector<Vector> normals;
    std::vector<int> indices;
    // Holds n zeroed per-vertex sums.
    void init(int n) override { normals.assign(size_t(n), Vector(0, 0, 0)); }
    // Adds each contribution to its vertex's sum.
    void add(int i, const Vector& n) override { normals[size_t(i)] += n; }
    void normalize() override
    {
        // Scales each sum to unit length; a zero sum is left at zero rather than divided by zero.
        for (Vector& n : normals) {
            const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
            if (len > 0) n = n * (1.0f / len);
        }
    }
    // Appends the split pool's normals after any per-vertex sums, normalises them all, and records
    // the split face indices in order.
    void takeSplitNormals(Sequence<Vector>& pool, Sequence<int>& faces) override
    {
        pool.startIteration();
        while (const Vector* n = pool.nextIteration()) normals.push_back(*n);
        normalize();
        faces.startIteration();
        while (const int* i = faces.nextIteration()) indices.push_back(*i);
    }
};

} // namespace

// The voxel's normals must equal what computeSmoothedNormals gives over the voxel's own vertices
// and triangles. This is checked for angle 30 (split) and 180 (unsplit), each plain and with
// winding flipped.
TEST(AlembicMeshChannels, SmoothedNormalsAreTheMeshLibrarysOnTheVoxel)
{
    for (float angle : {30.0f, 180.0f}) {
        for (int flags : {0, 4}) {
            SCOPED_TRACE("angle " + std::to_string(angle) + " flags " + std::to_string(flags));
            AlembicMeshFile f;
            MeshFileParams p = params(263);
            p.flipFlags = flags;
            f.setParams(&p);
            f.setSmoothNormals(1, angle);
            ASSERT_TRUE(f.open(usd("testUsdAbcIsConstant.abc").c_str()));
            // Captures debug prints during the build; the text must begin with the start and
            // finish lines of smoothing.
            DebugPrintCapture capture;
            Voxel v(f, 0);
            ASSERT_NE(v.v, nullptr);
            const std::string text = capture.text();
            EXPECT_EQ(text.rfind("Start computing smooth normals\nFinished computing smooth normals ", 0), 0u) << text;

            const MeshChannel* verts = v[CH_VERTICES];
            const MeshChannel* faces = v[CH_FACES];
            // The expected normals are computed from the voxel's triangles after any flip, so
            // winding cannot make them differ. Angles below 179.999 ask for split normals.
            const MeshInfoArrays mesh(static_cast<const Vector*>(verts->data), verts->numElements,
                                      static_cast<const int*>(faces->data), faces->numElements, angle, angle < 179.999f);
            CollectedNormals want;
            computeSmoothedNormals(want, mesh);

            const MeshChannel* normals = v[CH_NORMALS];
            ASSERT_NE(normals, nullptr);
            const std::vector<Vector> got = data<Vector>(normals);
            ASSERT_EQ(got.size(), want.normals.size());
            for (size_t i = 0; i < got.size(); ++i)
                expectNear(got[i], want.normals[i], 1e-6f, "normal " + std::to_string(i));
            // Split normals get their own face channel. Unsplit ones are per vertex on CH_FACES,
            // and no normal face channel exists.
            if (angle < 179.999f) {
                EXPECT_EQ(normals->depId, CH_NORMAL_FACES);
                EXPECT_EQ(data<int>(v[CH_NORMAL_FACES]), want.indices);
            } else {
                EXPECT_EQ(normals->depId, CH_FACES);
                EXPECT_EQ(v[CH_NORMAL_FACES], nullptr);
            }
        }
    }
    // A smoothing angle of 0 gives no normals.
    AlembicMeshFile f;
    // An angle of 0 turns smoothing off, even though smoothing is asked for.
    f.setSmoothNormals(1, 0.0f);
    ASSERT_TRUE(f.open(usd("testUsdAbcIsConstant.abc").c_str()));
    Voxel v(f, 0);
    EXPECT_EQ(v[CH_NORMALS], nullptr);
}

// The creator normalises its sums in place: vertex 0's (0,0,2) becomes (0,0,1), vertex 1 gets
// nothing, and vertex 2's two sums cancel, so both stay (0,0,0).
TEST(AlembicMeshChannels, SmoothNormalCreatorLeavesZeroSumsAtZero)
{
    MeshChannel normals, normalFaces;
    MeshVoxelSmoothMeshCreator creator(&normals, &normalFaces);
    creator.init(3);
    creator.add(0, Vector(0, 0, 2));
    creator.add(2, Vector(1, 0, 0));
    creator.add(2, Vector(-1, 0, 0));   // cancels
    creator.normalize();
    EXPECT_EQ(data<Vector>(&normals), std::vector<Vector>({{0, 0, 1}, {0, 0, 0}, {0, 0, 0}}));
    // Normals from the creator are per vertex, tied to CH_FACES.
    EXPECT_EQ(normals.depId, CH_FACES);

    // A vertex no triangle uses, smoothed per vertex, has a zero normal.
    const Vector points[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}};
    const int tri[3] = {0, 1, 2};
    MeshChannel verts, faces;
    // These channels borrow the stack arrays through their data pointers. Only normals and
    // normalFaces are freed at the end.
    verts.init(12, 4, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, false);
    verts.data = const_cast<Vector*>(points);
    faces.init(12, 1, CH_FACES, 0, CHF_FACE_INDICES, false);
    faces.data = const_cast<int*>(tri);
    // Angle 180 means no split, so the normal face channel has no data. Vertex 3, outside the
    // triangle, gets (0,0,0).
    smoothVoxelNormals(verts, faces, 180.0f, normals, normalFaces);
    EXPECT_EQ(data<Vector>(&normals), std::vector<Vector>({{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 0}}));
    EXPECT_EQ(normalFaces.data, nullptr);
    normals.freeData();
    normalFaces.freeData();
}

namespace {

// Returns a copy of p with its metadata replaced.
PropertySpec withMetadata(PropertySpec p, const std::string& metadata)
{
    p.metadata = metadata;
    return p;
}

// A float array property with one sample, of the given extent and metadata.
PropertySpec floats(const std::string& name, uint32_t extent, std::vector<float> v, const std::string& metadata)
{
    return withMetadata(arrayProperty(name, PodType::Float32, extent, {valueBytes(v)}), metadata);
}

class BuiltChannelsTest : public TempDirTest {
protected:
    // Builds an archive from the objects and timings (by default one default timing) and writes it
    // under a new numbered name in the fixture folder.
    std::string write(std::vector<ObjectSpec> objects, std::vector<TimingSpec> timings = {TimingSpec()})
    {
        const std::vector<uint8_t> bytes = buildArchive(archiveOf(std::move(objects), std::move(timings)));
        const std::string file = path("built" + std::to_string(++files_) + ".abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }

    // A quad (0 1 2 3) and a triangle (1 4 2): 5 points, 7 corners, 3 triangles.
    static ObjectSpec quadAndTriangle(std::vector<PropertySpec> extra = {}, const std::string& title = "AbcGeom_PolyMesh_v1")
    {
        // The points are (0,0,0), (1,0,0), (1,1,0), (0,1,0) and (2,0,0). Extra properties go into
        // properties[0], beside P.
        ObjectSpec o = meshObject("m", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0}, {4, 3}, {0, 1, 2, 3, 1, 4, 2},
                                  title);
        for (PropertySpec& p : extra) o.properties[0].children.push_back(std::move(p));
        return o;
    }

    // A unit cube (0,0,0)-(1,1,1) whose points move by (1,0,0) per second,
    // sampled at 0 and 1/24 (timing 1), with schema velocities when asked.
    static ObjectSpec movingCube(bool withVelocities, std::vector<PropertySpec> extra = {})
    {
        std::vector<float> p0, p1;
        for (int i = 0; i < 8; ++i) {
            // Point i takes x from bit 0, y from bit 1 and z from bit 2. Its second sample moves x
            // by 1/24, one unit per second over the 1/24 between samples.
            const float x = float(i & 1), y = float((i >> 1) & 1), z = float((i >> 2) & 1);
            p0.insert(p0.end(), {x, y, z});
            p1.insert(p1.end(), {x + 1.0f / 24.0f, y, z});
        }
        ObjectSpec o = meshObject("cube", p0, {4, 4, 4, 4, 4, 4},
                                  {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5});
        // P gets its second sample and timing 1, the 1/24 spacing of frames().
        PropertySpec* pos = schemaProperty(o, "P");
        pos->samples.push_back(SampleSpec{valueBytes(p1), {}, false});
        pos->timingIndex = 1;
        if (withVelocities) {
            PropertySpec vel = floats(".velocities", 3, std::vector<float>(24, 0.0f), "interpretation=vector");
            // Velocities are (1,0,0) at every point, in both samples.
            for (int i = 0; i < 8; ++i) reinterpret_cast<float*>(vel.samples[0].values.data())[3 * i] = 1.0f;
            vel.samples.push_back(vel.samples[0]);
            vel.timingIndex = 1;
            o.properties[0].children.push_back(vel);
        }
        for (PropertySpec& p : extra) o.properties[0].children.push_back(std::move(p));
        return o;
    }

    static std::vector<TimingSpec> frames()
    {
        // Timing 1 samples at 0 and 1/24; timing 0 stays the default.
        TimingSpec t;
        t.period = 1.0 / 24.0;
        t.times = {0.0};
        t.maxSample = 2;
        return {TimingSpec(), t};
    }

    int files_ = 0;
};

std::vector<Vector> repeated(const Vector& v, int n) { return std::vector<Vector>(size_t(n), v); }

} // namespace

// The velocity channel holds the velocity times dt and times velocityScale: 1 unit per second over
// dt 1/24 gives (1/24, 0, 0).
TEST_F(BuiltChannelsTest, VelocitiesAreTheDisplacementOverTheInterval)
{
    const float dt = 1.0f / 24.0f;
    // Inputs: a colour parameter named v with x 2, a vector parameter myVel with x 3, and schema
    // velocities holding 7 vectors for 8 points.
    const PropertySpec colourV = floats("v", 3, std::vector<float>(24, 0.0f), "interpretation=rgb;geoScope=vtx");
    PropertySpec v2 = colourV;
    for (int i = 0; i < 8; ++i) reinterpret_cast<float*>(v2.samples[0].values.data())[3 * i] = 2.0f;
    PropertySpec named = floats("myVel", 3, std::vector<float>(24, 0.0f), "interpretation=vector;geoScope=vtx");
    for (int i = 0; i < 8; ++i) reinterpret_cast<float*>(named.samples[0].values.data())[3 * i] = 3.0f;
    PropertySpec shortVel = floats(".velocities", 3, std::vector<float>(21, 1.0f), "interpretation=vector");

    struct Case {
        const char* what;
        ObjectSpec cube;
        const char* attrName;
        float scale;
        Vector want;
    } cases[] = {
        {"schema velocities", movingCube(true), "", 1.0f, {dt, 0, 0}},
        {"schema velocities scaled", movingCube(true), "", 2.0f, {2 * dt, 0, 0}},
        {"from positions", movingCube(false), "", 1.0f, {dt, 0, 0}},
        {"colour parameter v", movingCube(false, {arbGeomParams({v2})}), "", 1.0f, {2 * dt, 0, 0}},
        {"named parameter wins", movingCube(true, {arbGeomParams({v2, named})}), "myVel", 1.0f, {3 * dt, 0, 0}},
        {"short velocities: positions take over", movingCube(false, {shortVel}), "", 1.0f, {dt, 0, 0}},
    };
    // Schema velocities give dt, and scale 2 doubles that. Without velocities, the 1/24
    // displacement over dt gives dt. A parameter v with x 2 gives 2dt. Naming myVel picks it over
    // v and the schema. Seven velocities for 8 points fall back to positions.
    for (Case& c : cases) {
        AlembicMeshFile f;
        MeshFileParams p = params(263);
        p.velocityScale = c.scale;
        p.velocityAttrName = c.attrName;
        f.setParams(&p);
        ASSERT_TRUE(f.open(write({c.cube}, frames()).c_str())) << c.what;
        std::unique_ptr<MeshVoxel> v(f.getReader(0)->readVoxel(0, 0.0, dt));
        ASSERT_NE(v, nullptr) << c.what;
        const MeshChannel* vel = v->getChannel(CH_VELOCITIES);
        ASSERT_NE(vel, nullptr) << c.what;
        // Per-vertex velocities, tied to CH_FACES.
        EXPECT_EQ(vel->depId, CH_FACES);
        const std::vector<Vector> got = data<Vector>(vel);
        ASSERT_EQ(got.size(), 8u) << c.what;
        for (const Vector& g : got) expectNear(g, c.want, 1e-6f, c.what);
    }
}

// A still mesh's velocities are dropped when they are ints, or 4 or 6 vectors for 5 points. With
// one sample there is no position fallback, yet the voxel still builds its 3 triangles.
TEST_F(BuiltChannelsTest, VelocitiesOfAnotherTypeOrCountAreLeftOut)
{
    // Still meshes (one sample): no position differences to fall back on.
    const PropertySpec intV = withMetadata(
        arrayProperty("v", PodType::Int32, 3, {valueBytes<int32_t>(std::vector<int32_t>(15, 1))}),
        "interpretation=vector");
    const PropertySpec shortVel = floats(".velocities", 3, std::vector<float>(12, 1.0f), "interpretation=vector");
    const PropertySpec longV = floats("v", 3, std::vector<float>(18, 1.0f), "interpretation=vector");
    for (const PropertySpec& extra : {withMetadata(arbGeomParams({intV}), ""), shortVel, arbGeomParams({longV})}) {
        AlembicMeshFile f;
        ASSERT_TRUE(f.open(write({quadAndTriangle({extra})}).c_str()));
        Voxel v(f, 0);
        ASSERT_NE(v.v, nullptr) << extra.name;
        EXPECT_EQ(v[CH_FACES]->numElements, 3);
        EXPECT_EQ(v[CH_VELOCITIES], nullptr) << extra.name;
    }
}

// Precise boxes cover the points at t and where the velocity takes them over dt: 1 unit per second
// over dt 1 puts max x at 1 + 1 = 2.
TEST_F(BuiltChannelsTest, BoxesExactOrFromStoredBounds)
{
    // Precise: the points at t and where the velocities take them.
    AlembicMeshFile precise;
    precise.setPreciseBounds(1);
    ASSERT_TRUE(precise.open(write({movingCube(true)}, frames()).c_str()));
    StaticBox box;
    precise.getReader(0)->getBBox(box, 0.0, 1.0f);
    expectNear(box.pmin, {0, 0, 0}, 1e-6f, "precise min");
    expectNear(box.pmax, {2, 1, 1}, 1e-6f, "precise max");
    // Without velocities the positions at t + dt.
    AlembicMeshFile fromPositions;
    fromPositions.setPreciseBounds(1);
    ASSERT_TRUE(fromPositions.open(write({movingCube(false)}, frames()).c_str()));
    // Without velocities, the next sample's positions bound it: max x 1 + 1/24 at dt 1/24.
    fromPositions.getReader(0)->getBBox(box, 0.0, 1.0f / 24.0f);
    expectNear(box.pmax, {1 + 1.0f / 24.0f, 1, 1}, 1e-6f, "positions max");

    // Stored bounds of a still mesh.
    AlembicMeshFile still;
    ASSERT_TRUE(still.open(write({quadAndTriangle()}).c_str()));
    // Without precise bounds the builder's stored selfBnds come back exactly, so the tolerance is
    // zero.
    still.getReader(0)->getBBox(box, 0.0, 1.0f);
    expectNear(box.pmin, {-1, -1, -1}, 0, "stored min");
    expectNear(box.pmax, {1, 1, 1}, 0, "stored max");

    // Empty stored bounds give the empty box unless precise.
    ObjectSpec empty = quadAndTriangle();
    // selfBnds with min (1,1,1) above max (-1,-1,-1): an empty box.
    schemaProperty(empty, ".selfBnds")->samples[0].values = valueBytes<double>({1, 1, 1, -1, -1, -1});
    const std::string file = write({empty});
    AlembicMeshFile stored;
    ASSERT_TRUE(stored.open(file.c_str()));
    stored.getReader(0)->getBBox(box, 0.0, 1.0f);
    EXPECT_TRUE(box.isEmpty());
    // The empty box's pmin.x is 1e20.
    EXPECT_EQ(box.pmin.x, 1e20f);
    AlembicMeshFile exact;
    exact.setPreciseBounds(1);
    ASSERT_TRUE(exact.open(file.c_str()));
    exact.getReader(0)->getBBox(box, 0.0, 1.0f);
    // Precise bounds ignore the stored box and span the points, up to (2,1,0).
    expectNear(box.pmax, {2, 1, 0}, 0, "precise of points");
}

// User attributes become one text channel of name=value entries, each ended by ';', in property
// order. The zelkUserScalar_, zelkUserColor_ and zelkUserString_ prefixes are stripped, and colour
// components are joined with commas. Strings go in as they are, so "a;b=c" appears unchanged. The
// vector, myUser_, bare zelkUser_ and mistyped colour properties are skipped.
TEST_F(BuiltChannelsTest, UserAttributesAndObjectId)
{
    const PropertySpec gain = floats("zelkUserScalar_gain", 1, {0.5f}, "");
    const PropertySpec tint = floats("zelkUserColor_tint", 3, {1, 0.5f, 0.25f}, "interpretation=rgb");
    const PropertySpec label = arrayProperty("zelkUserString_label", PodType::String, 1, {stringBytes({"a;b=c"})});
    const PropertySpec skipped[] = {floats("zelkUserVector_dir", 3, {1, 2, 3}, "interpretation=vector"),
                                    floats("myUser_x", 1, {1}, ""), floats("zelkUser_size", 1, {2}, ""),
                                    // A number of another type than the name says is left out.
                                    arrayProperty("zelkUserColor_bad", PodType::String, 1, {stringBytes({"x"})})};
    // Two object ids: only the first, 42, lands in the channel.
    const PropertySpec id = arrayProperty("zelkObjectID", PodType::Int32, 1, {valueBytes<int32_t>({42, 43})});
    std::vector<PropertySpec> all = {gain, tint, label};
    all.insert(all.end(), std::begin(skipped), std::end(skipped));
    all.push_back(id);

    // The second object has only skipped attributes and a float zelkObjectID. It gets no text
    // channel, and its object id channel holds its reader's objectId.
    ObjectSpec second = quadAndTriangle({arbGeomParams({skipped[0], skipped[1],
                                                        // An id of another type is never read as ints.
                                                        floats("zelkObjectID", 1, {7.5f}, "")})});
    second.name = "second";
    AlembicMeshFile f;
    ASSERT_TRUE(f.open(write({quadAndTriangle({arbGeomParams(all)}), second}).c_str()));
    {
        Voxel v(f, 0);
        ASSERT_NE(v.v, nullptr);
        const MeshChannel* text = v[CH_USER_ATTRIBUTES];
        ASSERT_NE(text, nullptr);
        // The text channel is whole-voxel and owns its data.
        EXPECT_EQ(text->flags, uint32_t(CHF_WHOLE | CHF_OWNS_DATA));
        EXPECT_STREQ(static_cast<const char*>(text->data), "gain=0.5;tint=1,0.5,0.25;label=a;b=c;");
        EXPECT_EQ(data<int>(v[CH_OBJECT_ID]), std::vector<int>({42}));
    }
    Voxel other(f, 1);
    ASSERT_NE(other.v, nullptr);
    EXPECT_EQ(other[CH_USER_ATTRIBUTES], nullptr);
    EXPECT_EQ(data<int>(other[CH_OBJECT_ID]), std::vector<int>({f.getReader(1)->objectId}));
}

// Each case adds one property to the quad and triangle and checks one channel. Five values attach
// per point through CH_FACES; seven attach per corner through a fanned face channel. Any other
// count is dropped with a note naming the set, while the voxel still builds.
TEST_F(BuiltChannelsTest, MapsAndNormalsThatDoNotFitAreLeftOutAndNamed)
{
    // The quad and triangle: 5 points, 7 corners, 3 triangles.
    struct Case {
        const char* what;
        PropertySpec extra;
        int channel;          // the channel looked at
        int count;            // its values, or -1 for none
        // The channel the values depend on.
        int depId;
        std::vector<int> faces;   // its face channel (empty: none)
        std::string note;         // the reader's note (empty: none)
    } cases[] = {
        {"uv per corner", floats("uv", 2, std::vector<float>(14, 0.5f), "interpretation=vector;geoScope=fvr"),
         CH_MAP_VERTICES, 7, CH_MAP_FACES, {3, 2, 1, 3, 1, 0, 6, 5, 4}, ""},
        {"uv per vertex", floats("uv", 2, std::vector<float>(10, 0.5f), "interpretation=vector;geoScope=vtx"),
         CH_MAP_VERTICES, 5, CH_FACES, {}, ""},
        {"uv of another count", floats("uv", 2, std::vector<float>(8, 0.5f), "interpretation=vector"),
         CH_MAP_VERTICES, -1, 0, {},
         "UV set \"uv\" holds 4 values, not one for each of the 5 points or the 7 corners: left out"},
        {"indexed uv", indexedParam("uv", 2, std::vector<float>(16, 0.5f), {7, 5, 6, 4, 1, 2, 3}, "vector"),
         CH_MAP_VERTICES, 8, CH_MAP_FACES, {4, 6, 5, 4, 5, 7, 3, 2, 1}, ""},
        {"indices of another count: value counts rule", indexedParam("uv", 2, std::vector<float>(14, 0.5f),
                                                                     {0, 1, 2, 3, 1, 4}, "vector"),
         CH_MAP_VERTICES, 7, CH_MAP_FACES, {3, 2, 1, 3, 1, 0, 6, 5, 4}, ""},
        {"short indices, values of no other count",
         indexedParam("uv", 2, std::vector<float>(16, 0.5f), {0, 1, 2, 3, 1, 4}, "vector"), CH_MAP_VERTICES, -1, 0, {},
         "UV set \"uv\" holds 6 indices, not one for each of the 7 corners: left out"},
        {"no indices", indexedParam("uv", 2, std::vector<float>(16, 0.5f), {}, "vector"), CH_MAP_VERTICES, -1, 0, {},
         "UV set \"uv\" holds 0 indices, not one for each of the 7 corners: left out"},
        {"uv set of three floats is no uv set", floats("uvB", 3, std::vector<float>(21, 0.5f), "interpretation=vector"),
         CH_MAP_VERTICES, -1, 0, {}, ""},
        {"normals per corner", floats("N", 3, std::vector<float>(21, 0.5f), "interpretation=normal;geoScope=fvr"),
         CH_NORMALS, 7, CH_NORMAL_FACES, {3, 2, 1, 3, 1, 0, 6, 5, 4}, ""},
        {"normals of another count", floats("N", 3, std::vector<float>(18, 0.5f), "interpretation=normal"),
         CH_NORMALS, -1, 0, {},
         "normals \"N\" holds 6 values, not one for each of the 5 points or the 7 corners: left out"},
        {"colour of another count", arbGeomParams({floats("Cd", 3, std::vector<float>(12, 0.5f), "interpretation=rgb")}),
         CH_MAP_VERTICES, -1, 0, {},
         "colour set \"Cd\" holds 4 values, not one for each of the 5 points or the 7 corners: left out"},
    };
    // For "indexed uv", 16 floats of 2 are 8 values. Its 7 indices fan like corners: the quad's
    // 7,5,6,4 gives (4,6,5), (4,5,7), and the triangle's 1,2,3 gives (3,2,1). Indices of another
    // count are ignored when the values already number 7.
    for (Case& c : cases) {
        AlembicMeshFile f;
        ASSERT_TRUE(f.open(write({quadAndTriangle({c.extra})}).c_str())) << c.what;
        Voxel v(f, 0);
        ASSERT_NE(v.v, nullptr) << c.what;
        EXPECT_EQ(v[CH_FACES]->numElements, 3) << c.what;
        // The object id channel is present in every case, so the build went through despite what
        // was dropped.
        EXPECT_NE(v[CH_OBJECT_ID], nullptr) << c.what;
        const ErrorChain& note = f.getReader(0)->leftOutNote;
        // A missing note compares as the empty string.
        EXPECT_EQ(note ? errorText(note) : "", c.note) << c.what;
        const MeshChannel* ch = v[c.channel];
        if (c.count < 0) {
            EXPECT_EQ(ch, nullptr) << c.what;
            // A normal channel's face channel is taken to be the next id, and a map set's face
            // channel 1000 ids on. A dropped set must have neither.
            EXPECT_EQ(v[c.channel + (c.channel == CH_NORMALS ? 1 : 1000)], nullptr) << c.what;
            continue;
        }
        ASSERT_NE(ch, nullptr) << c.what;
        EXPECT_EQ(ch->numElements, c.count) << c.what;
        EXPECT_EQ(ch->depId, c.depId) << c.what;
        if (c.faces.empty())
            EXPECT_EQ(v[c.channel + (c.channel == CH_NORMALS ? 1 : 1000)], nullptr) << c.what;
        else
            EXPECT_EQ(data<int>(v[c.depId]), c.faces) << c.what;
    }
}

// The scalar parameters of a colour set each fill one component of its values. Each keeps its own
// scope and indices, and the set holds one value per distinct combination found at the polygon
// corners.
TEST_F(BuiltChannelsTest, ScalarsOfAColourSetEachTakeTheirOwnIndicesAndScope)
{
    // The quad and triangle: 5 points, 7 corners. A scalar is given by its
    // value at each of the 7 polygon corners; the colour set must show, at
    // every triangle corner, the value of each scalar at that corner.
    const std::vector<int> faceIndices = {0, 1, 2, 3, 1, 4, 2};
    struct Scalar {
        PropertySpec param;
        std::vector<float> atCorner;   // the value at polygon corners 0 .. 6
    };
    // Index patterns over the 7 corners: spread is one per corner, folded cycles 2,1,0, paired
    // runs 0,0,1,1,2,2,0.
    const std::vector<uint32_t> spread = {0, 1, 2, 3, 4, 5, 6}, folded = {2, 1, 0, 2, 1, 0, 2},
                                paired = {0, 0, 1, 1, 2, 2, 0};
    // An indexed scalar's value at corner k is vals[idx[k]].
    const auto indexed = [](const char* name, std::vector<float> vals, const std::vector<uint32_t>& idx) {
        std::vector<float> atCorner;
        for (const uint32_t i : idx) atCorner.push_back(vals[i]);
        return Scalar{indexedParam(name, 1, vals, idx, ""), atCorner};
    };
    // A per-point scalar's value at corner k is its value at that corner's point.
    const auto perPoint = [&](const char* name, std::vector<float> vals) {
        std::vector<float> atCorner;
        for (const int v : faceIndices) atCorner.push_back(vals[size_t(v)]);
        return Scalar{floats(name, 1, vals, "geoScope=vtx"), atCorner};
    };
    const std::vector<float> points = {10, 11, 12, 13, 14}, corners = {20, 21, 22, 23, 24, 25, 26};
    struct Case {
        const char* what;
        std::vector<Scalar> scalars;
        int values;       // the set's value count
        // CH_FACES when the set attaches per point; otherwise the set depends on its own face
        // channel.
        int depId;
        std::string note; // the reader's note; empty: none
    } cases[] = {
        {"two indexed, their indices differ",
         {indexed("a", corners, spread), indexed("b", {30, 31, 32}, folded)}, 7, CH_MAP_FACES, ""},
        // Polygon corners 1 and 4 share point 1 and b's value 31: one value.
        {"per point, then indexed", {perPoint("a", points), indexed("b", {30, 31, 32}, folded)}, 6, CH_MAP_FACES, ""},
        {"per corner, per point and constant",
         {Scalar{floats("a", 1, corners, "geoScope=fvr"), corners}, perPoint("b", points),
          Scalar{floats("c", 1, {7}, "geoScope=con"), std::vector<float>(7, 7.0f)}},
         7, CH_MAP_FACES, ""},
        // Scalars that share their attachment keep it, value for value.
        {"both per point", {perPoint("a", points), perPoint("b", {40, 41, 42, 43, 44})}, 5, CH_FACES, ""},
        {"both through the same indices", {indexed("a", {1, 2, 3}, folded), indexed("b", {4, 5, 6}, folded)}, 3,
         CH_MAP_FACES, ""},
        // As many values, or the same indices, is not enough to share.
        {"as many values, other indices", {indexed("a", {1, 2, 3}, folded), indexed("b", {4, 5, 6}, paired)}, 6,
         CH_MAP_FACES, ""},
        {"the same indices, more values in the first",
         {indexed("a", {1, 2, 3, 9}, folded), indexed("b", {4, 5, 6}, folded)}, 3, CH_MAP_FACES, ""},
        // A scalar that fits nowhere is left out of the set, and said so.
        {"the second fits nowhere",
         {perPoint("a", points), Scalar{floats("b", 1, {1, 2, 3, 4}, ""), std::vector<float>(7, 0.0f)}}, 5, CH_FACES,
         "parameter \"b\" holds 4 values, not one for each of the 5 points or the 7 corners: left out"},
        {"the second's indices are short",
         {perPoint("a", points), Scalar{indexedParam("b", 1, {1, 2, 3, 4}, {0, 1, 2}, ""), std::vector<float>(7, 0.0f)}},
         5, CH_FACES, "parameter \"b\" holds 3 indices, not one for each of the 7 corners: left out"},
    };
    // As a worked case for "as many values, other indices": folded and paired give (2,0), (1,0),
    // (0,1), (2,1), (1,2), (0,2), (2,0) at the seven corners. Only corners 0 and 6 match, so there
    // are 6 values.
    for (const Case& c : cases) {
        for (const int flags : {0, 4}) {
            SCOPED_TRACE(std::string(c.what) + (flags ? ", flipped" : ""));
            std::vector<PropertySpec> params;
            for (const Scalar& sc : c.scalars) params.push_back(sc.param);
            AlembicMeshFile f;
            MeshFileParams p = ::params(263);
            p.flipFlags = flags;
            f.setParams(&p);
            ASSERT_TRUE(f.open(write({quadAndTriangle({arbGeomParams(params)})}).c_str()));
            Voxel v(f, 0);
            ASSERT_NE(v.v, nullptr);
            // The reader's first colour set name, looked up in the file, gives the set's channel
            // id.
            const int id = CH_MAP_VERTICES + f.findColorSetIndex(f.getReader(0)->getColorSetName(0).cStr());
            const MeshChannel* set = v[id];
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(set->numElements, c.values);
            // A set that is not per point must depend on the face channel 1000 ids after its own.
            ASSERT_EQ(set->depId, c.depId == CH_FACES ? CH_FACES : id + 1000);
            const std::vector<Vector> values = data<Vector>(set);
            const std::vector<int> triangles = data<int>(v[set->depId]);
            // The polygon corner of every triangle corner, in the voxel's winding.
            std::vector<int> at = fan({4, 3}, iota(7));
            if (flags)
                for (size_t i = 0; i < at.size(); i += 3) std::swap(at[i], at[i + 2]);
            ASSERT_EQ(triangles.size(), at.size());
            for (size_t i = 0; i < at.size(); ++i) {
                const Vector& got = values[size_t(triangles[i])];
                // Components beyond the number of scalars are expected to be 0.
                const float want[3] = {c.scalars[0].atCorner[size_t(at[i])], c.scalars[1].atCorner[size_t(at[i])],
                                       c.scalars.size() > 2 ? c.scalars[2].atCorner[size_t(at[i])] : 0.0f};
                EXPECT_EQ(got, Vector(want[0], want[1], want[2])) << "triangle corner " << i;
            }
            const ErrorChain& note = f.getReader(0)->leftOutNote;
            EXPECT_EQ(note ? errorText(note) : "", c.note);
        }
    }
}

TEST_F(BuiltChannelsTest, SubdivisionKeepsCollapsedUvPolygonsAndNotesWhatItCannotDo)
{
    // "m": the quad's corners 0 and 1 share UV 0 (a collapsed UV polygon);
    // "flat": one triangle with a vertex on two corners, nothing OpenSubdiv
    // can refine, so its voxel stays as read and the reader keeps the reason;
    // "pinched": two quads, the second with point 4 at two corners: the
    // first is refined, the second left out, and the reader says so.
    ObjectSpec collapsed =
        quadAndTriangle({indexedParam("uv", 2, {0, 0, 1, 1, 0, 1, 2, 0}, {0, 0, 1, 2, 0, 3, 1}, "vector")});
    ObjectSpec flat = meshObject("flat", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {3}, {0, 0, 1});
    ObjectSpec pinched =
        meshObject("pinched", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0}, {4, 4}, {0, 1, 2, 3, 1, 4, 4, 2});
    const std::string file = write({collapsed, flat, pinched});
    const std::string pinchedNote = "[MeshVoxel::subdivide] 1 polygon is left out of the subdivision: polygon 1 "
                                    "(from triangle 2) has vertex 4 at two corners";
    AlembicMeshFile f;
    MeshFileParams p = params(263);
    p.subdivisionEnable = 1;
    p.subdivisionSettings.level = 1;
    f.setParams(&p);
    ASSERT_TRUE(f.open(file.c_str()));
    {
        Voxel v(f, 0);
        ASSERT_NE(v.v, nullptr);
        ASSERT_NE(v[CH_MAP_VERTICES], nullptr);
        // Level 1 turns the quad into 4 quads and the triangle into 3: 7 quads of two triangles
        // each.
        EXPECT_EQ(v[CH_FACES]->numElements, 14);  // 4 + 3 quads, two triangles each
        ASSERT_NE(v[CH_MAP_FACES], nullptr);
        EXPECT_EQ(v[CH_MAP_FACES]->numElements, 14);
        EXPECT_FALSE(f.getReader(0)->subdivisionNote) << errorText(f.getReader(0)->subdivisionNote);
    }
    {
        Voxel v(f, 1);
        ASSERT_NE(v.v, nullptr);
        // Flat stays its one triangle, and its reader's note says it was not subdivided.
        EXPECT_EQ(v[CH_FACES]->numElements, 1);
        const std::string note = errorText(f.getReader(1)->subdivisionNote);
        EXPECT_NE(note.find("not subdivided"), std::string::npos) << note;
    }
    {
        Voxel v(f, 2);
        ASSERT_NE(v.v, nullptr);
        // The pinched note names the polygon index and the triangle it came from.
        EXPECT_EQ(v[CH_FACES]->numElements, 8);  // the first quad's 4 quads
        EXPECT_EQ(errorText(f.getReader(2)->subdivisionNote), pinchedNote);
    }

#ifdef ZKCONVERT_PATH
    // zkconvert names the object once, with the reason, and converts the rest.
    const program_run::ProgramRun r =
        program_run::run(ZKCONVERT_PATH, file + " " + path("out.zkmesh") + " --subdivide catmull-clark");
    // The converter must exit 0 with catmull-clark subdivision asked.
    EXPECT_EQ(r.status, 0) << r.output;
    const size_t at = r.output.find("/flat: ");
    EXPECT_NE(at, std::string::npos) << r.output;
    // /flat appears exactly once; /m, which subdivided without trouble, does not appear at all.
    EXPECT_EQ(r.output.find("/flat: ", at + 1), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("/m: "), std::string::npos) << r.output;
    // The pinched note appears prefixed by the file and the object path.
    EXPECT_NE(r.output.find(file + ": /pinched: " + pinchedNote), std::string::npos) << r.output;
#endif
}

// Normals read from the file are kept even with smoothing on. Per-vertex zeros for 5 points fit
// and come back as read, with no smoothing print.
TEST_F(BuiltChannelsTest, ReadNormalsWinOverSmoothing)
{
    const PropertySpec perVertex = floats("N", 3, std::vector<float>(15, 0.0f), "interpretation=normal;geoScope=vtx");
    // 12 floats are 4 normals, matching neither the 5 points nor the 7 corners.
    const PropertySpec wrong = floats("N", 3, std::vector<float>(12, 0.0f), "interpretation=normal");
    AlembicMeshFile f;
    f.setSmoothNormals(1, 30.0f);
    ASSERT_TRUE(f.open(write({quadAndTriangle({perVertex}), quadAndTriangle({wrong})}).c_str()));
    {
        DebugPrintCapture capture;
        Voxel v(f, 0);
        EXPECT_EQ(data<Vector>(v[CH_NORMALS]), repeated(Vector(0, 0, 0), 5));
        EXPECT_EQ(capture.text(), "");
    }
    // Normals that do not fit: smoothing takes over (split normals of a flat mesh).
    Voxel v(f, 1);
    ASSERT_NE(v[CH_NORMALS], nullptr);
    EXPECT_EQ(v[CH_NORMALS]->depId, CH_NORMAL_FACES);
    // The flat quad and triangle in z 0 get split normals that are all (0,0,-1).
    for (const Vector& n : data<Vector>(v[CH_NORMALS])) expectNear(n, {0, 0, -1}, 1e-6f, "smoothed");
}

namespace {

// An int32 array property with one sample.
PropertySpec ints(const std::string& name, std::vector<int32_t> v)
{
    return arrayProperty(name, PodType::Int32, 1, {valueBytes(v)});
}

} // namespace

// At level 0, creases and corners pass through as read. A crease of length n becomes its n-1
// edges, each with the crease's sharpness, and without lengths the indices pair up. In the
// inconsistent cases all four channels come back empty: no sharpness, lengths not summing to the
// index count, a vertex outside 0..4, or corner weights of another count.
TEST_F(BuiltChannelsTest, CreasesAndCornersOfSubdivisionSurfaces)
{
    struct Case {
        const char* what;
        std::vector<PropertySpec> extra;
        std::vector<int> edges;
        std::vector<float> edgeWeights;
        std::vector<int> corners;
        std::vector<float> cornerWeights;
    } cases[] = {
        {"pairs and a corner",
         {ints(".creaseIndices", {0, 1, 1, 2}), ints(".creaseLengths", {2, 2}),
          floats(".creaseSharpnesses", 1, {2.0f, 3.0f}, ""), ints(".cornerIndices", {4}),
          floats(".cornerSharpnesses", 1, {10.0f}, "")},
         {0, 1, 1, 2}, {2.0f, 3.0f}, {4}, {10.0f}},
        {"a chain of three vertices is split into its edges",
         {ints(".creaseIndices", {0, 1, 2}), ints(".creaseLengths", {3}), floats(".creaseSharpnesses", 1, {2.0f}, "")},
         {0, 1, 1, 2}, {2.0f, 2.0f}, {}, {}},
        {"pairs without lengths",
         {ints(".creaseIndices", {3, 0}), floats(".creaseSharpnesses", 1, {1.5f}, "")}, {3, 0}, {1.5f}, {}, {}},
        {"no sharpness", {ints(".creaseIndices", {0, 1})}, {}, {}, {}, {}},
        {"lengths that do not add up",
         {ints(".creaseIndices", {0, 1, 2}), ints(".creaseLengths", {2, 2}),
          floats(".creaseSharpnesses", 1, {1.0f, 1.0f}, "")},
         {}, {}, {}, {}},
        {"a vertex beyond the points",
         {ints(".creaseIndices", {0, 5}), floats(".creaseSharpnesses", 1, {1.0f}, ""), ints(".cornerIndices", {-1}),
          floats(".cornerSharpnesses", 1, {1.0f}, "")},
         {}, {}, {}, {}},
        {"corner sharpnesses of another count",
         {ints(".cornerIndices", {1, 2}), floats(".cornerSharpnesses", 1, {1.0f}, "")}, {}, {}, {}, {}},
    };
    for (Case& c : cases) {
        AlembicMeshFile f;
        MeshFileParams p = params(263);   // level 0: the channels stay as read
        f.setParams(&p);
        ASSERT_TRUE(f.open(write({quadAndTriangle(c.extra, "AbcGeom_SubD_v1")}).c_str())) << c.what;
        Voxel v(f, 0);
        ASSERT_NE(v.v, nullptr) << c.what;
        EXPECT_EQ(data<int>(v[CH_CREASE_EDGES]), c.edges) << c.what;
        EXPECT_EQ(data<float>(v[CH_CREASE_WEIGHTS]), c.edgeWeights) << c.what;
        EXPECT_EQ(data<int>(v[CH_CORNER_VERTICES]), c.corners) << c.what;
        EXPECT_EQ(data<float>(v[CH_CORNER_WEIGHTS]), c.cornerWeights) << c.what;
    }
}

TEST_F(BuiltChannelsTest, BetweenSamplesOfDifferentTopologyTheFloorSampleAlone)
{
    // Sample 0: one triangle; sample 1 (at 1/24): a quad of four other points.
    ObjectSpec o = meshObject("m", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {3}, {0, 1, 2});
    for (const char* name : {"P", ".faceIndices", ".faceCounts"}) schemaProperty(o, name)->timingIndex = 1;
    schemaProperty(o, "P")->samples.push_back(SampleSpec{valueBytes<float>({5, 5, 5, 6, 5, 5, 6, 6, 5, 5, 6, 5}), {}, false});
    schemaProperty(o, ".faceIndices")->samples.push_back(SampleSpec{valueBytes<int32_t>({0, 1, 2, 3}), {}, false});
    schemaProperty(o, ".faceCounts")->samples.push_back(SampleSpec{valueBytes<int32_t>({4}), {}, false});
    o.properties[0].children.push_back(floats("N", 3, std::vector<float>(9, 1.0f), "interpretation=normal"));
    AlembicMeshFile f;
    ASSERT_TRUE(f.open(write({o}, frames()).c_str()));
    // Read halfway between the samples at 0 and 1/24, with dt 1/24. The differing topology keeps
    // sample 0 with no blend.
    std::unique_ptr<MeshVoxel> v(f.getReader(0)->readVoxel(0, 0.5 / 24.0, 1.0f / 24.0f));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(data<Vector>(v->getChannel(CH_VERTICES)), std::vector<Vector>({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    // The single triangle 0,1,2 fans to (2,1,0).
    EXPECT_EQ(data<int>(v->getChannel(CH_FACES)), std::vector<int>({2, 1, 0}));
    // N has one sample of three (1,1,1) normals, one per point.
    EXPECT_EQ(data<Vector>(v->getChannel(CH_NORMALS)), repeated(Vector(1, 1, 1), 3));
    // No velocities: the points cannot be matched across the samples.
    EXPECT_EQ(v->getChannel(CH_VELOCITIES), nullptr);
}

TEST(AlembicMeshChannels, EveryArchiveReadsWithEveryChannelAsked)
{
    // Shared and hostile archives with every optional channel asked for: a
    // voxel or null and a box for every reader, never a crash (the sanitizer
    // builds check the reads).
    for (const char* folder : {"usd", "core", "malformed"}) {
        for (const std::string& file : archivesIn(folder)) {
            for (int precise : {0, 1}) {
                AlembicMeshFile f;
                MeshFileParams p = params(263);
                p.velocityAttrName = "v";
                // flipFlags 6 sets both the 2 and the 4 bits that the other tests use one at a
                // time.
                p.flipFlags = 6;
                // precise switches on together subdivision at level 1, smoothing at 180 rather
                // than 30, and precise bounds.
                p.subdivisionEnable = precise;
                p.subdivisionSettings.level = precise;
                f.setParams(&p);
                f.setSmoothNormals(1, precise ? 180.0f : 30.0f);
                f.setPreciseBounds(precise);
                if (!f.open(file.c_str())) continue;
                for (int i = 0; i < f.getNumVoxels(); ++i) {
                    for (float frame : {0.0f, 0.5f, 3.0f}) {
                        // Each voxel is boxed and built at three frames.
                        f.setCurrentFrame(frame);
                        StaticBox box;
                        f.getVoxelBBox(box, i);
                        Voxel v(f, i);
                        if (v.v && v[CH_FACES]) {
                            // Whatever was read fits the triangles.
                            const int triangles = v[CH_FACES]->numElements;
                            for (int k = 0; k < v.v->numChannels; ++k) {
                                // Every channel flagged as face indices must have one element per
                                // triangle.
                                if (v.v->channels[k].flags & CHF_FACE_INDICES) {
                                    EXPECT_EQ(v.v->channels[k].numElements, triangles) << file;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// A parameter the mesh has but whose sample cannot be read (its data block
// claims more bytes than the file holds), or whose indices point past its
// values, fails the build with the reason, where a parameter the mesh does
// not have is simply left out.
TEST_F(BuiltChannelsTest, ParametersThatCannotBeReadFailTheBuild)
{
    // Values no other block of the archive holds.
    auto distinct = [](int n, float first) {
        // Steps of 0.125 keep every value exact in float, and the separate starting points keep
        // the five arrays apart.
        std::vector<float> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = first + 0.125f * float(i);
        return v;
    };
    const std::vector<float> normals = distinct(15, 101.0f), uvs = distinct(10, 201.0f), colours = distinct(15, 301.0f),
                             mask = distinct(5, 401.0f), velocities = distinct(24, 501.0f);
    const std::vector<uint32_t> uvIndices{6, 5, 4, 3, 2, 1, 0};
    const std::vector<int32_t> materials{9001, 9002}, objectId{424242};
    // With stored velocities nothing reads the points at t + dt: halfway
    // between the samples only the blend reads the second one.
    ObjectSpec moving = movingCube(true);
    // The raw bytes of the cube's second P sample; they are the block damaged in their case.
    const std::vector<uint8_t> secondPositions = schemaProperty(moving, "P")->samples[1].values;
    // A user number of two samples on a moving mesh: halfway, the
    // single-value read blends.
    const std::vector<float> gain0{611.5f}, gain1{622.5f};
    // A user scalar with two samples on timing 1: 611.5, then 622.5.
    PropertySpec gain = scalarProperty("zelkUserScalar_gain", PodType::Float32, 1, {valueBytes(gain0), valueBytes(gain1)});
    gain.timingIndex = 1;
    const float dt = 1.0f / 24.0f;
    struct Case {
        const char* what;
        ObjectSpec mesh;
        std::vector<uint8_t> damaged;   // the values whose block is damaged (empty: none)
        double t;
        // Every damaged block fails with this reason unless a case gives another.
        std::string reason = "past the end of the file";
    } cases[] = {
        {"normals", quadAndTriangle({floats("N", 3, normals, "interpretation=normal;geoScope=vtx")}),
         valueBytes(normals), 0.0},
        {"uv values", quadAndTriangle({floats("uv", 2, uvs, "interpretation=vector;geoScope=vtx")}), valueBytes(uvs),
         0.0},
        {"uv indices", quadAndTriangle({indexedParam("uv", 2, std::vector<float>(14, 0.5f), uvIndices, "vector")}),
         valueBytes(uvIndices), 0.0},
        {"colour set", quadAndTriangle({arbGeomParams({floats("Cd", 3, colours, "interpretation=rgb;geoScope=vtx")})}),
         valueBytes(colours), 0.0},
        {"scalar set", quadAndTriangle({arbGeomParams({floats("mask", 1, mask, "geoScope=vtx")})}), valueBytes(mask),
         0.0},
        {"user number",
         quadAndTriangle({arbGeomParams({scalarProperty("zelkUserScalar_gain", PodType::Float32, 5, {valueBytes(mask)})})}),
         valueBytes(mask), 0.0},
        {"material ids", quadAndTriangle({arrayProperty(".materialids", PodType::Int32, 1, {valueBytes(materials)})}),
         valueBytes(materials), 0.0},
        {"object id", quadAndTriangle({arbGeomParams({arrayProperty("zelkObjectID", PodType::Int32, 1, {valueBytes(objectId)})})}),
         valueBytes(objectId), 0.0},
        {"user text",
         quadAndTriangle({arbGeomParams({arrayProperty("zelkUserString_label", PodType::String, 1,
                                                       {stringBytes({"a label no other block holds"})})})}),
         stringBytes({"a label no other block holds"}), 0.0},
        {"velocities", movingCube(false, {floats(".velocities", 3, velocities, "interpretation=vector")}),
         valueBytes(velocities), 0.0},
        // Halfway between the samples the points blend with the second one.
        {"second sample of the points", moving, secondPositions, 0.5 / 24.0},
        {"second sample of a user number", movingCube(true, {arbGeomParams({gain})}), valueBytes(gain1), 0.5 / 24.0},
        // An index past the values, whatever the index count, rather than
        // the values read in corner order.
        {"uv index past the values",
         quadAndTriangle({indexedParam("uv", 2, std::vector<float>(10, 0.5f), {0, 1, 2, 3, 1, 9, 2}, "vector")}), {},
         0.0, "parameter uv sample 0: index 9 at position 5 is not below the 5 values"},
        {"colour index past the values",
         quadAndTriangle({arbGeomParams({indexedParam("Cd", 3, colours, {0, 1, 2, 3, 1, 4, 5}, "rgb")})}), {}, 0.0,
         "parameter Cd sample 0: index 5 at position 6 is not below the 5 values"},
        {"normal index past the values, indices of another count",
         quadAndTriangle({indexedParam("N", 3, normals, {7, 0, 1}, "normal")}), {}, 0.0,
         "parameter N sample 0: index 7 at position 0 is not below the 5 values"},
    };
    // The last three cases damage nothing. uv's 10 floats are 5 values and index 9 sits at
    // position 5. Cd's 15 floats are 5 colours and index 5 sits at position 6. N's 3 indices are
    // still checked, though they are not one per corner.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = buildArchive(archiveOf({c.mesh}, frames()));
        // Damaged cases make the block holding those bytes claim 2^32 bytes.
        if (!c.damaged.empty()) {
            ASSERT_TRUE(claimDataBlockSize(bytes, c.damaged, uint64_t(1) << 32));
        }
        const std::string file = path("damaged" + std::to_string(++files_) + ".abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        AlembicMeshFile f;
        MeshFileParams p = params(263);
        f.setParams(&p);
        ASSERT_TRUE(f.open(file.c_str()));
        try {
            // Read straight from the reader, so the exception reaches the catch; a voxel that does
            // build is deleted by the unique_ptr.
            std::unique_ptr<MeshVoxel> v(f.getReader(0)->readVoxel(0, c.t, dt));
            ADD_FAILURE() << "built without the damaged values";
        } catch (const ExceptionMsg& m) {
            EXPECT_NE(std::string(m.getMessage()).find(c.reason), std::string::npos) << m.getMessage();
        }
    }
}

// A parent transform whose ops cannot be read would leave its mesh in the
// wrong place: the mesh is left out with the reason, the others still open.
TEST_F(BuiltChannelsTest, AParentTransformThatCannotBeReadLeavesItsMeshOut)
{
    // The transform's op bytes, which are also the block damaged below.
    const std::vector<uint8_t> ops{0x10, 0x60, 0x00, 0x10, 0x60, 0x00, 0x10};
    ObjectSpec xform = schemaObject(
        "x", "AbcGeom_Xform_v3", ".xform",
        {scalarProperty(".ops", PodType::Uint8, uint32_t(ops.size()), {ops}),
         scalarProperty(".vals", PodType::Float64, 17, {valueBytes(std::vector<double>(17, 1.0))})});
    ObjectSpec inner = quadAndTriangle();
    inner.name = "inner";
    // inner sits under x; outer stands beside x at the top.
    xform.children.push_back(inner);
    ObjectSpec outer = quadAndTriangle();
    outer.name = "outer";
    std::vector<uint8_t> bytes = buildArchive(archiveOf({xform, outer}));
    ASSERT_TRUE(claimDataBlockSize(bytes, ops, uint64_t(1) << 32));
    const std::string file = path("damaged_xform.abc");
    put(file, std::string(bytes.begin(), bytes.end()));

    AlembicMeshFile f;
    ASSERT_TRUE(f.open(file.c_str()));
    // Only outer reaches a reader; inner is skipped at open.
    ASSERT_EQ(f.getNumVoxels(), 2);   // "outer" and the preview
    EXPECT_EQ(std::string(f.getReader(0)->getFullName().cStr()), "/outer");
    char text[1024];
    // The open messages, written to text, must name the skipped object and the read failure.
    errorChainToText(f.openMessages(), text, sizeof text);
    EXPECT_NE(std::string(text).find("Skipped \"/x/inner\""), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("past the end of the file"), std::string::npos) << text;
}
