// The hair and particle readers: curves and points as hair and particle
// voxels, their widths, radii, velocities, map and colour sets and boxes,
// and the counts they refuse; over a shared archive and builder-made ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_hair.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/alembic_particle.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/foundation/temp_dir.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// Deletes with plain delete, so a unique_ptr can own the voxels that build() takes straight from a
// reader's readVoxel. Voxels from the file's getVoxel go back through releaseVoxel instead.
struct VoxelDeleter {
    void operator()(MeshVoxel* v) const { delete v; }
};
using VoxelPtr = std::unique_ptr<MeshVoxel, VoxelDeleter>;

// Copies a channel's elements out as T values, numElements × (elementSize / sizeof(T)) of them.
// Four hair points of three floats each give 12 floats. A null channel gives an empty vector, so a
// check against a missing channel fails instead of crashing.
template <class T>
std::vector<T> valuesOf(const MeshChannel* c)
{
    if (!c) return {};
    const T* p = static_cast<const T*>(c->data);
    return std::vector<T>(p, p + c->numElements * (c->elementSize / int(sizeof(T))));
}

// Two strands of two points each along x.
const std::vector<float> kStrandPoints{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};

// Writes archives built from object specs into the fixture's temporary folder. files_ numbers
// them, so several writes in one test never overwrite each other.
class HairParticleTest : public TempDirTest {
protected:
    std::string write(std::vector<ObjectSpec> objects)
    {
        const std::vector<uint8_t> bytes = buildArchive(archiveOf(std::move(objects)));
        const std::string file = path("built" + std::to_string(++files_) + ".abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }
    // The voxel of reader index at t over dt, built directly.
    static VoxelPtr build(AlembicMeshFile& f, int index, double t = 0.0, float dt = 0.5f)
    {
        // Calls the reader's readVoxel with the same index, so anything it throws reaches the
        // caller. expectRefused and the damaged-block test rely on that.
        return VoxelPtr(f.getReader(index)->readVoxel(index, t, dt));
    }
    // Building voxel index fails with a message that holds reason.
    static void expectRefused(AlembicMeshFile& f, int index, const std::string& reason)
    {
        // A build that returns at all counts as a failure. The thrown message only has to hold
        // reason somewhere, so any text around it does not matter.
        try {
            build(f, index);
            ADD_FAILURE() << "built voxel " << index;
        } catch (const ExceptionMsg& m) {
            EXPECT_NE(std::string(m.getMessage()).find(reason), std::string::npos) << m.getMessage();
        }
    }
    int files_ = 0;
};

} // namespace

// On the shared collapsing archive, every hair voxel is one strand over all its points. Its
// constant width is read as a diameter, so 0.1 becomes a radius of 0.05 times the hair width
// scale: 0.05 at scale 1, 0.1 at scale 2.
TEST(AlembicHairReader, CollapsedCurvesGetTheirConstantWidthHalved)
{
    for (float scale : {1.0f, 2.0f}) {
        AlembicMeshFile f;
        f.setHairWidthScale(scale);
        ErrorChain err;
        ASSERT_TRUE(f.openObjectPath(dataPath("usd/testUsdAbcXformPrimCollapsing.abc").c_str(), "", &err))
            << errorText(err);
        int hair = 0;
        for (int i = 0; i < f.getNumVoxels(); ++i) {
            // Only voxels flagged as hair are checked; the archive's other voxels are skipped.
            if (!(f.getVoxelFlags(i) & VF_HAIR)) continue;
            ++hair;
            MeshVoxel* v = f.getVoxel(i, nullptr);
            ASSERT_NE(v, nullptr) << i;
            const auto counts = valuesOf<int>(v->getChannel(CH_HAIR_STRANDS));
            const MeshChannel* points = v->getChannel(CH_HAIR_VERTICES);
            ASSERT_NE(points, nullptr);
            // There is one strand whose count is every point, and the points channel depends on
            // the strand channel.
            ASSERT_EQ(counts.size(), 1u);
            EXPECT_EQ(counts[0], points->numElements);
            EXPECT_EQ(points->depId, CH_HAIR_STRANDS);
            // One stored width of 0.1 (a diameter) for all 19 points.
            const auto widths = valuesOf<float>(v->getChannel(CH_HAIR_WIDTHS));
            ASSERT_EQ(int(widths.size()), points->numElements);
            for (float w : widths) EXPECT_FLOAT_EQ(w, 0.05f * scale);
            // The material and object id channels each hold a single value: the reader's first
            // material id and its object id.
            EXPECT_EQ(valuesOf<int>(v->getChannel(CH_HAIR_MATERIAL_IDS)),
                      std::vector<int>{f.getReader(i)->firstMaterialId});
            EXPECT_EQ(valuesOf<int>(v->getChannel(CH_HAIR_OBJECT_ID)), std::vector<int>{f.getReader(i)->objectId});
            EXPECT_EQ(f.getReader(i)->getPrimitiveCount(0.0), 1);
            StaticBox box;
            f.getVoxelBBox(box, i);
            EXPECT_FALSE(box.isEmpty());
            // Voxels from getVoxel are handed back through releaseVoxel rather than deleted.
            f.releaseVoxel(v, nullptr);
        }
        // At least one hair voxel must exist, and the file's hairCount must equal the hair voxels
        // met in the loop.
        EXPECT_GE(hair, 1);
        EXPECT_EQ(f.hairCount, hair);
    }
}

// Four curve objects share the same two strands: per-point widths of 0.2, a .radius of 0.3 under
// the arbitrary parameters, no widths at all, and three widths for four points.
TEST_F(HairParticleTest, HairWidthsBySourceAndScale)
{
    const std::string file =
        write({curvesObject("perPoint", {kStrandPoints}, {2, 2}, {floatArray("width", 1, {{0.2f, 0.2f, 0.2f, 0.2f}}, "geoScope=vtx")}),
               curvesObject("radius", {kStrandPoints}, {2, 2},
                            {arbGeomParams({floatArray(".radius", 1, {{0.3f, 0.3f, 0.3f, 0.3f}}, "geoScope=vtx")})}),
               curvesObject("none", {kStrandPoints}, {2, 2}),
               curvesObject("wrongCount", {kStrandPoints}, {2, 2}, {floatArray("width", 1, {{0.2f, 0.2f, 0.2f}})})});
    // Expected radius per reader and scale. Width 0.2 halves to 0.1, the radius 0.3 is kept, and
    // both the missing and the miscounted widths fall back to 1.0. A scale of 2 doubles each
    // value.
    const struct {
        float scale;
        float widths[4];   // per reader
    } cases[] = {{1.0f, {0.1f, 0.3f, 1.0f, 1.0f}}, {2.0f, {0.2f, 0.6f, 2.0f, 2.0f}}};
    for (const auto& c : cases) {
        AlembicMeshFile f;
        f.setHairWidthScale(c.scale);
        ASSERT_TRUE(f.open(file.c_str()));
        ASSERT_EQ(f.getNumVoxels(), 5);   // four readers and the preview
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(f.getReader(i)->getName().cStr());
            VoxelPtr v = build(f, i);
            ASSERT_TRUE(v);
            EXPECT_EQ(valuesOf<float>(v->getChannel(CH_HAIR_WIDTHS)), std::vector<float>(4, c.widths[i]));
            // The stored box (-1, 1) where the file has widths and they are
            // not scaled; else the precise box: the points grown by the
            // largest width.
            StaticBox box;
            f.getVoxelBBox(box, i);
            // At scale 1, every reader except the one without widths keeps the stored (-1, 1) box.
            // The others take the precise box, the unit square of points grown by the radius. For
            // example, scale 2 on the radius reader gives pmin.x -0.6 and pmax.y 1.6.
            if (c.scale == 1.0f && i != 2) {
                EXPECT_EQ(box.pmin.x, -1.0f);
                EXPECT_EQ(box.pmax.y, 1.0f);
            } else {
                EXPECT_FLOAT_EQ(box.pmin.x, -c.widths[i]);
                EXPECT_FLOAT_EQ(box.pmax.y, 1.0f + c.widths[i]);
            }
        }
    }

