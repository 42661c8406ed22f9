// The preview voxel of an Alembic mesh file: budgets and thinning of meshes
// (shared and builder-made archives through the real mesh reader), of hair
// and particles (stand-in readers that make generic hair and particle
// voxels), object infos against the readers, sets data, parameter text and
// frame offset, failures, and many threads asking for the preview while they
// hold the shared voxels it reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/channel_list.h"
#include "meshfile/format/meshsets.h"
#include "meshfile/format/objectinfo.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/foundation/temp_dir.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// Stand-in reader of one object, from its metadata:
//   kind=mesh|hair|particles, prims=N (triangles, strands of 3 points or
//   particles in its voxels), count=M (what getPrimitiveCount claims;
//   default N), fail=build|nomem-once.
// Primitive j of reader r lies at x = j, y = r; particle radius 0.5 + j.
// Built outside the preview the voxel also carries CH_USER_ATTRIBUTES "full".
class StandIn : public AlembicVoxel {
public:
    StandIn(AlembicMeshFile* file, const ArchiveObject& o) : AlembicVoxel(file), name_(o.name().c_str()),
        fullName_(o.fullName().c_str())
    {
        const std::string_view kind = o.metadata().get("kind");
        // Any kind other than hair or particles, including a missing one, makes a mesh.
        kind_ = kind == "hair" ? VF_HAIR : kind == "particles" ? VF_PARTICLES : VF_MESH;
        // The prims entry must be present and numeric, because std::stoi throws otherwise.
        prims_ = std::stoi(std::string(o.metadata().get("prims")));
        const std::string count(o.metadata().get("count"));
        // An empty count falls back to prims, so only cases that set count make the claimed count
        // differ from what the voxel holds.
        count_ = count.empty() ? prims_ : std::stoi(count);
        fail_ = std::string(o.metadata().get("fail"));
    }
    uint32_t getFlags() const override { return kind_ | extraFlags; }
    // The box ignores time and sample step: x from 0 to prims, y and z from 0 to 1.
    void getBBox(StaticBox& out, double, float) const override
    {
        out = StaticBox();
        out.expand(Vector{0, 0, 0});
        out.expand(Vector{float(prims_), 1, 1});
    }
    // Reports the claimed count rather than the built one, which lets
    // CountsThatDisagreeWithTheVoxels make the two differ.
    int getPrimitiveCount(double) const override { return count_; }
    CharString getName() const override { return name_; }
    CharString getFullName() const override { return fullName_; }

    // Each call counts a build, and counts a reduced build when the owner's options mark a preview
    // build in progress. fail=build throws on every call. nomem-once throws bad_alloc only on the
    // first build. The voxel gets transform, reference and instance-list channels, then geometry
    // unless the reader is an instance.
    MeshVoxel* readVoxel(int index, double t, float dt) override
    {
        ++builds;
        if (owner->getOptions().buildingPreview) ++reducedBuilds;
        if (fail_ == "build") throw std::runtime_error("damaged sample");
        // builds is incremented first, so builds == 1 matches only the first call.
        if (fail_ == "nomem-once" && builds == 1) throw std::bad_alloc();
        ChannelList list;
        makeTransformChannel(list.add(), t, dt);
        list.addMade([&](MeshChannel& c) { return makeReferenceChannel(c); });
        list.addMade([&](MeshChannel& c) { return makeInstanceListChannel(c); });
        // An instance carries no geometry of its own, so the preview must read its source's voxel.
        if (!isInstance()) addGeometry(list, index);
        // The "full" marker lets the tests tell a voxel built outside the preview from one built
        // for it.
        if (!owner->getOptions().buildingPreview) list.add().initString(CH_USER_ATTRIBUTES, "full");
        MeshVoxel* v = list.makeVoxel(index);
        // Channels are added in no particular id order, so they are sorted before the voxel is
        // handed out.
        v->sortChannels();
        return v;
    }

    // Atomic because AlembicPreviewThreadsNeverDisturbSharedVoxels can trigger builds from several
    // threads at once.
    std::atomic<int> builds{0}, reducedBuilds{0};

private:
    void addGeometry(ChannelList& list, int index) const
    {
        const float y = float(index);
        if (kind_ == VF_MESH) {
            MeshChannel& v = list.add();
            // There are three corners per triangle. Corner k has x = k / 3 (its triangle number)
            // and z = k % 3.
            v.init(12, 3 * prims_, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, true);
            for (int k = 0; k < 3 * prims_; ++k)
                static_cast<Vector*>(v.data)[k] = Vector{float(k / 3), y, float(k % 3)};
            MeshChannel& f = list.add();
            // Element size 12 holds three int32 corner indices per face. The indices run
            // 0..3*prims-1 in order.
            f.init(12, prims_, CH_FACES, 0, CHF_FACE_INDICES, true);
            for (int k = 0; k < 3 * prims_; ++k)
                static_cast<int32_t*>(f.data)[k] = k;
            MeshChannel& info = list.add();
            info.init(12, prims_, CH_FACE_INFO, 0, CHF_PER_FACE, true);
            for (int j = 0; j < prims_; ++j)
                static_cast<FaceInfo*>(info.data)[j] = FaceInfo{0, 7, 100 + j};
        } else if (kind_ == VF_HAIR) {
            MeshChannel& p = list.add();
            p.init(12, 3 * prims_, CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHF_PER_VERTEX, true);
            for (int k = 0; k < 3 * prims_; ++k)
                static_cast<Vector*>(p.data)[k] = Vector{float(k / 3), y, float(k % 3)};
            MeshChannel& n = list.add();
            // There are 4-byte counts, one per strand, and each strand has 3 points.
            n.init(4, prims_, CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS, true);
            for (int j = 0; j < prims_; ++j)
                static_cast<int32_t*>(n.data)[j] = 3;
        } else {
            MeshChannel& p = list.add();
            p.init(12, prims_, CH_PARTICLE_POSITIONS, 0, CHF_PER_PARTICLE, true);
            for (int j = 0; j < prims_; ++j)
                static_cast<Vector*>(p.data)[j] = Vector{float(j), y, 0};
            MeshChannel& w = list.add();
            w.init(4, prims_, CH_PARTICLE_WIDTHS, 0, CHF_PER_PARTICLE, true);
            for (int j = 0; j < prims_; ++j)
                static_cast<float*>(w.data)[j] = 0.5f + float(j);
        }
    }

