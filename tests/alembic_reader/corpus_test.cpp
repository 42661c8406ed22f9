// Real archives: every valid one opens and walks completely with values as
// their writers and baselines give them; the HDF5 ones and the hostile ones
// end in a clear error or a correct read.
#include <gtest/gtest.h>

#include "tests/alembic_reader/archive_walk.h"
#include "tests/alembic_reader/test_data.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

std::string text(const ErrorChain& e) { return errorText(e); }

// A failed open is recorded without stopping the test, and the returned archive is then used as
// is, so later checks fail too.
AlembicArchive openTestArchive(const std::string& relative)
{
    AlembicArchive a;
    ErrorChain err;
    EXPECT_EQ(AlembicArchive::openBytes(readBytes(dataPath(relative)), a, &err), ArchiveOpenStatus::Opened)
        << relative << ": " << text(err);
    return a;
}

// Every path element but the last names a nested compound; the last names the leaf, read as an
// array or a scalar depending on P. Failures are not fatal, so a default property may be returned.
template <class P>
P property(const AlembicArchive& a, const std::string& object, const std::vector<std::string>& path)
{
    ArchiveObject o;
    EXPECT_FALSE(a.findObject(object, o)) << object;
    PropertyCompound c = o.properties();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        PropertyCompound sub;
        EXPECT_FALSE(c.compound(path[i], sub)) << path[i];
        c = sub;
    }
    P p;
    ErrorChain err;
    if constexpr (std::is_same_v<P, ArrayProperty>) err = c.array(path.back(), p);
    else err = c.scalar(path.back(), p);
    EXPECT_FALSE(err) << text(err);
    return p;
}

// The pod width must equal sizeof(T) before each value is copied out by index; the sample's value
// count sets the result's length.
template <class T, class P>
std::vector<T> values(const P& p, uint64_t index)
{
    SampleView s;
    ErrorChain err = p.readSample(index, s);
    EXPECT_FALSE(err) << text(err);
    EXPECT_EQ(podBytes(s.pod()), sizeof(T));
    std::vector<T> out(size_t(s.valueCount()));
    for (uint64_t i = 0; i < s.valueCount(); ++i) out[size_t(i)] = s.value<T>(i);
    return out;
}

// Files whose path contains "/prman-" are HDF5 and must fail with that status and its message;
// every other file must open, walk without error and have no key mismatches. The minimum of 20
// guards against an empty or missing data directory.
TEST(AlembicCorpus, ValidArchivesWalkCompletelyAndEveryKeyMatches)
{
    std::vector<std::string> files = archivesIn("usd");
    for (const std::string& f : archivesIn("core")) files.push_back(f);
    ASSERT_GE(files.size(), 20u);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        AlembicArchive a;
        ErrorChain err;
        const ArchiveOpenStatus st = AlembicArchive::openBytes(readBytes(f), a, &err);
        if (f.find("/prman-") != std::string::npos) {
            EXPECT_EQ(st, ArchiveOpenStatus::Hdf5Archive);
            EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_HDF5);
            EXPECT_NE(text(err).find("HDF5-based Alembic archives are not supported; re-export with the Ogawa back end"),
                      std::string::npos) << text(err);
            continue;
        }
        ASSERT_EQ(st, ArchiveOpenStatus::Opened) << text(err);
        // Every valid file here has format version 0 and writer version of at least 9999.
        EXPECT_EQ(a.formatVersion(), 0);
        EXPECT_GE(a.writerVersion(), 9999);
        WalkCounts counts;
        err = walkArchive(a, counts);
        EXPECT_FALSE(err) << text(err);
        EXPECT_GE(counts.objects, 2u);
        EXPECT_EQ(counts.badKeys, 0u);
    }
}