    // Hair never instanced: the box grows by 5% of its extent on each side.
    AlembicMeshFile f;
    // With version 263 and noHairInstancing set, reader 0's stored box grows by 5% of its extent.
    // The range -1..1 is 2 wide, so 0.1 is added on each side, giving -1.1..1.1.
    MeshFileParams p;
    p.version = 263;
    p.noHairInstancing = 1;
    f.setParams(&p);
    ASSERT_TRUE(f.open(file.c_str()));
    StaticBox box;
    f.getVoxelBBox(box, 0);
    EXPECT_FLOAT_EQ(box.pmin.x, -1.1f);
    EXPECT_FLOAT_EQ(box.pmax.x, 1.1f);
}

// Curve velocities land in the voxel multiplied by the interval dt, whether they come from
// position differences or from stored values.
TEST_F(HairParticleTest, HairVelocitiesStoredOrFromPositions)
{
    std::vector<float> moved = kStrandPoints;
    for (size_t i = 0; i < moved.size(); i += 3) moved[i + 2] += 2.0f;   // z + 2 per second
    const std::string file = write(
        {curvesObject("animated", {kStrandPoints, moved}, {2, 2}),
         curvesObject("stored", {kStrandPoints}, {2, 2},
                      {floatArray(".velocities", 3, {std::vector<float>(12, 4.0f)}, "interpretation=vector")})});
    AlembicMeshFile f;
    ASSERT_TRUE(f.open(file.c_str()));
    // This is the channel id of the "velocity" colour set. The assertion checks, through the sum,
    // that findColorSetIndex did not return a negative index.
    const int velocityMap = CH_MAP_VERTICES + f.findColorSetIndex("velocity");
    ASSERT_GE(velocityMap, CH_MAP_VERTICES);

    // With dt 0.5, the z change of 2 per second gives a z velocity of 2 × 0.5 = 1 at each point,
    // and 0 in x and y.
    VoxelPtr animated = build(f, 0, 0.0, 0.5f);
    ASSERT_TRUE(animated);
    const auto m = valuesOf<float>(animated->getChannel(CH_HAIR_VELOCITIES));
    ASSERT_EQ(m.size(), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(m[i], i % 3 == 2 ? 1.0f : 0.0f) << i;
    EXPECT_EQ(animated->getChannel(velocityMap), nullptr);   // no stored velocities, no "velocity" set

    VoxelPtr stored = build(f, 1, 0.0, 0.5f);
    ASSERT_TRUE(stored);
    const MeshChannel* v = stored->getChannel(CH_HAIR_VELOCITIES);
    // Stored velocities of 4 times dt 0.5 give 2 in every component.
    EXPECT_EQ(valuesOf<float>(v), std::vector<float>(12, 2.0f));
    const MeshChannel* map = stored->getChannel(velocityMap);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->data, v->data);   // shared, owned by the velocity channel
    // The shared map carries only the per-vertex flag, with no ownership flag, and follows the
    // strands.
    EXPECT_EQ(map->flags, uint32_t(CHF_PER_VERTEX));
    EXPECT_EQ(map->depId, CH_HAIR_STRANDS);
}

