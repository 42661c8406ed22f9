// Fuzz target over opening an Alembic archive and walking it: every object,
// property and sample, texts decoded and keys checked; then every geometry
// object through its schema view (topology, parameters with their indices,
// samplers blended between samples, face sets, transforms, single values);
// then the same bytes opened as a mesh file (AlembicMeshFile, through a file
// of their own) with every voxel built at the first and the last frame: the
// meshes, hair and particles, and the preview. Walks are bounded in objects,
// samples and voxels, since instances and repeated samples can make a small
// file stand for very many of them. Any crash,
// sanitizer report, leak or timeout is a finding. Seeds: the test archives,
// read in place (see scripts/test.d/fuzz.sh).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alembic_reader/archive/archive.h"
#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/sampling/single_value.h"
#include "alembic_reader/schema/curves_schema.h"
#include "alembic_reader/schema/mesh_schema.h"
#include "alembic_reader/schema/xform_schema.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "tests/alembic_reader/archive_walk.h"

using namespace ZkUtils;

namespace {

volatile float sink;

// Reads every element of a sampler.
template <class S>
void drain(const SharedRef<S>& s)
{
    if (!s) return;
    float sum = 0.0f;
    for (int i = 0; i < s->size(); ++i) {
        const auto v = s->get(i);
        if constexpr (std::is_same_v<decltype(v), const float>) sum += v;
        else if constexpr (std::is_same_v<decltype(v), const Vector>) sum += v.x + v.y + v.z;
        else sum += v.u + v.v;
    }
    sink = sum;
}

// Times of the first, a middle and the last sample of a schema, and one
// between two samples.
std::vector<double> timesOf(const SampleTiming& timing, uint64_t n)
{
    if (n == 0) return {0.0};
    return {timing.sampleTime(0), timing.sampleTime(n / 2) + 0.37 * (timing.sampleTime(n / 2 + 1) - timing.sampleTime(n / 2)),
            timing.sampleTime(n - 1)};
}

void sampleParams(const PropertyCompound& c, double t)
{
    if (!c.valid()) return;
    for (size_t i = 0; i < c.numProperties() && i < 64; ++i) {
        const PropertyInfo& h = c.info(i);
        const CharString name(h.name.c_str());
        SharedRef<VectorSampler> v;
        SharedRef<ScalarSampler> s;
        ArrayProperty indices;
        if (sampleVectorParam(t, c, name, true, v, &indices)) {
            drain(v);
            SampleView iv;
            if (indices.valid() && !readParamIndices(t, indices, h.name.c_str(), uint64_t(v->size()), iv))
                for (uint64_t k = 0; k < iv.elementCount(); ++k) sink = v->get(int(iv.value<uint32_t>(k))).x;
        }
        if (sampleScalarParam(t, c, name, true, s, nullptr)) drain(s);
        GeomParam p;
        GeomParamSample ps;
        if (!GeomParam::find(c, h.name, p) && !p.readSample(0, ps))
            for (uint64_t k = 0; k < ps.size(); ++k) sink = float(ps.valueIndex(k));
        float f;
        Color col;
        std::string text;
        (void)readNumberValue(f, t, h, c, h.name, true);
        (void)readColorValue(col, t, h, c, h.name, true);
        (void)readStringValue(text, t, h, c, h.name);
    }
}

void readMesh(const MeshSchemaBase& m, const SampleTiming& timing, uint64_t n)
{
    for (double t : timesOf(timing, n)) {
        int64_t fl, ce;
        findSampleInterval(t, timing, n, fl, ce);
        MeshTopologySample topo;
        if (!m.readTopology(uint64_t(fl), topo))
            for (int f = 0, k = 0; f < topo.numFaces; k += topo.faceCount(f++))
                if (topo.faceCount(f) > 0) sink = float(topo.faceIndex(k + topo.faceCount(f) - 1));
        SharedRef<VectorSampler> p;
        if (!makeAbcSampler<P3fTPTraits>(t, m.positions(), true, p)) drain(p);
        if (!makeAbcSampler<V3fTPTraits>(t, m.velocities(), true, p)) drain(p);
        SharedRef<Vector2Sampler> uv;
        if (m.uvs().valid() && !makeAbcSampler<V2fTPTraits>(t, m.uvs().values(), true, uv)) drain(uv);
        sampleParams(m.arbGeomParams(), t);
        for (const std::string& name : m.faceSetNames()) {
            FaceSetSchema fs;
            SampleView faces;
            if (!m.faceSet(name, fs)) (void)fs.readFaces(uint64_t(fl), topo.numFaces, faces);
        }
    }
}

void readObject(const ArchiveObject& o)
{
    switch (geomSchemaKind(o.metadata())) {
    case GeomSchemaKind::PolyMesh: {
        PolyMeshSchema m;
        if (PolyMeshSchema::open(o, m)) return;
        readMesh(m, m.timing(), m.numSamples());
        SharedRef<VectorSampler> n;
        if (m.normals().valid() && !makeAbcSampler<N3fTPTraits>(0, m.normals().values(), false, n)) drain(n);
        break;
    }
    case GeomSchemaKind::SubD: {
        SubDSchema m;
        if (SubDSchema::open(o, m)) return;
        readMesh(m, m.timing(), m.numSamples());
        SampleView v;
        (void)m.readCreaseIndices(0, 1000, v);
        (void)m.readCornerIndices(0, 1000, v);
        sink = float(m.scheme().size());
        break;
    }
    case GeomSchemaKind::Curves: {
        CurvesSchema c;
        if (CurvesSchema::open(o, c)) return;
        CurvesTopologySample topo;
        for (uint64_t i : {uint64_t(0), c.numSamples() ? c.numSamples() - 1 : 0}) (void)c.readTopology(i, topo);
        SharedRef<ScalarSampler> w;
        if (c.widths().valid() && !makeAbcSampler<Float32TPTraits>(0.5, c.widths().values(), true, w)) drain(w);
        break;
    }
    case GeomSchemaKind::Points: {
        PointsSchema p;
        if (PointsSchema::open(o, p)) return;
        SharedRef<VectorSampler> s;
        if (!makeAbcSampler<P3fTPTraits>(0.5, p.positions(), true, s)) drain(s);
        break;
    }
    case GeomSchemaKind::Xform: {
        XformSchema x;
        XformSample s;
        TransformKey k;
        if (XformSchema::open(o, x)) return;
        for (double t : timesOf(x.timing(), x.numSamples())) {
            int64_t fl, ce;
            findSampleInterval(t, x.timing(), x.numSamples(), fl, ce);
            if (!x.readSample(uint64_t(fl), s)) toTransformKey(s.matrix, k);
        }
        break;
    }
    case GeomSchemaKind::None: break;
    }
}

void readSchemas(const ArchiveObject& o, int& budget)
{
    if (--budget < 0) return;
    readObject(o);
    for (size_t i = 0; i < o.numChildren() && budget >= 0; ++i) {
        ArchiveObject child;
        if (!o.child(i, child)) readSchemas(child, budget);
    }
}

// The file the mesh file opens: the input's bytes, rewritten for each input.
const std::string& scratchPath()
{
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_alembic_" + std::to_string(getpid()) + ".abc";
    }();
    return path;
}

