// Render-time triangles traced through the stand-in render host (Embree user
// geometries calling the primitives) against Embree's own triangle geometry on
// the same rays, one thread: the bunny's triangles still, moving (two time
// steps) and as level-1 grids; random and coherent rays. Also the primitive
// pool against malloc/free at 1 and 8 threads. Prints rays per second and
// every ratio (host / Embree: how many times slower the host is).
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/renderhost/embree_tracer.h"
#include "render_geometry/triangles/grid.h"
#include "render_geometry/core/primitive_pool.h"
#include "render_geometry/triangles/triangles.h"
#include "tests/meshfile/simplify_support.h"

namespace {

using ZkUtils::Vector;

// Loads the bunny mesh, builds random and coherent ray sets around it, then times the render
// host's EmbreeTracer against plain Embree triangles for three forms of the mesh: still triangles,
// triangles moving over two time steps, and level-1 grids split into four cells each. makeHost and
// makeEmbree build matching scenes from the same faces. BM_Host and BM_Embree record their fastest
// pass in raysPerSecond. poolRun separately times PrimitivePool against malloc/free, storing
// results in poolSeconds. main reads both maps after all runs and prints rates and ratios.
constexpr int kRays = 200000;

// The three vectors run in parallel: entry i of each describes ray i.
struct Rays {
    std::vector<Vector> origin, direction;
    std::vector<float> time;
};

struct Scene {
    simplify_test::Mesh mesh;
    // Starts inverted at ±1e30, so the first vertex sets both corners of the bounding box.
    Vector lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    Rays random, coherent;
};

// Built once on first call; a missing mesh file ends the program with exit status 1.
const Scene& scene() {
    static const Scene s = [] {
        Scene sc;
        const std::string path = simplify_test::meshPath("stanford-bunny.obj");
        if (!simplify_test::loadObj(path, sc.mesh)) {
            std::fprintf(stderr, "missing test mesh %s\n", path.c_str());
            std::exit(1);
        }
        for (const Vector& v : sc.mesh.vertices) {
            sc.lo = Vector(std::min(sc.lo.x, v.x), std::min(sc.lo.y, v.y), std::min(sc.lo.z, v.z));
            sc.hi = Vector(std::max(sc.hi.x, v.x), std::max(sc.hi.y, v.y), std::max(sc.hi.z, v.z));
        }
        const Vector c = (sc.lo + sc.hi) * 0.5f;
        // r is the full box diagonal, so origins at distance r from the centre lie outside the
        // box, since every vertex is within r/2 of c.
        const float r = ZkUtils::length(sc.hi - sc.lo);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1, 1), t(0, 1);
        for (int i = 0; i < kRays; ++i) {
            Vector o(u(rng), u(rng), u(rng));
            o = c + o * (r / std::max(ZkUtils::length(o), 1e-3f));
            // Targets fall in a cube of half-size 0.3r around the centre, so most rays head into
            // the mesh. Directions are target minus origin and are not normalised.
            const Vector target = c + Vector(u(rng), u(rng), u(rng)) * (0.3f * r);
            sc.random.origin.push_back(o);
            sc.random.direction.push_back(target - o);
            // Every ray gets a time in [0,1), which the moving case uses and the still and grid
            // cases ignore.
            sc.random.time.push_back(t(rng));
        }
        // A pinhole camera looking at the bunny: neighbouring rays are coherent.
        const int side = int(std::sqrt(double(kRays)));
        // The eye sits 1.5r from the centre along +z, looking at a 0.8r square in the centre's z
        // plane, with 447 × 447 = 199809 rays.
        const Vector eye = c + Vector(0, 0, 1.5f * r);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const Vector target = c + Vector((x + 0.5f) / side - 0.5f, (y + 0.5f) / side - 0.5f, 0) * (0.8f * r);
                sc.coherent.origin.push_back(eye);
                sc.coherent.direction.push_back(target - eye);
                sc.coherent.time.push_back(t(rng));
            }
        return sc;
    }();
    return s;
}

// Offset from start to end position for the moving triangles, applied identically in the host and
// Embree scenes.
const Vector kMotion(0.01f, 0.005f, 0.0f);

// --- the stand-in host over our primitives --------------------------------------------

