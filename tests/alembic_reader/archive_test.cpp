// The archive layer over archives the tests build: rare layouts (size hints
// 1 and 2, rank above 1, wide strings, repeated samples), metadata, instances
// and their loops, hostile headers and structures, damaged and truncated
// files, and reads from several threads.
#include <gtest/gtest.h>

#include <thread>

#include "tests/alembic_reader/archive_walk.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

std::string text(const ErrorChain& e) { return errorText(e); }

// Only the error chain is returned; the open status is dropped. An empty chain tests false, as in
// EXPECT_FALSE(openSpecError(spec)).
ErrorChain openSpecError(const ArchiveSpec& spec)
{
    AlembicArchive a;
    ErrorChain err;
    AlembicArchive::openBytes(bytesOf(buildArchive(spec)), a, &err);
    return err;
}

ObjectSpec object(const std::string& name, std::vector<PropertySpec> props = {}, std::vector<ObjectSpec> kids = {})
{
    ObjectSpec o;
    o.name = name;
    o.properties = std::move(props);
    o.children = std::move(kids);
    return o;
}

ArchiveSpec withTop(std::vector<PropertySpec> props, std::vector<ObjectSpec> kids = {})
{
    ArchiveSpec s;
    s.top.properties = std::move(props);
    s.top.children = std::move(kids);
    return s;
}

// Packs the given int32 values as one sample's bytes.
std::vector<uint8_t> i32(std::vector<int32_t> v) { return valueBytes(v); }

TEST(AlembicArchive, SizeHintsOneAndTwo)
{
    // 70000 identical samples, a 300-character name and 1000 characters of metadata give lengths
    // beyond what one byte holds. The size hint is left to the builder for these, while forced
    // sets hint 2 itself.
    PropertySpec many = scalarProperty("many", PodType::Int32, 1, {});
    for (int i = 0; i < 70000; ++i) many.samples.push_back(SampleSpec{i32({42}), {}, false});
    const std::string longName(300, 'n');
    PropertySpec named = arrayProperty(longName, PodType::Float32, 1, {valueBytes<float>({1, 2})});
    named.metadata = "note=" + std::string(1000, 'm');
    PropertySpec forced = scalarProperty("forced", PodType::Uint16, 2, {valueBytes<uint16_t>({3, 4})});
    forced.hint = 2;
    const AlembicArchive a = openBuilt(withTop({many, named, forced}));

    ScalarProperty p;
    ASSERT_FALSE(a.top().properties().scalar("many", p));
    EXPECT_EQ(p.numSamples(), 70000u);
    // Every sample holds 42, so the property reads as constant and the last index still returns
    // 42.
    EXPECT_TRUE(p.isConstant());
    SampleView s;
    ASSERT_FALSE(p.readSample(69999, s));
    EXPECT_EQ(s.value<int32_t>(0), 42);

    ArrayProperty q;
    ASSERT_FALSE(a.top().properties().array(longName, q));
    EXPECT_EQ(q.info().metadata->get("note").size(), 1000u);
    ASSERT_FALSE(q.readSample(0, s));
    EXPECT_EQ(s.value<float>(1), 2.0f);

    ASSERT_FALSE(a.top().properties().scalar("forced", p));
    ASSERT_FALSE(p.readSample(0, s));
    // Extent 2 means each scalar sample holds two uint16 values, so value(1) is the second one, 4.
    EXPECT_EQ(s.extent(), 2u);
    EXPECT_EQ(s.value<uint16_t>(1), 4);
}

