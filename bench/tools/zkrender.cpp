// zkrender's tracing of the bunny exported at two levels (a 1000 x 1000
// picture: 1M primary rays in 8x8 tile bunches through the host's voxel
// scene) at 1 and 8 threads, against Embree tracing the same triangles
// directly (one native triangle scene, rtcIntersect1 on the same rays, rows
// shared among the same number of threads). Two files: the default cut (21
// voxels) and a cut into many small voxels (65), where the top-level scene
// over the voxels matters. Prints rays per second and the ratios (Embree /
// zkrender: how many times slower zkrender is).
//
// Whole zkrender runs (a child process each, from start to exit, as a user
// runs it with its default picture) on one processor and on every processor
// this program may use (the child's affinity set as taskset sets it, so that
// the program picks its thread count itself): the 20,000 quads below as one
// object and as 20,000 objects, and the bunny exported with zkexport's
// defaults. The speedup of all over one is printed (target: at least 1.8 on
// six processors for one large object; the voxels are read one after the
// other while the geometry of those read is made), and the many-object
// picture beside the one-object picture at one and at all processors.
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/child_run.h"
#include "foundation/core/vecmath.h"
#include "meshfile/reading/meshfile.h"
#include "tools/pinhole_camera.h"
#include "tools/voxel_renderer.h"

namespace {

using ZkUtils::Vector;

// Side of the square picture in pixels. Each zkrender run and each direct Embree pass traces kSize
// * kSize = 1,000,000 primary rays, and the Embree rate is computed from this constant rather than
// from a count of rays.
constexpr int kSize = 1000;

// The two exports of the bunny: extra zkexport options per file.
const char* const kCuts[2] = {"", "--voxel-faces 9000"};
// Printed labels for the cut indices 0 and 1, in the same order as kCuts.
const char* const kCutNames[2] = {"default cut", "many voxels"};

// Exports the bunny for cut 0 or 1 on the first call and caches the path in a function-local
// array, so later calls reuse the same file. The name carries the process id and the cut index, so
// two cuts or two runs at once do not share a file. A failed export ends the process with status
// 1, since no bunny benchmark can run without it.
const std::string& bunnyFile(int cut) {
    static std::string paths[2];
    std::string& path = paths[cut];
    if (path.empty()) {
        // TMPDIR is used when it is set, and /tmp otherwise.
        const std::string out = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                "/bench_zkrender_" + std::to_string(::getpid()) + "_" + std::to_string(cut) +
                                ".zkmesh";
        // QT_QPA_PLATFORM=offscreen lets the exporter start without a display. All output is
        // discarded, so the exit status of std::system is the only check.
        const std::string cmd = std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH + " --batch --levels 2 " +
                                kCuts[cut] + " " + ZK_TESTDATA_DIR + "/meshes/stanford-bunny.obj -o " + out +
                                " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot export the bunny (%s)\n", cmd.c_str());
            std::exit(1);
        }
        // The path is stored only after a successful export, so an empty entry means the file has
        // not been written yet.
        path = out;
    }
    return path;
}

// Key into raysPerSecond; for example, key("embree", 1, 8) gives "embree 1 8".
std::string key(const char* what, int cut, int threads) {
    return std::string(what) + " " + std::to_string(cut) + " " + std::to_string(threads);
}

// Written by the two ray benchmarks after their loops and read by main after every benchmark has
// run. A benchmark that was skipped or filtered out leaves no entry, and main's operator[] then
// reads it as 0.
std::map<std::string, double> raysPerSecond;