struct HostScene {
    renderhost::SceneRegistry registry;
    std::vector<std::unique_ptr<ZkUtils::StaticTriangle>> still;
    // Unlike the other primitives, these come from the primitive pool, are held as raw pointers
    // and are returned by hand in the destructor.
    std::vector<ZkUtils::MovingTriangle*> moving;
    std::vector<std::unique_ptr<ZkUtils::StaticGrid>> grids;
    // Each grid's vertices pointer refers into one inner vector here. Growing the outer vector
    // moves inner vectors without moving their buffers, so those pointers stay valid.
    std::vector<std::vector<Vector>> gridVerts;
    std::unique_ptr<renderhost::EmbreeTracer> tracer;
    // The tracer is dropped, then the registry collapsed, and only then are pooled triangles
    // returned, so the registry is not left holding freed triangles while it collapses.
    ~HostScene() {
        tracer.reset();
        registry.collapseAll();
        for (auto* t : moving) ZkUtils::poolDelete(t);
    }
};

// kind picks "still", "moving" or, for any other string, grids. Face f always gets id base + f, so
// ids match across kinds.
std::unique_ptr<HostScene> makeHost(const std::string& kind) {
    const Scene& s = scene();
    auto h = std::make_unique<HostScene>();
    const int n = s.mesh.numFaces();
    const int32_t base = h->registry.reserveIds(n);
    for (int f = 0; f < n; ++f) {
        const Vector p[3] = {s.mesh.vertices[size_t(s.mesh.faces[size_t(3 * f)])],
                             s.mesh.vertices[size_t(s.mesh.faces[size_t(3 * f + 1)])],
                             s.mesh.vertices[size_t(s.mesh.faces[size_t(3 * f + 2)])]};
        if (kind == "still") {
            h->still.push_back(std::make_unique<ZkUtils::StaticTriangle>());
            auto* t = h->still.back().get();
            for (int k = 0; k < 3; ++k) t->p[k] = p[k];
            t->id = base + f;
            h->registry.addTopLevel(t);
        } else if (kind == "moving") {
            Vector e[3];
            for (int k = 0; k < 3; ++k) e[k] = p[k] + kMotion;
            // Start corners p and end corners e are passed with 0 and 1, the same span as the
            // tracer's Shutter below.
            auto* t = ZkUtils::poolNew<ZkUtils::MovingTriangle>();
            t->init(p, e, 0, 1);
            t->id = base + f;
            h->moving.push_back(t);
            h->registry.addTopLevel(t);
        } else {
            h->grids.push_back(std::make_unique<ZkUtils::StaticGrid>());
            ZkUtils::StaticGrid& g = *h->grids.back();
            g.level = 1;
            // Vertices of a level-1 grid: (0,0) (1,0) (2,0) (0,1) (1,1) (0,2).
            h->gridVerts.push_back({p[0], (p[0] + p[1]) * 0.5f, p[1], (p[0] + p[2]) * 0.5f, (p[1] + p[2]) * 0.5f, p[2]});
            // Midpoints lie inside the triangle, so expanding the bounds by the three corners
            // alone covers every grid vertex.
            g.vertices = h->gridVerts.back().data();
            for (const Vector& v : p) g.bounds.expand(v);
            h->registry.addTopLevel(&g);
        }
    }
    h->registry.expandAll();
    // The Shutter {0, 1} spans the same range as the ray times.
    h->tracer = std::make_unique<renderhost::EmbreeTracer>(h->registry, renderhost::Shutter{0, 1});
    return h;
}

// --- Embree's own triangles ------------------------------------------------------------

struct EmbreeScene {
    RTCDevice device = rtcNewDevice("threads=1");
    RTCScene scene = rtcNewScene(device);
    ~EmbreeScene() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
};

