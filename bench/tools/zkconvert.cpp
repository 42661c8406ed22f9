// zkconvert on an animated archive against zlib alone.
//
// zkconvert converts every frame of testUsdAbcIsConstant.abc (240 frames of
// an animated 528-triangle mesh) with its default options, as a user runs it:
// the whole program, from the start of the process to its exit. The floor is
// zlib alone on the bytes of every channel the conversion wrote, read back
// from its file: one deflate state reset between channels, on one thread.
// After the runs the ratio of the conversion to the floor is printed (best
// time of each; target 1.5 or less).
//
// Many small objects: 20,000 quads written as 20,000 one-quad objects and as
// one object (bench/many_quads.h), each converted whole by zkconvert, against
// its own floor: zlib alone inflating and deflating every channel the
// conversion wrote (uncompress() of each, then one deflate state reset
// between channels). The ratio of each conversion to its floor is printed
// (target for the 20,000 objects: 2 or less).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/many_quads.h"
#include "bench/zlib_floor.h"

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
BENCHMARK(BM_ZlibReusedStreamFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ZkconvertManySmallObjects)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ZkconvertOneObjectSameQuads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    Setup& s = setup();
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk_bench_zkconvert_" + std::to_string(getpid());
    s.file = base + ".zkmesh";
    s.many.input = base + "_many_in.zkmesh";
    s.many.output = base + "_many_out.zkmesh";
    s.one.input = base + "_one_in.zkmesh";
    s.one.output = base + "_one_out.zkmesh";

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

    std::printf("testUsdAbcIsConstant.abc, all frames: %zu frames, %zu voxels, %zu channels, %.2f MB of channel data\n",
                s.channels.frames, s.channels.voxels, s.channels.bytes.size(), s.channels.total / 1e6);
    if (s.bestConvert < 1e30 && s.bestFloor < 1e30)
        std::printf("zkconvert / zlib floor, one reused stream (target <= 1.5): %.2f (%.3f s / %.3f s, best of each)\n",
                    s.bestConvert / s.bestFloor, s.bestConvert, s.bestFloor);
    const auto report = [](const char* what, const QuadCase& c, const char* target) {
        if (c.bestConvert < 1e30)
            std::printf("%s (%zu voxels, %zu channels): zkconvert %.3f s / inflate %.3f s + deflate %.3f s: %.2f%s\n",
                        what, c.channels.voxels, c.channels.bytes.size(), c.bestConvert, c.bestInflate,
                        c.bestDeflate, c.bestConvert / (c.bestInflate + c.bestDeflate), target);
    };
    report("20,000 quads as 20,000 objects", s.many, " (target <= 2)");
    report("20,000 quads as one object", s.one, "");
    return 0;
}