TEST(AlembicArchive, RankAboveOneWideStringsAndTexts)
{
    PropertySpec grid = arrayProperty("grid", PodType::Float64, 2, {});
    // With extent 2 and dims {2, 3}, there are 6 elements of 2 doubles each, 12 values in all. So
    // value(11) is the last double, 12.
    grid.samples.push_back(SampleSpec{valueBytes<double>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), {2, 3}, false});
    // Wide strings include an empty one and a character outside 16 bits, to check both the
    // terminators and the code-point width.
    PropertySpec wide = arrayProperty("wide", PodType::WString, 1, {wideStringBytes({U"h\u00e9", U"", U"\U0001F600"})});
    PropertySpec pair = scalarProperty("pair", PodType::WString, 2, {wideStringBytes({U"ab", U"c"})});
    PropertySpec texts = scalarProperty("texts", PodType::String, 3, {stringBytes({"x", "", "yz"})});
    PropertySpec none = arrayProperty("none", PodType::String, 1, {stringBytes({})});
    // An array sample with dims {0} must read as zero elements and an empty string list.
    none.samples[0].dims = {0};
    const AlembicArchive a = openBuilt(withTop({grid, wide, pair, texts, none}));
    const PropertyCompound top = a.top().properties();

    ArrayProperty arr;
    SampleView s;
    ASSERT_FALSE(top.array("grid", arr));
    ASSERT_FALSE(arr.readSample(0, s));
    EXPECT_EQ(s.dimensions(), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(s.elementCount(), 6u);
    EXPECT_EQ(s.valueCount(), 12u);
    EXPECT_EQ(s.value<double>(11), 12.0);
    EXPECT_TRUE(s.keyMatches());

    ASSERT_FALSE(top.array("wide", arr));
    ASSERT_FALSE(arr.readSample(0, s));
    std::vector<std::u32string> w;
    ASSERT_FALSE(s.readWideStrings(w));
    EXPECT_EQ(w, (std::vector<std::u32string>{U"h\u00e9", U"", U"\U0001F600"}));
    std::vector<std::string> n;
    // Reading wide-string data as narrow strings is rejected as an argument error rather than
    // converted.
    EXPECT_EQ(errorCode(s.readStrings(n), 0), ARCHIVE_ERR_ARGUMENT);

    ScalarProperty sc;
    ASSERT_FALSE(top.scalar("pair", sc));
    ASSERT_FALSE(sc.readSample(0, s));
    ASSERT_FALSE(s.readWideStrings(w));
    EXPECT_EQ(w, (std::vector<std::u32string>{U"ab", U"c"}));

    ASSERT_FALSE(top.scalar("texts", sc));
    ASSERT_FALSE(sc.readSample(0, s));
    ASSERT_FALSE(s.readStrings(n));
    EXPECT_EQ(n, (std::vector<std::string>{"x", "", "yz"}));

    ASSERT_FALSE(top.array("none", arr));
    ASSERT_FALSE(arr.readSample(0, s));
    EXPECT_EQ(s.elementCount(), 0u);
    ASSERT_FALSE(s.readStrings(n));
    EXPECT_TRUE(n.empty());
}

TEST(AlembicArchive, RepeatedSamplesReadTheirStoredNeighbour)
{
    // Seven samples change only at indices 2 and 4, so 4 are stored: sample 0 and samples 2 to 4.
    // Sample 1 reads sample 0's value, and samples 5 and 6 read sample 4's.
    PropertySpec steps = scalarProperty("steps", PodType::Int32, 1,
                                        {i32({5}), i32({5}), i32({7}), i32({7}), i32({9}), i32({9}), i32({9})});
    PropertySpec ramp = arrayProperty("ramp", PodType::Int32, 1, {i32({1}), i32({1, 2}), i32({})});
    const AlembicArchive a = openBuilt(withTop({steps, ramp}));

    ScalarProperty p;
    ASSERT_FALSE(a.top().properties().scalar("steps", p));
    EXPECT_EQ(p.info().firstChanged, 2u);
    EXPECT_EQ(p.info().lastChanged, 4u);
    EXPECT_EQ(p.info().storedSamples(), 4u);
    const int expected[7] = {5, 5, 7, 7, 9, 9, 9};
    for (uint64_t i = 0; i < 7; ++i) {
        SampleView s;
        ASSERT_FALSE(p.readSample(i, s));
        EXPECT_EQ(s.value<int32_t>(0), expected[i]) << i;
    }

    ArrayProperty r;
    ASSERT_FALSE(a.top().properties().array("ramp", r));
    EXPECT_EQ(r.info().firstChanged, 1u);  // implied: first 1, last n - 1
    EXPECT_EQ(r.info().lastChanged, 2u);
    // Sample 2 is an empty array, yet it still reads with a matching key.
    SampleView s;
    ASSERT_FALSE(r.readSample(1, s));
    EXPECT_EQ(s.elementCount(), 2u);
    ASSERT_FALSE(r.readSample(2, s));
    EXPECT_EQ(s.elementCount(), 0u);
    EXPECT_TRUE(s.keyMatches());
}

