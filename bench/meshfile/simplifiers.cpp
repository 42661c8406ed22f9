// Preview simplifiers against meshoptimizer, side by side in one run:
// vertex clustering against meshopt_simplifySloppy and edge collapse against
// meshopt_simplify, on the Stanford bunny and on a procedural mesh of one
// million triangles, at targets of 1% and 10% of the faces.
//
// Timed: the simplification alone (copying the input into the simplifier's
// mesh is outside the timing; meshoptimizer reads the input arrays directly).
// Printed after the runs: both times (the fastest of repeated runs, wall clock
// and the CPU time of all the process's threads), their ratios, the faces reached and a
// sampled symmetric surface distance (largest and mean of the sampled
// distances both ways, in thousandths of the box diagonal).
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/torus_mesh.h"
#include "meshfile/simplifiers/clustering_simplifier.h"
#include "meshfile/simplifiers/edge_collapse_simplifier.h"
#include "tests/meshfile/simplify_support.h"

using simplify_test::Mesh;
using ZkUtils::Vector;

namespace {

using simplify_bench::bumpyTorus;

struct Input {
    std::string name;
    Mesh mesh;
    std::vector<unsigned> indices;
};

std::vector<Input>& inputs() {
    static std::vector<Input> list;
    if (list.empty()) {
        Input bunny{"bunny", Mesh(), {}};
        if (!simplify_test::loadObj(simplify_test::meshPath("stanford-bunny.obj"), bunny.mesh))
            std::fprintf(stderr, "cannot read the bunny from %s\n", ZK_TESTDATA_DIR);
        list.push_back(std::move(bunny));
        list.push_back(Input{"torus-1M", bumpyTorus(), {}});
        for (Input& in : list)
            in.indices.assign(in.mesh.faces.begin(), in.mesh.faces.end());
    }
    return list;
}

const double fractions[2] = {0.01, 0.10};

int targetOf(const Input& in, int fraction) { return (int)(in.mesh.numFaces() * fractions[fraction]); }

// Output of the last timed run of each benchmark, for the summary.
std::map<std::string, Mesh>& results() {
    static std::map<std::string, Mesh> r;
    return r;
}

std::string key(const char* method, int mesh, int fraction) {
    return std::string(method) + "/" + std::to_string(mesh) + "/" + std::to_string(fraction);
}

template <class S>
void runOurs(benchmark::State& state, const char* method, int numThreads) {
    const int mi = (int)state.range(0), fi = (int)state.range(1);
    const Input& in = inputs()[mi];
    const int target = targetOf(in, fi);
    Mesh out;
    for (auto _ : state) {
        state.PauseTiming();
        SimplifierMesh sm;
        simplify_test::fill(sm, in.mesh);
        S simplifier(&sm);
        simplifier.numThreads = numThreads;
        state.ResumeTiming();
        simplifier.simplify(target);
        state.PauseTiming();
        out = simplify_test::extract(sm);
        state.ResumeTiming();
    }
    state.counters["faces"] = out.numFaces();
    results()[key(method, mi, fi)] = out;
}

void BM_Clustering(benchmark::State& state) { runOurs<ClusteringSimplifier>(state, "Clustering", 0); }
void BM_ClusteringOneThread(benchmark::State& state) {
    runOurs<ClusteringSimplifier>(state, "ClusteringOneThread", 1);
}
void BM_EdgeCollapse(benchmark::State& state) { runOurs<EdgeCollapseSimplifier>(state, "EdgeCollapse", 0); }

template <bool sloppy>
void runMeshopt(benchmark::State& state, const char* method) {
    const int mi = (int)state.range(0), fi = (int)state.range(1);
    const Input& in = inputs()[mi];
    const size_t targetIndices = (size_t)targetOf(in, fi) * 3;
    std::vector<unsigned> dest(in.indices.size());
    size_t n = 0;
    for (auto _ : state) {
        if (sloppy)
            n = meshopt_simplifySloppy(dest.data(), in.indices.data(), in.indices.size(), &in.mesh.vertices[0].x,
                                       in.mesh.vertices.size(), sizeof(Vector), targetIndices, FLT_MAX, nullptr);
        else
            n = meshopt_simplify(dest.data(), in.indices.data(), in.indices.size(), &in.mesh.vertices[0].x,
                                 in.mesh.vertices.size(), sizeof(Vector), targetIndices, FLT_MAX, 0, nullptr);
        benchmark::DoNotOptimize(n);
    }
    Mesh out;
    out.vertices = in.mesh.vertices;
    out.faces.assign(dest.begin(), dest.begin() + (long)n);
    state.counters["faces"] = out.numFaces();
    results()[key(method, mi, fi)] = out;
}

void BM_MeshoptSloppy(benchmark::State& state) { runMeshopt<true>(state, "MeshoptSloppy"); }
void BM_MeshoptSimplify(benchmark::State& state) { runMeshopt<false>(state, "MeshoptSimplify"); }

void args(benchmark::internal::Benchmark* b) {
    for (int m = 0; m < 2; ++m)
        for (int f = 0; f < 2; ++f)
            b->Args({m, f});
}

// CPU time is the whole process's (all threads), which a busy machine disturbs
// less than the wall-clock time. Each benchmark is repeated and the summary
// uses the fastest repetition of each side, the figure least spoilt by other
// load on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void fast(benchmark::internal::Benchmark* b) {
    b->Apply(args)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5)->ComputeStatistics(
        "min", fastest);
}
void slow(benchmark::internal::Benchmark* b) {
    b->Apply(args)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1)->Repetitions(3)->ComputeStatistics(
        "min", fastest);
}

