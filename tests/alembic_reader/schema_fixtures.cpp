// Small geometry objects for builder-made archives.
#include "tests/alembic_reader/schema_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/alembic_reader/test_data.h"

using namespace ZkUtils;

namespace abctest {

// Serialises the spec with buildArchive and opens those bytes from memory. EXPECT_EQ rather than
// ASSERT_EQ lets the test go on after a failed open, and the archive is returned either way.
// objectAt checks isOpen, so a failed open is reported here once and is not followed by a lookup
// failure for every path.
AlembicArchive openBuilt(const ArchiveSpec& spec)
{
    AlembicArchive a;
    ErrorChain err;
    EXPECT_EQ(AlembicArchive::openBytes(bytesOf(buildArchive(spec)), a, &err), ArchiveOpenStatus::Opened)
        << errorText(err);
    return a;
}

// Does the same as openBuilt, but opens the file that dataPath resolves. The failure message names
// the resolved path, not the relative one, so a missing data directory shows up directly.
AlembicArchive openShared(const std::string& relative)
{
    AlembicArchive a;
    ErrorChain err;
    EXPECT_EQ(AlembicArchive::open(dataPath(relative).c_str(), a, &err), ArchiveOpenStatus::Opened)
        << dataPath(relative) << ": " << errorText(err);
    return a;
}

// If the archive is not open, this returns a default-constructed ArchiveObject without looking
// anything up. Otherwise findObject fills o, and a non-empty ErrorChain marks the lookup as
// failed.
ArchiveObject objectAt(const AlembicArchive& a, const std::string& path)
{
    ArchiveObject o;
    if (a.isOpen()) {
        ErrorChain err = a.findObject(path, o);
        EXPECT_FALSE(err) << path << ": " << errorText(err);
    }
    return o;
}

// Builds a Compound property whose children are moved in, so the caller's vector is consumed.
PropertySpec compoundProperty(const std::string& name, const std::string& metadata, std::vector<PropertySpec> children)
{
    PropertySpec p;
    p.name = name;
    p.kind = PropertyKind::Compound;
    p.metadata = metadata;
    p.children = std::move(children);
    return p;
}

// Builds an indexed parameter as a compound of ".vals" and ".indices", each with one sample. The
// interpretation goes on both the compound and ".vals". For example, extent 2 with "vector" gives
// the compound metadata "podName=float32_t;podExtent=2;interpretation=vector;geoScope=fvr". The
// indices are uint32 with extent 1, one index per face-varying corner.
PropertySpec indexedParam(const std::string& name, uint32_t extent, std::vector<float> vals,
                          std::vector<uint32_t> indices, const std::string& interpretation)
{
    PropertySpec values = arrayProperty(".vals", PodType::Float32, extent, {valueBytes(vals)});
    values.metadata = "interpretation=" + interpretation;
    return compoundProperty(name,
                            "podName=float32_t;podExtent=" + std::to_string(extent) +
                                ";interpretation=" + interpretation + ";geoScope=fvr",
                            {values, arrayProperty(".indices", PodType::Uint32, 1, {valueBytes(indices)})});
}

// The object metadata holds both "schema=" and "schemaObjTitle=title:compoundName". For example,
// ("m", "AbcGeom_PolyMesh_v1", ".geom") gives
// "schema=AbcGeom_PolyMesh_v1;schemaObjTitle=AbcGeom_PolyMesh_v1:.geom". The schema compound is
// pushed as the object's first property, which is where schemaProperty and the tests'
// properties[0] look for it.
ObjectSpec schemaObject(const std::string& name, const std::string& title, const std::string& compoundName,
                        std::vector<PropertySpec> props)
{
    ObjectSpec o;
    o.name = name;
    o.metadata = "schema=" + title + ";schemaObjTitle=" + title + ":" + compoundName;
    o.properties.push_back(compoundProperty(compoundName, "schema=" + title, std::move(props)));
    return o;
}

// Builds one scalar sample of six doubles: the box from (-1, -1, -1) to (1, 1, 1). The bounds are
// fixed and do not depend on the geometry they sit beside.
PropertySpec selfBounds()
{
    PropertySpec p = scalarProperty(".selfBnds", PodType::Float64, 6, {valueBytes<double>({-1, -1, -1, 1, 1, 1})});
    p.metadata = "interpretation=box";
    return p;
}

// The schema children end up in the order .selfBnds, P, .faceIndices, .faceCounts, each with a
// single sample. P has extent 3, so points is read as xyz triples; the twelve floats of a quad
// give four points.
ObjectSpec meshObject(const std::string& name, const std::vector<float>& points, const std::vector<int32_t>& counts,
                      const std::vector<int32_t>& indices, const std::string& title)
{
    PropertySpec p = arrayProperty("P", PodType::Float32, 3, {valueBytes(points)});
    p.metadata = "geoScope=vtx;interpretation=point";
    return schemaObject(name, title, ".geom",
                        {selfBounds(), p, arrayProperty(".faceIndices", PodType::Int32, 1, {valueBytes(indices)}),
                         arrayProperty(".faceCounts", PodType::Int32, 1, {valueBytes(counts)})});
}

// properties.at(0) throws std::out_of_range when the object has no properties. The returned
// pointer points into the children vector, so adding or erasing children invalidates it.
PropertySpec* schemaProperty(ObjectSpec& object, const std::string& name)
{
    for (PropertySpec& p : object.properties.at(0).children)
        if (p.name == name) return &p;
    return nullptr;
}

// Index 0 is a default TimingSpec and index 1 is the animated timing. Properties that set
// timingIndex 1 depend on this order. Timing 1 starts at 0 with period 1/24, so samples 0, 1 and 2
// fall at 0, 1/24 and 2/24.
std::vector<TimingSpec> threeFrames()
{
    TimingSpec t;
    t.period = 1.0 / 24.0;
    t.times = {0.0};
    t.maxSample = 3;
    return {TimingSpec(), t};
}

namespace {

// p with the samples given, on timing 1.
PropertySpec animated(PropertySpec p, std::vector<std::vector<uint8_t>> samples)
{
    // Any samples already on p are dropped, so the result holds exactly the given samples and none
    // of the property's original single sample.
    p.samples.clear();
    for (auto& s : samples) p.samples.push_back(SampleSpec{std::move(s), {}, false});
    // Timing index 1 exists only when the archive's timings have a second entry, as threeFrames
    // provides.
    p.timingIndex = 1;
    return p;
}

} // namespace

// Each entry of counts becomes one P sample and one id sample of the same size. For example, {1,
// 3} gives sample 0 with P (0,0,0) and ids {0}, and sample 1 with P (0,0,0, 1,0,0, 2,0,0) and ids
// {0,1,2}. .selfBnds keeps its single unanimated sample.
ObjectSpec growingPoints(const std::vector<int>& counts)
{
    std::vector<std::vector<uint8_t>> points, ids;
    for (int n : counts) {
        std::vector<float> p;
        std::vector<uint64_t> id;
        for (int i = 0; i < n; ++i) {
            p.insert(p.end(), {float(i), 0.0f, 0.0f});
            id.push_back(uint64_t(i));
        }
        points.push_back(valueBytes(p));
        ids.push_back(valueBytes(id));
    }
    // P and .pointIds start with no samples; animated then fills them from points and ids.
    PropertySpec pos = arrayProperty("P", PodType::Float32, 3, {});
    pos.metadata = "geoScope=vtx;interpretation=point";
    return schemaObject("particles", "AbcGeom_Points_v1", ".geom",
                        {selfBounds(), animated(pos, points),
                         animated(arrayProperty(".pointIds", PodType::Uint64, 1, {}), ids)});
}

ObjectSpec quadWithCorners(const std::vector<std::vector<int32_t>>& corners)
{
    // corners[0] seeds the mesh's single sample, so corners must not be empty. The faces stay one
    // quad of count 4.
    ObjectSpec o = meshObject("quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {4}, corners[0]);
    std::vector<std::vector<uint8_t>> p, counts, indices;
    for (const auto& c : corners) {
        // Every sample repeats the original P bytes and a count of {4}. Only the face indices
        // change from sample to sample. P's sample 0 is read here, before P itself is replaced
        // below.
        p.push_back(schemaProperty(o, "P")->samples[0].values);
        counts.push_back(valueBytes(std::vector<int32_t>{4}));
        indices.push_back(valueBytes(c));
    }
    *schemaProperty(o, "P") = animated(*schemaProperty(o, "P"), p);
    *schemaProperty(o, ".faceCounts") = animated(*schemaProperty(o, ".faceCounts"), counts);
    *schemaProperty(o, ".faceIndices") = animated(*schemaProperty(o, ".faceIndices"), indices);
    // P, .faceCounts and .faceIndices now each hold corners.size() samples on timing 1. .selfBnds
    // keeps one sample.
    return o;
}

ObjectSpec curvesObject(const std::string& name, const std::vector<std::vector<float>>& points,
                        const std::vector<int32_t>& counts, std::vector<PropertySpec> extra, std::vector<uint8_t> basis)
{
    // Each entry of points becomes one P sample. nVertices and curveBasisAndType each stay at one
    // sample, whatever the number of P samples.
    std::vector<std::vector<uint8_t>> samples;
    for (const auto& p : points) samples.push_back(valueBytes(p));
    PropertySpec p = arrayProperty("P", PodType::Float32, 3, std::move(samples));
    p.metadata = "geoScope=vtx;interpretation=point";
    std::vector<PropertySpec> props{selfBounds(), p, arrayProperty("nVertices", PodType::Int32, 1, {valueBytes(counts)}),
                                    scalarProperty("curveBasisAndType", PodType::Uint8, 4, {std::move(basis)})};
    // Extra properties are appended after the four schema properties, in the order given.
    for (PropertySpec& e : extra) props.push_back(std::move(e));
    return schemaObject(name, "AbcGeom_Curve_v2", ".geom", std::move(props));
}

PropertySpec floatArray(const std::string& name, uint32_t extent, std::vector<std::vector<float>> samples,
                        const std::string& metadata)
{
    // Each inner vector becomes one sample. The float count of a sample is taken to be a multiple
    // of extent; nothing here checks that.
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& s : samples) bytes.push_back(valueBytes(s));
    PropertySpec p = arrayProperty(name, PodType::Float32, extent, bytes);
    p.metadata = metadata;
    return p;
}

PropertySpec arbGeomParams(std::vector<PropertySpec> params)
{
    // Builds the compound with empty metadata, unlike the parameters placed inside it.
    return compoundProperty(".arbGeomParams", "", std::move(params));
}

ObjectSpec pointsObject(const std::string& name, std::vector<std::vector<float>> points, std::vector<PropertySpec> extra)
{
    // The ids come from the first sample only: points[0].size() / 3 of them, so 6 floats give ids
    // {0, 1}. They are stored as a single sample even when P has several, and points must not be
    // empty.
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < points[0].size() / 3; ++i) ids.push_back(i);
    std::vector<PropertySpec> props{selfBounds(),
                                    floatArray("P", 3, std::move(points), "geoScope=vtx;interpretation=point"),
                                    arrayProperty(".pointIds", PodType::Uint64, 1, {valueBytes(ids)})};
    for (PropertySpec& p : extra) props.push_back(std::move(p));
    return schemaObject(name, "AbcGeom_Points_v1", ".geom", std::move(props));
}