// Renders the cut in-process at kSize x kSize with the given thread count. It keeps the smallest
// traceSeconds over the iterations and the ray count of the last one, then stores the ray rate
// under key("zkrender", cut, threads).
void BM_ZkRender(benchmark::State& state, int cut, int threads) {
    RenderOptions o;
    o.width = o.height = kSize;
    o.threads = threads;
    // 1e30 makes the first iteration's time the best so far.
    double best = 1e30;
    int64_t rays = 0;
    for (auto _ : state) {
        RenderResult r;
        std::string error;
        // On failure the benchmark stops without storing a rate, so main prints no ratio for this
        // cut and thread count.
        if (!renderMeshFile(bunnyFile(cut).c_str(), o, nullptr, r, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        best = std::min(best, r.traceSeconds);
        rays = r.rays;
    }
    // Worked example: 1,000,000 rays with a best trace of 0.25 s gives 4e6 rays/s.
    raysPerSecond[key("zkrender", cut, threads)] = double(rays) / best;
    state.counters["rays/s"] = double(rays) / best;
}

// Gathers every triangle of the non-preview voxels of one export into a single Embree triangle
// geometry. The camera is framed from the same file, so the benchmark traces rays over the same
// triangles with one flat scene instead of zkrender's voxel scene.
struct DirectScene {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    PinholeCamera camera;
    // Counts printed by main for each cut.
    size_t triangles = 0;
    // Counts the non-preview voxels, including any that lack a vertex or face channel.
    int voxels = 0;

    explicit DirectScene(int cut) {
        DefMeshFile file;
        if (!file.open(bunnyFile(cut).c_str())) std::exit(1);
        // Selects frame 0 before the bounding box and the voxels are read.
        file.setCurrentFrame(0.0f);
        ZkUtils::StaticBox box;
        file.getBBox(box);
        // Frames the camera on the file's bounding box along RenderOptions' default direction, at
        // kSize x kSize.
        PinholeCamera::frame(box, RenderOptions().direction, kSize, kSize, camera);
        std::vector<Vector> vertices;
        std::vector<unsigned> indices;
        for (int i = 0; i < file.getNumVoxels(); ++i) {
            // Preview voxels are neither traced nor counted.
            if (file.getVoxelFlags(i) & VF_PREVIEW) continue;
            ++voxels;
            MeshVoxel* v = file.getVoxel(i, nullptr);
            const MeshChannel* vc = v->getChannel(CH_VERTICES);
            const MeshChannel* fc = v->getChannel(CH_FACES);
            if (vc && fc) {
                // Face indices are local to their voxel, so each is shifted by the number of
                // vertices already gathered. For example, after a first voxel of 500 vertices,
                // index 0 of the second voxel becomes 500.
                const unsigned base = unsigned(vertices.size());
                const Vector* p = static_cast<const Vector*>(vc->data);
                vertices.insert(vertices.end(), p, p + vc->numElements);
                const int* f = static_cast<const int*>(fc->data);
                // Each face element holds three ints.
                for (int k = 0; k < 3 * fc->numElements; ++k) indices.push_back(base + unsigned(f[k]));
            }
            // The voxel can be released here because its vertices and indices have already been
            // copied into the vectors.
            file.releaseVoxel(v, nullptr);
        }
        triangles = indices.size() / 3;
        // "threads=1" limits Embree's own worker threads. The tracing threads are the ones
        // BM_EmbreeDirect starts.
        device = rtcNewDevice("threads=1");
        scene = rtcNewScene(device);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        // Embree allocates this vertex buffer of packed float3, and each Vector is copied into it
        // component by component.
        float* vb = static_cast<float*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                                 3 * sizeof(float), vertices.size()));
        for (size_t i = 0; i < vertices.size(); ++i) {
            vb[3 * i] = vertices[i].x;
            vb[3 * i + 1] = vertices[i].y;
            vb[3 * i + 2] = vertices[i].z;
        }
        unsigned* ib = static_cast<unsigned*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), triangles));
        std::copy(indices.begin(), indices.end(), ib);
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        // The scene keeps its own reference after the attach, so the local handle can be released
        // before the commit.
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
    }
    // The scene is released before the device it was created on.
    ~DirectScene() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }

    // Traces rows [y0, y1), one ray per pixel centre from the eye, and returns the hit count so
    // the work cannot be optimised away. The method only reads members, and it is called from
    // several threads at once on disjoint row ranges.
    int64_t traceRows(int y0, int y1) const {
        int64_t hits = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < kSize; ++x) {
                const Vector d = camera.directionAt(x + 0.5, y + 0.5);
                RTCIntersectContext ctx;
                rtcInitIntersectContext(&ctx);
                RTCRayHit rh;
                rh.ray.org_x = float(camera.eye[0]);
                rh.ray.org_y = float(camera.eye[1]);
                rh.ray.org_z = float(camera.eye[2]);
                rh.ray.dir_x = d.x;
                rh.ray.dir_y = d.y;
                rh.ray.dir_z = d.z;
                // The ray starts at the eye and has an effectively unbounded far distance.
                rh.ray.tnear = 0;
                rh.ray.tfar = 1e30f;
                rh.ray.time = 0;
                // All mask bits are set, so no geometry is skipped by masking.
                rh.ray.mask = 0xFFFFFFFFu;
                rh.ray.flags = 0;
                // geomID is preset to the invalid id because it stays so on a miss, and the hit
                // count below relies on that.
                rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rtcIntersect1(scene, &ctx, &rh);
                hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
            }
        return hits;
    }
};