TEST(AlembicCorpus, IndexedTextureCoordinatesMatchTheBaseline)
{
    AlembicArchive a = openTestArchive("usd/indexedTextureCoordinates.abc");
    const auto uv = values<float>(property<ArrayProperty>(a, "/Cube/CubeShape", {".geom", "uv", ".vals"}), 0);
    // 28 floats make 14 UV pairs; the 24 indices below are 6 faces times 4 corners, all below 14.
    const float expected[28] = {0.9999134f, 0.25004348f, 0.7499567f, 0.2500434f, 0.74995667f, 0.50000006f,
                                0.9999133f, 0.5000001f, 0.25004333f, 0.25004333f, 0.25004333f, 0.000086587555f,
                                0.000086587555f, 0.000086587555f, 0.000086587555f, 0.25004333f, 0.25004333f,
                                0.50000006f, 0.5f, 0.50000006f, 0.50000006f, 0.25004336f, 0.000086587555f,
                                0.50000006f, 0.000086587555f, 0.7499568f, 0.25004333f, 0.7499568f};
    ASSERT_EQ(uv.size(), 28u);
    for (size_t i = 0; i < 28; ++i) EXPECT_FLOAT_EQ(uv[i], expected[i]) << i;
    const auto indices = values<uint32_t>(property<ArrayProperty>(a, "/Cube/CubeShape", {".geom", "uv", ".indices"}), 0);
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 11, 12, 13, 8, 11, 8, 4, 7, 9, 2,
                                              1, 10}));
    const auto faces = values<int32_t>(property<ArrayProperty>(a, "/Cube/CubeShape", {".geom", ".faceIndices"}), 0);
    // 24 corner indices over the cube's 8 vertices, 0 to 7.
    EXPECT_EQ(faces, (std::vector<int32_t>{2, 3, 1, 0, 6, 7, 3, 2, 4, 5, 7, 6, 0, 1, 5, 4, 0, 4, 6, 2, 5, 1, 3, 7}));

    ArchiveObject shape;
    ASSERT_FALSE(a.findObject("/Cube/CubeShape", shape));
    EXPECT_EQ(shape.metadata().get("schema"), "AbcGeom_PolyMesh_v1");
    PropertyCompound geom;
    ASSERT_FALSE(shape.properties().compound(".geom", geom));
    ASSERT_NE(geom.find("P"), nullptr);
    EXPECT_EQ(geom.find("P")->interpretation(), "point");
    EXPECT_EQ(geom.find("uv")->metadata->get("sourceName"), "UVMap");
}

TEST(AlembicCorpus, CyclicSamplingOfTheCube)
{
    AlembicArchive a = openTestArchive("core/py-cube.abc");
    // Timing 0 is the uniform default with a single sample; the cube's transform uses timing 1.
    ASSERT_EQ(a.numTimings(), 2u);
    EXPECT_EQ(a.timing(0).kind(), SampleTimingKind::Uniform);
    EXPECT_EQ(a.timing(0).maxSample(), 1u);
    const SampleTiming& cyc = a.timing(1);
    EXPECT_EQ(cyc.kind(), SampleTimingKind::Cyclic);
    EXPECT_EQ(cyc.maxSample(), 3u);
    EXPECT_EQ(cyc.period(), 3.0);

    const ScalarProperty vals = property<ScalarProperty>(a, "/cube1", {".xform", ".vals"});
    EXPECT_EQ(vals.info().timingIndex, 1u);
    EXPECT_EQ(vals.numSamples(), 3u);
    // With a period of 3.0, time 1.1 is nearest sample 0, rounds up to sample 1, and time 3.1
    // rounds down to sample 2.
    EXPECT_EQ(vals.timing().nearSample(1.1, 3).index, 0u);
    EXPECT_EQ(vals.timing().ceilSample(1.1, 3).index, 1u);
    EXPECT_EQ(vals.timing().floorSample(3.1, 3).index, 2u);
    for (uint64_t i = 0; i < 3; ++i) {
        const auto m = values<double>(vals, i);
        ASSERT_EQ(m.size(), 16u);
        const double d = i == 0 ? 1 : i == 1 ? 2 : 4;
        // Indices 0, 5, 10 and 15 (k % 5 == 0) are the diagonal of the 4×4 matrix, so each sample
        // is a uniform scale of 1, 2 and then 4.
        for (int k = 0; k < 16; ++k) EXPECT_EQ(m[size_t(k)], k % 5 == 0 ? d : 0.0) << i << " " << k;
    }
    EXPECT_EQ(values<uint8_t>(property<ScalarProperty>(a, "/cube1", {".xform", ".ops"}), 0),
              std::vector<uint8_t>{0x30});
    EXPECT_EQ(values<int32_t>(property<ArrayProperty>(a, "/cube1/cube1Shape", {".geom", ".faceCounts"}), 0),
              (std::vector<int32_t>{4, 4, 4, 4, 4, 4}));
    // 8 cube vertices times 3 coordinates gives 24 floats.
    EXPECT_EQ(values<float>(property<ArrayProperty>(a, "/cube1/cube1Shape", {".geom", "P"}), 0),
              (std::vector<float>{-1, -1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1, -1, 1, 1, -1}));
}