    // One of VF_MESH, VF_HAIR or VF_PARTICLES.
    uint32_t kind_;
    // prims_ is what readVoxel builds. count_ is what getPrimitiveCount reports.
    int prims_ = 0, count_ = 0;
    std::string fail_;
    CharString name_, fullName_;
};

class StandInFile : public AlembicMeshFile {
protected:
    // Objects without kind metadata get no reader. Each reader made widens the file's time range
    // to include 0..1 seconds.
    AlembicVoxel* createGeometryReader(const ArchiveObject& o, ErrorChain*) override
    {
        if (o.metadata().get("kind").empty()) return nullptr;
        editOptions().widenTimeRange(0.0, 1.0);
        return new StandIn(this, o);
    }
};

// An object of the stand-in kind; digestKey decides its properties digest.
ObjectSpec standIn(const std::string& name, const std::string& metadata, const std::string& digestKey = "")
{
    // The one int32 property is named by digestKey, or by the object name when digestKey is empty.
    // Objects that share a key therefore carry identical properties, which is how hairB becomes an
    // instance of hairA in the hair test.
    ObjectSpec o;
    o.name = name;
    o.metadata = metadata;
    o.properties.push_back(scalarProperty(digestKey.empty() ? name : digestKey, PodType::Int32, 1,
                                          {valueBytes(std::vector<int32_t>{1})}));
    return o;
}

// Copies a channel's bytes as values of T, numElements * elementSize / sizeof(T) of them. For
// example, a faces channel of 4 triangles with element size 12 gives 4 * 12 / 4 = 12 int32 values.
// A missing channel gives an empty vector.
template <class T>
std::vector<T> values(const MeshVoxel* v, int id)
{
    const MeshChannel* c = v->getChannel(id);
    if (!c) return {};
    const T* p = static_cast<const T*>(c->data);
    return std::vector<T>(p, p + size_t(c->numElements) * size_t(c->elementSize) / sizeof(T));
}

int elements(const MeshVoxel* v, int id)
{
    const MeshChannel* c = v->getChannel(id);
    // -1 marks a missing channel, so it is not confused with an empty one.
    return c ? c->numElements : -1;
}

ObjectInfoList infosOf(MeshVoxel* preview, int id)
{
    ObjectInfoList list;
    // A failed read is reported, but the test goes on with whatever list came back.
    EXPECT_EQ(readObjectInfosFromChannel(preview, &list, id), 1) << id;
    return list;
}

// The preview voxel of a file, held for a test's scope.
struct HeldPreview {
    AlembicMeshFile& file;
    MeshVoxel* voxel;
    // The preview is always the last voxel index. The destructor gives it back, even when an
    // ASSERT leaves the test early.
    explicit HeldPreview(AlembicMeshFile& f, SubframeKey key = 0)
        : file(f), voxel(f.getVoxelSample(f.getNumVoxels() - 1, key, nullptr, nullptr)) {}
    ~HeldPreview() { file.releaseVoxel(voxel, nullptr); }
};

Vector toWorld(const TransformKey& x, const Vector& p)
{
    // Applies the 3x3 part, then adds the offsets narrowed to float.
    return x.m * p + Vector{float(x.offs[0]), float(x.offs[1]), float(x.offs[2])};
}

