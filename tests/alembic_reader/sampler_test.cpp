// Samplers, time intervals, parameter dispatch and single-value readers over
// builder-made properties and the animated real archive.
#include <gtest/gtest.h>

#include <cmath>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/sampling/single_value.h"
#include "alembic_reader/schema/mesh_schema.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// Short form of errorText for the failure messages below.
std::string text(const ErrorChain& e) { return errorText(e); }

// make returns an error chain that tests false on success, so a refused record becomes a failed
// expectation; the timing is returned either way.
SampleTiming timingOf(double period, std::vector<double> times)
{
    SampleTiming t;
    EXPECT_FALSE(SampleTiming::make(period, std::move(times), 0, t));
    return t;
}

// The top compound of an archive whose top holds props (timing 0: sample i at
// time i).
struct Props {
    // Owns the opened archive; top is taken from it, so the archive is kept alongside for as long
    // as top is used.
    AlembicArchive archive;
    PropertyCompound top;
    explicit Props(std::vector<PropertySpec> props)
    {
        ArchiveSpec s;
        s.top.properties = std::move(props);
        archive = openBuilt(s);
        // If the built archive does not open, top stays default and the lookups below fail their
        // expectations.
        if (archive.isOpen()) top = archive.top().properties();
    }
    ArrayProperty array(const std::string& name) const
    {
        ArrayProperty p;
        // The lookup must succeed; on failure p stays a default, invalid property.
        EXPECT_FALSE(top.array(name, p)) << name;
        return p;
    }
    // The name must be one of the built properties, since find's result is dereferenced directly.
    const PropertyInfo& header(const std::string& name) const { return *top.find(name); }
};

template <class T>
PropertySpec array(const std::string& name, PodType pod, uint32_t extent, std::vector<std::vector<T>> samples,
                   const std::string& metadata = "")
{
    // Each sample's typed values are turned into raw bytes with valueBytes before arrayProperty
    // lays them out; a name with no samples gives a property with none.
    std::vector<std::vector<uint8_t>> bytes;
    for (auto& s : samples) bytes.push_back(valueBytes(s));
    PropertySpec p = arrayProperty(name, pod, extent, bytes);
    p.metadata = metadata;
    return p;
}

template <class T>
PropertySpec scalar(const std::string& name, PodType pod, uint32_t extent, std::vector<std::vector<T>> samples,
                    const std::string& metadata = "")
{
    std::vector<std::vector<uint8_t>> bytes;
    for (auto& s : samples) bytes.push_back(valueBytes(s));
    PropertySpec p = scalarProperty(name, pod, extent, bytes);
    p.metadata = metadata;
    return p;
}

// alpha is the weight of the ceil sample. A time within the tolerance of a sample snaps to it with
// alpha 0 (2.00005 to 2, 2.99995 to 3). Cyclic timing with period 3 puts sample 3 at 4 and sample
// 4 at 5, so 4.25 gives 3, 4 and 0.25. Acyclic timing claiming 10 samples over three times keeps
// the last stored time for samples past the end, so 5.0 maps to index 9.
TEST(SampleInterval, FloorCeilAndWeight)
{
    const SampleTiming uniform;  // sample i at time i
    const SampleTiming cyclic = timingOf(3.0, {1, 2, 3});
    const SampleTiming acyclic = timingOf(SampleTiming::kAcyclicPeriod, {0, 1, 2});
    const double nan = std::nan("");
    const struct {
        const char* what;
        const SampleTiming* timing;
        double t;
        uint64_t n;
        int64_t floor, ceil;
        double alpha;
    } cases[] = {
        {"on a sample", &uniform, 2.0, 5, 2, 2, 0.0},
        {"within the tolerance after", &uniform, 2.00005, 5, 2, 2, 0.0},
        {"half way", &uniform, 2.5, 5, 2, 3, 0.5},
        {"99.995% of the way", &uniform, 2.99995, 5, 3, 3, 0.0},
        {"before the first", &uniform, -1.0, 5, 0, 0, 0.0},
        {"after the last", &uniform, 10.0, 5, 4, 4, 0.0},
        {"one sample", &uniform, 0.5, 1, 0, 0, 0.0},
        {"no samples taken as one", &uniform, 0.5, 0, 0, 0, 0.0},
        {"not a number", &uniform, nan, 5, 0, 0, 0.0},
        {"plus infinity", &uniform, INFINITY, 5, 4, 4, 0.0},
        {"minus infinity", &uniform, -INFINITY, 5, 0, 0, 0.0},
        {"cyclic", &cyclic, 1.5, 6, 0, 1, 0.5},
        {"cyclic second cycle", &cyclic, 4.25, 6, 3, 4, 0.25},
        {"acyclic", &acyclic, 1.5, 3, 1, 2, 0.5},
        {"acyclic claiming more samples than times", &acyclic, 1.5, 10, 1, 2, 0.5},
        {"past the stored times", &acyclic, 5.0, 10, 9, 9, 0.0},
    };
    for (const auto& c : cases) {
        // Both outputs start at -1, so a case where findSampleInterval leaves them unset cannot
        // pass.
        int64_t f = -1, ce = -1;
        const double alpha = findSampleInterval(c.t, *c.timing, c.n, f, ce);
        EXPECT_EQ(f, c.floor) << c.what;
        EXPECT_EQ(ce, c.ceil) << c.what;
        EXPECT_DOUBLE_EQ(alpha, c.alpha) << c.what;
    }
}