TEST(AlembicCorpus, AnimatedMeshSamplingAndRepeatedSamples)
{
    AlembicArchive a = openTestArchive("usd/testUsdAbcIsConstant.abc");
    ASSERT_EQ(a.numTimings(), 2u);
    const SampleTiming& t = a.timing(1);
    EXPECT_EQ(t.kind(), SampleTimingKind::Uniform);
    EXPECT_EQ(t.maxSample(), 240u);
    EXPECT_DOUBLE_EQ(t.period(), 1.0 / 24.0);
    EXPECT_DOUBLE_EQ(t.sampleTime(0), 1.0 / 24.0);
    // Sample i lies at (i + 1) / 24, so sample 239 falls at 10.0.
    EXPECT_DOUBLE_EQ(t.sampleTime(239), 240.0 / 24.0);
    // 0.5 is 12 / 24, exactly sample 11's time; a time slightly later must still round down to 11
    // and not move on.
    EXPECT_EQ(t.floorSample(0.5, 240).index, 11u);
    EXPECT_EQ(t.floorSample(0.5 + 1e-7, 240).index, 11u);

    // Find the animated mesh: P changes from sample 1 to 239.
    ArchiveObject top = a.top();
    bool found = false;
    // Each top-level child is taken as a transform whose first child may be a mesh; children
    // without a mesh or .geom are skipped, and only a P that changes is checked.
    for (size_t i = 0; i < top.numChildren(); ++i) {
        ArchiveObject xf, mesh;
        ASSERT_FALSE(top.child(i, xf));
        if (xf.numChildren() == 0 || xf.child(0, mesh)) continue;
        PropertyCompound geom;
        if (mesh.properties().compound(".geom", geom)) continue;
        ArrayProperty p;
        ASSERT_FALSE(geom.array("P", p));
        if (p.isConstant()) continue;
        found = true;
        EXPECT_EQ(p.numSamples(), 240u);
        // Sample 0 differs from sample 1 and every sample up to 239 is stored, so all 240 are
        // kept.
        EXPECT_EQ(p.info().firstChanged, 1u);
        EXPECT_EQ(p.info().lastChanged, 239u);
        EXPECT_EQ(p.info().storedSamples(), 240u);
        SampleView s0, s1, last, past;
        ASSERT_FALSE(p.readSample(0, s0));
        ASSERT_FALSE(p.readSample(1, s1));
        ASSERT_FALSE(p.readSample(239, last));
        ASSERT_FALSE(p.readSample(1000, past));  // clamped to the last sample
        EXPECT_EQ(s0.elementCount(), s1.elementCount());
        EXPECT_NE(s0.key(), s1.key());
        // A clamped read returns the same key and the same bytes as the last sample.
        EXPECT_EQ(last.key(), past.key());
        EXPECT_EQ(last.bytes(), past.bytes());
        ArrayProperty counts;
        ASSERT_FALSE(geom.array(".faceCounts", counts));
        // A constant property stores a single sample.
        EXPECT_TRUE(counts.isConstant());
        EXPECT_EQ(counts.info().storedSamples(), 1u);
    }
    EXPECT_TRUE(found);
}

TEST(AlembicCorpus, InstancesShowTheirSourceUnderTheirOwnPath)
{
    AlembicArchive a = openTestArchive("core/py-instance.abc");
    ArchiveObject obj, c, e;
    ASSERT_FALSE(a.findObject("/a", obj));
    EXPECT_EQ(obj.numChildren(), 2u);
    EXPECT_EQ(obj.childMetadata(1).get("isInstance"), "1");  // the raw header keeps the flag
    ASSERT_FALSE(obj.child("c", c));
    EXPECT_TRUE(c.isInstance());
    EXPECT_EQ(c.instanceSourcePath(), "/a/b");
    EXPECT_EQ(c.name(), "c");
    EXPECT_EQ(c.fullName(), "/a/c");
    EXPECT_EQ(c.properties().numProperties(), 0u);  // /a/b's, not the instance's own .instanceSource
    ASSERT_FALSE(a.findObject("/a/c/d/e", e));
    EXPECT_EQ(e.fullName(), "/a/c/d/e");
    EXPECT_FALSE(e.isInstance());
    ArchiveObject b;
    ASSERT_FALSE(a.findObject("/a/b", b));
    // Because the instance shows its source's properties, the two property digests must be equal.
    EXPECT_EQ(c.propertiesDigest(), b.propertiesDigest());

    AlembicArchive nested = openTestArchive("usd/nestedInstancing.abc");
    WalkCounts counts;
    // Nested instances must also walk without error.
    ASSERT_FALSE(walkArchive(nested, counts));
    ArchiveObject g;
    // This path runs through an instance, so it resolves only if lookups follow instance sources.
    ASSERT_FALSE(nested.findObject("/rootNode/instance0/f/g/b/bMesh", g));
    EXPECT_EQ(g.metadata().get("schema"), "AbcGeom_PolyMesh_v1");
}

