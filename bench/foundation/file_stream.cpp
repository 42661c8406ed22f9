// The file stream writing the proxy-mesh writer's pattern (a 4-byte count per
// voxel, then per channel a 16-byte header, a compressed block and a 4-byte
// checksum; about 256 MB in all) against the same bytes through write(2)
// behind a 1 MiB buffer. A second, smaller workload of headers and counts
// alone shows the cost of small writes. Prints the ratio of the times.
#include "foundation/streams/stream.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cmath>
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

constexpr int64_t kTotalBytes = int64_t(256) << 20;

struct Piece {
    int offset;  // into the source bytes
    int size;
};

struct Workload {
    std::vector<char> source;
    std::vector<Piece> pieces;
    int64_t total = 0;
};

// Workload 0: channel blocks from 256 bytes to 1 MiB, spread evenly on a log
// scale, between headers, counts and checksums. Workload 1: 8 MB of headers
// and counts alone.
Workload makeWorkload(int kind) {
    Workload out;
    std::mt19937 rng(1);
    out.source.resize(2 << 20);
    for (char& c : out.source)
        c = static_cast<char>(rng());
    std::uniform_real_distribution<double> logSize(8.0, 20.0);
    auto add = [&](int size) {
        out.pieces.push_back({static_cast<int>(rng() % (1 << 20)), size});
        out.total += size;
    };
    const int64_t total = kind == 0 ? kTotalBytes : int64_t(8) << 20;
    while (out.total < total) {
        const int channels = 3 + static_cast<int>(rng() % 6);
        add(4);  // channel count
        for (int i = 0; i < channels; ++i) {
            add(16);  // channel header
            if (kind == 0)
                add(static_cast<int>(std::exp2(logSize(rng))));
            add(4);  // checksum
        }
    }
    return out;
}

const Workload& workload(int kind) {
    static const Workload w[2] = {makeWorkload(0), makeWorkload(1)};
    return w[kind];
}

std::string& tempDir() {
    static std::string dir;
    return dir;
}

std::string tempFile(const char* leaf) {
    return tempDir() + "/" + leaf;
}

// The reference: write(2) behind a 1 MiB buffer; blocks of a buffer or more
// go out directly once the buffer is written.
class BufferedFd {
public:
    explicit BufferedFd(const char* name)
        : fd_(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), buffer_(1 << 20) {}
    ~BufferedFd() {
        drain();
        ::close(fd_);
    }
    bool ok() const { return fd_ >= 0 && !failed_; }
    void write(const char* data, size_t size) {
        if (used_ + size > buffer_.size()) {
            drain();
            if (size >= buffer_.size()) {
                raw(data, size);
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
    }

private:
    void drain() {
        raw(buffer_.data(), used_);
        used_ = 0;
    }
    void raw(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed_ = true;
                return;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    int fd_;
    std::vector<char> buffer_;
    size_t used_ = 0;
    bool failed_ = false;
};

void BM_WriteBehind1MiBBuffer(benchmark::State& state) {
    const Workload& w = workload(static_cast<int>(state.range(0)));
    const std::string name = tempFile("reference.bin");
    for (auto _ : state) {
        BufferedFd out(name.c_str());
        for (const Piece& p : w.pieces)
            out.write(w.source.data() + p.offset, static_cast<size_t>(p.size));
        if (!out.ok())
            state.SkipWithError("write failed");
    }
    ::unlink(name.c_str());
    state.SetBytesProcessed(state.iterations() * w.total);
}

void BM_PFileStream(benchmark::State& state) {
    const Workload& w = workload(static_cast<int>(state.range(0)));
    const std::string name = tempFile("stream.bin");
    for (auto _ : state) {
        PFileStream out;
        if (out.create(name.c_str(), 0) != 0) {
            state.SkipWithError("create failed");
            break;
        }
        int failures = 0;
        for (const Piece& p : w.pieces) {
            int written = 0;
            failures += out.write(w.source.data() + p.offset, p.size, &written) != 0;
        }
        failures += out.close() != 0;
        if (failures)
            state.SkipWithError("write failed");
    }
    ::unlink(name.c_str());
    state.SetBytesProcessed(state.iterations() * w.total);
}

BENCHMARK(BM_WriteBehind1MiBBuffer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_PFileStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);

// Keeps each benchmark's mean real and CPU time per iteration for the ratio
// (the "mean" aggregate when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0, cpu = 0;
        int runs = 0;
        bool fromMean = false;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            Times& t = times[run.run_name.function_name + "/" + run.run_name.args];
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "mean")
                    t = Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), 1, true};
            } else if (!t.fromMean) {
                t.real += run.GetAdjustedRealTime();
                t.cpu += run.GetAdjustedCPUTime();
                ++t.runs;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Times> times;
};

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zk_bench_stream_XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    tempDir() = pattern;
    workload(0);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    ::rmdir(tempDir().c_str());

    const char* const names[] = {"proxy-mesh pattern", "headers and counts only"};
    for (int kind = 0; kind < 2; ++kind) {
        const auto ref = reporter.times.find("BM_WriteBehind1MiBBuffer/" + std::to_string(kind));
        const auto ours = reporter.times.find("BM_PFileStream/" + std::to_string(kind));
        if (ref == reporter.times.end() || ours == reporter.times.end() || ref->second.runs == 0 ||
            ours->second.runs == 0)
            continue;
        const RatioReporter::Times& r = ref->second;
        const RatioReporter::Times& o = ours->second;
        std::printf("%s: PFileStream / write(2) behind 1 MiB buffer (target <= 1.2): real time %.3f,"
                    " CPU time %.3f (%zu writes, %.0f MB)\n",
                    names[kind], (o.real / o.runs) / (r.real / r.runs), (o.cpu / o.runs) / (r.cpu / r.runs),
                    workload(kind).pieces.size(), workload(kind).total / 1e6);
    }
    return 0;
}
