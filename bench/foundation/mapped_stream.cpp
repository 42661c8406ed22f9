// PMMFileStream reading a 256 MiB file in a cache reader's pattern (a
// 16-byte header, then a block of 64 KiB to 4 MiB, over and over) against
// read(2) of the whole file into one buffer. Both run from the page cache
// (the file is read once before timing) and include opening and closing.
// Prints the ratio of the times.
#include "foundation/streams/mapped_stream.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int64_t kFileBytes = int64_t(256) << 20;
constexpr int kHeaderBytes = 16;

std::string& fileName() {
    static std::string name;
    return name;
}

// Block sizes of the pattern, filling the file after their headers.
const std::vector<int>& blockSizes() {
    static const std::vector<int> sizes = [] {
        std::vector<int> out;
        std::mt19937 rng(7);
        int64_t used = 0;
        while (used < kFileBytes) {
            int size = (64 << 10) << (rng() % 7);
            if (used + kHeaderBytes + size > kFileBytes)
                size = static_cast<int>(kFileBytes - used - kHeaderBytes);
            if (size < 0)
                break;
            out.push_back(size);
            used += kHeaderBytes + size;
        }
        return out;
    }();
    return sizes;
}

bool makeFile() {
    const int fd = ::open(fileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    std::vector<char> chunk(1 << 20);
    std::mt19937 rng(1);
    for (char& c : chunk)
        c = static_cast<char>(rng());
    bool ok = true;
    for (int64_t left = kFileBytes; left > 0 && ok;) {
        const size_t n = static_cast<size_t>(left < int64_t(chunk.size()) ? left : int64_t(chunk.size()));
        ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        left -= static_cast<int64_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

// The reference: the whole file into one buffer with read(2).
void BM_ReadWholeFile(benchmark::State& state) {
    std::vector<char> buffer(static_cast<size_t>(kFileBytes), 1);  // touched before timing
    for (auto _ : state) {
        const int fd = ::open(fileName().c_str(), O_RDONLY | O_CLOEXEC);
        int64_t got = 0;
        while (fd >= 0 && got < kFileBytes) {
            const ssize_t n = ::read(fd, buffer.data() + got, static_cast<size_t>(kFileBytes - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        if (fd >= 0)
            ::close(fd);
        if (got != kFileBytes)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// The mapped stream: headers into a small record, blocks into a buffer.
void BM_MappedStreamPattern(benchmark::State& state) {
    std::vector<char> block(4 << 20, 1);
    char header[kHeaderBytes];
    for (auto _ : state) {
        std::shared_ptr<PMMFileStream> view = mapWholeFile(fileName().c_str());
        if (!view) {
            state.SkipWithError("map failed");
            break;
        }
        int failures = 0;
        int count = 0;
        for (int size : blockSizes()) {
            failures += view->read(header, kHeaderBytes, &count) != 0;
            failures += view->read(block.data(), size, &count) != 0;
        }
        if (failures || view->eof() != 1)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MappedStreamPattern)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Console output as usual; keeps each benchmark's time per iteration (the
// median when repetitions are asked for) for the ratio.
class TimeKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration && !medians_.count(name))
                times[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
                medians_[name] = true;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::pair<double, double>> times;

private:
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/zk_bench_mapped_XXXXXX";
    if (!mkdtemp(&dir[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    fileName() = dir + "/archive.bin";
    int result = 0;
    if (!makeFile()) {
        std::perror("cannot write the benchmark file");
        result = 1;
    } else {
        benchmark::Initialize(&argc, argv);
        TimeKeeper reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const auto ref = reporter.times.find("BM_ReadWholeFile");
        const auto ours = reporter.times.find("BM_MappedStreamPattern");
        if (ref != reporter.times.end() && ours != reporter.times.end())
            std::printf("PMMFileStream pattern / read(2) of the whole file (target <= 1.1): "
                        "real time %.3f, CPU time %.3f (%zu blocks, %lld MiB)\n",
                        ours->second.first / ref->second.first,
                        ours->second.second / ref->second.second, blockSizes().size(),
                        static_cast<long long>(kFileBytes >> 20));
    }
    ::unlink(fileName().c_str());
    ::rmdir(dir.c_str());
    return result;
}