TEST(SampleInterval, TransformKeyTakesRowsAndTheTranslationRow)
{
    // Rows 0 to 2 become a, b and c as floats, and the first three entries of row 3 become offs,
    // kept as doubles: 3.0000000001 survives exactly. m[1][3] = 7 must not show in b, which stays
    // (0, 1, 0).
    Imath::M44d m;
    m[3][0] = 1.0;
    m[3][1] = 2.0;
    m[3][2] = 3.0000000001;
    m[0][1] = 0.5;  // row 0 is the image of the x axis
    m[1][3] = 7.0;  // the fourth column is not read
    TransformKey k;
    toTransformKey(m, k);
    EXPECT_EQ(k.m.a, Vector(1, 0.5f, 0));
    EXPECT_EQ(k.m.b, Vector(0, 1, 0));
    EXPECT_EQ(k.m.c, Vector(0, 0, 1));
    EXPECT_EQ(k.offs[0], 1.0);
    EXPECT_EQ(k.offs[1], 2.0);
    EXPECT_EQ(k.offs[2], 3.0000000001);
}

TEST(Samplers, ElementConversions)
{
    const Props p({
        array<uint16_t>("half", PodType::Float16, 1, {{0x3C00, 0x7BFF, 0x8000}}),
        array<uint64_t>("u64", PodType::Uint64, 1, {{uint64_t(1) << 63, ~uint64_t(0), 5}}),
        array<uint32_t>("u32", PodType::Uint32, 1, {{0xFFFFFFFFu}}),
        array<int8_t>("i8", PodType::Int8, 1, {{-3}}),
        array<double>("f64", PodType::Float64, 1, {{0.1}}),
        array<uint8_t>("c4c", PodType::Uint8, 4, {{200, 100, 50, 255}}),
        array<float>("c4f", PodType::Float32, 4, {{0.1f, 0.2f, 0.3f, 0.4f}}),
        array<uint16_t>("c3h", PodType::Float16, 3, {{0x3C00, 0x3800, 0xC000}}),
        array<double>("v3d", PodType::Float64, 3, {{1.5, -2.5, 1e10}}),
        array<int16_t>("v3s", PodType::Int16, 3, {{-1, 2, -32768}}),
        array<float>("v2f", PodType::Float32, 2, {{0.25f, 0.75f, 1, 2}}),
        array<float>("flat3", PodType::Float32, 3, {{1, 2, 3, 4, 5, 6}}),
    });
    // One handle is reused for each property; every successful make replaces the sampler it holds.
    SharedRef<ScalarSampler> s;
    ASSERT_FALSE(makeAbcSampler<Float16TPTraits>(0, p.array("half"), false, s));
    // The three half patterns read as 1, as the largest finite half 65504, and as negative zero,
    // which keeps its sign bit.
    ASSERT_EQ(s->size(), 3);
    EXPECT_EQ(s->get(0), 1.0f);
    EXPECT_EQ(s->get(1), 65504.0f);
    EXPECT_EQ(s->get(2), 0.0f);
    EXPECT_TRUE(std::signbit(s->get(2)));
    ASSERT_FALSE(makeAbcSampler<Uint64TPTraits>(0, p.array("u64"), false, s));
    // Conversion to float rounds: 2^63 is exact, all ones rounds up to 2^64, and 0xFFFFFFFF below
    // rounds up to 2^32.
    EXPECT_EQ(s->get(0), 9223372036854775808.0f);
    EXPECT_EQ(s->get(1), 18446744073709551616.0f);
    EXPECT_EQ(s->get(2), 5.0f);
    ASSERT_FALSE(makeAbcSampler<Uint32TPTraits>(0, p.array("u32"), false, s));
    EXPECT_EQ(s->get(0), 4294967296.0f);
    ASSERT_FALSE(makeAbcSampler<Int8TPTraits>(0, p.array("i8"), false, s));
    EXPECT_EQ(s->get(0), -3.0f);
    ASSERT_FALSE(makeAbcSampler<Float64TPTraits>(0, p.array("f64"), false, s));
    EXPECT_EQ(s->get(0), 0.1f);
    // A scalar sampler over three floats per element reads the flat values.
    ASSERT_FALSE(makeAbcSampler<Float32TPTraits>(0, p.array("flat3"), false, s));
    // size counts elements (6 values / extent 3 = 2), while get(1) returns the second stored
    // value, 2, rather than the second element's first value, 4.
    ASSERT_EQ(s->size(), 2);
    EXPECT_EQ(s->get(1), 2.0f);

    SharedRef<VectorSampler> v;
    ASSERT_FALSE(makeAbcSampler<C4cTPTraits>(0, p.array("c4c"), false, v));
    // Byte colours keep their values without scaling to 0..1, and the fourth channel of both
    // four-channel types is dropped.
    EXPECT_EQ(v->get(0), Vector(200, 100, 50));
    ASSERT_FALSE(makeAbcSampler<C4fTPTraits>(0, p.array("c4f"), false, v));
    EXPECT_EQ(v->get(0), Vector(0.1f, 0.2f, 0.3f));
    ASSERT_FALSE(makeAbcSampler<C3hTPTraits>(0, p.array("c3h"), false, v));
    // The half patterns 0x3800 and 0xC000 read as 0.5 and -2.
    EXPECT_EQ(v->get(0), Vector(1, 0.5f, -2));
    ASSERT_FALSE(makeAbcSampler<V3dTPTraits>(0, p.array("v3d"), false, v));
    EXPECT_EQ(v->get(0), Vector(1.5f, -2.5f, 1e10f));
    ASSERT_FALSE(makeAbcSampler<V3sTPTraits>(0, p.array("v3s"), false, v));
    EXPECT_EQ(v->get(0), Vector(-1, 2, -32768));

    SharedRef<Vector2Sampler> uv;
    ASSERT_FALSE(makeAbcSampler<V2fTPTraits>(0, p.array("v2f"), false, uv));
    // Four floats of extent 2 make two uv pairs; get(1) is the second pair, (1, 2).
    ASSERT_EQ(uv->size(), 2);
    EXPECT_EQ(uv->get(1).u, 1.0f);
    EXPECT_EQ(uv->get(1).v, 2.0f);

    // A mistyped property is refused and the handle keeps its sampler.
    const ErrorChain err = makeAbcSampler<C3fTPTraits>(0, p.array("c4f"), false, v);
    EXPECT_EQ(errorCode(err, 0), SCHEMA_ERR_NOT_MATCHING) << text(err);
    // v still holds the V3s sampler made above, whose first element is (-1, 2, -32768).
    EXPECT_EQ(v->get(0), Vector(-1, 2, -32768));
    // An invalid property gives an empty sampler.
    ASSERT_FALSE(makeAbcSampler<V3fTPTraits>(0, ArrayProperty(), true, v));
    EXPECT_EQ(v->size(), 0);
}