// badCounts has strand counts adding to 5 over 4 points. The second object carries uv (8 floats, 4
// pairs) and Cd (12 floats, 4 colours), which fit the 4 points. uvShort (3 pairs) and Cs (3
// colours) do not fit.
TEST_F(HairParticleTest, HairStrandCountsAndUvSetsMustFitThePoints)
{
    const std::string file = write(
        {curvesObject("badCounts", {kStrandPoints}, {2, 3}),
         curvesObject("uvs", {kStrandPoints}, {2, 2},
                      {floatArray("uv", 2, {{0, 0, 1, 0, 0, 1, 1, 1}}, "geoScope=vtx"),
                       floatArray("uvShort", 2, {{0, 0, 1, 0, 0, 1}}, "geoScope=vtx"),
                       arbGeomParams({floatArray("Cd", 3, {std::vector<float>(12, 0.5f)}, "geoScope=vtx;interpretation=rgb"),
                                      floatArray("Cs", 3, {std::vector<float>(9, 0.5f)}, "geoScope=vtx;interpretation=rgb")})})});
    AlembicMeshFile f;
    ASSERT_TRUE(f.open(file.c_str()));

    // Counts that do not add up to the points: a damaged sample, no voxel.
    expectRefused(f, 0, "the curves have 5 points, P holds 4");

    const AlembicVoxel* r = f.getReader(1);
    // Both UV set names stay on the reader even though uvShort is left out of the voxel, so uv
    // keeps map index 0 and uvShort keeps index 1.
    ASSERT_EQ(r->uvSetNames.count, 2);
    VoxelPtr v = build(f, 1);
    ASSERT_TRUE(v);
    // The 2-float UVs come back widened to three floats with z 0: (1,0) becomes (1,0,0).
    EXPECT_EQ(valuesOf<float>(v->getChannel(CH_MAP_VERTICES + 0)),
              (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(v->getChannel(CH_MAP_VERTICES + 1), nullptr);   // "uvShort": 3 values for 4 points
    const MeshChannel* cd = v->getChannel(CH_MAP_VERTICES + f.findColorSetIndex("Cd"));
    EXPECT_EQ(valuesOf<float>(cd), std::vector<float>(12, 0.5f));
    // Per point, following the strands as the points and UV sets do.
    for (const MeshChannel* c : {cd, static_cast<const MeshChannel*>(v->getChannel(CH_MAP_VERTICES + 0))}) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->depId, CH_HAIR_STRANDS);
        // The ownership flag is masked off, so the check holds whether or not the channel owns its
        // data.
        EXPECT_EQ(c->flags & ~uint32_t(CHF_OWNS_DATA), uint32_t(CHF_PER_VERTEX));
    }
    EXPECT_EQ(v->getChannel(CH_MAP_VERTICES + f.findColorSetIndex("Cs")), nullptr);
    // What was left out, named once for the reader.
    EXPECT_EQ(errorText(f.getReader(1)->leftOutNote),
              "colour set \"Cs\" holds 3 values, not one for each of the 4 points: left out | "
              "UV set \"uvShort\" holds 3 values, not one for each of the 4 points: left out");
}

