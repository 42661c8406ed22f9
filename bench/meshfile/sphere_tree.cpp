// Point-cloud ray acceleration against Embree 3, side by side in one run, on
// the same disks (Embree's oriented disc points):
//   bunny  the finest point-cloud level of the Stanford bunny (scaled by 100),
//          as makePointCloud makes it;
//   torus  one disk per triangle of a bumpy torus of 1,000,000 triangles.
// Timed: the build (ours: SDSphereTree::buildTree on one thread and on the
// default thread count; Embree: rtcCommitScene on a device of one thread and
// on a default device) and rays per second on one thread, coherent (a
// 512 x 512 pinhole camera) and random (from a sphere around the model into
// its box). Each ray starts one disk radius out and seeks the nearest hit.
// Printed after the runs: each figure (CPU time of the benchmark's thread for
// one-thread runs, wall-clock time for all-thread builds, the fastest of the
// repetitions) side by side with its ratio (ours
// relative to Embree: for builds Embree's time / ours, for rays our rays per
// second / Embree's; above 1 = ours faster) and the agreement of the hits.
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/torus_mesh.h"
#include "foundation/threads/threads.h"
#include "meshfile/pointclouds/pointcloud.h"
#include "meshfile/pointclouds/pointcloud_accel.h"
#include "tests/meshfile/simplify_support.h"

using ZkUtils::Vector;

namespace {

struct Input {
    std::string name;
    std::vector<PointDisk> disks;
    Vector lo, hi;
    std::vector<RayRecord> coherent, random;
};

void boundsOf(Input& in)
{
    ZkUtils::StaticBox box;
    for (const PointDisk& d : in.disks) box.expand(d.centre);
    in.lo = box.pmin;
    in.hi = box.pmax;
}

// The finest level of makePointCloud over a mesh scaled by `scale`.
std::vector<PointDisk> levelDisks(const simplify_test::Mesh& mesh, float scale, float pointSize)
{
    MeshVoxel voxel;
    voxel.channels = new MeshChannel[2];
    voxel.numChannels = 2;
    voxel.channels[0].init(12, int(mesh.vertices.size()), CH_VERTICES, CH_FACES, CHF_PER_VERTEX, true);
    voxel.channels[1].init(12, mesh.numFaces(), CH_FACES, 0, CHF_FACE_INDICES, true);
    Vector* v = static_cast<Vector*>(voxel.channels[0].data);
    for (size_t i = 0; i < mesh.vertices.size(); ++i) v[i] = mesh.vertices[i] * scale;
    std::copy(mesh.faces.begin(), mesh.faces.end(), static_cast<int*>(voxel.channels[1].data));
    makePointCloud(&voxel, pointSize);
    const MeshChannel* level = voxel.getChannel(CH_POINT_LEVEL_DISKS);
    const PointDisk* d = static_cast<const PointDisk*>(level->data);
    return std::vector<PointDisk>(d, d + level->numElements);
}

// One disk per triangle: its centroid and unit normal, a radius of 0.8 of
// the mean edge length.
std::vector<PointDisk> triangleDisks(const simplify_test::Mesh& mesh)
{
    std::vector<PointDisk> disks;
    double edges = 0.0;
    for (int f = 0; f < mesh.numFaces(); ++f) {
        const Vector& a = mesh.vertices[size_t(mesh.faces[size_t(3 * f)])];
        const Vector& b = mesh.vertices[size_t(mesh.faces[size_t(3 * f + 1)])];
        const Vector& c = mesh.vertices[size_t(mesh.faces[size_t(3 * f + 2)])];
        edges += ZkUtils::length(b - a) + ZkUtils::length(c - b) + ZkUtils::length(a - c);
        Vector n = ZkUtils::cross(b - a, c - a);
        const float len = ZkUtils::length(n);
        n = len > 0.0f ? n * (1.0f / len) : Vector(0, 0, 1);
        disks.push_back(PointDisk{n, (a + b + c) * (1.0f / 3.0f), 0.0f, f});
    }
    const float radius = float(0.8 * edges / (3.0 * mesh.numFaces()));
    for (PointDisk& d : disks) d.radius = radius;
    return disks;
}

RayRecord makeRay(const Vector& from, const Vector& to)
{
    RayRecord r;
    r.origin[0] = from.x, r.origin[1] = from.y, r.origin[2] = from.z;
    const Vector d = to - from;
    r.direction[0] = d.x, r.direction[1] = d.y, r.direction[2] = d.z;
    return r;
}

void makeRays(Input& in)
{
    const Vector centre = (in.lo + in.hi) * 0.5f;
    const Vector ext = in.hi - in.lo;
    const float diag = ZkUtils::length(ext);
    // Coherent: a camera at two diagonals, looking at the centre.
    const Vector eye = centre + Vector(0.3f, 0.4f, 0.87f) * (2.0f * diag);
    const Vector fwd = (centre - eye) * (1.0f / ZkUtils::length(centre - eye));
    Vector right = ZkUtils::cross(fwd, Vector(0, 1, 0));
    right = right * (1.0f / ZkUtils::length(right));
    const Vector up = ZkUtils::cross(right, fwd);
    const int n = 512;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const float sx = (float(i) + 0.5f) / n - 0.5f, sy = (float(j) + 0.5f) / n - 0.5f;
            const Vector target = eye + fwd + right * (0.55f * sx) + up * (0.55f * sy);
            in.coherent.push_back(makeRay(eye, target));
        }
    // Random: from a sphere of one diagonal around the centre into the box.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), s(-1.0f, 1.0f);
    for (int i = 0; i < n * n; ++i) {
        Vector dir(s(rng), s(rng), s(rng));
        while (ZkUtils::dot(dir, dir) > 1.0f || ZkUtils::dot(dir, dir) < 1e-4f) dir = Vector(s(rng), s(rng), s(rng));
        const Vector from = centre + dir * (diag / ZkUtils::length(dir));
        const Vector to(in.lo.x + u(rng) * ext.x, in.lo.y + u(rng) * ext.y, in.lo.z + u(rng) * ext.z);
        in.random.push_back(makeRay(from, to));
    }
}