TEST(Samplers, BlendOnlyBetweenSamplesOfEqualCount)
{
    // Timing 0 puts sample 0 at time 0 and sample 1 at time 1, so t is also the blend weight.
    const Props p({
        array<float>("same", PodType::Float32, 3, {{0, 0, 0, 1, 1, 1}, {1, 2, 4, 3, 3, 3}}),
        array<float>("grows", PodType::Float32, 3, {{0, 0, 0}, {1, 2, 4, 3, 3, 3}}),
        array<int32_t>("ints", PodType::Int32, 1, {{0}, {3}}),
    });
    const struct {
        const char* what;
        const char* prop;
        double t;
        bool blend;
        Vector expected;
        bool blends;
    } cases[] = {
        {"half way, blended", "same", 0.5, true, Vector(0.5f, 1, 2), true},
        {"half way, not asked", "same", 0.5, false, Vector(0, 0, 0), false},
        {"a quarter of the way", "same", 0.25, true, Vector(0.25f, 0.5f, 1), true},
        {"almost on the ceil", "same", 0.99995, true, Vector(1, 2, 4), false},
        {"counts differ", "grows", 0.5, true, Vector(0, 0, 0), false},
    };
    for (const auto& c : cases) {
        SharedRef<VectorSampler> v;
        ASSERT_FALSE(makeAbcSampler<V3fTPTraits>(c.t, p.array(c.prop), c.blend, v)) << c.what;
        EXPECT_EQ(v->get(0), c.expected) << c.what;
        // The cast relies on the sampler made for V3fTPTraits being an AbcVectorSampler of those
        // traits.
        EXPECT_EQ(static_cast<AbcVectorSampler<V3fTPTraits>*>(v.get())->blends(), c.blends) << c.what;
    }
    SharedRef<ScalarSampler> s;
    ASSERT_FALSE(makeAbcSampler<Int32TPTraits>(0.5, p.array("ints"), true, s));
    // The int samples 0 and 3 at t 0.5 give 1.5.
    EXPECT_EQ(s->get(0), 1.5f);  // the sampler blends every type once converted to float
}

