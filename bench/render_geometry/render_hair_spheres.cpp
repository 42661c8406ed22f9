// Hair segment lines and spheres traced through the stand-in render host
// (Embree user geometries calling the primitives) against Embree's own flat
// linear curves and sphere points on the same strands and spheres, one
// thread, random and coherent rays. Prints rays per second and the ratio
// (Embree / host: how many times slower the host is).
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/renderhost/embree_tracer.h"
#include "render_geometry/shapes/analytic_shapes.h"
#include "render_geometry/hair/hair_segments.h"

namespace {

using ZkUtils::Vector;

// Builds one fixed set of hair strands, spheres and two ray sets, then times how fast each ray set
// is traced through the render host's EmbreeTracer and through plain Embree geometry holding the
// same shapes. data() builds the inputs once. makeHost and makeEmbree turn them into a hair-only
// or sphere-only scene. BM_Host and BM_Embree time one pass over every ray per iteration and store
// the fastest pass in the shared rate map, which main reads after all runs to print rays per
// second and the Embree-to-host ratio.
constexpr int kStrands = 20000, kPoints = 8, kSpheres = 100000, kRays = 200000;
// Used as the length of each host cross-section axis and as the radius of every Embree curve
// vertex, so both tracers see strands of the same width.
constexpr float kHalfWidth = 0.004f;

// Flat arrays shared by both tracers: pts, a and b hold kStrands × kPoints = 160000 entries, and
// strand s owns entries s*kPoints to s*kPoints+7.
struct Data {
    std::vector<Vector> pts, a, b;      // strands, kPoints each
    std::vector<Vector> centres;
    std::vector<float> radii;
    // Index 0 is the random set and index 1 the coherent set; the benchmarks pick one with their
    // which argument.
    std::vector<Vector> rayO[2], rayD[2]; // random, coherent
};

const Data& data() {
    // Built once on first call and kept for the whole run, so host and Embree scenes and both
    // tracers read identical inputs; the fixed seed 5 makes runs repeatable.
    static const Data d = [] {
        Data x;
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1, 1);
        for (int s = 0; s < kStrands; ++s) {
            Vector root(u(rng), u(rng), u(rng));
            // Puts the root on the unit sphere; the 1e-3 floor keeps a near-zero sample from
            // dividing by zero.
            root = root * (1.0f / std::max(ZkUtils::length(root), 1e-3f));
            Vector dir = root;
            for (int i = 0; i < kPoints; ++i) {
                // Each point is offset from the root along the current direction, not from the
                // previous point, so point i sits 0.05*i from the root; the last of the 8 points
                // is 0.35 away.
                const Vector p = root + dir * (0.05f * float(i));
                x.pts.push_back(p);
                // Cross-section perpendicular to the strand.
                Vector t = std::fabs(dir.x) < 0.9f ? Vector(1, 0, 0) : Vector(0, 1, 0);
                // The helper axis t is picked so it is never close to parallel with dir, which
                // keeps the cross product away from zero length; a is then scaled to exactly
                // kHalfWidth.
                const Vector a = ZkUtils::cross(dir, t) * (kHalfWidth / ZkUtils::length(ZkUtils::cross(dir, t)));
                // b is perpendicular to both dir and a, and dividing by |dir| leaves its length at
                // |a| = kHalfWidth.
                const Vector b = ZkUtils::cross(dir, a) * (1.0f / ZkUtils::length(dir));
                x.a.push_back(a);
                x.b.push_back(b);
                // Jitters the direction by up to 0.1 per component and renormalises it, so each
                // strand bends slightly from point to point.
                dir = dir + Vector(u(rng), u(rng), u(rng)) * 0.1f;
                dir = dir * (1.0f / ZkUtils::length(dir));
            }
        }
        for (int s = 0; s < kSpheres; ++s) {
            x.centres.push_back(Vector(u(rng), u(rng), u(rng)) * 1.4f);
            // u(rng)+1 lies in [0,2], giving radii from 0.005 to 0.025.
            x.radii.push_back(0.005f + 0.01f * (u(rng) + 1));
        }
        for (int i = 0; i < kRays; ++i) {
            Vector o(u(rng), u(rng), u(rng));
            // Origins lie on a sphere of radius 4. Directions are target minus origin and are not
            // normalised, so each ray reaches its target at t = 1.
            o = o * (4.0f / std::max(ZkUtils::length(o), 1e-3f));
            x.rayO[0].push_back(o);
            x.rayD[0].push_back(Vector(u(rng), u(rng), u(rng)) * 0.8f - o);
        }
        // side = int(sqrt(200000)) = 447, so the coherent set holds 447² = 199809 rays, slightly
        // fewer than kRays.
        const int side = int(std::sqrt(double(kRays)));
        for (int y = 0; y < side; ++y)
            for (int xx = 0; xx < side; ++xx) {
                x.rayO[1].push_back(Vector(0, 0, 4));
                // From the eye at (0,0,4), a direction (x,y,-4) meets the z = 0 plane at (x,y,0)
                // when t = 1, sweeping a 3 × 3 square centred on the origin.
                x.rayD[1].push_back(Vector((xx + 0.5f) / side * 3 - 1.5f, (y + 0.5f) / side * 3 - 1.5f, -4));
            }
        return x;
    }();
    return d;
}