std::vector<Input>& inputs()
{
    static std::vector<Input> list;
    if (list.empty()) {
        simplify_test::Mesh bunny;
        if (!simplify_test::loadObj(simplify_test::meshPath("stanford-bunny.obj"), bunny))
            std::fprintf(stderr, "cannot read the bunny from %s\n", ZK_TESTDATA_DIR);
        list.push_back(Input{"bunny", levelDisks(bunny, 100.0f, 0.05f), {}, {}, {}, {}});
        list.push_back(Input{"torus", triangleDisks(simplify_bench::bumpyTorus()), {}, {}, {}, {}});
        for (Input& in : list) {
            boundsOf(in);
            makeRays(in);
        }
    }
    return list;
}

// ---- ours ----

struct Ours {
    PointLevelState state;
    explicit Ours(const Input& in, ZkUtils::ThreadManager* threads = nullptr)
    {
        buildPointCloudAccel(&state, int(in.disks.size()), in.disks.data(), nullptr, threads, 1);
    }
};

// ---- Embree ----

struct Embree {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    float startScale = 0.0f;  // first disk's radius

    Embree(const Input& in, const char* config)
    {
        device = rtcNewDevice(config);
        scene = rtcNewScene(device);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_ORIENTED_DISC_POINT);
        const size_t n = in.disks.size();
        float* v = static_cast<float*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 16, n));
        float* nrm = static_cast<float*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_NORMAL, 0, RTC_FORMAT_FLOAT3, 12, n));
        for (size_t i = 0; i < n; ++i) {
            const PointDisk& d = in.disks[i];
            v[4 * i] = d.centre.x, v[4 * i + 1] = d.centre.y, v[4 * i + 2] = d.centre.z;
            v[4 * i + 3] = d.radius;
            nrm[3 * i] = d.normal.x, nrm[3 * i + 1] = d.normal.y, nrm[3 * i + 2] = d.normal.z;
        }
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        startScale = in.disks.empty() ? 0.0f : in.disks[0].radius;
    }
    void commit() { rtcCommitScene(scene); }
    ~Embree()
    {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }

    // Nearest hit from one disk radius out; the disk's index or -1.
    int intersect(const RayRecord& r, float* t) const
    {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh;
        rh.ray.org_x = float(r.origin[0]), rh.ray.org_y = float(r.origin[1]), rh.ray.org_z = float(r.origin[2]);
        rh.ray.dir_x = r.direction[0], rh.ray.dir_y = r.direction[1], rh.ray.dir_z = r.direction[2];
        const float len = std::sqrt(r.direction[0] * r.direction[0] + r.direction[1] * r.direction[1] +
                                    r.direction[2] * r.direction[2]);
        rh.ray.tnear = startScale / len;
        rh.ray.tfar = INFINITY;
        rh.ray.time = 0.0f;
        rh.ray.mask = 0xFFFFFFFFu;
        rh.ray.id = 0;
        rh.ray.flags = 0;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &rh);
        *t = rh.ray.tfar;
        return rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1 : int(rh.hit.primID);
    }
};