// Values start 24 bytes after their block's start (an 8-byte size followed by a 16-byte key). The
// scan therefore begins at offset 24, so that at - 24 never falls before the archive. The first
// match wins. claimed is copied in host byte order over the size field.
bool claimDataBlockSize(std::vector<uint8_t>& archive, const std::vector<uint8_t>& values, uint64_t claimed)
{
    for (size_t at = 24; at + values.size() <= archive.size(); ++at) {
        if (std::equal(values.begin(), values.end(), archive.begin() + long(at))) {
            std::memcpy(archive.data() + at - 24, &claimed, 8);
            return true;
        }
    }
    return false;
}

std::vector<ObjectSpec> doublingInstances(int levels, ObjectSpec leaf)
{
    // Builds levels + 1 objects named l0 to l<levels>. For example, levels 2 gives l0 holding a
    // and b, instances of /l1; l1 holding a and b, instances of /l2; and l2 holding leaf.
    std::vector<ObjectSpec> out(size_t(levels) + 1);
    for (int i = 0; i <= levels; ++i) {
        out[size_t(i)].name = "l" + std::to_string(i);
        if (i < levels)
            for (const char* name : {"a", "b"})
                out[size_t(i)].children.push_back(instanceObject(name, "/l" + std::to_string(i + 1)));
    }
    // The leaf is added after the loop, so only the last object holds it, and that object has no
    // instance children.
    out.back().children.push_back(std::move(leaf));
    return out;
}

ArchiveSpec archiveOf(std::vector<ObjectSpec> objects, std::vector<TimingSpec> timings)
{
    // The objects become the children of the top object. Timings default to a single default
    // TimingSpec, so properties that use timing 1 also need threeFrames or something like it.
    ArchiveSpec s;
    s.timings = std::move(timings);
    s.top.children = std::move(objects);
    return s;
}

} // namespace abctest