TEST(Samplers, AnimatedPositionsAtAndBetweenSamples)
{
    const AlembicArchive a = openShared("usd/testUsdAbcIsConstant.abc");
    PolyMeshSchema mesh;
    ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/sphere_object1/transform1"), mesh));
    EXPECT_EQ(mesh.topologyVariance(), TopologyVariance::Homogeneous);
    const ArrayProperty& P = mesh.positions();
    // The test needs two samples that differ; otherwise blending would not be observable.
    ASSERT_EQ(P.numSamples(), 240u);
    SampleView s10, s11;
    ASSERT_FALSE(P.readSample(10, s10));
    ASSERT_FALSE(P.readSample(11, s11));
    ASSERT_EQ(s10.elementCount(), 266u);
    bool moves = false;
    // Positions hold three floats per point, so valueCount is three times elementCount.
    for (uint64_t i = 0; i < s10.valueCount(); ++i) moves |= s10.value<float>(i) != s11.value<float>(i);
    ASSERT_TRUE(moves) << "samples 10 and 11 are equal";

    // Times come from the property's own timing, so t10 + alpha (t11 - t10) lies alpha of the way
    // from sample 10 to sample 11.
    const double t10 = P.timing().sampleTime(10), t11 = P.timing().sampleTime(11);
    for (double alpha : {0.0, 0.25, 0.5}) {
        SharedRef<VectorSampler> v;
        ASSERT_FALSE(makeAbcSampler<P3fTPTraits>(t10 + alpha * (t11 - t10), P, true, v));
        ASSERT_EQ(v->size(), 266);
        // Expected values weigh sample 10 by 1 - alpha and sample 11 by alpha; at alpha 0 this is
        // sample 10 itself.
        const float w0 = float(1.0 - alpha), w1 = float(alpha);
        for (int i = 0; i < v->size(); ++i) {
            const Vector got = v->get(i);
            const float* g = &got.x;
            for (int c = 0; c < 3; ++c) {
                // Component c of point i is flat value i * 3 + c.
                const float a0 = s10.value<float>(uint64_t(i) * 3 + uint64_t(c));
                const float a1 = s11.value<float>(uint64_t(i) * 3 + uint64_t(c));
                EXPECT_NEAR(g[c], a0 * w0 + a1 * w1, 1e-6f) << "alpha " << alpha << " point " << i;
            }
        }
    }
}

