// zkconvert on archives against zlib alone.
//
// zkconvert converts every frame of testUsdAbcIsConstant.abc (240 frames of
// an animated 528-triangle mesh) with its default options, as a user runs it:
// the whole program, from the start of the process to its exit. The floor is
// zlib alone on the bytes of every channel the conversion wrote, read back
// from its file: one deflate state reset between channels, on one thread.
// After the runs the ratio of the conversion to the floor is printed (best
// time of each; target 1.5 or less).
//
// The same conversion on one processor and on every processor this program
// may use (a child process each, its affinity set as taskset sets it, so
// that the program picks its thread count as a user's run does): the
// speedup of all over one is printed (target: at least 1.3 on six
// processors; the frames' voxels are small, so this is what the block
// writer's handing of small blocks to idle workers gives).
//
// Many small objects: 20,000 quads written as 20,000 one-quad objects and as
// one object (bench/many_quads.h), each converted whole by zkconvert, against
// its own floor: zlib alone inflating and deflating every channel the
// conversion wrote (uncompress() of each, then one deflate state reset
// between channels). The ratio of each conversion to its floor is printed
// (target for the 20,000 objects: 2 or less).
//
// Archives of many small objects, made with the tests' archive writer and
// converted the same way, each run a child process whose peak memory is
// its own:
//   - 65,536 objects (21,845 transforms, each over two meshes of one quad),
//     against the zlib floor of what it writes (target: at most 2.5 times,
//     in at most 300 MB);
//   - 200 meshes of one quad over 100 frames, against the same quads as one
//     mesh of 200 quads over the same frames.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/many_quads.h"
#include "bench/child_run.h"
#include "bench/zlib_floor.h"
#include "tests/alembic_reader/many_quads_archive.h"

namespace {

const char* const kArchive = ZK_TESTDATA_DIR "/alembic/usd/testUsdAbcIsConstant.abc";

// A proxy-mesh input converted whole, and the floor of what it writes.
struct QuadCase {
    std::string input, output;
    zlib_floor::Channels channels;                      // what the conversion wrote
    std::vector<std::vector<unsigned char>> packed;     // the same, compressed
    double bestConvert = 1e30, bestInflate = 1e30, bestDeflate = 1e30;
};

struct Setup {
    std::string file;
    zlib_floor::Channels channels;  // what the conversion wrote
    double bestConvert = 1e30, bestFloor = 1e30;
    QuadCase many, one;
    bool quadsReady = false;
};

Setup& setup()
{
    static Setup s;
    return s;
}

// An archive of many small objects (or of the same quads as one object) and
// what its conversion wrote.
struct BuiltArchive {
    BuiltArchive(const char* n, int t, int m, int f, int q) : name(n), transforms(t), meshes(m), frames(f), quads(q) {}
    const char* name;
    int transforms, meshes, frames, quads;
    std::string path, out;
    zlib_floor::Channels channels;
    child_run::Result best;  // best time, highest peak
    double bestFloor = 1e30;
};

BuiltArchive built[3] = {{"65,536 objects", 21845, 2, 1, 1},
                         {"200 one-quad meshes x 100 frames", 100, 2, 100, 1},
                         {"one mesh of 200 quads x 100 frames", 1, 1, 100, 200}};

// Writes the archive of b: the work of a child (this program with --write),
// so that this process never holds the writer's memory, which a child's
// peak would count.
int writeInChild(char** argv)
{
    const std::vector<uint8_t> bytes = abctest::buildArchive(
        abctest::manyQuadsArchive(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])));
    FILE* f = std::fopen(argv[6], "wb");
    const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f && std::fclose(f) == 0 && ok ? 0 : 1;
}

child_run::Result convertBuilt(const BuiltArchive& b)
{
    return child_run::run({ZKCONVERT_PATH, b.path, b.out});
}