BENCHMARK(BM_Clustering)->Apply(fast)->MinTime(0.2);
BENCHMARK(BM_ClusteringOneThread)->Apply(fast)->MinTime(0.2);
BENCHMARK(BM_MeshoptSloppy)->Apply(fast)->MinTime(0.2);
BENCHMARK(BM_EdgeCollapse)->Apply(slow);
BENCHMARK(BM_MeshoptSimplify)->Apply(slow);

// Keeps each benchmark's fastest real and process CPU time per iteration (the
// "min" aggregate; a single run's own figures without repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0, cpu = 0;
        bool fromMin = false;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            Times& t = times[run.run_name.function_name + "/" + run.run_name.args];
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
                t = Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), true};
            else if (run.run_type == Run::RT_Iteration && !t.fromMin)
                t = Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), false};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Times> times;
};

struct Distance {
    double max = 0, mean = 0;
};

// Sampled symmetric distance between two surfaces, in thousandths of the
// diagonal of the original's box.
Distance symmetricDistance(int meshIndex, const Mesh& result) {
    static std::map<int, std::unique_ptr<simplify_test::SurfaceDistance>> originals;
    const Mesh& original = inputs()[meshIndex].mesh;
    Distance d;
    if (result.numFaces() == 0)
        return d;
    std::unique_ptr<simplify_test::SurfaceDistance>& toOriginal = originals[meshIndex];
    if (!toOriginal)
        toOriginal.reset(new simplify_test::SurfaceDistance(original));
    const double diagonal = simplify_test::boxOf(original).diagonal();
    double sum = 0;
    size_t count = 0;
    const simplify_test::SurfaceDistance toResult(result);
    for (const auto& p : simplify_test::samplePoints(result, 20000)) {
        const double v = toOriginal->distance(p);
        d.max = std::max(d.max, v);
        sum += v;
        ++count;
    }
    for (const auto& p : simplify_test::samplePoints(original, 20000)) {
        const double v = toResult.distance(p);
        d.max = std::max(d.max, v);
        sum += v;
        ++count;
    }
    d.mean = sum / (double)count * 1000.0 / diagonal;
    d.max = d.max * 1000.0 / diagonal;
    return d;
}

void printPair(const RatioReporter& reporter, const char* ours, const char* theirs, const char* label, double goal) {
    std::printf("\n%s (goal: ours within %.0fx of the reference)\n", label, goal);
    std::printf("%-9s %-7s %7s | %9s %9s %8s %9s %9s | %9s %9s %8s %9s %9s | %6s %6s\n", "mesh", "target", "",
                "ours ms", "(cpu ms)", "faces", "dist max", "dist mean", "ref ms", "(cpu ms)", "faces", "dist max",
                "dist mean", "ratio", "(cpu)");
    for (int m = 0; m < 2; ++m)
        for (int f = 0; f < 2; ++f) {
            const std::string args = "/" + std::to_string(m) + "/" + std::to_string(f);
            auto a = reporter.times.find(std::string("BM_") + ours + args);
            auto b = reporter.times.find(std::string("BM_") + theirs + args);
            auto ra = results().find(key(ours, m, f));
            auto rb = results().find(key(theirs, m, f));
            if (a == reporter.times.end() || b == reporter.times.end() || ra == results().end() ||
                rb == results().end())
                continue;
            const Input& in = inputs()[m];
            const Distance da = symmetricDistance(m, ra->second);
            const Distance db = symmetricDistance(m, rb->second);
            std::printf(
                "%-9s %-7d %6.0f%% | %9.2f %9.2f %8d %9.3f %9.4f | %9.2f %9.2f %8d %9.3f %9.4f | %6.2f %6.2f\n",
                in.name.c_str(), targetOf(in, f), fractions[f] * 100, a->second.real, a->second.cpu,
                ra->second.numFaces(), da.max, da.mean, b->second.real, b->second.cpu, rb->second.numFaces(), db.max,
                db.mean, a->second.real / b->second.real, a->second.cpu / b->second.cpu);
        }
}

}  // namespace

int main(int argc, char** argv) {
    inputs();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nDistances: sampled symmetric surface distance, thousandths of the box diagonal.\n");
    std::printf("Clustering runs on the default thread count (%d); sloppy is single-threaded.\n",
                getDefaultNumThreads());
    printPair(reporter, "Clustering", "MeshoptSloppy", "Vertex clustering vs meshopt_simplifySloppy", 2);
    printPair(reporter, "ClusteringOneThread", "MeshoptSloppy",
              "Vertex clustering on one thread vs meshopt_simplifySloppy", 2);
    printPair(reporter, "EdgeCollapse", "MeshoptSimplify", "Edge collapse vs meshopt_simplify", 3);
    return 0;
}