// Every strand reports kPoints vertices, no outlines and not flat; one instance is shared by all
// strands.
struct StrandSource : ZkUtils::HairStrandSource {
    int getVertexCount(int) override { return kPoints; }
    int getOutlineCount() override { return 0; }
    int isFlat() override { return 0; }
};

// Owns everything the host trace needs. The primitives live in unique_ptrs, so the pointers handed
// to the registry stay valid while the vectors grow.
struct Host {
    StrandSource source;
    renderhost::SceneRegistry registry;
    std::vector<std::unique_ptr<ZkUtils::StaticHairStrand>> strands;
    std::vector<std::unique_ptr<ZkUtils::StaticSphere>> spheres;
    std::unique_ptr<renderhost::EmbreeTracer> tracer;
    // The body runs before any member is destroyed: the tracer goes first, and collapseAll runs
    // while strands and spheres still exist.
    ~Host() {
        tracer.reset();
        registry.collapseAll();
    }
};

// Builds either the hair scene or the sphere scene, never both, so each benchmark times one shape
// type.
std::unique_ptr<Host> makeHost(bool hair) {
    const Data& d = data();
    auto h = std::make_unique<Host>();
    if (hair) {
        for (int s = 0; s < kStrands; ++s) {
            h->strands.push_back(std::make_unique<ZkUtils::StaticHairStrand>());
            auto& st = *h->strands.back();
            st.id = s;
            const size_t o = size_t(s) * kPoints;
            // Passes pointers into the static data() arrays at this strand's offset; those arrays
            // outlive the Host.
            st.init(&h->source, d.pts.data() + o, d.a.data() + o, d.b.data() + o, 1, nullptr);
            h->registry.addTopLevel(&st);
        }
        // Strands take ids 0 to kStrands-1 directly, and the next id is moved past them.
        h->registry.setNextId(kStrands);
    } else {
        // Spheres take their ids from a reserved block starting at base.
        const int32_t base = h->registry.reserveIds(kSpheres);
        for (int s = 0; s < kSpheres; ++s) {
            h->spheres.push_back(std::make_unique<ZkUtils::StaticSphere>());
            auto& sp = *h->spheres.back();
            sp.centre = d.centres[size_t(s)];
            sp.radius = d.radii[size_t(s)];
            sp.id = base + s;
            h->registry.addTopLevel(&sp);
        }
    }
    // expandAll runs after every primitive is registered and before the tracer is built from the
    // registry.
    h->registry.expandAll();
    h->tracer = std::make_unique<renderhost::EmbreeTracer>(h->registry);
    return h;
}

struct Embree {
    // Members initialise in declaration order, so the device exists before the scene is made from
    // it; the destructor releases them in the reverse order.
    RTCDevice device = rtcNewDevice("threads=1");
    RTCScene scene = rtcNewScene(device);
    ~Embree() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
};

std::unique_ptr<Embree> makeEmbree(bool hair) {
    const Data& d = data();
    auto e = std::make_unique<Embree>();
    // Robust mode is set on the scene before any geometry is attached or committed.
    rtcSetSceneFlags(e->scene, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry g;
    if (hair) {
        // Each vertex is stored as x, y, z plus a radius of kHalfWidth in a 16-byte float4.
        g = rtcNewGeometry(e->device, RTC_GEOMETRY_TYPE_FLAT_LINEAR_CURVE);
        float* v = static_cast<float*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 16, d.pts.size()));
        for (size_t i = 0; i < d.pts.size(); ++i) {
            v[4 * i] = d.pts[i].x;
            v[4 * i + 1] = d.pts[i].y;
            v[4 * i + 2] = d.pts[i].z;
            v[4 * i + 3] = kHalfWidth;
        }
        // A linear curve segment starts at the indexed vertex and runs to the next one. Only k = 0
        // to 6 are emitted per strand, so no segment joins the last point of one strand to the
        // first of the next, giving 20000 × 7 = 140000 segments.
        unsigned* idx = static_cast<unsigned*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT, 4,
                                                                       size_t(kStrands) * (kPoints - 1)));
        size_t n = 0;
        for (int s = 0; s < kStrands; ++s)
            for (int k = 0; k < kPoints - 1; ++k) idx[n++] = unsigned(s * kPoints + k);
    } else {
        g = rtcNewGeometry(e->device, RTC_GEOMETRY_TYPE_SPHERE_POINT);
        float* v = static_cast<float*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 16, size_t(kSpheres)));
        for (int i = 0; i < kSpheres; ++i) {
            v[4 * i] = d.centres[size_t(i)].x;
            v[4 * i + 1] = d.centres[size_t(i)].y;
            v[4 * i + 2] = d.centres[size_t(i)].z;
            v[4 * i + 3] = d.radii[size_t(i)];
        }
    }
    rtcCommitGeometry(g);
    rtcAttachGeometry(e->scene, g);
    // The scene keeps its own reference after attach, so the local handle is released here; the
    // scene is then committed so it can be traced.
    rtcReleaseGeometry(g);
    rtcCommitScene(e->scene);
    return e;
}

