// Displaced triangles, one thread: (1) expansion of the pieces of a displaced
// plane in grid vertices per second against a bare loop that asks the same
// source for the same samples and forms the same displaced points (target:
// within 2x), once for the vertices alone (sampling and gliding, the cells
// handed to a sink that drops them) and once with the grid triangles made
// from the primitive pool; (2) the sub-face tree
// built over the tessellated surface and traced with random rays against
// Embree's own triangle geometry on the same triangles and rays (target:
// within 3x for the build and for the trace). Prints every ratio
// (ours / reference: how many times slower ours is).
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <ctime>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/renderhost/displacement_sources.h"
#include "render_geometry/displaced/displaced_triangle.h"
#include "render_geometry/core/primitive_pool.h"
#include "render_geometry/displaced/sd_tree.h"

namespace {

using ZkUtils::StaticDisplacedSubTriangle;
using ZkUtils::StaticDisplacedTriangle;
using ZkUtils::Vector;

// The plane [0, 1]^2 is split into 24 x 24 quads of two triangles each, so there are 1,152 root
// triangles with ids 0 to 1151.
constexpr int kQuads = 24; // the plane [0, 1]^2 as kQuads^2 quads
constexpr int kRays = 200000;

// Reports each primitive's own id as its face index, so a root's face index is the id the Plane
// constructor gave it.
struct Owner final : ZkUtils::GenericPrimitive {
    int getType() override { return 0; }
    int getFaceIndex(GenericPrimitive* p) override { return p->id; }
};

// Root displaced triangles over the plane, cut into their pieces.
struct Plane {
    renderhost::SineDisplacement source{0.05f, 12.0f};
    Owner owner;
    ZkUtils::PrimitiveList<StaticDisplacedTriangle> roots;
    std::vector<StaticDisplacedSubTriangle*> pieces;

