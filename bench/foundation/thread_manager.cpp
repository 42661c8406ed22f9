// MultiThreadedFor against OpenMP's `parallel for schedule(dynamic)` on the
// same loops: 1,000,000 fine items of about 100 ns and 2,000 coarse items of
// about 50 us, on the same number of threads (the default thread count).
// Both keep their threads between runs. Prints the time ratio per loop kind.
#include "foundation/threads/threads.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const int kFineItems = 1000000;
const int kFineSteps = 100;  // about 100 ns
const int kCoarseItems = 2000;
const int kCoarseSteps = 40000;  // about 50 us

// A dependent chain of divisions: steps x a few nanoseconds, not vectorisable.
inline float work(int index, int steps)
{
    float x = float(index & 1023) * 0.001f + 1.0f;
    for (int k = 0; k < steps; k++)
        x = x * 0.999f + 0.5f / (x + 1.0f);
    return x;
}

// Per-thread sums on cache lines of their own: the loops measure the
// handing out of items, not writes of neighbouring results.
struct alignas(64) PaddedSum {
    float value = 0;
};

struct WorkFor : ZkUtils::MultiThreadedFor {
    PaddedSum* sums = nullptr;
    int steps = 0;
    void process(int index, std::atomic<int>*, int threadIndex, int) override
    {
        sums[threadIndex].value += work(index, steps);
    }
};

int benchThreads() { return getDefaultNumThreads(); }

void runManager(benchmark::State& state, int items, int steps)
{
    ZkUtils::ThreadManager* manager = createThreadManager();
    std::vector<PaddedSum> sums(benchThreads());
    WorkFor job;
    job.sums = sums.data();
    job.steps = steps;
    for (auto _ : state) {
        job.runOn(manager, items, benchThreads(), nullptr, false);
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
    }
    deleteThreadManager(manager);
    state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

void runOpenMP(benchmark::State& state, int items, int steps)
{
    const int threads = benchThreads();
    for (auto _ : state) {
        float sum = 0;
#pragma omp parallel for schedule(dynamic) num_threads(threads) reduction(+ : sum)
        for (int i = 0; i < items; i++)
            sum += work(i, steps);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

void runSerial(benchmark::State& state, int items, int steps)
{
    for (auto _ : state) {
        float sum = 0;
        for (int i = 0; i < items; i++)
            sum += work(i, steps);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

void BM_Fine_Serial(benchmark::State& s) { runSerial(s, kFineItems, kFineSteps); }
void BM_Fine_ThreadManager(benchmark::State& s) { runManager(s, kFineItems, kFineSteps); }
void BM_Fine_OpenMP(benchmark::State& s) { runOpenMP(s, kFineItems, kFineSteps); }
void BM_Coarse_Serial(benchmark::State& s) { runSerial(s, kCoarseItems, kCoarseSteps); }
void BM_Coarse_ThreadManager(benchmark::State& s) { runManager(s, kCoarseItems, kCoarseSteps); }
void BM_Coarse_OpenMP(benchmark::State& s) { runOpenMP(s, kCoarseItems, kCoarseSteps); }

BENCHMARK(BM_Fine_Serial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fine_ThreadManager)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fine_OpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Coarse_Serial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Coarse_ThreadManager)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Coarse_OpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps each benchmark's real time per iteration (and
// the aggregates', when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.iterations > 0)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("threads: %i\n", benchThreads());
    for (const char* kind : {"Fine", "Coarse"}) {
        // The median of repetitions when there are any, else the single run.
        for (const char* suffix : {"/real_time_median", "/real_time"}) {
            std::string manager = std::string("BM_") + kind + "_ThreadManager" + suffix;
            std::string openmp = std::string("BM_") + kind + "_OpenMP" + suffix;
            if (reporter.times.count(manager) && reporter.times.count(openmp)) {
                std::printf("%s items: MultiThreadedFor / OpenMP dynamic = %.2f (target <= 1.5)\n",
                            kind, reporter.times[manager] / reporter.times[openmp]);
                break;
            }
        }
    }
    return 0;
}