TEST(AlembicArchive, MetadataParsing)
{
    // The cases fix the parsing rules. The first '=' splits key from value, so "a=1=2" keeps "1=2"
    // as the value. A segment without '=' ends parsing, so "x;a=1" yields nothing. A repeated key
    // keeps its first value, empty keys and values are kept, and a trailing ';' adds nothing.
    const struct {
        const char* text;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"", {}},
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a=1;junk;b=2", {{"a", "1"}}},
        {"a=1;a=2", {{"a", "1"}}},
        {"=x;b=", {{"", "x"}, {"b", ""}}},
        {"x;a=1", {}},
        {"a=1;", {{"a", "1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ArchiveMetadata(c.text).pairs(), c.pairs) << c.text;

    // Indexed, inline and long metadata of objects and properties.
    ObjectSpec in = object("inline");
    // The same pair is stored once inline in the object and once by index, and a 400-character
    // value is added, so every storage route of object metadata is read back.
    in.metadata = "k=v";
    in.inlineMetadata = true;
    ObjectSpec idx = object("indexed");
    idx.metadata = "k=v";
    ObjectSpec big = object("big");
    big.metadata = "k=" + std::string(400, 'v');
    ArchiveSpec spec = withTop({}, {in, idx, big});
    spec.metadata = "_ai_Application=test;FramesPerTimeUnit=24";
    const AlembicArchive a = openBuilt(spec);
    EXPECT_EQ(a.metadata().get("FramesPerTimeUnit"), "24");
    EXPECT_EQ(a.top().metadata().get("_ai_Application"), "test");
    ArchiveObject o;
    for (const char* name : {"inline", "indexed"}) {
        ASSERT_FALSE(a.top().child(name, o));
        EXPECT_EQ(o.metadata().get("k"), "v");
    }
    ASSERT_FALSE(a.findObject("/big", o));
    EXPECT_EQ(o.metadata().get("k").size(), 400u);
}

TEST(AlembicArchive, PathsNamesAndKinds)
{
    ArchiveSpec spec = withTop({}, {object("a", {scalarProperty("s", PodType::Int8, 1, {{1}})},
                                           {object("b"), object("a")})});
    const AlembicArchive a = openBuilt(spec);
    ArchiveObject o;
    // An empty path names the root, whose full name is "/" and whose name is "ABC".
    ASSERT_FALSE(a.findObject("", o));
    EXPECT_EQ(o.fullName(), "/");
    EXPECT_EQ(o.name(), "ABC");
    ASSERT_FALSE(a.findObject("/a//a/", o));
    EXPECT_EQ(o.fullName(), "/a/a");
    EXPECT_EQ(errorCode(a.findObject("/a/zz", o), 0), ARCHIVE_ERR_ARGUMENT);
    ASSERT_FALSE(a.findObject("a", o));
    EXPECT_EQ(o.childIndex("b"), 0);
    EXPECT_EQ(o.childIndex("c"), -1);
    ArchiveObject child;
    // Object a has two children, so index 2 is out of range and is an argument error.
    EXPECT_EQ(errorCode(o.child(size_t(2), child), 0), ARCHIVE_ERR_ARGUMENT);
    ArrayProperty arr;
    ScalarProperty sc;
    // Asking for a scalar property as an array is an argument error, as is an unknown name.
    EXPECT_EQ(errorCode(o.properties().array("s", arr), 0), ARCHIVE_ERR_ARGUMENT);
    EXPECT_EQ(errorCode(o.properties().scalar("t", sc), 0), ARCHIVE_ERR_ARGUMENT);
    EXPECT_FALSE(o.properties().scalar("s", sc));
    EXPECT_EQ(o.properties().indexOf("s"), 0);
}

// A lookup by name finds the first of repeated names, whether the names are
// stored in their order (looked up in place) or not (through an order of
// their own), and finds nothing for names before, between and after them.
TEST(AlembicArchive, LookupsByNameFindTheFirstOfRepeatedNames)
{
    struct Case {
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{"a", "a", "b", "d", "d"}},       // in order
        {{"d", "b", "a", "d", "a"}},       // out of order
        {{"b", "a", "a"}},                 // out of order at the start only
        {{"a", "b", "d", "b"}},            // out of order at the end only
    };
    for (const Case& c : cases) {
        std::vector<ObjectSpec> kids;
        std::vector<PropertySpec> props;
        for (const std::string& n : c.names) {
            kids.push_back(object(n));
            props.push_back(scalarProperty(n, PodType::Int8, 1, {{1}}));
        }
        const AlembicArchive a = openBuilt(withTop(props, kids));
        const ArchiveObject top = a.top();
        const PropertyCompound pc = top.properties();
        // The names probed fall before, between and after the stored ones. For each, the expected
        // index is the first match found by a plain scan, or -1 if there is none.
        for (const char* name : {"", "0", "a", "aa", "b", "c", "d", "e"}) {
            long first = -1;
            for (size_t i = 0; i < c.names.size() && first < 0; ++i)
                if (c.names[i] == name) first = long(i);
            EXPECT_EQ(top.childIndex(name), first) << name << " of " << c.names.size() << " starting " << c.names[0];
            EXPECT_EQ(pc.indexOf(name), first) << name << " of " << c.names.size() << " starting " << c.names[0];
        }
    }
}

TEST(AlembicArchive, InstancesResolveAndLoopsEndInErrors)
{
    // An instance shows its source's properties and children under its own path, so
    // /holder/inst/kid resolves with that full name.
    ObjectSpec src = object("src", {scalarProperty("v", PodType::Int32, 1, {i32({3})})}, {object("kid")});
    ObjectSpec holder = object("holder", {}, {instanceObject("inst", "/src")});
    ObjectSpec anc = object("anc", {}, {instanceObject("up", "/anc")});
    ObjectSpec p = object("p", {}, {instanceObject("i1", "/q")});
    ObjectSpec q = object("q", {}, {instanceObject("i2", "/p")});
    // Nested points at an instance, via points through an instance at a child, and the rest are
    // each a way an instance can fail to resolve.
    ArchiveSpec spec = withTop({}, {src, holder, instanceObject("nested", "/holder/inst"),
                                    instanceObject("via", "/holder/inst/kid"), instanceObject("self", "/self"),
                                    instanceObject("missing", "/nowhere"), instanceObject("root", "/"), anc, p, q});
    const AlembicArchive a = openBuilt(spec);

    ArchiveObject o;
    ASSERT_FALSE(a.findObject("/holder/inst/kid", o));
    EXPECT_EQ(o.fullName(), "/holder/inst/kid");
    ASSERT_FALSE(a.findObject("/holder/inst", o));
    ScalarProperty v;
    ASSERT_FALSE(o.properties().scalar("v", v));
    ASSERT_FALSE(a.findObject("/nested", o));
    EXPECT_EQ(o.instanceSourcePath(), "/holder/inst");
    EXPECT_EQ(o.numChildren(), 1u);
    EXPECT_EQ(o.childName(0), "kid");
    ASSERT_FALSE(a.findObject("/via", o));
    EXPECT_EQ(o.numChildren(), 0u);
    EXPECT_EQ(o.properties().numProperties(), 0u);

    // A self reference, a missing target, the root as target, an ancestor, and a two-object cycle
    // all give damage rather than looping.
    for (const char* bad : {"/self", "/missing", "/root", "/anc/up", "/p/i1", "/q/i2"}) {
        const ErrorChain err = a.findObject(bad, o);
        EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED) << bad << ": " << text(err);
    }
    // The rest of the archive reads, and a full walk ends (at the first
    // unresolved instance).
    WalkCounts counts;
    const ErrorChain err = walkArchive(a, counts);
    EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED);
}