const std::vector<RayRecord>& raysOf(const Input& in, int kind) { return kind == 0 ? in.coherent : in.random; }
const char* rayKind(int kind) { return kind == 0 ? "coherent" : "random"; }

// Hit counts for the summary, per input and ray kind.
std::map<std::string, int> hitCounts;

void BM_BuildOurs(benchmark::State& state)
{
    const Input& in = inputs()[size_t(state.range(0))];
    ZkUtils::ThreadManager* threads = state.range(1) ? createThreadManager() : nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        PointCloudAccel accel;
        initDiskSpheres(&accel, int(in.disks.size()), in.disks.data(), 1);
        state.ResumeTiming();
        accel.tree.buildTree(nullptr, threads);
        state.PauseTiming();
        benchmark::DoNotOptimize(accel.tree.numLeaves());
        state.ResumeTiming();
    }
    deleteThreadManager(threads);
}

void BM_BuildEmbree(benchmark::State& state)
{
    const Input& in = inputs()[size_t(state.range(0))];
    for (auto _ : state) {
        state.PauseTiming();
        {
            Embree e(in, state.range(1) ? nullptr : "threads=1");
            state.ResumeTiming();
            e.commit();
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

void BM_RaysOurs(benchmark::State& state)
{
    const Input& in = inputs()[size_t(state.range(0))];
    const std::vector<RayRecord>& rays = raysOf(in, int(state.range(1)));
    Ours ours(in);
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const RayRecord& r : rays) {
            PointCloudHit hit;
            hits += ours.state.accelerator->intersect(&r, hit, 0) != 0;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rays.size()));
    hitCounts["ours/" + in.name + "/" + rayKind(int(state.range(1)))] = hits;
}

void BM_RaysEmbree(benchmark::State& state)
{
    const Input& in = inputs()[size_t(state.range(0))];
    const std::vector<RayRecord>& rays = raysOf(in, int(state.range(1)));
    Embree e(in, "threads=1");
    e.commit();
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const RayRecord& r : rays) {
            float t;
            hits += e.intersect(r, &t) >= 0;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rays.size()));
    hitCounts["embree/" + in.name + "/" + rayKind(int(state.range(1)))] = hits;
}

void inputsAndThreads(benchmark::internal::Benchmark* b)
{
    for (int i = 0; i < 2; ++i)
        for (int t = 0; t < 2; ++t) b->Args({i, t});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(false);
}

void inputsAndRays(benchmark::internal::Benchmark* b)
{
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k) b->Args({i, k});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
}

BENCHMARK(BM_BuildOurs)->Apply(inputsAndThreads);
BENCHMARK(BM_BuildEmbree)->Apply(inputsAndThreads);
BENCHMARK(BM_RaysOurs)->Apply(inputsAndRays);
BENCHMARK(BM_RaysEmbree)->Apply(inputsAndRays);