    // Each quad a-b-c-d is split along its a-c diagonal into a-b-c and a-c-d. All three corner
    // normals point straight up (+z), so the displacement moves points along z.
    Plane() {
        source.segmentLength = 0.003f;
        const Vector up[3] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
        const float s = 1.0f / kQuads;
        int id = 0;
        for (int i = 0; i < kQuads; ++i)
            for (int j = 0; j < kQuads; ++j) {
                const Vector a(i * s, j * s, 0), b((i + 1) * s, j * s, 0), c((i + 1) * s, (j + 1) * s, 0),
                    d(i * s, (j + 1) * s, 0);
                const Vector t0[3] = {a, b, c}, t1[3] = {a, c, d};
                for (const Vector* t : {t0, t1}) {
                    // The same id goes to the pool constructor and to init, and is only
                    // incremented after init. Root k therefore has face index k.
                    StaticDisplacedTriangle* r = ZkUtils::makeStaticDisplacedTriangle(roots, &owner, id);
                    r->init(&source, t, up, 0, &owner, id++, false, 0, false);
                    r->generate(nullptr, nullptr, 0, 0, false, nullptr); // pieces only, grids later
                    // Collects the pieces that generate left on the root's subTriangles list. The
                    // expansion benchmarks use these pointers, so the roots must live as long as
                    // the Plane.
                    for (StaticDisplacedSubTriangle* p = r->subTriangles.head; p; p = p->next) pieces.push_back(p);
                }
            }
    }
    // Reads next before poolDelete, because the node can no longer be read once it is deleted.
    ~Plane() {
        for (StaticDisplacedTriangle* t = roots.head; t;) {
            StaticDisplacedTriangle* next = t->next;
            ZkUtils::poolDelete(t);
            t = next;
        }
    }
    // Every expansion benchmark divides this one count by its own time, so their "grid vertices/s"
    // figures can be compared directly.
    int64_t gridVertices() const {
        int64_t n = 0;
        for (const StaticDisplacedSubTriangle* p : pieces) n += p->countVertices();
        return n;
    }
    // Every grid triangle of the expanded pieces, in world space.
    std::vector<Vector> triangles() {
        std::vector<Vector> out;
        for (StaticDisplacedSubTriangle* p : pieces) {
            p->generateOnly(0, false);
            for (ZkUtils::StaticGridTriangle* t = p->triangles.head; t; t = t->next) {
                Vector* v[3];
                // Triangle ids run on from the piece's baseId, so subtracting it gives the cell
                // index within the piece.
                p->getCellVertexPointers(t->id - p->baseId, v);
                out.insert(out.end(), {*v[0], *v[1], *v[2]});
            }
            p->destroySubPrimitives(nullptr, 0);
        }
        return out;
    }
};

Plane& plane() {
    static Plane p;
    return p;
}

// Keys are the names that main's ratio lambda looks up. A benchmark that was filtered out leaves
// its key missing, and that ratio line is skipped.
std::map<std::string, double> seconds;

// The least processor time of the runs (the machine may be shared; every
// case runs on this one thread).
template <class F>
double best(benchmark::State& state, F f) {
    // Keeps the minimum over iterations. std::clock counts processor time rather than wall time,
    // so waiting on a shared machine is not charged. If there are no iterations, the result stays
    // 1e30.
    double b = 1e30;
    for (auto _ : state) {
        const std::clock_t t0 = std::clock();
        f();
        b = std::min(b, double(std::clock() - t0) / CLOCKS_PER_SEC);
    }
    return b;
}

// A sink that drops what it is handed: the pieces' vertices are made, no
// grid triangle is.
struct NullSink final : ZkUtils::TriangleSink {
    // Hands out id 0 for every reservation and stores nothing, so only the sampling and vertex
    // work of generateToSink is timed.
    int32_t reserveIds(int64_t) override { return 0; }
    void addStaticTriangle(ZkUtils::GenericPrimitive*, int32_t, const float*, ZkUtils::StaticGridTriangle**) override {}
    void addMovingTriangle(ZkUtils::GenericPrimitive*, int32_t, const float*, const float*, float, float,
                           ZkUtils::MovingGridTriangle**) override {}
    void releaseTriangles(ZkUtils::GenericPrimitive*) override {}
};

void BM_ExpandVertices(benchmark::State& state) {
    Plane& p = plane();
    NullSink sink;
    // Each piece is expanded and then freed again, so every iteration starts from the same
    // unexpanded pieces.
    seconds["vertices"] = best(state, [&] {
        for (StaticDisplacedSubTriangle* s : p.pieces) {
            s->generateToSink(&sink, 0, false, nullptr);
            s->destroySubPrimitives(nullptr, 0);
        }
    });
    state.counters["grid vertices/s"] = double(p.gridVertices()) / seconds["vertices"];
}

void BM_Expand(benchmark::State& state) {
    Plane& p = plane();
    seconds["expand"] = best(state, [&] {
        for (StaticDisplacedSubTriangle* s : p.pieces) {
            s->generateOnly(0, false);
            s->destroySubPrimitives(nullptr, 0);
        }
    });
    state.counters["grid vertices/s"] = double(p.gridVertices()) / seconds["expand"];
}

// The same samples asked of the same source, turned into the same points.
void BM_BareLoop(benchmark::State& state) {
    Plane& p = plane();
    // Holds (n+1)(n+2)/2 points for n = 16, which is 153. This buffer fits pieces of level 4 or
    // less.
    std::vector<Vector> out(size_t(17 * 18 / 2));
    float sink = 0.0f;
    seconds["bare"] = best(state, [&] {
        for (StaticDisplacedSubTriangle* s : p.pieces) {
            // There are n = 2^level segments per edge, with rows j = 0..n of n-j+1 points each.
            // For example, level 2 gives n = 4 and 5+4+3+2+1 = 15 points.
            const int n = 1 << s->getLevel();
            const int face = s->getRootFaceIndex();
            int k = 0;
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n - j; ++i, ++k) {
                    // These are barycentric weights. For example, i = 1, j = 2, n = 4 gives u =
                    // 0.25, v = 0.5 and w = 0.25 for corners 0, 1 and 2.
                    const float u = float(i) / n, v = float(j) / n, w = 1.0f - u - v;
                    const Vector P = s->positions[0] * w + s->positions[1] * u + s->positions[2] * v;
                    // The piece's corners are blended with the same weights. Their y and z
                    // components go to getDisplacement together with the blended position.
                    const Vector g = s->corners[0] * w + s->corners[1] * u + s->corners[2] * v;
                    Vector d;
                    p.source.getDisplacement(d, 0, face, g.y, g.z, P);
                    const Vector Nn = s->normals[0] * w + s->normals[1] * u + s->normals[2] * v;
                    // Offsets the point by the z component of the sample along the blended,
                    // unnormalized normal.
                    out[size_t(k)] = P + Nn * d.z;
                }
            // Folds one result per piece into a value passed to DoNotOptimize, so the compiler
            // cannot discard the loop.
            sink += out[0].z;
        }
    });
    benchmark::DoNotOptimize(sink);
    state.counters["grid vertices/s"] = double(p.gridVertices()) / seconds["bare"];
}