class AlembicPreviewTest : public TempDirTest {
protected:
    std::string write(std::vector<ObjectSpec> objects)
    {
        // Builds the archive in memory and writes it to scene.abc in the temp directory. Each call
        // overwrites the same path.
        const std::vector<uint8_t> bytes = buildArchive(archiveOf(std::move(objects)));
        const std::string file = path("scene.abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }
    void open(AlembicMeshFile& f, const std::string& file)
    {
        ErrorChain err;
        // A failed ASSERT here returns only from open, not from the calling test.
        ASSERT_TRUE(f.openObjectPath(file.c_str(), "", &err)) << file << ": " << errorText(err);
        // The file appends one voxel flagged VF_PREVIEW after its readers.
        ASSERT_EQ(f.getVoxelFlags(f.getNumVoxels() - 1), uint32_t(VF_PREVIEW));
    }
};

// A mesh of n separate triangles: triangle j has corners (j, 0, 0), (j, 1, 0), (j, 0, 1).
ObjectSpec triangles(const std::string& name, int n)
{
    // counts holds 3 for every face. indices runs 0..3n-1, so each triangle owns its three points.
    std::vector<float> points;
    std::vector<int32_t> counts(size_t(n), 3), indices;
    for (int j = 0; j < n; ++j) {
        const float corners[9] = {float(j), 0, 0, float(j), 1, 0, float(j), 0, 1};
        points.insert(points.end(), corners, corners + 9);
        for (int k = 0; k < 3; ++k)
            indices.push_back(3 * j + k);
    }
    return meshObject(name, points, counts, indices);
}

} // namespace

TEST_F(AlembicPreviewTest, MeshBudgetsOnBuiltArchives)
{
    // The step k = ceil(total / budget) is taken over all meshes together. Each mesh keeps every
    // k-th triangle starting from its own triangle 0, so a mesh of n keeps ceil(n / k). For {7}
    // with budget 1, k = 7 and one triangle is kept. For 25000 with budget 10000, k = 3 and
    // ceil(25000 / 3) = 8334.
    struct Case {
        std::vector<int> meshes;
        int budget;
        int kept;           // triangles
        std::vector<int> x; // x of the first corner of each kept triangle (first few)
    } cases[] = {
        {{25000}, 10000, 8334, {0, 3, 6}},       // k = 3, triangles 0, 3, ..., 24999
        {{5, 5}, 4, 4, {0, 3, 0, 3}},            // k = ceil(10 / 4) = 3 in each mesh
        {{5, 5}, 100, 10, {0, 1, 2, 3, 4, 0}},   // budget above the total: everything
        {{7}, 1, 1, {0}},
        {{5, 5}, 0, 0, {}},                      // no geometry, object infos still there
    };
    for (const Case& c : cases) {
        std::vector<ObjectSpec> objects;
        for (size_t i = 0; i < c.meshes.size(); ++i)
            objects.push_back(triangles("m" + std::to_string(i), c.meshes[i]));
        AlembicMeshFile f;
        f.setMaxPreviewFaces(c.budget);
        open(f, write(objects));
        HeldPreview p(f);
        ASSERT_NE(p.voxel, nullptr);
        const std::string what = "budget " + std::to_string(c.budget);
        if (c.kept == 0) {
            // With nothing kept, the vertex and face channels are absent, not empty.
            EXPECT_EQ(p.voxel->getChannel(CH_VERTICES), nullptr) << what;
            EXPECT_EQ(p.voxel->getChannel(CH_FACES), nullptr) << what;
        } else {
            EXPECT_EQ(elements(p.voxel, CH_FACES), c.kept) << what;
            EXPECT_EQ(elements(p.voxel, CH_FACE_INFO), c.kept) << what;
            ASSERT_EQ(elements(p.voxel, CH_VERTICES), 3 * c.kept) << what;
            const std::vector<Vector> v = values<Vector>(p.voxel, CH_VERTICES);
            for (size_t j = 0; j < c.x.size(); ++j)
                EXPECT_EQ(v[3 * j].x, float(c.x[j])) << what << " triangle " << j;
            const std::vector<int32_t> faces = values<int32_t>(p.voxel, CH_FACES);
            // Each kept triangle gets three fresh corners, so the preview's indices run
            // 0..3*kept-1 in order.
            for (int j = 0; j < 3 * c.kept; ++j)
                ASSERT_EQ(faces[size_t(j)], j) << what;
        }
        // There is one object info per mesh, even with budget 0. They record the file's voxel
        // count.
        ObjectInfoList infos = infosOf(p.voxel, CH_OBJECT_INFOS);
        ASSERT_EQ(infos.getNumObjects(), int(c.meshes.size())) << what;
        EXPECT_EQ(infos.getPreviewFaceCount(), c.kept) << what;
        EXPECT_EQ(infos.getNumVoxels(), f.getNumVoxels()) << what;
    }
}

// The preview of shared archives through the real mesh reader: budgets,
// object infos against the readers and their full voxels, world-space
// corners, sets data and box.
TEST_F(AlembicPreviewTest, SharedArchivesBudgetsAndObjectInfos)
{
    struct Case {
        const char* file;
        int instancing;
        int budget;
    } cases[] = {{"usd/nestedInstancing.abc", 0, 10000}, {"usd/nestedInstancing.abc", 1, 10000},
                 {"usd/nestedInstancing.abc", 1, 5},      {"usd/testUsdAbcIsConstant.abc", 0, 10000},
                 {"usd/testUsdAbcIsConstant.abc", 0, 7},  {"usd/indexedTextureCoordinates.abc", 0, 5}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.file) + " instancing " + std::to_string(c.instancing) + " budget " +
                                 std::to_string(c.budget);
        AlembicMeshFile f;
        MeshFileParams params;
        params.version = 260;
        params.instancing = c.instancing;
        f.setParams(&params);
        f.setMaxPreviewFaces(c.budget);
        open(f, dataPath(c.file));
        const int previewIndex = f.getNumVoxels() - 1;
        ASSERT_GE(f.meshCount, 1) << what;
        double t;
        float dt;
        f.getSampleTime(0, &t, &dt);
        // The total triangle count at the first sample time, over all mesh readers. The thinning
        // step is derived from it.
        const int64_t total = f.countPrimitives(VF_MESH, t);

        HeldPreview p(f);
        ASSERT_NE(p.voxel, nullptr) << what;
        EXPECT_EQ(p.voxel->index, previewIndex);
        const int kept = elements(p.voxel, CH_FACES);
        ASSERT_GT(kept, 0) << what;
        // Each mesh rounds its kept count up, which allows at most one triangle per mesh above the
        // budget.
        EXPECT_LE(kept, std::min<int64_t>(c.budget, total) + f.meshCount) << what;
        EXPECT_EQ(elements(p.voxel, CH_VERTICES), 3 * kept) << what;
        // Corners are already in world space, so the preview carries no transform channel.
        EXPECT_EQ(p.voxel->getChannel(CH_TRANSFORMS), nullptr);
        // Channel ids must rise strictly.
        for (int i = 1; i < p.voxel->numChannels; ++i)
            EXPECT_LT(p.voxel->channels[i - 1].id, p.voxel->channels[i].id);

        ObjectInfoList infos = infosOf(p.voxel, CH_OBJECT_INFOS);
        EXPECT_EQ(infos.getPreviewFaceCount(), kept);
        EXPECT_EQ(infos.getPreviewVertexCount(), 3 * kept);
        ASSERT_EQ(infos.getNumObjects(), f.meshCount) << what;
        const std::vector<Vector> corners = values<Vector>(p.voxel, CH_VERTICES);
        const std::vector<FaceInfo> faceInfo = values<FaceInfo>(p.voxel, CH_FACE_INFO);
        int covered = 0;
        // Every index below the preview belongs to a reader.
        for (int i = 0; i < previewIndex; ++i) {
            AlembicVoxel* r = f.getReader(i);
            const ObjectInfo o = infos.get(r->objectInfoIndex);
            EXPECT_EQ(o.id, r->objectId) << what;
            EXPECT_STREQ(o.name.cStr(), r->getName().cStr()) << what;
            EXPECT_EQ(o.voxelBegin, i);
            EXPECT_EQ(o.voxelEnd, i + 1);
            // Preview runs follow each other in reader order (instances
            // right after their source).
            const int source = r->isInstance() ? r->instanceOf : i;
            // The full voxel of the source holds the geometry. An instance's own voxel holds only
            // its placement.
            MeshVoxel* full = f.getVoxel(source, nullptr);
            ASSERT_NE(full, nullptr) << what;
            const int nt = elements(full, CH_FACES);
            EXPECT_EQ(o.numFaces, nt) << what << " reader " << i;
            EXPECT_EQ(o.numVertices, elements(full, CH_VERTICES)) << what;
            // The same step the preview uses: step = ceil(total / min(budget, total)). For
            // example, a total of 12 with budget 5 gives step 3, and a reader of 7 triangles keeps
            // ceil(7 / 3) = 3 of them.
            const int step = int((total + std::min<int64_t>(c.budget, total) - 1) / std::min<int64_t>(c.budget, total));
            EXPECT_EQ(o.previewFaceEnd - o.previewFaceBegin, (nt + step - 1) / step) << what << " reader " << i;
            covered += o.previewFaceEnd - o.previewFaceBegin;
            // Each kept triangle: the source's corners in this object's world space.
            MeshVoxel* own = f.getVoxel(i, nullptr);
            TransformKey x;
            ASSERT_TRUE(own->getTransform(x, 0.0f));
            const std::vector<Vector> local = values<Vector>(full, CH_VERTICES);
            const std::vector<int32_t> tris = values<int32_t>(full, CH_FACES);
            const std::vector<FaceInfo> fullInfo = values<FaceInfo>(full, CH_FACE_INFO);
            for (int k = o.previewFaceBegin; k < o.previewFaceEnd; ++k) {
                // Kept face k of this run is source triangle (k - previewFaceBegin) * step.
                const int src = (k - o.previewFaceBegin) * step;
                EXPECT_EQ(faceInfo[size_t(k)].materialId, fullInfo[size_t(src)].materialId);
                for (int corner = 0; corner < 3; ++corner) {
                    // The corner comes from the source's faces and points but is moved by this
                    // reader's own transform, so each instance lands at its own place.
                    const Vector w = toWorld(x, local[size_t(tris[size_t(3 * src + corner)])]);
                    const Vector got = corners[size_t(3 * k + corner)];
                    ASSERT_NEAR(got.x, w.x, 1e-4f) << what;
                    ASSERT_NEAR(got.y, w.y, 1e-4f) << what;
                    ASSERT_NEAR(got.z, w.z, 1e-4f) << what;
                }
            }
            f.releaseVoxel(own, nullptr);
            f.releaseVoxel(full, nullptr);
        }
        // The runs' lengths add up to the preview's face count.
        EXPECT_EQ(covered, kept) << what;

        // Sets data as the file holds it; the box holds every corner.
        DefaultMeshSetsData sets;
        const MeshChannel* blob = p.voxel->getChannel(CH_SETS_DATA);
        ASSERT_NE(blob, nullptr);
        // The low byte of the flags holds the channel's kind.
        EXPECT_EQ(blob->flags & 0xFF, uint32_t(CHF_SETS));
        // The blob is one element whose size is its byte length.
        ASSERT_FALSE(sets.parse(static_cast<const uint8_t*>(blob->data), blob->elementSize).isError());
        DefaultMeshSetsData fileSets = f.getSetsData();
        EXPECT_EQ(sets.getNumSets(SET_MATERIAL), fileSets.getNumSets(SET_MATERIAL));
        StaticBox box;
        // Every preview corner must lie in the preview voxel's box, within 1e-3.
        f.getVoxelBBox(box, previewIndex);
        for (const Vector& v : corners) {
            ASSERT_TRUE(v.x >= box.pmin.x - 1e-3f && v.x <= box.pmax.x + 1e-3f) << what;
            ASSERT_TRUE(v.y >= box.pmin.y - 1e-3f && v.y <= box.pmax.y + 1e-3f) << what;
            ASSERT_TRUE(v.z >= box.pmin.z - 1e-3f && v.z <= box.pmax.z + 1e-3f) << what;
        }
    }
}