TEST(AlembicArchive, InstancesCannotNestWithoutBound)
{
    // /l0/x shows /l1, whose x shows /l2, ...: a walk from the top would meet
    // objects 300 levels down.
    const int n = AlembicArchive::kMaxNestingDepth + 44;
    std::vector<ObjectSpec> levels;
    for (int i = 0; i < n; ++i)
        levels.push_back(object("l" + std::to_string(i), {}, {instanceObject("x", "/l" + std::to_string(i + 1))}));
    levels.push_back(object("l" + std::to_string(n)));
    // /i0 names /i1, which names /i2, ...: resolving /i0 passes through them all.
    for (int i = 0; i < n; ++i) levels.push_back(instanceObject("i" + std::to_string(i), "/i" + std::to_string(i + 1)));
    levels.push_back(object("i" + std::to_string(n)));
    const AlembicArchive a = openBuilt(withTop({}, levels));

    std::string deep;
    for (int i = 0; i <= AlembicArchive::kMaxNestingDepth; ++i) deep += "/x";
    ArchiveObject o;
    EXPECT_EQ(errorCode(a.findObject("/l0" + deep, o), 0), ARCHIVE_ERR_DAMAGED);
    EXPECT_FALSE(a.findObject("/l0/x/x/x", o));
    EXPECT_EQ(errorCode(a.findObject("/i0", o), 0), ARCHIVE_ERR_DAMAGED);
    // /i(n-3) is three instance steps from a plain object, so it resolves within the limit.
    EXPECT_FALSE(a.findObject("/i" + std::to_string(n - 3), o));
    WalkCounts counts;
    EXPECT_EQ(errorCode(walkArchive(a, counts), 0), ARCHIVE_ERR_DAMAGED);
}