// Particles: three points at (0,0,0), (2,0,0) and (0,2,0), with radii from .widths, .radius,
// nothing, or one constant width. Each case runs at particle size scales 1 and 3.
TEST_F(HairParticleTest, ParticleRadiiVelocitiesAndSets)
{
    const std::vector<float> pts{0, 0, 0, 2, 0, 0, 0, 2, 0};
    const std::string file = write(
        {pointsObject("widths", {pts},
                      {floatArray(".widths", 1, {{1.0f, 1.0f, 1.0f}}, "geoScope=vtx"),
                       floatArray(".velocities", 3, {{1, 0, 0, 0, 1, 0, 0, 0, 1}}, "interpretation=vector"),
                       arbGeomParams({floatArray("Cd", 3, {std::vector<float>(9, 0.25f)}, "geoScope=vtx;interpretation=rgb")})}),
         pointsObject("radius", {pts}, {arbGeomParams({floatArray(".radius", 1, {{0.25f, 0.25f, 0.25f}})})}),
         pointsObject("none", {pts}),
         // One width for every particle.
         pointsObject("constant", {pts}, {floatArray(".widths", 1, {{1.5f}}, "geoScope=con")})});
    for (float scale : {1.0f, 3.0f}) {
        AlembicMeshFile f;
        f.setParticleSizeScale(scale);
        ASSERT_TRUE(f.open(file.c_str()));
        ASSERT_EQ(f.getNumVoxels(), 5);   // four readers and the preview
        // particleCount counts the four particle readers.
        EXPECT_EQ(f.particleCount, 4);
        // The widths of 1 halve to 0.5, the .radius of 0.25 is kept, no source falls back to 1,
        // and the single width 1.5 gives 0.75 for all three points. Each value is then multiplied
        // by the scale.
        const float radii[4] = {0.5f * scale, 0.25f * scale, scale, 0.75f * scale};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(f.getReader(i)->getName().cStr());
            // The flags are exactly VF_PARTICLES; default params add no instance flag.
            EXPECT_EQ(f.getVoxelFlags(i), uint32_t(VF_PARTICLES));
            EXPECT_EQ(f.getReader(i)->getPrimitiveCount(0.0), 3);
            VoxelPtr v = build(f, i, 0.0, 0.5f);
            ASSERT_TRUE(v);
            const MeshChannel* r = v->getChannel(CH_PARTICLE_WIDTHS);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->flags & ~uint32_t(CHF_OWNS_DATA), uint32_t(CHF_PER_PARTICLE));
            EXPECT_EQ(valuesOf<float>(r), std::vector<float>(3, radii[i]));
            EXPECT_EQ(valuesOf<int>(v->getChannel(CH_PARTICLE_MATERIAL_IDS)),
                      std::vector<int>(3, f.getReader(i)->firstMaterialId));
            // Velocities only where there are some.
            const MeshChannel* vel = v->getChannel(CH_PARTICLE_VELOCITIES);
            if (i == 0) {
                // Stored velocities times dt 0.5: each unit axis becomes 0.5.
                EXPECT_EQ(valuesOf<float>(vel), (std::vector<float>{0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f}));
                const MeshChannel* map = v->getChannel(CH_MAP_VERTICES + f.findColorSetIndex("velocity"));
                ASSERT_NE(map, nullptr);
                EXPECT_EQ(map->data, vel->data);
                // The velocity map shares the velocity data and carries only the per-particle
                // flag, with no ownership flag.
                EXPECT_EQ(map->flags, uint32_t(CHF_PER_PARTICLE));
                EXPECT_EQ(valuesOf<float>(v->getChannel(CH_MAP_VERTICES + f.findColorSetIndex("Cd"))),
                          std::vector<float>(9, 0.25f));
            } else {
                EXPECT_EQ(vel, nullptr);
            }
            // Precise boxes grow by the largest radius.
            StaticBox box;
            f.getVoxelBBox(box, i);
            // Scale 1 keeps the stored box, except for the reader without radii. The precise box
            // spans x 0..2 grown by the radius; scale 3 on the widths reader gives -1.5..3.5.
            if (scale == 1.0f && i != 2) {
                EXPECT_EQ(box.pmin.x, -1.0f);   // the stored box
            } else {
                EXPECT_FLOAT_EQ(box.pmin.x, -radii[i]);
                EXPECT_FLOAT_EQ(box.pmax.x, 2.0f + radii[i]);
            }
        }
    }
}