// Both scenes are built on the first call, whichever cut is asked for. main calls this before
// registering any benchmark, so the build time and the export time stay out of every timing.
const DirectScene& directScene(int cut) {
    static const DirectScene s0(0), s1(1);
    return cut ? s1 : s0;
}

// Splits the rows among the threads and times a whole pass, including thread start and join. For 8
// threads, thread 3 gets rows 1000 * 3 / 8 = 375 up to 500. The integer bounds cover every row
// exactly once.
void BM_EmbreeDirect(benchmark::State& state, int cut, int threads) {
    const DirectScene& s = directScene(cut);
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ws;
        for (int t = 0; t < threads; ++t)
            ws.emplace_back([&, t] { benchmark::DoNotOptimize(s.traceRows(kSize * t / threads, kSize * (t + 1) / threads)); });
        for (auto& w : ws) w.join();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // The rate counts every ray traced, hit or miss.
    raysPerSecond[key("embree", cut, threads)] = double(kSize) * kSize / best;
    state.counters["rays/s"] = double(kSize) * kSize / best;
}

// ------------------------------------------------------- many small objects

constexpr int kQuads = 20000;

// Temporary file name carrying the process id, so concurrent runs do not collide.
std::string tempPath(const std::string& name) {
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bench_zkrender_" +
           std::to_string(::getpid()) + "_" + name;
}

// The quads on a 200 x 100 grid, each lifted at one corner by its own amount,
// as 20,000 objects (o q0 ... o q19999) or as one.
std::string quadsPaths[2];  // written on first use

// Writes the quads as an OBJ file, exports it, deletes the OBJ and caches the .zkmesh path per
// variant. For quad i, the column is i % 200 and the row is i / 200, so 20,000 quads fill 100
// rows. Quad 205 sits at x 5, y 1, and its corner at (5.8, 1.8) is lifted by 0.1 * (205 % 7) =
// 0.2.
const std::string& quadsFile(bool many) {
    std::string& path = quadsPaths[many ? 1 : 0];
    if (!path.empty()) return path;
    const std::string obj = tempPath(many ? "many_quads.obj" : "one_quad_object.obj");
    std::FILE* f = std::fopen(obj.c_str(), "w");
    if (!f) std::exit(1);
    // Either a single object line for the whole file, or one line per quad below.
    if (!many) std::fprintf(f, "o quads\n");
    for (int i = 0; i < kQuads; ++i) {
        if (many) std::fprintf(f, "o q%d\n", i);
        const float x = float(i % 200), y = float(i / 200), z = 0.1f * float(i % 7);
        // Each quad adds four vertices, and OBJ indices start at 1, so quad i uses vertices 4i+1
        // to 4i+4.
        std::fprintf(f, "v %g %g 0\nv %g %g 0\nv %g %g %g\nv %g %g 0\nf %d %d %d %d\n", x, y, x + 0.8f, y,
                     x + 0.8f, y + 0.8f, z, x, y + 0.8f, 4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4);
    }
    std::fclose(f);
    const std::string out = tempPath(many ? "many_quads.zkmesh" : "one_quad_object.zkmesh");
    const std::string cmd =
        std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH + " --batch " + obj + " -o " + out + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // The OBJ is removed whether or not the export succeeded.
    std::remove(obj.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "cannot export the quads (%s)\n", cmd.c_str());
        std::exit(1);
    }
    path = out;
    return path;
}

// Keys "one", "many", "one read" and "many read", read by main after the runs.
std::map<std::string, double> pictureSeconds;

