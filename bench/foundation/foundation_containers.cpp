// HashMap against std::unordered_map (insert and find, int and C-string keys)
// and Sequence against new/delete, side by side; prints each time ratio
// (library / standard) after the run.
#include "foundation/core/hashmap.h"
#include "foundation/core/sequence.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Every benchmark below uses this count for the keys inserted or looked up and for the records
// allocated per iteration, so the items-processed figures of each pair compare directly.
constexpr int kKeys = 100000;

const std::vector<int>& intKeys()
{
    // The keys are built once, on the first call, from a fixed seed, so every run and every
    // benchmark sees the same keys. Random 32-bit values may repeat, so a map can end up holding
    // slightly fewer than kKeys distinct entries.
    static const std::vector<int> keys = [] {
        std::vector<int> k(kKeys);
        std::mt19937 rng(12345);
        for (int& v : k)
            v = int(rng());
        return k;
    }();
    return keys;
}

const std::vector<std::string>& stringKeys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        k.reserve(kKeys);
        std::mt19937 rng(777);
        for (int i = 0; i < kKeys; ++i)
            k.push_back("voxel/object_" + std::to_string(rng() % 100000000) + "_" + std::to_string(i));
        return k;
    }();
    return keys;
}

// ---- int keys ----

void HashMap_InsertInt(benchmark::State& state)
{
    const auto& keys = intKeys();
    for (auto _ : state) {
        // The map is created inside the timed loop, so each iteration times construction, every
        // growth step and destruction, not the inserts alone.
        HashMap<int, int> map;
        for (int k : keys)
            map.insert(k, k);
        // Passing the size to DoNotOptimize keeps the inserts from being optimised away.
        benchmark::DoNotOptimize(map.size);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void Std_InsertInt(benchmark::State& state)
{
    const auto& keys = intKeys();
    for (auto _ : state) {
        std::unordered_map<int, int> map;
        for (int k : keys)
            map.insert({k, k});
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void HashMap_FindInt(benchmark::State& state)
{
    const auto& keys = intKeys();
    // The map is filled before the timed loop, so only lookups are measured. Every key looked up
    // was inserted here, which is why find's result is dereferenced without a check.
    HashMap<int, int> map;
    for (int k : keys)
        map.insert(k, k);
    for (auto _ : state) {
        // The found values are summed and the sum is handed to DoNotOptimize, so each lookup's
        // result stays live.
        long sum = 0;
        for (int k : keys)
            sum += map.find(k)->value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void Std_FindInt(benchmark::State& state)
{
    const auto& keys = intKeys();
    std::unordered_map<int, int> map;
    for (int k : keys)
        map.insert({k, k});
    for (auto _ : state) {
        long sum = 0;
        for (int k : keys)
            sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// ---- C-string keys (both maps own a copy of the key) ----

void HashMap_InsertCString(benchmark::State& state)
{
    const auto& keys = stringKeys();
    for (auto _ : state) {
        HashMap<const char*, int> map;
        for (const auto& k : keys)
            map.insert(k.c_str(), 1);
        benchmark::DoNotOptimize(map.size);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void Std_InsertCString(benchmark::State& state)
{
    const auto& keys = stringKeys();
    for (auto _ : state) {
        std::unordered_map<std::string, int> map;
        for (const auto& k : keys)
            map.insert({k.c_str(), 1});   // built from the C string, as a caller would
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void HashMap_FindCString(benchmark::State& state)
{
    const auto& keys = stringKeys();
    HashMap<const char*, int> map;
    for (const auto& k : keys)
        map.insert(k.c_str(), 1);
    for (auto _ : state) {
        long sum = 0;
        for (const auto& k : keys)
            sum += map.find(k.c_str())->value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void Std_FindCString(benchmark::State& state)
{
    const auto& keys = stringKeys();
    std::unordered_map<std::string, int> map;
    for (const auto& k : keys)
        map.insert({k, 1});
    for (auto _ : state) {
        long sum = 0;
        // This looks up with the std::string directly, so unlike HashMap_FindCString no key is
        // built from the C string on each call.
        for (const auto& k : keys)
            sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// ---- pool allocation ----

struct Record {   // a 32-byte node, like a hash-map node or a build record
    float box[6];
    int index;
    int flags;
};

void Sequence_Allocate(benchmark::State& state)
{
    Sequence<Record> pool(20000);
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            Record* r = pool.newElement();
            r->index = i;
            benchmark::DoNotOptimize(r);
        }
        // freeAll drops all kKeys elements in one call per iteration, whereas Std_NewDelete below
        // deletes each record one by one.
        pool.freeAll();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void Std_NewDelete(benchmark::State& state)
{
    // The pointer array is allocated outside the timed loop, so only the news and deletes are
    // measured. The pointers are kept so that every record can be deleted at the end of the
    // iteration.
    std::vector<Record*> records(kKeys);
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            Record* r = new Record;
            r->index = i;
            benchmark::DoNotOptimize(r);
            records[i] = r;
        }
        for (Record* r : records)
            delete r;
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// No iteration count is fixed, so the library chooses how many iterations each benchmark runs.
// Every benchmark reports in milliseconds, which keeps the stored times in one unit for the
// ratios.
BENCHMARK(HashMap_InsertInt)->Unit(benchmark::kMillisecond);
BENCHMARK(Std_InsertInt)->Unit(benchmark::kMillisecond);
BENCHMARK(HashMap_FindInt)->Unit(benchmark::kMillisecond);
BENCHMARK(Std_FindInt)->Unit(benchmark::kMillisecond);
BENCHMARK(HashMap_InsertCString)->Unit(benchmark::kMillisecond);
BENCHMARK(Std_InsertCString)->Unit(benchmark::kMillisecond);
BENCHMARK(HashMap_FindCString)->Unit(benchmark::kMillisecond);
BENCHMARK(Std_FindCString)->Unit(benchmark::kMillisecond);
BENCHMARK(Sequence_Allocate)->Unit(benchmark::kMillisecond);
BENCHMARK(Std_NewDelete)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the ratio of each library benchmark to its
// standard counterpart at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // A single run's time, or the median when repetitions are asked for.
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            // Times are keyed by function name alone. An iteration run is kept only until a median
            // for that name has been seen; after that the median wins, and later single runs
            // cannot overwrite it.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.count(name))
                times_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedRealTime();
                medians_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        // The base class prints its own summary first, so the ratios appear after the usual table.
        ConsoleReporter::Finalize();
        const char* pairs[][2] = {
            {"HashMap_InsertInt", "Std_InsertInt"},
            {"HashMap_FindInt", "Std_FindInt"},
            {"HashMap_InsertCString", "Std_InsertCString"},
            {"HashMap_FindCString", "Std_FindCString"},
            {"Sequence_Allocate", "Std_NewDelete"},
        };
        std::printf("\nratio (library time / standard time; below 1 is faster):\n");
        for (auto& p : pairs) {
            auto a = times_.find(p[0]);
            auto b = times_.find(p[1]);
            // A pair is skipped when either side was filtered out or never reported, and a zero
            // standard time is skipped to avoid dividing by zero. For example, 2.0 ms against 4.0
            // ms prints 0.50.
            if (a != times_.end() && b != times_.end() && b->second > 0)
                std::printf("  %-24s / %-20s %6.2f\n", p[0], p[1], a->second / b->second);
        }
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Any flags the library did not recognise end the program with status 1 before any benchmark
    // runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    // Passing the reporter routes every run through ReportRuns and ends with Finalize, which
    // prints the ratios.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