TEST(ParamSampling, DispatchByElementType)
{
    // The compound "indexedRgb" stores two rgb values in .vals and three indices in .indices.
    const PropertySpec vals = array<float>(".vals", PodType::Float32, 3, {{1, 0, 0, 0, 1, 0}}, "interpretation=rgb");
    const PropertySpec idx = array<uint32_t>(".indices", PodType::Uint32, 1, {{1, 0, 1}});
    const Props p({
        compoundProperty("indexedRgb", "podName=float32_t;podExtent=3;interpretation=rgb", {vals, idx}),
        array<uint8_t>("bytes", PodType::Uint8, 3, {{255, 128, 0}}, "interpretation=rgb"),
        array<float>("pairs", PodType::Float32, 2, {{0.5f, 0.25f}}, "interpretation=vector"),
        array<float>("triples", PodType::Float32, 3, {{7, 8, 9}}, "interpretation=point"),
        array<uint8_t>("flags", PodType::Bool, 1, {{1}}),
        array<std::string>("texts", PodType::String, 1, {}),
        array<uint16_t>("halfs", PodType::Float16, 1, {{0x3C00}}),
    });
    SharedRef<VectorSampler> v;
    ArrayProperty indices;
    ASSERT_TRUE(sampleVectorParam(0, p.top, "indexedRgb", false, v, &indices));
    // With an index property, the sampler holds the two distinct values, and the indices come back
    // separately through indices.
    EXPECT_EQ(v->size(), 2);  // the values, not the indexed list
    EXPECT_EQ(v->get(1), Vector(0, 1, 0));
    ASSERT_TRUE(indices.valid());
    SampleView iv;
    // Every index must be below the given count: with 2, the indices 1, 0 and 1 pass; with 1, the
    // first index, 1, fails with SCHEMA_ERR_BAD_SAMPLE, and the message names the parameter, the
    // sample, the index and its position.
    ASSERT_FALSE(readParamIndices(0, indices, "indexedRgb", uint64_t(v->size()), iv));
    EXPECT_EQ(iv.value<uint32_t>(2), 1u);
    const ErrorChain bad = readParamIndices(0, indices, "indexedRgb", 1, iv);
    EXPECT_EQ(errorCode(bad, 0), SCHEMA_ERR_BAD_SAMPLE);
    EXPECT_NE(text(bad).find("parameter indexedRgb sample 0: index 1 at position 0"), std::string::npos) << text(bad);

    ASSERT_TRUE(sampleVectorParam(0, p.top, "bytes", false, v, nullptr));
    EXPECT_EQ(v->get(0), Vector(255, 128, 0));
    // Passing nullptr for the index property still accepts the indexed compound.
    ASSERT_TRUE(sampleVectorParam(0, p.top, "indexedRgb", false, v, nullptr));  // no index property asked

    SharedRef<ScalarSampler> s;
    // A scalar parameter over an extent-3 property has one element here, and get(0) returns the
    // first flat value, 7.
    ASSERT_TRUE(sampleScalarParam(0, p.top, "triples", false, s, nullptr));
    EXPECT_EQ(s->size(), 1);
    EXPECT_EQ(s->get(0), 7.0f);
    ASSERT_TRUE(sampleScalarParam(0, p.top, "halfs", false, s, nullptr));
    EXPECT_EQ(s->get(0), 1.0f);

    const struct {
        const char* name;
        bool vector, scalar;
    } headers[] = {{"indexedRgb", true, true}, {"bytes", true, true},  {"pairs", false, true}, {"triples", true, true},
                   {"flags", false, false},     {"texts", false, false}, {"halfs", false, true}};
    // Extent 2 ("pairs") and Float16 ("halfs") pass only as scalar parameters, while Bool and
    // String pass as neither.
    for (const auto& h : headers) {
        EXPECT_EQ(isVectorParam(p.header(h.name)), h.vector) << h.name;
        EXPECT_EQ(isScalarParam(p.header(h.name)), h.scalar) << h.name;
    }

    // Refused parameters leave the handle and the index property alone.
    SharedRef<VectorSampler> held;
    ASSERT_TRUE(sampleVectorParam(0, p.top, "triples", false, held, nullptr));
    // sharer makes a second count on held's sampler, so the count check below shows that refusals
    // neither release nor add a reference.
    SharedRef<VectorSampler> sharer = held;
    ArrayProperty untouched;
    // A name missing from the compound is refused the same way as a mistyped property.
    for (const char* name : {"pairs", "flags", "texts", "missing"}) {
        EXPECT_FALSE(sampleVectorParam(0, p.top, name, false, held, &untouched)) << name;
        EXPECT_EQ(held.get(), sharer.get()) << name;
        EXPECT_FALSE(untouched.valid()) << name;
    }
    EXPECT_EQ(*held.count, 2);
    SharedRef<Vector2Sampler> uv;
    ASSERT_TRUE(sampleGeomParam<V2fTPTraits>(0, p.top, "pairs", false, uv, nullptr));
    EXPECT_EQ(uv->get(0).v, 0.25f);
    // A successful call replaces the old sampler, which loses one count.
    ASSERT_TRUE(sampleVectorParam(0, p.top, "bytes", false, held, nullptr));
    EXPECT_NE(held.get(), sharer.get());
    // After the replacement, only sharer refers to the old sampler.
    EXPECT_EQ(*sharer.count, 1);
}