// The fixed seed 5 gives both tracers identical rays on every run. Origins lie over the unit
// square at z = 2, and each direction descends one unit in z while drifting up to 0.3 in x and y.
struct Traced {
    std::vector<Vector> tris;
    std::vector<Vector> origin, direction;
    Traced() {
        tris = plane().triangles();
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0, 1), d(-0.3f, 0.3f);
        for (int i = 0; i < kRays; ++i) {
            origin.emplace_back(u(rng), u(rng), 2.0f);
            direction.emplace_back(d(rng), d(rng), -1.0f);
        }
    }
};

// Set on first use of traced(). main checks it so that printing the triangle count does not build
// the tessellation when no trace benchmark ran.
bool tracedMade = false;

Traced& traced() {
    static Traced t;
    tracedMade = true;
    return t;
}

void fillTree(ZkUtils::SDTree& tree, const std::vector<Vector>& tris) {
    // The k + 2 bound stops at the last full triple of corners.
    for (size_t k = 0; k + 2 < tris.size(); k += 3) {
        ZkUtils::SubFace f;
        f.id = int(k / 3);
        const Vector e1 = tris[k + 1] - tris[k], e2 = tris[k + 2] - tris[k];
        f.p[0] = tris[k].x, f.p[1] = tris[k].y, f.p[2] = tris[k].z;
        f.e1[0] = e1.x, f.e1[1] = e1.y, f.e1[2] = e1.z;
        f.e2[0] = e2.x, f.e2[1] = e2.y, f.e2[2] = e2.z;
        // The face normal is the cross product e1 x e2, computed in double and left unnormalized.
        f.n[0] = double(e1.y) * e2.z - double(e1.z) * e2.y;
        f.n[1] = double(e1.z) * e2.x - double(e1.x) * e2.z;
        f.n[2] = double(e1.x) * e2.y - double(e1.y) * e2.x;
        tree.addFace(f);
    }
}

void BM_TreeBuild(benchmark::State& state) {
    const Traced& t = traced();
    ZkUtils::SDTree tree;
    // Faces are added once, outside the timing, and build is then repeated over the same faces in
    // each iteration.
    fillTree(tree, t.tris);
    seconds["tree build"] = best(state, [&] { tree.build(nullptr, nullptr, true); });
    state.counters["triangles"] = double(t.tris.size() / 3);
    state.counters["leaves"] = double(tree.leafCount());
    state.counters["depth"] = double(tree.depthReached());
}

void BM_TreeTrace(benchmark::State& state) {
    const Traced& t = traced();
    ZkUtils::SDTree tree;
    fillTree(tree, t.tris);
    tree.build(nullptr, nullptr, true);
    int64_t hits = 0;
    seconds["tree trace"] = best(state, [&] {
        for (size_t i = 0; i < t.origin.size(); ++i) {
            // Ray origins are passed in double and directions in float, matching intersect's
            // parameter types.
            const double o[3] = {t.origin[i].x, t.origin[i].y, t.origin[i].z};
            const float d[3] = {t.direction[i].x, t.direction[i].y, t.direction[i].z};
            ZkUtils::SDTreeHit hit;
            hits += tree.intersect(o, d, 0.0, 1e30, &hit, 0, -1, 0);
        }
    });
    // The hit count covers every ray of every iteration, so the divisor multiplies the two.
    state.counters["hit fraction"] = double(hits) / double(state.iterations() * t.origin.size());
}