// Keeps each benchmark's fastest time per iteration: the CPU time of the
// benchmark's thread for what runs on one thread (steady on a shared
// machine), the wall-clock time for the builds on all threads.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            const bool allThreads = run.run_name.function_name.rfind("BM_Build", 0) == 0 &&
                                    run.run_name.args.size() > 1 &&
                                    run.run_name.args.compare(run.run_name.args.size() - 2, 2, "/1") == 0;
            const double t = allThreads ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            auto it = fastest.find(key);
            if (it == fastest.end() || t < it->second) fastest[key] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> fastest;  // milliseconds
};

// Share of the rays on which both find a hit or both find none, and the
// largest distance difference of common hits relative to the model size.
void printAgreement(const Input& in, int kind)
{
    Ours ours(in);
    Embree e(in, "threads=1");
    e.commit();
    const std::vector<RayRecord>& rays = raysOf(in, kind);
    const float diag = ZkUtils::length(in.hi - in.lo);
    size_t same = 0;
    double worst = 0.0;
    for (const RayRecord& r : rays) {
        PointCloudHit hit;
        const bool a = ours.state.accelerator->intersect(&r, hit, 0) != 0;
        float t;
        const bool b = e.intersect(r, &t) >= 0;
        if (a != b) continue;
        ++same;
        if (a) {
            const float len = std::sqrt(r.direction[0] * r.direction[0] + r.direction[1] * r.direction[1] +
                                        r.direction[2] * r.direction[2]);
            worst = std::max(worst, std::fabs(hit.t - double(t)) * len / diag);
        }
    }
    std::printf("  %-6s %-8s agree on %.4f%% of %zu rays; largest distance difference %.2g of the diagonal\n",
                in.name.c_str(), rayKind(kind), 100.0 * double(same) / double(rays.size()), rays.size(),
                worst);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    FastestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ms = [&](const char* fn, int a, int b) {
        const std::string key = std::string(fn) + "/" + std::to_string(a) + "/" + std::to_string(b);
        auto it = reporter.fastest.find(key);
        return it == reporter.fastest.end() ? -1.0 : it->second;
    };
    std::printf("\nSphere tree against Embree %d.%d.%d oriented disc points (fastest run of each)\n",
                RTC_VERSION_MAJOR, RTC_VERSION_MINOR, RTC_VERSION_PATCH);
    std::printf("%-6s %8s | %-22s %12s %12s %8s\n", "input", "disks", "figure", "ours", "Embree", "ratio");
    for (size_t i = 0; i < inputs().size(); ++i) {
        const Input& in = inputs()[i];
        const int idx = int(i);
        for (int t = 0; t < 2; ++t) {
            const double a = ms("BM_BuildOurs", idx, t), b = ms("BM_BuildEmbree", idx, t);
            if (a < 0 || b < 0) continue;
            std::printf("%-6s %8zu | %-22s %9.1f ms %9.1f ms %7.2fx\n", in.name.c_str(), in.disks.size(),
                        t ? "build, all threads" : "build, one thread", a, b, b / a);
        }
        for (int k = 0; k < 2; ++k) {
            const double a = ms("BM_RaysOurs", idx, k), b = ms("BM_RaysEmbree", idx, k);
            if (a < 0 || b < 0) continue;
            const double n = double(raysOf(in, k).size());
            const std::string label = std::string("rays/s, ") + rayKind(k);
            std::printf("%-6s %8zu | %-22s %10.2f M %10.2f M %7.2fx\n", in.name.c_str(), in.disks.size(),
                        label.c_str(), n / a / 1e3, n / b / 1e3, b / a);
        }
    }
    std::printf("Ratios: ours relative to Embree, above 1 = ours faster (target for rays: at least 0.30x).\n");
    std::printf("One-thread figures are the thread's CPU time; 'all threads' builds (%d threads) wall-clock time.\n",
                getDefaultNumThreads());
    std::printf("Hits (ours / Embree):");
    for (const auto& kv : hitCounts) std::printf(" %s=%d", kv.first.c_str(), kv.second);
    std::printf("\nAgreement:\n");
    for (const Input& in : inputs())
        for (int k = 0; k < 2; ++k) printAgreement(in, k);
    return 0;
}