TEST(ParamSampling, ColourSetOfHasColorSet)
{
    const AlembicArchive a = openShared("usd/hasColorSet.abc");
    PolyMeshSchema mesh;
    ASSERT_FALSE(PolyMeshSchema::open(objectAt(a, "/hasColorSet/hasColorSetShape"), mesh));
    SharedRef<VectorSampler> v;
    ArrayProperty indices;
    // The colour set holds a single value, white, shared by 24 indices, each of which must be
    // below 1.
    ASSERT_TRUE(sampleVectorParam(0, mesh.arbGeomParams(), "colorSet", false, v, &indices));
    ASSERT_EQ(v->size(), 1);
    EXPECT_EQ(v->get(0), Vector(1, 1, 1));
    SampleView iv;
    ASSERT_FALSE(readParamIndices(0, indices, "colorSet", 1, iv));
    EXPECT_EQ(iv.elementCount(), 24u);
    // A scalar type's header test does not compare the extent: the colour
    // set is taken as floats too, its first values read flat.
    SharedRef<ScalarSampler> s;
    ASSERT_TRUE(sampleScalarParam(0, mesh.arbGeomParams(), "colorSet", false, s, nullptr));
    EXPECT_EQ(s->size(), 1);
    // The first flat value of the single white colour is 1.
    EXPECT_EQ(s->get(0), 1.0f);
}