// With instancing on and version 260, the second of two equal objects is flagged as an instance. A
// preview build of the first is checked for its exact channel list.
TEST_F(HairParticleTest, PreviewBuildsHoldPointsOnlyAndInstancesTheirSource)
{
    // Equal objects of one kind per file (built archives give every object
    // the same digest).
    const std::string hairFile = write({curvesObject("a", {kStrandPoints}, {2, 2}), curvesObject("b", {kStrandPoints}, {2, 2})});
    const std::string pointsFile = write({pointsObject("p", {{0, 0, 0}}), pointsObject("q", {{0, 0, 0}})});
    const std::vector<int> hairIds{CH_HAIR_VERTICES, CH_HAIR_STRANDS, CH_TRANSFORMS, CH_INSTANCE_LIST};
    const std::vector<int> particleIds{CH_PARTICLE_POSITIONS, CH_PARTICLE_WIDTHS, CH_TRANSFORMS, CH_INSTANCE_LIST};
    for (const std::string* file : {&hairFile, &pointsFile}) {
        const bool hair = file == &hairFile;
        AlembicMeshFile f;
        MeshFileParams p;
        p.version = 260;
        p.instancing = 1;
        f.setParams(&p);
        ASSERT_TRUE(f.open(file->c_str()));
        ASSERT_EQ(f.getNumVoxels(), 3);   // two readers and the preview
        EXPECT_EQ(f.getVoxelFlags(1), uint32_t((hair ? VF_HAIR : VF_PARTICLES) | VF_INSTANCE));
        VoxelPtr instance = build(f, 1);
        ASSERT_TRUE(instance);
        // The instance voxel is exactly two channels: its transform, then the voxel reference.
        ASSERT_EQ(instance->numChannels, 2);
        EXPECT_EQ(instance->channels[0].id, CH_TRANSFORMS);
        EXPECT_EQ(instance->channels[1].id, CH_VOXEL_REFERENCE);

        // buildingPreview is set through editOptions only after the instance was built without it.
        f.editOptions().buildingPreview = 1;
        VoxelPtr v = build(f, 0);
        ASSERT_TRUE(v);
        std::vector<int> ids;
        for (int c = 0; c < v->numChannels; ++c) ids.push_back(v->channels[c].id);
        // The preview voxel holds only the points, strands or radii, transforms and the instance
        // list, in this order.
        EXPECT_EQ(ids, hair ? hairIds : particleIds);
    }
}

