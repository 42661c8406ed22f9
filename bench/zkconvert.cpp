// zkconvert on an animated archive against zlib alone.
//
// zkconvert converts every frame of testUsdAbcIsConstant.abc (240 frames of
// an animated 528-triangle mesh) with its default options, as a user runs it:
// the whole program, from the start of the process to its exit. The floor is
// zlib compress() alone on the bytes of every channel the conversion wrote,
// read back from its file (single thread). After the runs the ratio of the
// conversion to the floor is printed (best time of each; target 1.5 or less).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/mudbox_exporter/zkmesh_parser.h"

namespace {

const char* const kArchive = ZK_TESTDATA_DIR "/alembic/usd/testUsdAbcIsConstant.abc";

struct Setup {
    std::string file;
    std::vector<std::vector<unsigned char>> channels;  // what the file holds, inflated
    uint64_t channelBytes = 0;
    size_t frames = 0, voxels = 0;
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

void BM_ZlibCompressFloor(benchmark::State& state)
{
    std::vector<unsigned char> out;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::vector<unsigned char>& c : setup().channels) {
            uLongf n = compressBound(uLong(c.size()));
            if (out.size() < n) out.resize(n);
            static const unsigned char empty = 0;
            compress(out.data(), &n, c.empty() ? &empty : c.data(), uLong(c.size()));
            benchmark::DoNotOptimize(n);
        }
        setup().bestFloor = std::min(setup().bestFloor, since(t0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(setup().channelBytes));
}

BENCHMARK(BM_ZkconvertIsConstantAllFrames)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ZlibCompressFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    Setup& s = setup();
    const char* tmp = std::getenv("TMPDIR");
    s.file = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk_bench_zkconvert_" + std::to_string(getpid()) + ".zkmesh";

    // The floor compresses what one conversion writes.
    convertOnce();
    try {
        const zkparse::File parsed = zkparse::parseFile(s.file);
        s.frames = parsed.frames.size();
        for (const auto& frame : parsed.frames)
            for (const zkparse::Voxel& v : frame) {
                ++s.voxels;
                for (const zkparse::Channel& c : v.channels) {
                    s.channels.push_back(c.bytes);
                    s.channelBytes += c.bytes.size();
                }
            }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zkconvert: cannot read the conversion back: %s\n", e.what());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(s.file.c_str());

    std::printf("testUsdAbcIsConstant.abc, all frames: %zu frames, %zu voxels, %zu channels, %.2f MB of channel data\n",
                s.frames, s.voxels, s.channels.size(), s.channelBytes / 1e6);
    if (s.bestConvert < 1e30 && s.bestFloor < 1e30)
        std::printf("zkconvert / zlib compress floor (target <= 1.5): %.2f (%.3f s / %.3f s, best of each)\n",
                    s.bestConvert / s.bestFloor, s.bestConvert, s.bestFloor);
    return 0;
}