// What instances show is counted at open, without walking it: the count
// agrees with a full walk, leaves unresolved instances out (as a walk skips
// them) and stops at UINT64_MAX.
TEST(AlembicArchive, ObjectsShownAreCountedWithoutWalkingThem)
{
    // With six levels the spec stores 3*6+3 = 21 objects, while a walk meets 3*128-6-3 = 375. The
    // top's precomputed count must equal that walk.
    const AlembicArchive six = openBuilt(withTop({}, doublingInstances(6, object("leaf"))));
    WalkCounts counts;
    ASSERT_FALSE(walkArchive(six, counts));
    EXPECT_EQ(counts.objects, 3u * 128u - 6u - 3u);
    EXPECT_EQ(six.top().objectsShown(), counts.objects);
    EXPECT_EQ(six.numObjects(), 3u * 6u + 3u);
    // Each level shows about half of the one above, for example 3*64-1 = 191 at /l0 and 3*32-1 =
    // 95 one step down.
    for (const auto& [path, shown] : std::vector<std::pair<std::string, uint64_t>>{
             {"/l0", 3 * 64 - 1}, {"/l0/b", 3 * 32 - 1}, {"/l0/a/b/a", 3 * 8 - 1}, {"/l6", 2}, {"/l6/leaf", 1}})
        EXPECT_EQ(objectAt(six, path).objectsShown(), shown) << path;

    std::vector<ObjectSpec> withGhost = doublingInstances(6, object("leaf"));
    // An instance that cannot resolve adds nothing to the count, the same as a walk that skips it.
    withGhost[3].children.push_back(instanceObject("ghost", "/nowhere"));
    const AlembicArchive ghost = openBuilt(withTop({}, withGhost));
    EXPECT_EQ(ghost.top().objectsShown(), counts.objects);

    // 250 levels: 3 x 2^250 objects, counted in no time.
    const AlembicArchive deep = openBuilt(withTop({}, doublingInstances(250, object("leaf"))));
    // At 250 levels the count saturates. /l188 shows 3*2^62-1, which still fits in 64 bits. /l187
    // would be 3*2^63-1, which does not fit, so it reads UINT64_MAX.
    EXPECT_EQ(deep.top().objectsShown(), UINT64_MAX);
    EXPECT_EQ(objectAt(deep, "/l187").objectsShown(), UINT64_MAX);
    EXPECT_EQ(objectAt(deep, "/l188").objectsShown(), 3 * (uint64_t(1) << 62) - 1);
}

// A hostile change to one property's header, and whether open or the sample
// read must fail.
struct HostileProperty {
    const char* what;
    PropertySpec spec;
    bool failsOpen;
};