TEST_F(AlembicPreviewTest, HairAndParticlesThinnedWithInstancesAndHiddenReaders)
{
    StandInFile f;
    MeshFileParams params;
    params.version = 260;
    params.instancing = 1;
    f.setParams(&params);
    f.setMaxPreviewStrands(4);
    f.setMaxPreviewParticles(4);
    // Readers: 0 hairA (10 strands), 1 hairB (instance of hairA), 2 ghost
    // (hair, hidden), 3 dust (10 particles), 4 mesh.
    open(f, write({standIn("hairA", "kind=hair;prims=10", "h"), standIn("hairB", "kind=hair;prims=10", "h"),
                   standIn("ghost", "kind=hair;prims=50"), standIn("dust", "kind=particles;prims=10"),
                   standIn("mesh", "kind=mesh;prims=2")}));
    // Five readers plus the preview.
    ASSERT_EQ(f.getNumVoxels(), 6);
    ASSERT_EQ(f.getReader(1)->instanceOf, 0);
    // Six bits, one per voxel, fit in one byte.
    BitMask mask;
    mask.numBits = 6;
    mask.numBytes = 1;
    mask.bits = static_cast<uint8_t*>(std::malloc(1));
    // 0x3F sets all six bits. Clearing bit 2 hides ghost.
    mask.bits[0] = uint8_t(0x3F & ~(1 << 2));
    f.setVoxelVisibility(mask);

    HeldPreview p(f);
    ASSERT_NE(p.voxel, nullptr);
    // Hair: total 20 (hairA and its instance), budget 4, k = 5: strands 0 and
    // 5 of each pass.
    EXPECT_EQ(values<int32_t>(p.voxel, CH_HAIR_STRANDS), std::vector<int32_t>({3, 3, 3, 3}));
    // The preview's strand-count channel is tagged CHF_FACE_INDICES, although the reader made it
    // as CHF_STRAND_COUNTS.
    EXPECT_EQ(p.voxel->getChannel(CH_HAIR_STRANDS)->flags & 0xFF, uint32_t(CHF_FACE_INDICES));
    const std::vector<Vector> hair = values<Vector>(p.voxel, CH_HAIR_VERTICES);
    ASSERT_EQ(hair.size(), 12u);
    // Kept strands alternate x = 0 and x = 5, because each of the two passes keeps strands 0 and
    // 5.
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(hair[size_t(3 * s)].x, float(s % 2 ? 5 : 0)) << s;
    ObjectInfoList hairInfos = infosOf(p.voxel, CH_HAIR_OBJECT_INFOS);
    ASSERT_EQ(hairInfos.getNumObjects(), 3);
    EXPECT_EQ(hairInfos.getPreviewFaceCount(), 4);
    EXPECT_EQ(hairInfos.getPreviewVertexCount(), 12);
    struct Run {
        int begin, end, vertices, faces;
    } runs[] = {{0, 2, 30, 10}, {2, 4, 30, 10}, {0, 0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        const ObjectInfo o = hairInfos.get(f.getReader(i)->objectInfoIndex);
        EXPECT_EQ(o.previewFaceBegin, runs[i].begin) << i;
        EXPECT_EQ(o.previewFaceEnd, runs[i].end) << i;
        EXPECT_EQ(o.numVertices, runs[i].vertices) << i;
        EXPECT_EQ(o.numFaces, runs[i].faces) << i;
        EXPECT_EQ(o.id, f.getReader(i)->objectId) << i;
        EXPECT_EQ(o.voxelBegin, i);
    }
    EXPECT_EQ(static_cast<StandIn*>(f.getReader(2))->builds.load(), 0);   // hidden: never read

    // Particles: 10 and budget 4 keep numbers 2, 4, 7 and 9, radii as read.
    std::vector<float> x;
    // Particle g is kept where g * 4 / 10 steps up. For g = 2, 8/10 = 0 and 12/10 = 1, so it is
    // kept. The same holds for 4, 7 and 9.
    for (const Vector& v : values<Vector>(p.voxel, CH_PARTICLE_POSITIONS))
        x.push_back(v.x);
    EXPECT_EQ(x, std::vector<float>({2, 4, 7, 9}));
    EXPECT_EQ(values<float>(p.voxel, CH_PARTICLE_WIDTHS), std::vector<float>({2.5f, 4.5f, 7.5f, 9.5f}));
    // The flags are exactly per-particle plus owns-data: the preview holds its own copy of the
    // positions.
    EXPECT_EQ(p.voxel->getChannel(CH_PARTICLE_POSITIONS)->flags, uint32_t(CHF_PER_PARTICLE | CHF_OWNS_DATA));
    ObjectInfoList dust = infosOf(p.voxel, CH_PARTICLE_OBJECT_INFOS);
    ASSERT_EQ(dust.getNumObjects(), 1);
    EXPECT_EQ(dust.getPreviewFaceCount(), 4);
    EXPECT_EQ(dust.getPreviewVertexCount(), 4);
    // numVertices and numFaces both give the full particle count, and the run ends at the 4 kept.
    EXPECT_EQ(dust.get(0).numVertices, 10);
    EXPECT_EQ(dust.get(0).numFaces, 10);
    EXPECT_EQ(dust.get(0).previewFaceEnd, 4);

    // The nested voxels were the preview's own: none is left in the cache.
    for (int i = 0; i < 5; ++i) {
        uint32_t state = 0;
        // False means there is no cache entry for reader i at key 0.
        EXPECT_FALSE(f.voxelCache().entryState(i, 0, &state)) << i;
    }
}

// Readers whose counts disagree with their voxels: the channels hold what is
// kept, never more than they were made for; a kind with total 0 keeps nothing.
TEST_F(AlembicPreviewTest, CountsThatDisagreeWithTheVoxels)
{
    StandInFile f;
    f.setMaxPreviewFaces(10);
    f.setMaxPreviewStrands(10);
    f.setMaxPreviewParticles(3);
    open(f, write({standIn("many", "kind=mesh;prims=50;count=5"), standIn("none", "kind=hair;prims=8;count=0"),
                   standIn("few", "kind=particles;prims=2;count=40"),
                   standIn("more", "kind=particles;prims=40;count=2")}));
    HeldPreview p(f);
    ASSERT_NE(p.voxel, nullptr);
    // The mesh claims 5 against a budget of 10, so the step is 1, and all 50 triangles its voxel
    // holds are kept.
    EXPECT_EQ(elements(p.voxel, CH_FACES), 50);     // k = 1 over what the voxel holds
    EXPECT_EQ(elements(p.voxel, CH_VERTICES), 150);
    // The hair claims 0, so that kind keeps nothing even though its voxel has 8 strands. It still
    // gets one object info.
    EXPECT_EQ(p.voxel->getChannel(CH_HAIR_VERTICES), nullptr);
    EXPECT_EQ(p.voxel->getChannel(CH_HAIR_STRANDS), nullptr);
    EXPECT_EQ(infosOf(p.voxel, CH_HAIR_OBJECT_INFOS).getNumObjects(), 1);
    // The particles claim 42 in total against a budget of 3. Whatever is kept stays within 3, with
    // one width per position.
    EXPECT_LE(elements(p.voxel, CH_PARTICLE_POSITIONS), 3);
    EXPECT_EQ(elements(p.voxel, CH_PARTICLE_POSITIONS), elements(p.voxel, CH_PARTICLE_WIDTHS));
}

TEST_F(AlembicPreviewTest, ParamsTextFrameOffsetAndFullNames)
{
    struct Case {
        float frameOffset;
        const char* text;
    } cases[] = {{0.0005f, nullptr}, {-24.0f, "scene params"}};
    for (const Case& c : cases) {
        StandInFile f;
        MeshFileParams params;
        params.version = 259;
        // The first case passes a null text.
        params.paramsText = CharString(c.text);
        f.setParams(&params);
        f.setUseFullNames(1);
        open(f, write({standIn("m", "kind=mesh;prims=3")}));
        // Set after open, so it overrides the offset that open computed.
        f.editOptions().frameOffset = c.frameOffset;
        HeldPreview p(f);
        ASSERT_NE(p.voxel, nullptr);
        const MeshChannel* offset = p.voxel->getChannel(CH_FRAME_OFFSET);
        const MeshChannel* text = p.voxel->getChannel(CH_PARAMS_TEXT);
        // Only in the case with text and offset -24 do both channels appear. The case with no text
        // and offset 0.0005 has neither.
        if (c.text) {
            ASSERT_NE(offset, nullptr);
            EXPECT_EQ(*static_cast<const float*>(offset->data), -24.0f);
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(static_cast<const char*>(text->data), c.text);
            EXPECT_EQ(text->flags, uint32_t(CHF_WHOLE | CHF_OWNS_DATA));
        } else {
            EXPECT_EQ(offset, nullptr);
            EXPECT_EQ(text, nullptr);
        }
        // With full names on, the object info holds the path "/m".
        EXPECT_STREQ(infosOf(p.voxel, CH_OBJECT_INFOS).get(0).name.cStr(), "/m");
        EXPECT_EQ(p.voxel->getChannel(CH_HAIR_OBJECT_INFOS), nullptr);   // no hair reader
    }
}

// A reader that throws contributes nothing; running out of memory fails the
// build, leaves no reduced-build option set and the preview unbuilt, and the
// next request builds it.
TEST_F(AlembicPreviewTest, FailedBuildsAreRetried)
{
    StandInFile f;
    open(f, write({standIn("broken", "kind=mesh;prims=4;fail=build"), standIn("ok", "kind=mesh;prims=4"),
                   standIn("tight", "kind=mesh;prims=4;fail=nomem-once")}));
    const int preview = f.getNumVoxels() - 1;
    // The first request fails on tight's bad_alloc. It returns null, clears buildingPreview, and
    // leaves the preview's cache entry with state 0.
    EXPECT_EQ(f.getVoxel(preview, nullptr), nullptr);
    EXPECT_EQ(f.getOptions().buildingPreview, 0);
    uint32_t state = 1;
    ASSERT_TRUE(f.voxelCache().entryState(preview, 0, &state));
    EXPECT_EQ(state, 0u);

    // The marker shows the reduced-build option was cleared after the failure.
    MeshVoxel* ok = f.getVoxel(1, nullptr);   // built in full after the failure
    ASSERT_NE(ok, nullptr);
    EXPECT_NE(ok->getChannel(CH_USER_ATTRIBUTES), nullptr);
    f.releaseVoxel(ok, nullptr);

    HeldPreview p(f);
    ASSERT_NE(p.voxel, nullptr);
    // The retry succeeds because tight throws only once. broken contributes nothing, ok and tight
    // give 4 triangles each, and tight's run sits at 4..8.
    EXPECT_EQ(elements(p.voxel, CH_FACES), 8);
    ObjectInfoList infos = infosOf(p.voxel, CH_OBJECT_INFOS);
    EXPECT_EQ(infos.get(0).previewFaceEnd - infos.get(0).previewFaceBegin, 0);
    EXPECT_EQ(infos.get(2).previewFaceBegin, 4);
    EXPECT_EQ(infos.get(2).previewFaceEnd, 8);
    EXPECT_EQ(f.getOptions().buildingPreview, 0);
}

// Eight threads hold shared mesh voxels while they ask for the preview (also
// at another motion sample): the voxels they hold are never touched, every
// voxel handed out of the cache is a full one, and everything is given back.
TEST_F(AlembicPreviewTest, AlembicPreviewThreadsNeverDisturbSharedVoxels)
{
    StandInFile f;
    std::vector<ObjectSpec> objects;
    for (int i = 0; i < 5; ++i)
        objects.push_back(standIn("m" + std::to_string(i), "kind=mesh;prims=" + std::to_string(20 + i)));
    objects.push_back(standIn("h", "kind=hair;prims=9"));
    objects.push_back(standIn("p", "kind=particles;prims=30"));
    // A budget of 16 over five meshes of 20 to 24 triangles.
    f.setMaxPreviewFaces(16);
    open(f, write(objects));
    const int preview = f.getNumVoxels() - 1;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < 60; ++r) {
                // The index always names a reader, never the preview.
                const int index = (t + r) % preview;
                MeshVoxel* held = f.getVoxel(index, nullptr);
                // A held voxel without the marker would mean a preview-built voxel was handed out
                // of the cache.
                if (!held || !held->getChannel(CH_USER_ATTRIBUTES)) ++bad;
                uint32_t before = 0;
                for (int c = 0; held && c < held->numChannels; ++c)
                    before += held->channels[c].checksum();
                // Every fourth round asks for another motion sample of the preview.
                const SubframeKey key = r % 4 == 3 ? 0x20001u : 0u;
                MeshVoxel* p = f.getVoxelSample(preview, key, nullptr, nullptr);
                // Each of the five meshes may round up by one triangle, so more than 16 + 5 faces,
                // or a marker, counts as bad.
                if (!p || elements(p, CH_FACES) > 16 + 5 || p->getChannel(CH_USER_ATTRIBUTES)) ++bad;
                uint32_t after = 0;
                for (int c = 0; held && c < held->numChannels; ++c)
                    after += held->channels[c].checksum();
                // The checksums of the held voxel's channels must not change while the preview is
                // built.
                if (after != before) ++bad;
                f.releaseVoxel(p, nullptr);
                f.releaseVoxel(held, nullptr);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(f.getOptions().buildingPreview, 0);
    // After all threads join, any entry still cached must show state 0, the state the failed
    // preview entry showed in FailedBuildsAreRetried.
    for (int i = 0; i <= preview; ++i) {
        uint32_t state = 1;
        if (f.voxelCache().entryState(i, 0, &state)) {
            EXPECT_EQ(state, 0u) << i;
        }
    }
}

// Hair and particles of shared archives through the real curves and points
// readers: budgets, the kept strands and particles against the readers' full
// voxels in world space, and object infos.
TEST_F(AlembicPreviewTest, SharedArchivesHairAndParticles)
{
    struct Case {
        const char* file;
        int strands, particles;
    } cases[] = {{"usd/testUsdAbcXformPrimCollapsing.abc", 1000, 20000},
                 {"usd/testUsdAbcXformPrimCollapsing.abc", 1, 3},
                 {"core/py-curves1.abc", 2, 3}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.file) + " budgets " + std::to_string(c.strands) + "/" +
                                 std::to_string(c.particles);
        AlembicMeshFile f;
        f.setMaxPreviewStrands(c.strands);
        f.setMaxPreviewParticles(c.particles);
        open(f, dataPath(c.file));
        ASSERT_GE(f.hairCount + f.particleCount, 1) << what;
        double t;
        float dt;
        f.getSampleTime(0, &t, &dt);
        HeldPreview p(f);
        ASSERT_NE(p.voxel, nullptr) << what;
        const int preview = f.getNumVoxels() - 1;

        if (f.hairCount > 0) {
            const int64_t total = f.countPrimitives(VF_HAIR, t);
            const int64_t budget = std::min<int64_t>(c.strands, total);
            // step = ceil(total / budget), the same step the preview applies to each hair reader.
            const int64_t step = (total + budget - 1) / budget;
            const std::vector<int32_t> strands = values<int32_t>(p.voxel, CH_HAIR_STRANDS);
            const std::vector<Vector> points = values<Vector>(p.voxel, CH_HAIR_VERTICES);
            // Rounding up allows at most one strand per hair reader above the budget.
            EXPECT_LE(int64_t(strands.size()), budget + f.hairCount) << what;
            int64_t sum = 0;
            for (int32_t n : strands)
                sum += n;
            // The strand counts must add up to the number of points kept.
            EXPECT_EQ(sum, int64_t(points.size())) << what;
            ObjectInfoList infos = infosOf(p.voxel, CH_HAIR_OBJECT_INFOS);
            EXPECT_EQ(infos.getPreviewFaceCount(), int(strands.size()));
            EXPECT_EQ(infos.getPreviewVertexCount(), int(points.size()));
            for (int i = 0; i < preview; ++i) {
                AlembicVoxel* r = f.getReader(i);
                if (!(r->getFlags() & VF_HAIR)) continue;
                const ObjectInfo o = infos.get(r->objectInfoIndex);
                EXPECT_EQ(o.id, r->objectId) << what;
                EXPECT_EQ(o.voxelBegin, i) << what;
                MeshVoxel* full = f.getVoxel(r->isInstance() ? r->instanceOf : i, nullptr);
                ASSERT_NE(full, nullptr) << what;
                const int ns = elements(full, CH_HAIR_STRANDS);
                EXPECT_EQ(o.numFaces, ns) << what;
                EXPECT_EQ(o.numVertices, elements(full, CH_HAIR_VERTICES)) << what;
                EXPECT_EQ(o.previewFaceEnd - o.previewFaceBegin, (ns + step - 1) / step) << what;
                // The first kept strand of this object: strand 0 in world space.
                MeshVoxel* own = f.getVoxel(i, nullptr);
                TransformKey x;
                ASSERT_TRUE(own->getTransform(x, 0.0f));
                const std::vector<Vector> local = values<Vector>(full, CH_HAIR_VERTICES);
                int first = 0;
                // The points before this run are the sum of the earlier kept strands' counts.
                for (int s = 0; s < o.previewFaceBegin; ++s)
                    first += strands[size_t(s)];
                // ns > 0 guards readers with no strands, whose run is empty. The first kept strand
                // is the source's strand 0, compared point by point in world space.
                for (int k = 0; ns > 0 && k < strands[size_t(o.previewFaceBegin)]; ++k) {
                    const Vector w = toWorld(x, local[size_t(k)]);
                    const Vector got = points[size_t(first + k)];
                    ASSERT_NEAR(got.x, w.x, 1e-4f) << what;
                    ASSERT_NEAR(got.y, w.y, 1e-4f) << what;
                    ASSERT_NEAR(got.z, w.z, 1e-4f) << what;
                }
                f.releaseVoxel(own, nullptr);
                f.releaseVoxel(full, nullptr);
            }
        }

        if (f.particleCount > 0) {
            const int64_t total = f.countPrimitives(VF_PARTICLES, t);
            const int64_t budget = std::min<int64_t>(c.particles, total);
            const std::vector<Vector> kept = values<Vector>(p.voxel, CH_PARTICLE_POSITIONS);
            // Particles keep exactly the budget, spread over the whole file rather than rounded
            // per object.
            EXPECT_EQ(int64_t(kept.size()), budget) << what;
            EXPECT_EQ(elements(p.voxel, CH_PARTICLE_WIDTHS), int(kept.size())) << what;
            ObjectInfoList infos = infosOf(p.voxel, CH_PARTICLE_OBJECT_INFOS);
            EXPECT_EQ(infos.getPreviewFaceCount(), int(kept.size()));
            // Particle g of the file is kept where g * budget / total steps up.
            int64_t g = 0;
            size_t next = 0;
            for (int i = 0; i < preview; ++i) {
                AlembicVoxel* r = f.getReader(i);
                if (!(r->getFlags() & VF_PARTICLES)) continue;
                const ObjectInfo o = infos.get(r->objectInfoIndex);
                MeshVoxel* full = f.getVoxel(r->isInstance() ? r->instanceOf : i, nullptr);
                ASSERT_NE(full, nullptr) << what;
                const std::vector<Vector> local = values<Vector>(full, CH_PARTICLE_POSITIONS);
                EXPECT_EQ(o.numVertices, int(local.size())) << what;
                EXPECT_EQ(o.previewFaceBegin, int(next)) << what;
                MeshVoxel* own = f.getVoxel(i, nullptr);
                TransformKey x;
                ASSERT_TRUE(own->getTransform(x, 0.0f));
                for (size_t j = 0; j < local.size(); ++j, ++g) {
                    // A particle is skipped unless g * budget / total steps up at g. With 10
                    // particles and budget 4, that keeps 2, 4, 7 and 9.
                    if (g * budget / total == (g + 1) * budget / total) continue;
                    ASSERT_LT(next, kept.size()) << what;
                    const Vector w = toWorld(x, local[j]);
                    ASSERT_NEAR(kept[next].x, w.x, 1e-4f) << what << " particle " << g;
                    ASSERT_NEAR(kept[next].y, w.y, 1e-4f) << what;
                    ASSERT_NEAR(kept[next].z, w.z, 1e-4f) << what;
                    ++next;
                }
                // Each object's run ends where its last kept particle was counted.
                EXPECT_EQ(o.previewFaceEnd, int(next)) << what;
                f.releaseVoxel(own, nullptr);
                f.releaseVoxel(full, nullptr);
            }
            EXPECT_EQ(next, kept.size()) << what;
        }
    }
}