// Shared by both benchmark functions and main, keyed like "host hair 0"; a case that never ran
// reads back as 0.
std::map<std::string, double> rate;

// Scene building happens before the timed loop, so only tracing is measured.
void BM_Host(benchmark::State& state, bool hair, int which) {
    auto h = makeHost(hair);
    const auto& O = data().rayO[which];
    const auto& D = data().rayD[which];
    // Keeps the fastest pass over all iterations, and rays per second is ray count divided by that
    // time.
    double best = 1e30;
    int64_t hits = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < O.size(); ++i) {
            RayRecord r;
            r.origin[0] = O[i].x;
            r.origin[1] = O[i].y;
            r.origin[2] = O[i].z;
            r.direction[0] = D[i].x;
            r.direction[1] = D[i].y;
            r.direction[2] = D[i].z;
            r.skipId = -1000;
            hits += h->tracer->trace(r) != 0;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // "host " + "hair " + "0" gives the same key main builds from "host " + "hair" + " " + "0".
    rate[std::string("host ") + (hair ? "hair " : "spheres ") + std::to_string(which)] = double(O.size()) / best;
    state.counters["rays/s"] = double(O.size()) / best;
    // Hits are summed over every iteration, so they are divided by iterations times rays.
    state.counters["hit fraction"] = double(hits) / double(state.iterations() * O.size());
}

void BM_Embree(benchmark::State& state, bool hair, int which) {
    auto e = makeEmbree(hair);
    const auto& O = data().rayO[which];
    const auto& D = data().rayD[which];
    double best = 1e30;
    int64_t hits = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < O.size(); ++i) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRayHit rh;
            rh.ray.org_x = O[i].x;
            rh.ray.org_y = O[i].y;
            rh.ray.org_z = O[i].z;
            rh.ray.dir_x = D[i].x;
            rh.ray.dir_y = D[i].y;
            rh.ray.dir_z = D[i].z;
            rh.ray.tnear = 0;
            // With unnormalised directions, tfar = 1e30 leaves the ray effectively unbounded, and
            // tnear 0 starts it at the origin.
            rh.ray.tfar = 1e30f;
            rh.ray.time = 0;
            rh.ray.mask = 0xFFFFFFFFu;
            rh.ray.flags = 0;
            // Set to invalid before the call, so a value left unchanged afterwards means a miss.
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(e->scene, &ctx, &rh);
            hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    rate[std::string("embree ") + (hair ? "hair " : "spheres ") + std::to_string(which)] = double(O.size()) / best;
    state.counters["rays/s"] = double(O.size()) / best;
    state.counters["hit fraction"] = double(hits) / double(state.iterations() * O.size());
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%d strands of %d points, %d spheres, %d rays per case, one thread\n", kStrands, kPoints, kSpheres,
                kRays);
    // Registers eight cases, one host and one Embree for each shape and ray set, each run for
    // exactly 3 iterations.
    for (bool hair : {true, false})
        for (int which : {0, 1}) {
            const std::string name = std::string(hair ? "hair/" : "spheres/") + (which ? "coherent" : "random");
            benchmark::RegisterBenchmark(("Host/" + name).c_str(), BM_Host, hair, which)->Iterations(3)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Embree/" + name).c_str(), BM_Embree, hair, which)->Iterations(3)->Unit(benchmark::kMillisecond);
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* kind : {"hair", "spheres"})
        for (int which : {0, 1}) {
            // operator[] inserts 0 for a case that was filtered out or did not run, and the check
            // below then skips its line.
            const double h = rate[std::string("host ") + kind + " " + std::to_string(which)];
            const double e = rate[std::string("embree ") + kind + " " + std::to_string(which)];
            // The ratio is Embree rate over host rate; for example, Embree at 8 Mrays/s and the
            // host at 2 Mrays/s give 4.00, exactly the printed target.
            if (h > 0 && e > 0)
                std::printf("%-8s %-9s host %7.2f Mrays/s  embree %7.2f Mrays/s  ratio %.2f (target <= 4)\n", kind,
                            which ? "coherent" : "random", h / 1e6, e / 1e6, e / h);
        }
    return 0;
}