// Every shared archive opens and builds every voxel, or fails with a reason.
TEST(AlembicHairParticle, EverySharedArchiveBuildsEveryVoxel)
{
    // Gathers every archive of the three shared folders.
    std::vector<std::string> files;
    for (const char* folder : {"usd", "core", "malformed"})
        for (const std::string& f : archivesIn(folder)) files.push_back(f);
    int hair = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        AlembicMeshFile f;
        ErrorChain err;
        // An archive that does not open must leave an error with some text; it is then skipped.
        if (!f.openObjectPath(file.c_str(), "", &err)) {
            EXPECT_TRUE(err.isError());
            EXPECT_FALSE(errorText(err).empty());
            continue;
        }
        // Hair and particles of the valid archives all build; the mesh
        // reader refuses some garbage meshes (null, no crash).
        const bool valid = file.find("/malformed/") == std::string::npos;
        for (int i = 0; i < f.getNumVoxels(); ++i) {
            const uint32_t flags = f.getVoxelFlags(i);
            const bool points = (flags & (VF_HAIR | VF_PARTICLES)) != 0;
            hair += (flags & VF_HAIR) != 0;
            StaticBox box;
            // The box is asked for every voxel, before the build and whatever its outcome.
            f.getVoxelBBox(box, i);
            MeshVoxel* v = f.getVoxel(i, nullptr);
            if (valid && points) {
                EXPECT_NE(v, nullptr) << i;
            }
            f.releaseVoxel(v, nullptr);
        }
    }
    EXPECT_GE(hair, 2);   // the collapsed curves and py-curves1
}