// Times a whole picture at 2 threads with the default picture size, including writing the PNG, by
// wall clock. It keeps the best of the iterations.
void BM_QuadsPicture(benchmark::State& state, bool many) {
    RenderOptions o;
    o.threads = 2;
    // Every iteration overwrites the same PNG, which is removed after the loop.
    const std::string png = tempPath("quads.png");
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        RenderResult r;
        std::string error;
        if (!renderMeshFile(quadsFile(many).c_str(), o, nullptr, r, error) ||
            !writePng(png.c_str(), r.rgb.data(), r.width, r.height, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::remove(png.c_str());
    pictureSeconds[many ? "many" : "one"] = best;
    state.counters["s"] = best;
}

// Every voxel of the file read and released, one after the other.
void BM_QuadsRead(benchmark::State& state, bool many) {
    // Times opening the file, selecting the frame and reading then releasing every voxel, with no
    // rendering. main subtracts this time from the picture time.
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        DefMeshFile file;
        if (!file.open(quadsFile(many).c_str())) {
            state.SkipWithError("cannot open the quads");
            return;
        }
        file.setCurrentFrame(0.0f);
        for (int i = 0; i < file.getNumVoxels(); ++i) file.releaseVoxel(file.getVoxel(i, nullptr), nullptr);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    pictureSeconds[many ? "many read" : "one read"] = best;
    state.counters["s"] = best;
}

// ----------------------------------------- one large object on all processors

// The bunny exported with zkexport's defaults; written on first use.
std::string bunnyDefaultPath;

// Cached and named like the other exports, but with the exporter's default levels and cut.
const std::string& bunnyDefaultFile() {
    std::string& path = bunnyDefaultPath;
    if (path.empty()) {
        const std::string out = tempPath("bunny_defaults.zkmesh");
        const std::string cmd = std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH + " --batch " +
                                ZK_TESTDATA_DIR + "/meshes/stanford-bunny.obj -o " + out + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot export the bunny (%s)\n", cmd.c_str());
            std::exit(1);
        }
        path = out;
    }
    return path;
}

// Indexed by the object argument: 0 is the one-object quads, 1 is the bunny and 2 is the
// 20,000-object quads. This matches wholeRunNames in main and the file choice in
// BM_ZkrenderOnProcessors.
const char* const kWholeRuns[3] = {"20,000 quads as one object", "the bunny exported with defaults",
                                   "20,000 quads as 20,000 objects"};
// A value of 1e30 means no successful run. The second index is 0 for one processor and 1 for all
// processors.
double bestOnProcessors[3][2] = {{1e30, 1e30}, {1e30, 1e30}, {1e30, 1e30}};  // [file][all processors]

// Runs zkrender as a child process limited to the chosen processors, and the program picks its own
// thread count. The iteration time is the child's own measured run time, because the benchmark
// uses manual time.
void BM_ZkrenderOnProcessors(benchmark::State& state, int object, bool all) {
    const cpu_set_t cpus = all ? child_run::allProcessors() : child_run::firstProcessor();
    const std::string& file = object == 0 ? quadsFile(false) : object == 1 ? bunnyDefaultFile() : quadsFile(true);
    const std::string png = tempPath("large_object.png");
    for (auto _ : state) {
        // The child renders its default picture into the temporary PNG with --quiet.
        const child_run::Result r = child_run::run({ZKRENDER_PATH, file, "-o", png, "--quiet"}, &cpus);
        if (!r.ok) {
            state.SkipWithError(("zkrender failed on " + file).c_str());
            // break rather than return, so the PNG is still removed and the label is still set.
            break;
        }
        state.SetIterationTime(r.seconds);
        bestOnProcessors[object][all] = std::min(bestOnProcessors[object][all], r.seconds);
    }
    std::remove(png.c_str());
    // The label shows how many processors the child was allowed to use.
    state.SetLabel(all ? std::to_string(CPU_COUNT(&cpus)) + " processors" : "1 processor");
}

} // namespace