TEST(SingleValue, NumbersColoursAndTexts)
{
    // Timing 0 puts sample i at time i, so t is also the blend weight between samples 0 and 1.
    const Props p({
        scalar<float>("f", PodType::Float32, 1, {{0.25f}}),
        array<float>("fa", PodType::Float32, 1, {{1, 9}, {3, 9}}),
        array<float>("vec", PodType::Float32, 1, {{1}}, "interpretation=vector"),
        array<double>("grows", PodType::Float64, 1, {{1}, {3, 5}}),
        scalar<uint8_t>("u8", PodType::Uint8, 1, {{200}}),
        scalar<int8_t>("i8", PodType::Int8, 1, {{-3}}),
        array<uint16_t>("u16", PodType::Uint16, 1, {{65535, 1}}),
        scalar<uint64_t>("u64", PodType::Uint64, 1, {{~uint64_t(0)}}),
        array<int32_t>("i32", PodType::Int32, 1, {{0}, {10}}),
        scalar<double>("zero", PodType::Float64, 1, {{0.0}}),
        scalar<float>("f3", PodType::Float32, 3, {{4, 5, 6}}),
        array<float>("emptyFirst", PodType::Float32, 1, {{}, {2}}),
        scalar<uint16_t>("half", PodType::Float16, 1, {{0x3C00}}),
        scalar<uint8_t>("flag", PodType::Bool, 1, {{1}}),
        array<float>("rgb", PodType::Float32, 3, {{0, 0, 0}, {1, 0.5f, 0}}, "interpretation=rgb"),
        array<float>("plain3", PodType::Float32, 3, {{1, 1, 1}}),
        PropertySpec(arrayProperty("texts", PodType::String, 1, {stringBytes({"first", "second"})})),
        PropertySpec(scalarProperty("scalarText", PodType::String, 1, {stringBytes({"one"})})),
    });
    const struct {
        const char* name;
        double t;
        bool blend;
        bool ok;
        float value;
    } numbers[] = {
        {"f", 7.0, true, true, 0.25f},
        {"fa", 0.25, true, true, 1.5f},
        {"fa", 0.25, false, true, 1.0f},
        {"fa", 0.99995, true, true, 3.0f},
        {"grows", 0.5, true, true, 2.0f},  // single values blend whatever the counts
        {"u8", 0, false, true, 200.0f},
        {"i8", 0, false, true, -3.0f},
        {"u16", 0, false, true, 65535.0f},
        {"u64", 0, false, true, 18446744073709551616.0f},
        {"i32", 0.5, true, true, 0.0f},  // integers are never blended
        {"zero", 0, false, true, 0.0f},
        {"f3", 0, false, true, 4.0f},
        {"emptyFirst", 0, false, false, 0},
        {"half", 0, false, false, 0},
        {"flag", 0, false, false, 0},
        {"texts", 0, false, false, 0},
        {"vec", 0, false, false, 0},  // strict matching: an interpretation refuses
        {"rgb", 0, false, false, 0},
    };
    for (const auto& c : numbers) {
        float out = -99.0f;
        EXPECT_EQ(readNumberValue(out, c.t, p.header(c.name), p.top, c.name, c.blend), c.ok) << c.name;
        // On refusal out must keep its -99 marker, so a refused read never writes the output.
        EXPECT_EQ(out, c.ok ? c.value : -99.0f) << c.name << " at " << c.t;
    }

    Color colour(9, 9, 9);
    // Blending at 0.5 between (0, 0, 0) and (1, 0.5, 0) gives (0.5, 0.25, 0); unblended, the floor
    // (0, 0, 0) is read. Three floats without an rgb interpretation are refused.
    ASSERT_TRUE(readColorValue(colour, 0.5, p.header("rgb"), p.top, "rgb", true));
    EXPECT_EQ(colour, Color(0.5f, 0.25f, 0));
    ASSERT_TRUE(readColorValue(colour, 0.5, p.header("rgb"), p.top, "rgb", false));
    EXPECT_EQ(colour, Color(0, 0, 0));
    EXPECT_FALSE(readColorValue(colour, 0, p.header("plain3"), p.top, "plain3", false));

    std::string s = "unchanged";
    // A text array yields its first text; a scalar text and a float are both refused, and the
    // string keeps its old value.
    ASSERT_TRUE(readStringValue(s, 0, p.header("texts"), p.top, "texts"));
    EXPECT_EQ(s, "first");
    s = "unchanged";
    EXPECT_FALSE(readStringValue(s, 0, p.header("scalarText"), p.top, "scalarText"));
    EXPECT_FALSE(readStringValue(s, 0, p.header("f"), p.top, "f"));
    EXPECT_EQ(s, "unchanged");

    double d = 0;
    // A missing name is refused, and a Float32 array read as double is refused rather than
    // converted.
    EXPECT_FALSE(readScalarValue<double>(d, 0, p.top, "missing", false));
    EXPECT_FALSE(readArrayValue<double>(d, 0, p.top, "fa", false));  // floats are not doubles
}

} // namespace