bool prepare(BuiltArchive& b, const std::string& stem, int index)
{
    b.path = stem + "_" + std::to_string(index) + ".abc";
    b.out = stem + "_" + std::to_string(index) + ".zkmesh";
    if (!child_run::run({child_run::selfPath(), "--write", std::to_string(b.transforms), std::to_string(b.meshes),
                         std::to_string(b.frames), std::to_string(b.quads), b.path})
             .ok ||
        !convertBuilt(b).ok)
        return false;
    try {
        b.channels = zlib_floor::readChannels(b.out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zkconvert: cannot read the conversion of %s back: %s\n", b.name, e.what());
        return false;
    }
    return true;
}

void BM_ZkconvertBuiltArchive(benchmark::State& state)
{
    BuiltArchive& b = built[state.range(0)];
    for (auto _ : state) {
        const child_run::Result r = convertBuilt(b);
        if (!r.ok) {
            state.SkipWithError(("zkconvert failed on " + b.path).c_str());
            break;
        }
        state.SetIterationTime(r.seconds);
        if (b.best.seconds == 0 || r.seconds < b.best.seconds) b.best.seconds = r.seconds;
        b.best.peakKb = std::max(b.best.peakKb, r.peakKb);
    }
    state.counters["peak_MB"] = double(b.best.peakKb) / 1024.0;
    state.SetLabel(b.name);
}

void BM_ZlibFloorBuiltArchive(benchmark::State& state)
{
    BuiltArchive& b = built[state.range(0)];
    for (auto _ : state) b.bestFloor = std::min(b.bestFloor, zlib_floor::deflateAllOnceReused(b.channels));
    state.SetLabel(b.name);
}

double since(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One whole zkconvert run; exits the benchmark when it fails.
void convertOnce(const std::string& input = kArchive, const std::string& output = setup().file)
{
    const std::string command = std::string(ZKCONVERT_PATH) + " '" + input + "' '" + output + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_zkconvert: \"%s\" failed\n", command.c_str());
        std::exit(1);
    }
}

void BM_ZkconvertIsConstantAllFrames(benchmark::State& state)
{
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        convertOnce();
        setup().bestConvert = std::min(setup().bestConvert, since(t0));
    }
}

// Best whole-run time on one processor [0] and on all [1].
double bestOnProcessors[2] = {1e30, 1e30};

void BM_ZkconvertIsConstantOnProcessors(benchmark::State& state)
{
    const bool all = state.range(0) != 0;
    const cpu_set_t cpus = all ? child_run::allProcessors() : child_run::firstProcessor();
    for (auto _ : state) {
        const child_run::Result r = child_run::run({ZKCONVERT_PATH, kArchive, setup().file}, &cpus);
        if (!r.ok) {
            state.SkipWithError("zkconvert failed on the archive");
            break;
        }
        state.SetIterationTime(r.seconds);
        bestOnProcessors[all] = std::min(bestOnProcessors[all], r.seconds);
    }
    state.SetLabel(all ? std::to_string(CPU_COUNT(&cpus)) + " processors" : "1 processor");
}

void BM_ZlibReusedStreamFloor(benchmark::State& state)
{
    for (auto _ : state)
        setup().bestFloor = std::min(setup().bestFloor, zlib_floor::deflateAllOnceReused(setup().channels));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(setup().channels.total));
}

// Writes both quad inputs, converts each once and reads back what it wrote.
void prepareQuads()
{
    Setup& s = setup();
    if (s.quadsReady) return;
    s.quadsReady = true;
    for (QuadCase* c : {&s.many, &s.one}) {
        const int voxels = c == &s.many ? 20000 : 1;
        manyquads::writeFile(c->input, 20000, voxels);
        convertOnce(c->input, c->output);
        try {
            c->channels = zlib_floor::readChannels(c->output);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_zkconvert: cannot read the conversion back: %s\n", e.what());
            std::exit(1);
        }
        c->packed = zlib_floor::compressAll(c->channels);
    }
}

void convertQuads(benchmark::State& state, QuadCase& c)
{
    prepareQuads();
    for (auto _ : state) {
        c.bestInflate = std::min(c.bestInflate, zlib_floor::inflateAllOnce(c.channels, c.packed));
        c.bestDeflate = std::min(c.bestDeflate, zlib_floor::deflateAllOnceReused(c.channels));
        const auto t0 = std::chrono::steady_clock::now();
        convertOnce(c.input, c.output);
        const double t = since(t0);
        c.bestConvert = std::min(c.bestConvert, t);
        state.SetIterationTime(t);
    }
    state.counters["ratio"] = c.bestConvert / (c.bestInflate + c.bestDeflate);
}

void BM_ZkconvertManySmallObjects(benchmark::State& state) { convertQuads(state, setup().many); }
void BM_ZkconvertOneObjectSameQuads(benchmark::State& state) { convertQuads(state, setup().one); }