int main(int argc, char** argv) {
    // Initialize takes out the benchmark library's own flags, and any other argument makes main
    // return 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // These calls build both Embree scenes, exporting both bunny cuts, before any benchmark is
    // registered or run.
    for (int cut : {0, 1})
        std::printf("bunny at two levels, %s: %zu triangles in %d voxels, %d x %d rays\n", kCutNames[cut],
                    directScene(cut).triangles, directScene(cut).voxels, kSize, kSize);
    for (int cut : {0, 1})
        for (int threads : {1, 8}) {
            // Gives names such as "ZkRender/ManyVoxels/8" and "EmbreeDirect/1".
            const std::string name = std::string(cut ? "ManyVoxels/" : "") + std::to_string(threads);
            benchmark::RegisterBenchmark(("ZkRender/" + name).c_str(), BM_ZkRender, cut, threads)
                ->Iterations(2)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("EmbreeDirect/" + name).c_str(), BM_EmbreeDirect, cut, threads)
                ->Iterations(2)
                ->Unit(benchmark::kMillisecond);
        }
    for (bool many : {false, true}) {
        const std::string name = many ? "20000Objects" : "OneObject";
        benchmark::RegisterBenchmark(("QuadsPicture/" + name).c_str(), BM_QuadsPicture, many)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("QuadsRead/" + name).c_str(), BM_QuadsRead, many)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    const char* const wholeRunNames[3] = {"OneQuadObject", "Bunny", "20000QuadObjects"};
    // Order 0, 2, 1 registers, and so runs, the one-object quads, then the 20,000-object quads,
    // then the bunny.
    for (int object : {0, 2, 1})
        for (bool all : {false, true})
            benchmark::RegisterBenchmark(("ZkrenderOnProcessors/" + std::string(wholeRunNames[object]) +
                                          (all ? "/all" : "/1"))
                                             .c_str(),
                                         BM_ZkrenderOnProcessors, object, all)
                ->Iterations(5)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int cut : {0, 1}) {
        for (int threads : {1, 8}) {
            // operator[] yields 0 for a benchmark that did not run, and the check below skips that
            // pair.
            const double z = raysPerSecond[key("zkrender", cut, threads)];
            const double e = raysPerSecond[key("embree", cut, threads)];
            // The ratio is Embree's rate over zkrender's. For example, 40 against 10 Mrays/s
            // prints 4.00 and 0.25x.
            if (z > 0 && e > 0)
                std::printf("%s, %d thread(s): zkrender %7.2f Mrays/s  embree direct %7.2f Mrays/s  ratio %.2f "
                            "(zkrender at %.2fx)\n",
                            kCutNames[cut], threads, z / 1e6, e / 1e6, e / z, z / e);
        }
        const double z1 = raysPerSecond[key("zkrender", cut, 1)], z8 = raysPerSecond[key("zkrender", cut, 8)];
        // Thread scaling of zkrender; for example, 4 and 12 Mrays/s print 3.00.
        if (z1 > 0 && z8 > 0) std::printf("%s: zkrender 8 threads / 1 thread: %.2f\n", kCutNames[cut], z8 / z1);
    }
    // Both values stay 0 when the picture benchmarks did not run, and then nothing is printed.
    const double many = pictureSeconds["many"], one = pictureSeconds["one"];
    if (many > 0 && one > 0) {
        const double manyRead = pictureSeconds["many read"], oneRead = pictureSeconds["one read"];
        std::printf("%d quads, the picture at 2 threads: 20,000 objects %.3f s, one object %.3f s, ratio %.2f "
                    "(target at most 3)\n",
                    kQuads, many, one, many / one);
        // Removes the reading time from each picture time. The ratio is printed as 0 when the
        // one-object remainder is not positive.
        std::printf("  reading the voxels alone: 20,000 objects %.3f s, one object %.3f s; the picture less the "
                    "reading: %.3f s against %.3f s, ratio %.2f\n",
                    manyRead, oneRead, many - manyRead, one - oneRead,
                    one - oneRead > 0 ? (many - manyRead) / (one - oneRead) : 0.0);
    }
    // Used only for the processor count in the printed lines.
    const cpu_set_t all = child_run::allProcessors();
    for (int object : {0, 2, 1}) {
        const double one = bestOnProcessors[object][0], every = bestOnProcessors[object][1];
        // The speedup is the one-processor time over the all-processor time; for example, 3.0 s
        // against 1.5 s prints 2.00.
        if (one < 1e30 && every < 1e30)
            std::printf("%s, whole zkrender runs: 1 processor %.3f s, %d processors %.3f s: speedup %.2f%s\n",
                        kWholeRuns[object], one, CPU_COUNT(&all), every, one / every,
                        object == 2 ? "" : " (target >= 1.8 on 6)");
    }
    for (int every : {0, 1}) {
        // `every` selects the one-processor (0) or all-processor (1) column.
        const double one = bestOnProcessors[0][every], many = bestOnProcessors[2][every];
        if (one < 1e30 && many < 1e30)
            std::printf("%d quads, whole zkrender runs on %d processor(s): 20,000 objects %.3f s, one object %.3f s, "
                        "ratio %.2f\n",
                        kQuads, every ? CPU_COUNT(&all) : 1, many, one, many / one);
    }
    // Removes the exported files. Both bunny cuts were already exported when main printed their
    // sizes, so the calls to bunnyFile below only return the cached paths.
    if (!bunnyDefaultPath.empty()) std::remove(bunnyDefaultPath.c_str());
    for (const std::string& path : quadsPaths)
        if (!path.empty()) std::remove(path.c_str());
    for (int cut : {0, 1}) std::remove(bunnyFile(cut).c_str());
    return 0;
}