std::vector<HostileProperty> hostileProperties()
{
    std::vector<HostileProperty> out;
    // The base is three different Int32 samples of extent 1, and each case changes one thing about
    // it.
    auto base = [] { return scalarProperty("p", PodType::Int32, 1, {i32({1}), i32({2}), i32({3})}); };
    PropertySpec p;
    p = base(); p.pod = PodType(14); out.push_back({"value type 14", p, true});
    p = base(); p.extent = 0; out.push_back({"extent 0", p, true});
    p = base(); p.hint = 3; out.push_back({"size hint 3", p, true});
    p = base(); p.timingIndex = 5; out.push_back({"time sampling beyond the table", p, true});
    p = base(); p.firstChanged = 2; p.lastChanged = 1; out.push_back({"first after last", p, true});
    p = base(); p.lastChanged = 7; out.push_back({"last beyond the samples", p, true});
    // With three samples that all differ, firstChanged must be 1. A first of 0 with last 2 is
    // inconsistent.
    p = base(); p.firstChanged = 0; p.lastChanged = 2; out.push_back({"first 0, last 2", p, true});
    p = base(); p.numSamples = 9; p.lastChanged = 8; out.push_back({"more stored than written", p, true});
    p = base(); p.numSamples = 0; out.push_back({"no samples but a sample group", p, true});
    p = base(); p.extraInfoBits = 2u << 12; out.push_back({"extent 1 read as 3", p, false});
    // Five bytes cannot be one Float32 of extent 1.
    p = scalarProperty("p", PodType::Float32, 1, {{1, 2, 3, 4, 5}}); out.push_back({"scalar size", p, false});
    p = arrayProperty("p", PodType::Int32, 1, {i32({1, 2, 3})});
    p.samples[0].dims = {4};
    out.push_back({"dims disagree with the data", p, false});
    // Six bytes are not a whole number of 4-byte Int32 elements.
    p = arrayProperty("p", PodType::Int32, 1, {{1, 2, 3, 4, 5, 6}});
    out.push_back({"data not a whole number of elements", p, false});
    p = arrayProperty("p", PodType::Uint8, 1, {{1}});
    // 2^40 times 2^40 is 2^80 elements, beyond 64 bits.
    p.samples[0].dims = {uint64_t(1) << 40, uint64_t(1) << 40};
    out.push_back({"dims overflow", p, false});
    p = arrayProperty("p", PodType::String, 1, {stringBytes({"a", "b"})});
    p.samples[0].dims = {3};
    out.push_back({"fewer texts than declared", p, false});
    p = arrayProperty("p", PodType::String, 1, {stringBytes({"a"})});
    p.samples[0].dims = {1000};
    out.push_back({"more texts than bytes", p, false});
    p = scalarProperty("p", PodType::String, 2, {stringBytes({"a"})});
    out.push_back({"scalar with too few texts", p, false});
    return out;
}

TEST(AlembicArchive, HostilePropertiesGiveErrors)
{
    // SCOPED_TRACE labels each failure with the case's description.
    for (const HostileProperty& h : hostileProperties()) {
        SCOPED_TRACE(h.what);
        const std::vector<uint8_t> bytes = buildArchive(withTop({h.spec}));
        AlembicArchive a;
        ErrorChain err;
        const ArchiveOpenStatus st = AlembicArchive::openBytes(bytesOf(bytes), a, &err);
        if (h.failsOpen) {
            EXPECT_EQ(st, ArchiveOpenStatus::Damaged);
            EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED) << text(err);
            continue;
        }
        ASSERT_EQ(st, ArchiveOpenStatus::Opened) << text(err);
        WalkCounts counts;
        err = walkArchive(a, counts);
        EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED) << text(err);
    }
}

// An archive root around a hand-made top object group.
std::vector<uint8_t> archiveAround(OgawaWriter& w, uint64_t top)
{
    const uint64_t v0 = w.data({0, 0, 0, 0});
    const uint64_t v1 = w.data({0x31, 0x2A, 0, 0});
    std::vector<uint8_t> timing(24, 0);
    timing[0] = 1;
    const double one = 1.0;
    std::memcpy(timing.data() + 4, &one, 8);
    timing[12] = 1;
    const uint64_t ts = w.data(timing);
    const uint64_t root = w.group({v0, v1, top, OGAWA_EMPTY_DATA, ts, OGAWA_EMPTY_DATA});
    return w.finish(root);
}

// Each name becomes a length byte, three zero bytes, the name and a zero. For example, "y" becomes
// 1,0,0,0,'y',0. Thirty-two zero bytes follow the last name.
std::vector<uint8_t> childHeaders(const std::vector<std::string>& names)
{
    std::vector<uint8_t> out;
    for (const std::string& n : names) {
        out.push_back(uint8_t(n.size()));
        out.insert(out.end(), {0, 0, 0});
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
    }
    out.resize(out.size() + 32, 0);
    return out;
}

// The raw-bytes counterpart of openSpecError, for files written by hand with OgawaWriter.
ErrorChain openRaw(const std::vector<uint8_t>& bytes)
{
    AlembicArchive a;
    ErrorChain err;
    AlembicArchive::openBytes(bytesOf(bytes), a, &err);
    return err;
}