struct EmbreeScene {
    // The device is limited to one thread to match the single-threaded tree it is compared with.
    RTCDevice device = rtcNewDevice("threads=1");
    RTCScene scene = nullptr;
    ~EmbreeScene() {
        if (scene) rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
    void build(const std::vector<Vector>& tris) {
        // Releasing any previous scene first lets BM_EmbreeBuild call build on every iteration
        // without leaking scenes.
        if (scene) rtcReleaseScene(scene);
        scene = rtcNewScene(device);
        RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        // The vertex buffer copies the three-per-triangle list as is. The index buffer is just
        // 0..n-1, so triangle k uses vertices 3k, 3k+1 and 3k+2.
        float* vb = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                                 sizeof(float) * 3, tris.size()));
        for (size_t i = 0; i < tris.size(); ++i) vb[3 * i] = tris[i].x, vb[3 * i + 1] = tris[i].y, vb[3 * i + 2] = tris[i].z;
        unsigned* ib = static_cast<unsigned*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                                      sizeof(unsigned) * 3, tris.size() / 3));
        for (size_t i = 0; i < tris.size(); ++i) ib[i] = unsigned(i);
        rtcCommitGeometry(geom);
        rtcAttachGeometry(scene, geom);
        // The scene keeps its own reference after the attach, so the local handle can be released
        // before the commit.
        rtcReleaseGeometry(geom);
        rtcCommitScene(scene);
    }
};

void BM_EmbreeBuild(benchmark::State& state) {
    EmbreeScene e;
    // The timed build includes copying the corners into Embree's buffers, as fillTree's work is
    // done before timing for the tree only.
    seconds["embree build"] = best(state, [&] { e.build(traced().tris); });
}

void BM_EmbreeTrace(benchmark::State& state) {
    const Traced& t = traced();
    EmbreeScene e;
    e.build(t.tris);
    int64_t hits = 0;
    seconds["embree trace"] = best(state, [&] {
        for (size_t i = 0; i < t.origin.size(); ++i) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRayHit rh;
            rh.ray.org_x = t.origin[i].x, rh.ray.org_y = t.origin[i].y, rh.ray.org_z = t.origin[i].z;
            rh.ray.dir_x = t.direction[i].x, rh.ray.dir_y = t.direction[i].y, rh.ray.dir_z = t.direction[i].z;
            rh.ray.tnear = 0;
            // The ray range 0 to 1e30 matches the range given to the tree's intersect.
            rh.ray.tfar = 1e30f;
            rh.ray.time = 0;
            rh.ray.mask = 0xFFFFFFFFu;
            rh.ray.flags = 0;
            // Resetting geomID before each call means a miss leaves it invalid, and the hit test
            // below counts only real hits.
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(e.scene, &ctx, &rh);
            hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
    });
    state.counters["hit fraction"] = double(hits) / double(state.iterations() * t.origin.size());
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Each side in turn, so that a busy machine weighs on both alike.
    benchmark::RegisterBenchmark("expand vertices", BM_ExpandVertices)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("expand", BM_Expand)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("bare loop", BM_BareLoop)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tree build", BM_TreeBuild)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("embree build", BM_EmbreeBuild)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tree trace", BM_TreeTrace)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("embree trace", BM_EmbreeTrace)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("displaced plane: %zu pieces, %lld grid vertices; %zu tessellated triangles, %d rays, one thread\n",
                plane().pieces.size(), (long long)plane().gridVertices(), tracedMade ? traced().tris.size() / 3 : 0,
                kRays);
    // The ratio is ours over the reference. A value above the target means ours is slower than
    // allowed. For example, 4 ms against 1.5 ms prints 2.67 against target 2.
    auto ratio = [](const char* what, const char* a, const char* b, double target) {
        if (!seconds.count(a) || !seconds.count(b)) return;
        std::printf("%-22s %9.2f ms vs %9.2f ms  ratio %.2f (target <= %.0f)\n", what, seconds[a] * 1e3,
                    seconds[b] * 1e3, seconds[a] / seconds[b], target);
    };
    ratio("vertices / bare loop", "vertices", "bare", 2);
    ratio("expansion / bare loop", "expand", "bare", 2);
    ratio("tree / embree build", "tree build", "embree build", 3);
    ratio("tree / embree trace", "tree trace", "embree trace", 3);
    benchmark::Shutdown();
    return 0;
}