std::unique_ptr<EmbreeScene> makeEmbree(const std::string& kind) {
    const Scene& s = scene();
    auto e = std::make_unique<EmbreeScene>();
    rtcSetSceneFlags(e->scene, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry geom = rtcNewGeometry(e->device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // The vertex and index arrays start as copies of the mesh; only the grid case replaces them.
    std::vector<Vector> verts = s.mesh.vertices;
    std::vector<unsigned> idx(s.mesh.faces.begin(), s.mesh.faces.end());
    if (kind == "grid") {
        // The same four cells per triangle as the level-1 grids.
        verts.clear();
        idx.clear();
        for (int f = 0; f < s.mesh.numFaces(); ++f) {
            const Vector p0 = s.mesh.vertices[size_t(s.mesh.faces[size_t(3 * f)])];
            const Vector p1 = s.mesh.vertices[size_t(s.mesh.faces[size_t(3 * f + 1)])];
            const Vector p2 = s.mesh.vertices[size_t(s.mesh.faces[size_t(3 * f + 2)])];
            const unsigned b = unsigned(verts.size());
            verts.insert(verts.end(), {p0, (p0 + p1) * 0.5f, p1, (p0 + p2) * 0.5f, (p1 + p2) * 0.5f, p2});
            // Using the grid's own six-vertex layout, the four triangles are the corner cells at
            // p0, p1 and p2 plus the middle cell (b+4, b+3, b+1). Vertices are not shared between
            // faces, so n faces give 6n vertices and 4n triangles.
            idx.insert(idx.end(), {b, b + 1, b + 3, b + 4, b + 3, b + 1, b + 1, b + 2, b + 4, b + 3, b + 4, b + 5});
        }
    }
    // Only the moving case gets two time steps; Embree then interpolates between step 0 and step 1
    // by ray time in [0,1].
    const unsigned steps = kind == "moving" ? 2 : 1;
    rtcSetGeometryTimeStepCount(geom, steps);
    for (unsigned step = 0; step < steps; ++step) {
        float* vb = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, step, RTC_FORMAT_FLOAT3,
                                                                 sizeof(float) * 3, verts.size()));
        for (size_t i = 0; i < verts.size(); ++i) {
            // Step 1 holds every vertex shifted by kMotion, matching the host's end positions.
            const Vector v = verts[i] + (step ? kMotion : Vector(0, 0, 0));
            vb[3 * i] = v.x;
            vb[3 * i + 1] = v.y;
            vb[3 * i + 2] = v.z;
        }
    }
    // The index count is triangles, so the flat list of idx.size() entries is passed as
    // idx.size()/3.
    unsigned* ib = static_cast<unsigned*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                                  sizeof(unsigned) * 3, idx.size() / 3));
    std::copy(idx.begin(), idx.end(), ib);
    rtcCommitGeometry(geom);
    rtcAttachGeometry(e->scene, geom);
    rtcReleaseGeometry(geom);
    rtcCommitScene(e->scene);
    return e;
}

std::map<std::string, double> raysPerSecond;

// Any name other than "random" selects the coherent set.
const Rays& raysOf(const std::string& which) { return which == "random" ? scene().random : scene().coherent; }

// Builds the scene outside the timed loop and keeps the fastest of the passes.
void BM_Host(benchmark::State& state, std::string kind, std::string which) {
    auto host = makeHost(kind);
    const Rays& rays = raysOf(which);
    int64_t hits = 0;
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < rays.origin.size(); ++i) {
            RayRecord r;
            r.origin[0] = rays.origin[i].x;
            r.origin[1] = rays.origin[i].y;
            r.origin[2] = rays.origin[i].z;
            r.direction[0] = rays.direction[i].x;
            r.direction[1] = rays.direction[i].y;
            r.direction[2] = rays.direction[i].z;
            r.time = rays.time[i];
            // Adds the trace result itself to hits, which feeds the hit fraction below.
            hits += host->tracer->trace(r);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    raysPerSecond["host " + kind + " " + which] = double(rays.origin.size()) / best;
    state.counters["rays/s"] = double(rays.origin.size()) / best;
    state.counters["hit fraction"] = double(hits) / double(state.iterations() * rays.origin.size());
}