TEST(AlembicCorpus, DigestsAndStringsOfTheHashArchive)
{
    AlembicArchive a = openTestArchive("core/py-hash.abc");
    ArchiveObject o[7];
    const char* paths[7] = {"/a", "/a/b", "/a/c", "/a/b/d", "/a/b/e", "/a/c/f", "/a/c/g"};
    for (int i = 0; i < 7; ++i) ASSERT_FALSE(a.findObject(paths[i], o[i])) << paths[i];
    EXPECT_EQ(o[4].propertiesDigest(), o[6].propertiesDigest());  // e == g
    EXPECT_EQ(o[2].propertiesDigest(), o[4].propertiesDigest());  // c == e
    EXPECT_EQ(o[0].propertiesDigest(), o[5].propertiesDigest());  // a == f
    EXPECT_NE(o[1].propertiesDigest(), o[3].propertiesDigest());  // b != d
    // g has a zero children digest while a's is not zero.
    EXPECT_TRUE(o[6].childrenDigest().isZero());
    EXPECT_FALSE(o[0].childrenDigest().isZero());

    SampleView s;
    ASSERT_FALSE(property<ScalarProperty>(a, "/a/b/d", {"othertestprop"}).readSample(0, s));
    std::vector<std::string> texts;
    ASSERT_FALSE(s.readStrings(texts));
    EXPECT_EQ(texts, std::vector<std::string>{"the othertestprop"});
    EXPECT_EQ(values<double>(property<ScalarProperty>(a, "/a/c/g", {".xform", ".vals"}), 0),
              (std::vector<double>{1, -1, 0}));
}

TEST(AlembicCorpus, ZeroSampleSchemasAndEmptyCompounds)
{
    AlembicArchive a = openTestArchive("core/py-particlesOut2.abc");
    const ArrayProperty p = property<ArrayProperty>(a, "/somePoints", {".geom", "P"});
    EXPECT_EQ(p.numSamples(), 0u);
    // P holds no samples, so reading index 0 must be an argument error, not damage.
    EXPECT_TRUE(p.info().scalarLike);
    SampleView s;
    const ErrorChain err = p.readSample(0, s);
    EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_ARGUMENT);

    AlembicArchive x = openTestArchive("core/py-xform1.abc");
    ArchiveObject g;
    ASSERT_FALSE(x.findObject("/a/b/c/d/e/f/g", g));
    PropertyCompound xf;
    ASSERT_FALSE(g.properties().compound(".xform", xf));
    // An empty compound still carries its schema metadata.
    EXPECT_EQ(xf.numProperties(), 0u);
    EXPECT_EQ(xf.metadata().get("schema"), "AbcGeom_Xform_v3");
}

TEST(AlembicCorpus, HostileArchivesGiveAnErrorOrACorrectRead)
{
    const std::vector<std::string> files = archivesIn("malformed");
    // A directory too small to hold the hostile set fails here rather than passing vacuously.
    ASSERT_GE(files.size(), 40u);
    int opened = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        AlembicArchive a;
        ErrorChain err;
        const ArchiveOpenStatus st = AlembicArchive::openBytes(readBytes(f), a, &err);
        // Any refusal to open must carry a real error with some text.
        if (st != ArchiveOpenStatus::Opened) {
            EXPECT_TRUE(err.isError());
            EXPECT_NE(text(err), "");
            continue;
        }
        ++opened;
        WalkCounts counts;
        WalkLimits limits;
        // The sample cap keeps files that claim huge sample counts from running without end.
        limits.maxSamples = 100000;
        err = walkArchive(a, counts, limits);
        // A walk may succeed, but any error it returns must be reported as damage.
        if (err) {
            EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED) << text(err);
        }
    }
    // At least 3 hostile files must open, so the walk itself is exercised and not only the open
    // checks.
    EXPECT_GE(opened, 3);
}

TEST(AlembicCorpus, ReadDimensionsThatDisagreeWithTheDataAreDamage)
{
    AlembicArchive a = openTestArchive("malformed/AbcCoreOgawa-fuzzer_ReadDimensions.abc");
    WalkCounts counts;
    const ErrorChain err = walkArchive(a, counts);
    EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED);
    // The error text must name the property at fault.
    EXPECT_NE(text(err).find(".animChans"), std::string::npos) << text(err);
}

TEST(AlembicCorpus, StringArrayReadsOnlyTheDeclaredTexts)
{
    AlembicArchive a = openTestArchive("malformed/AbcCoreOgawa-bad_strings_ogawa.abc");
    WalkCounts counts;
    ASSERT_FALSE(walkArchive(a, counts));
    // The .shaderNames array declares one text and carries four.
    bool seen = false;
    ArchiveObject top = a.top();
    for (size_t i = 0; i < top.numChildren(); ++i) {
        ArchiveObject o;
        ASSERT_FALSE(top.child(i, o));
        PropertyCompound m;
        if (o.properties().compound(".material", m)) continue;
        ArrayProperty names;
        if (m.array(".shaderNames", names)) continue;
        SampleView s;
        ASSERT_FALSE(names.readSample(0, s));
        std::vector<std::string> texts;
        ASSERT_FALSE(s.readStrings(texts));
        // Only the single declared text is returned, not the four that are stored.
        EXPECT_EQ(texts.size(), 1u);
        seen = true;
    }
    EXPECT_TRUE(seen);
}

} // namespace