TEST(AlembicArchive, StructuresThatCannotBeWalkedAreDamage)
{
    {   // two object groups that contain each other
        OgawaWriter w;
        const uint64_t hx = w.data(childHeaders({"y"}));
        const uint64_t hy = w.data(childHeaders({"x"}));
        // The addresses of x and y are predicted before they are written. The EXPECT_EQs confirm
        // that each three-child group takes 32 bytes, which lets each group name the other.
        const uint64_t x = w.size();
        const uint64_t y = x + 32;
        EXPECT_EQ(w.group({0, y, hx}), x);
        EXPECT_EQ(w.group({0, x, hy}), y);
        const uint64_t top = w.group({0, x, w.data(childHeaders({"x"}))});
        const ErrorChain err = openRaw(archiveAround(w, top));
        EXPECT_NE(text(err).find("reference cycle"), std::string::npos) << text(err);
    }
    {   // one group shared at every level: 2^40 objects from a few hundred bytes
        OgawaWriter w;
        const uint64_t headers = w.data(childHeaders({"a", "b"}));
        uint64_t g = w.group({0, headers});  // no children, but a header block of two: caught below if reached
        g = w.group({0, w.data(childHeaders({}))});
        // Each level names the group below twice, so 40 levels reach 2^40 objects while the file
        // stays a few hundred bytes. Open must refuse by count rather than walk them.
        for (int level = 0; level < 40; ++level) g = w.group({0, g, g, headers});
        const ErrorChain err = openRaw(archiveAround(w, g));
        EXPECT_NE(text(err).find("more objects and properties"), std::string::npos) << text(err);
    }
    {   // nesting deeper than the limit
        ObjectSpec chain = object("leaf");
        // kMaxNestingDepth + 1 wrappers around a leaf pass the nesting limit in plain objects,
        // without instances.
        for (int i = 0; i < AlembicArchive::kMaxNestingDepth + 1; ++i) chain = object("n", {}, {chain});
        const ErrorChain err = openSpecError(withTop({}, {chain}));
        EXPECT_NE(text(err).find("nest deeper"), std::string::npos) << text(err);
    }
    {   // header count and group count disagree
        OgawaWriter w;
        const uint64_t leaf = w.group({0, w.data(childHeaders({}))});
        // The top group has one child group, but its header block names two.
        const uint64_t top = w.group({0, leaf, w.data(childHeaders({"a", "b"}))});
        EXPECT_EQ(errorCode(openRaw(archiveAround(w, top)), 0), ARCHIVE_ERR_DAMAGED);
    }
    // Root blocks of the wrong size or value.
    ArchiveSpec spec;
    spec.formatVersion = 1;
    EXPECT_EQ(errorCode(openSpecError(spec), 0), ARCHIVE_ERR_DAMAGED);
    spec.formatVersion = 0;
    spec.writerVersion = 9998;
    EXPECT_EQ(errorCode(openSpecError(spec), 0), ARCHIVE_ERR_DAMAGED);
    spec.writerVersion = 10801;
    // With no time samplings the archive opens, until a property refers to time sampling 0.
    spec.timings = {};
    EXPECT_FALSE(openSpecError(spec));  // no timings is fine while no property needs one
    spec.top.properties = {scalarProperty("p", PodType::Int8, 1, {{1}})};
    EXPECT_EQ(errorCode(openSpecError(spec), 0), ARCHIVE_ERR_DAMAGED);
}

// Small good archive of the test data, cut at every length and with every bit
// flipped: an error or a correct read, never a crash or a read outside.
TEST(AlembicArchive, TruncationsAndBitFlipsOfARealArchive)
{
    const ByteSource whole = readBytes(dataPath("core/py-instance.abc"));
    // Every prefix fails to open because the root group is written last. Each of the 770*8
    // single-bit flips must either fail or open and walk without fault.
    ASSERT_EQ(whole.size, 770u);
    const std::vector<uint8_t> good(whole.data, whole.data + whole.size);
    int opened = 0;
    for (size_t len = 0; len < good.size(); ++len) {
        AlembicArchive a;
        if (AlembicArchive::openBytes(bytesOf(std::vector<uint8_t>(good.begin(), good.begin() + long(len))), a) ==
            ArchiveOpenStatus::Opened)
            ++opened;
    }
    EXPECT_EQ(opened, 0);  // the root group is the last block
    for (size_t at = 0; at < good.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> flipped = good;
            flipped[at] ^= uint8_t(1 << bit);
            AlembicArchive a;
            if (AlembicArchive::openBytes(bytesOf(std::move(flipped)), a) != ArchiveOpenStatus::Opened) continue;
            WalkCounts counts;
            // The limits stop a flipped count from making the walk run long. Its result is
            // ignored, since only finishing matters here.
            WalkLimits limits;
            limits.maxObjects = 1000;
            limits.maxSamples = 10000;
            (void)walkArchive(a, counts, limits);
        }
}