void BM_Embree(benchmark::State& state, std::string kind, std::string which) {
    auto e = makeEmbree(kind);
    const Rays& rays = raysOf(which);
    int64_t hits = 0;
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < rays.origin.size(); ++i) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRayHit rh;
            rh.ray.org_x = rays.origin[i].x;
            rh.ray.org_y = rays.origin[i].y;
            rh.ray.org_z = rays.origin[i].z;
            rh.ray.dir_x = rays.direction[i].x;
            rh.ray.dir_y = rays.direction[i].y;
            rh.ray.dir_z = rays.direction[i].z;
            rh.ray.tnear = 0;
            rh.ray.tfar = 1e30f;
            // Passing the ray's own time means the moving case samples the interpolated position;
            // single-step geometry ignores it.
            rh.ray.time = rays.time[i];
            rh.ray.mask = 0xFFFFFFFFu;
            rh.ray.flags = 0;
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(e->scene, &ctx, &rh);
            hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    raysPerSecond["embree " + kind + " " + which] = double(rays.origin.size()) / best;
    state.counters["rays/s"] = double(rays.origin.size()) / best;
    state.counters["hit fraction"] = double(hits) / double(state.iterations() * rays.origin.size());
}

std::map<std::string, double> poolSeconds;

// Each thread makes 200,000 elements of 40 bytes and frees them again.
void poolRun(benchmark::State& state, bool usePool, int threads) {
    // One pool of 40-byte elements is shared by all threads, matching the 40-byte malloc it is
    // compared against.
    ZkUtils::PrimitivePool pool(40);
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ws;
        for (int t = 0; t < threads; ++t)
            ws.emplace_back([&] {
                std::vector<void*> els(200000);
                // Every element is allocated before any is freed, so each thread holds 200000 live
                // elements at its peak.
                for (auto& e : els) e = usePool ? pool.alloc() : std::malloc(40);
                for (void* e : els) {
                    if (usePool) ZkUtils::PrimitivePool::free(e, 40);
                    else std::free(e);
                }
            });
        for (auto& w : ws) w.join();
        // The time includes creating and joining the threads, not only the allocations.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    poolSeconds[std::string(usePool ? "pool " : "malloc ") + std::to_string(threads)] = best;
    // Divides wall time by the total allocations across all threads; for example, 8 threads
    // finishing in 0.04 s give 0.04e9 / 1.6e6 = 25 ns.
    state.counters["ns per alloc+free"] = best * 1e9 / (200000.0 * threads);
}

// Registers 12 ray cases at 3 iterations each and 4 pool cases at 5 iterations each, named like
// "Pool/8" or "Malloc/1".
void registerAll() {
    for (std::string kind : {"still", "moving", "grid"})
        for (std::string which : {"random", "coherent"}) {
            benchmark::RegisterBenchmark(("Host/" + kind + "/" + which).c_str(), BM_Host, kind, which)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Embree/" + kind + "/" + which).c_str(), BM_Embree, kind, which)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
        }
    for (int threads : {1, 8})
        for (bool usePool : {true, false})
            benchmark::RegisterBenchmark((std::string(usePool ? "Pool/" : "Malloc/") + std::to_string(threads)).c_str(),
                                         poolRun, usePool, threads)
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Calling scene() here loads the mesh and builds the rays before any benchmark is registered,
    // so a missing mesh stops the run at once.
    std::printf("bunny: %d triangles, %d rays per case, one thread\n", scene().mesh.numFaces(), kRays);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (std::string kind : {"still", "moving", "grid"})
        for (std::string which : {"random", "coherent"}) {
            const double h = raysPerSecond["host " + kind + " " + which];
            const double e = raysPerSecond["embree " + kind + " " + which];
            // Cases missing from the map read back as 0 and are skipped. The printed ratio is
            // Embree rate over host rate, compared against 3 for still triangles and 4 otherwise.
            if (h > 0 && e > 0)
                std::printf("%-7s %-9s host %8.2f Mrays/s  embree %8.2f Mrays/s  ratio %.2f (target <= %s)\n",
                            kind.c_str(), which.c_str(), h / 1e6, e / 1e6, e / h, kind == "still" ? "3" : "4");
        }
    for (int threads : {1, 8}) {
        const double p = poolSeconds["pool " + std::to_string(threads)];
        const double m = poolSeconds["malloc " + std::to_string(threads)];
        // The ratio is pool time over malloc time, so a value below 1 means the pool was faster;
        // for example, 20 ns against 40 ns prints 0.50.
        if (p > 0 && m > 0)
            std::printf("pool vs malloc, %d thread(s): %.1f vs %.1f ns per alloc+free, ratio %.2f\n", threads,
                        p * 1e9 / (200000.0 * threads), m * 1e9 / (200000.0 * threads), p / m);
    }
    return 0;
}