bool writeScratch(const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(scratchPath().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Opens the archive as a mesh file and builds every voxel (the preview
// included) with its box at the first and the last frame.
void buildVoxels(const uint8_t* data, size_t size)
{
    if (!writeScratch(data, size)) return;
    AlembicMeshFile file;
    ErrorChain err;
    if (file.openObjectPath(scratchPath().c_str(), "", &err)) {
        const int frames = file.getNumFrames();
        const int voxels = file.getNumVoxels() < 200 ? file.getNumVoxels() : 200;
        for (int frame : {0, frames - 1}) {
            if (frame < 0) continue;
            file.setCurrentFrame(float(frame));
            for (int i = 0; i < voxels; ++i) {
                StaticBox box;
                file.getVoxelBBox(box, i);
                sink = float(file.getVoxelFlags(i));
                if (MeshVoxel* v = file.getVoxel(i, nullptr)) {
                    sink = float(v->numChannels);
                    file.releaseVoxel(v, nullptr);
                }
            }
            if (frames == 1) break;
        }
    }
    file.close();
    std::remove(scratchPath().c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteSource bytes;
    bytes.data = data;
    bytes.size = size;
    AlembicArchive archive;
    if (AlembicArchive::openBytes(bytes, archive) != ArchiveOpenStatus::Opened) return 0;
    abctest::WalkCounts counts;
    abctest::WalkLimits limits;
    limits.maxObjects = 2000;
    limits.maxSamples = 20000;
    (void)abctest::walkArchive(archive, counts, limits);
    int budget = 500;
    readSchemas(archive.top(), budget);
    buildVoxels(data, size);
    return 0;
}