BENCHMARK(BM_ZkconvertIsConstantAllFrames)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ZkconvertIsConstantOnProcessors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ZlibReusedStreamFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ZkconvertManySmallObjects)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ZkconvertOneObjectSameQuads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ZkconvertBuiltArchive)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ZlibFloorBuiltArchive)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::string(argv[1]) == "--write") return writeInChild(argv);
    Setup& s = setup();
    const char* tmp = std::getenv("TMPDIR");
    const std::string stem = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk_bench_zkconvert_" + std::to_string(getpid());
    s.file = stem + ".zkmesh";
    s.many.input = stem + "_many_in.zkmesh";
    s.many.output = stem + "_many_out.zkmesh";
    s.one.input = stem + "_one_in.zkmesh";
    s.one.output = stem + "_one_out.zkmesh";
    for (int i = 0; i < 3; ++i)
        if (!prepare(built[i], stem, i)) {
            std::fprintf(stderr, "bench_zkconvert: cannot convert the archive of %s\n", built[i].name);
            return 1;
        }

    // The floor compresses what one conversion writes.
    convertOnce();
    try {
        s.channels = zlib_floor::readChannels(s.file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zkconvert: cannot read the conversion back: %s\n", e.what());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(s.file.c_str());
    for (const std::string* f : {&s.many.input, &s.many.output, &s.one.input, &s.one.output}) std::remove(f->c_str());
    for (const BuiltArchive& b : built) {
        std::remove(b.path.c_str());
        std::remove(b.out.c_str());
    }

    std::printf("testUsdAbcIsConstant.abc, all frames: %zu frames, %zu voxels, %zu channels, %.2f MB of channel data\n",
                s.channels.frames, s.channels.voxels, s.channels.bytes.size(), s.channels.total / 1e6);
    if (s.bestConvert < 1e30 && s.bestFloor < 1e30)
        std::printf("zkconvert / zlib floor, one reused stream (target <= 1.5): %.2f (%.3f s / %.3f s, best of each)\n",
                    s.bestConvert / s.bestFloor, s.bestConvert, s.bestFloor);
    if (bestOnProcessors[0] < 1e30 && bestOnProcessors[1] < 1e30) {
        const cpu_set_t all = child_run::allProcessors();
        std::printf("testUsdAbcIsConstant.abc, all frames, whole runs: 1 processor %.3f s, %d processors %.3f s: "
                    "speedup %.2f (target >= 1.3 on 6)\n",
                    bestOnProcessors[0], CPU_COUNT(&all), bestOnProcessors[1], bestOnProcessors[0] / bestOnProcessors[1]);
    }
    const auto report = [](const char* what, const QuadCase& c, const char* target) {
        if (c.bestConvert < 1e30)
            std::printf("%s (%zu voxels, %zu channels): zkconvert %.3f s / inflate %.3f s + deflate %.3f s: %.2f%s\n",
                        what, c.channels.voxels, c.channels.bytes.size(), c.bestConvert, c.bestInflate,
                        c.bestDeflate, c.bestConvert / (c.bestInflate + c.bestDeflate), target);
    };
    report("20,000 quads as 20,000 objects", s.many, " (target <= 2)");
    report("20,000 quads as one object", s.one, "");
    const BuiltArchive& many = built[0];
    if (many.best.seconds > 0 && many.bestFloor < 1e30)
        std::printf("%s: %zu voxels, %.2f MB of channel data; zkconvert / zlib floor, one reused stream "
                    "(target <= 2.5): %.2f (%.3f s / %.3f s); peak %.1f MB (target <= 300)\n",
                    many.name, many.channels.voxels, many.channels.total / 1e6, many.best.seconds / many.bestFloor,
                    many.best.seconds, many.bestFloor, many.best.peakKb / 1024.0);
    const BuiltArchive& frames = built[1];
    const BuiltArchive& one = built[2];
    if (frames.best.seconds > 0 && one.best.seconds > 0)
        std::printf("%s: %.3f s, %.1f MB; %s: %.3f s, %.1f MB; ratio %.2f\n", frames.name, frames.best.seconds,
                    frames.best.peakKb / 1024.0, one.name, one.best.seconds, one.best.peakKb / 1024.0,
                    frames.best.seconds / one.best.seconds);
    return 0;
}