TEST(AlembicArchive, OpenStatusOfFiles)
{
    AlembicArchive a;
    ErrorChain err;
    EXPECT_EQ(AlembicArchive::open("/nonexistent/archive.abc", a, &err), ArchiveOpenStatus::NotFound);
    EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_NOT_FOUND);
    EXPECT_EQ(AlembicArchive::open(dataPath("README.md").c_str(), a, &err), ArchiveOpenStatus::NotAnArchive);
    EXPECT_EQ(AlembicArchive::open(dataPath("core/prman-cube.abc").c_str(), a, &err), ArchiveOpenStatus::Hdf5Archive);
    EXPECT_EQ(AlembicArchive::open(dataPath("malformed/AbcCoreOgawa-issue283.abc").c_str(), a, &err),
              ArchiveOpenStatus::Damaged);
    // A failed open leaves the archive closed.
    EXPECT_FALSE(a.isOpen());
    ASSERT_EQ(AlembicArchive::open(dataPath("core/py-hash.abc").c_str(), a, &err), ArchiveOpenStatus::Opened)
        << text(err);
    WalkCounts counts;
    EXPECT_FALSE(walkArchive(a, counts));
    EXPECT_EQ(counts.objects, 8u);
}

TEST(AlembicArchive, SamplesOutliveTheArchive)
{
    // The view is declared outside the scope, so its data must stay readable after the archive,
    // object and properties are gone. Its 24 values are 8 points of 3 floats.
    SampleView s;
    {
        AlembicArchive a;
        ASSERT_EQ(AlembicArchive::open(dataPath("core/py-cube.abc").c_str(), a), ArchiveOpenStatus::Opened);
        ArchiveObject o;
        ASSERT_FALSE(a.findObject("/cube1/cube1Shape", o));
        PropertyCompound geom;
        ArrayProperty p;
        ASSERT_FALSE(o.properties().compound(".geom", geom));
        ASSERT_FALSE(geom.array("P", p));
        ASSERT_FALSE(p.readSample(0, s));
    }
    EXPECT_EQ(s.valueCount(), 24u);
    EXPECT_EQ(s.value<float>(23), -1.0f);
    EXPECT_TRUE(s.keyMatches());
}

TEST(AlembicArchive, ManyThreadsReadOneArchive)
{
    AlembicArchive a;
    ASSERT_EQ(AlembicArchive::open(dataPath("usd/nestedInstancing.abc").c_str(), a), ArchiveOpenStatus::Opened);
    WalkCounts expected;
    ASSERT_FALSE(walkArchive(a, expected));
    std::vector<std::thread> threads;
    std::vector<WalkCounts> counts(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread walks its own copy of the handle five times, and every walk must match
            // the single-threaded counts. A failed walk returns early and leaves zero counts,
            // which the checks below then catch.
            AlembicArchive copy = a;
            for (int round = 0; round < 5; ++round) {
                WalkCounts c;
                if (walkArchive(copy, c)) return;
                counts[size_t(t)] = c;
            }
        });
    for (std::thread& t : threads) t.join();
    for (const WalkCounts& c : counts) {
        EXPECT_EQ(c.objects, expected.objects);
        EXPECT_EQ(c.samples, expected.samples);
    }
}

} // namespace

// Damage is named with the path of the property it is found in: the objects
// from the top, then the compounds down to the property.
TEST(AlembicArchive, DamageNamesThePathOfItsProperty)
{
    PropertySpec p = scalarProperty("p", PodType::Int32, 1, {i32({1}), i32({2}), i32({3})});
    // Nine samples with three written is the "more stored than written" case, so open fails at
    // this property.
    p.numSamples = 9;
    p.lastChanged = 8;
    PropertySpec inner;
    inner.name = "c";
    inner.kind = PropertyKind::Compound;
    inner.children = {p};
    ObjectSpec b;
    b.name = "b";
    b.properties = {inner};
    ObjectSpec a;
    a.name = "a";
    a.children = {b};
    const struct {
        ArchiveSpec spec;
        const char* named;
    } cases[] = {{withTop({p}), "property /p has 9 samples"}, {withTop({}, {a}), "property /a/b/c/p has 9 samples"}};
    for (const auto& c : cases) {
        const std::string why = text(openRaw(buildArchive(c.spec)));
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
    }
}