// Widths, velocities and UVs the object has but whose sample cannot be read
// (a data block claiming 2^32 bytes), and values that hold one per point by
// their nature but whose count is not the points' (also values without
// points), fail the build with the reason.
TEST_F(HairParticleTest, PointValuesThatCannotBeReadOrDoNotFitFailTheBuild)
{
    // The values are chosen apart from every other block's, so the block made to claim 2^32 bytes
    // is the one holding them.
    const std::vector<float> widths{0.625f, 0.75f, 0.875f, 0.9375f}, velocities(12, 41.5f),
        uvs{51.5f, 0, 52.5f, 0, 53.5f, 0, 54.5f, 0}, radii{0.3125f, 0.4375f, 0.5625f};
    const std::vector<float> pts{0, 0, 0, 2, 0, 0, 0, 2, 0};
    // Points whose second sample (at time 1) has no positions while its ids
    // and velocities hold six values.
    const std::vector<uint64_t> threeIds{0, 1, 2}, sixIds{0, 1, 2, 3, 4, 5};
    // P has three points in sample 0 and none in sample 1, while the ids and velocities hold
    // values in both samples. Read at t 1, six ids meet zero points.
    ObjectSpec emptied = schemaObject(
        "emptied", "AbcGeom_Points_v1", ".geom",
        {selfBounds(), floatArray("P", 3, {pts, {}}, "geoScope=vtx;interpretation=point"),
         arrayProperty(".pointIds", PodType::Uint64, 1, {valueBytes(threeIds), valueBytes(sixIds)}),
         floatArray(".velocities", 3, {std::vector<float>(9, 1.0f), std::vector<float>(18, 1.0f)},
                "interpretation=vector")});
    // Each case has a label, the object, the bytes whose block is damaged, the expected reason and
    // the time read.
    const struct {
        const char* what;
        ObjectSpec object;
        std::vector<uint8_t> damaged;   // empty: nothing damaged
        std::string reason;
        double t;
    } cases[] = {
        {"hair widths", curvesObject("w", {kStrandPoints}, {2, 2}, {floatArray("width", 1, {widths}, "geoScope=vtx")}),
         valueBytes(widths), "", 0.0},
        {"hair velocities",
         curvesObject("v", {kStrandPoints}, {2, 2}, {floatArray(".velocities", 3, {velocities}, "interpretation=vector")}),
         valueBytes(velocities), "", 0.0},
        {"hair uvs", curvesObject("u", {kStrandPoints}, {2, 2}, {floatArray("uv", 2, {uvs}, "geoScope=vtx")}),
         valueBytes(uvs), "", 0.0},
        {"particle radii", pointsObject("r", {pts}, {arbGeomParams({floatArray(".radius", 1, {radii})})}),
         valueBytes(radii), "", 0.0},
        {"particle widths of another count", pointsObject("w", {pts}, {floatArray(".widths", 1, {{1.0f, 1.0f}})}), {},
         "sample 0 of .widths holds 2 values for the 3 points", 0.0},
        {"particle velocities of another count",
         pointsObject("v", {pts}, {floatArray(".velocities", 3, {{1, 0, 0, 0, 1, 0}}, "interpretation=vector")}), {},
         "sample 0 of .velocities holds 2 values for the 3 points", 0.0},
        {"particle ids of another count",
         schemaObject("i", "AbcGeom_Points_v1", ".geom",
                      {selfBounds(), floatArray("P", 3, {pts}, "geoScope=vtx;interpretation=point"),
                       arrayProperty(".pointIds", PodType::Uint64, 1, {valueBytes(sixIds)})}),
         {}, "sample 0 of .pointIds holds 6 values for the 3 points", 0.0},
        {"ids and velocities without positions", emptied, {}, "sample 1 of .pointIds holds 6 values for the 0 points",
         1.0},
        {"hair velocities of another count",
         curvesObject("h", {kStrandPoints}, {2, 2}, {floatArray(".velocities", 3, {{1, 0, 0}}, "interpretation=vector")}),
         {}, "sample 0 of .velocities holds 1 value for the 4 points", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = buildArchive(archiveOf({c.object}));
        // Only cases that name bytes get a block made to claim 2^32 bytes. The others fail on
        // their value counts alone.
        if (!c.damaged.empty()) {
            ASSERT_TRUE(claimDataBlockSize(bytes, c.damaged, uint64_t(1) << 32));
        }
        const std::string file = path("damaged" + std::to_string(++files_) + ".abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        AlembicMeshFile f;
        ASSERT_TRUE(f.open(file.c_str()));
        try {
            // Only the emptied object is read at time 1; the rest are read at 0.
            build(f, 0, c.t);
            ADD_FAILURE() << "built the voxel";
        } catch (const ExceptionMsg& m) {
            // Every damaged block fails with the same reason: a read past the end of the file.
            const std::string reason = c.reason.empty() ? "past the end of the file" : c.reason;
            EXPECT_NE(std::string(m.getMessage()).find(reason), std::string::npos) << m.getMessage();
        }
    }
}
