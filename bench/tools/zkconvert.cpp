// zkconvert on an animated archive against zlib alone.
//
// zkconvert converts every frame of testUsdAbcIsConstant.abc (240 frames of
// an animated 528-triangle mesh) with its default options, as a user runs it:
// the whole program, from the start of the process to its exit. The floor is
// zlib alone on the bytes of every channel the conversion wrote, read back
// from its file: one deflate state reset between channels, on one thread.
// After the runs the ratio of the conversion to the floor is printed (best
// time of each; target 1.5 or less).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/zlib_floor.h"

namespace {

const char* const kArchive = ZK_TESTDATA_DIR "/alembic/usd/testUsdAbcIsConstant.abc";

struct Setup {
    std::string file;
    zlib_floor::Channels channels;  // what the conversion wrote
    double bestConvert = 1e30, bestFloor = 1e30;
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
void convertOnce()
{
    const std::string command =
        std::string(ZKCONVERT_PATH) + " '" + kArchive + "' '" + setup().file + "' >/dev/null 2>&1";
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

BENCHMARK(BM_ZkconvertIsConstantAllFrames)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ZlibReusedStreamFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    Setup& s = setup();
    const char* tmp = std::getenv("TMPDIR");
    s.file = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk_bench_zkconvert_" + std::to_string(getpid()) + ".zkmesh";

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

    std::printf("testUsdAbcIsConstant.abc, all frames: %zu frames, %zu voxels, %zu channels, %.2f MB of channel data\n",
                s.channels.frames, s.channels.voxels, s.channels.bytes.size(), s.channels.total / 1e6);
    if (s.bestConvert < 1e30 && s.bestFloor < 1e30)
        std::printf("zkconvert / zlib floor, one reused stream (target <= 1.5): %.2f (%.3f s / %.3f s, best of each)\n",
                    s.bestConvert / s.bestFloor, s.bestConvert, s.bestFloor);
    return 0;
}
