// Cutting a large mesh voxel into pieces of at most 20,000 triangles, as the
// voxelizer does: subdivide, then build and release every piece in turn.
// Two sizes, about 1M and 4M triangles (a wavy grid with a map channel and
// velocities); the cost per triangle should stay flat (linear scaling), and
// the memory should stay at the source plus the cut's index tables and a
// piece. Prints triangles per second for both sizes, their ratio and the
// peak resident memory of a 4M cut.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "meshfile/cutting/mesh_subdivider.h"

namespace {

constexpr int kLimit = 20000;

template <class T>
void addChannel(std::vector<MeshChannel>& out, int id, int depId, uint32_t flags, const std::vector<T>& v,
                int perElement) {
  MeshChannel ch;
  ch.init(int(sizeof(T)) * perElement, int(v.size()) / perElement, uint16_t(id), uint16_t(depId), flags, true);
  std::memcpy(ch.data, v.data(), v.size() * sizeof(T));
  out.push_back(ch);
}

// An n x n grid of 2n^2 triangles on a wavy surface, with velocities, a face
// info record per triangle and one map channel.
std::unique_ptr<MeshVoxel> makeGrid(int n) {
  const int side = n + 1;
  std::vector<float> pos, vel;
  pos.reserve(size_t(side) * side * 3);
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      pos.insert(pos.end(), {float(i), float(j), 8.0f * std::sin(0.01f * i) * std::cos(0.013f * j)});
      vel.insert(vel.end(), {0.1f, 0.0f, 0.05f});
    }
  std::vector<float> map(pos.size());
  for (size_t k = 0; k < pos.size(); ++k) map[k] = pos[k] / float(n);
  std::vector<int> faces, info;
  faces.reserve(size_t(n) * n * 6);
  info.reserve(size_t(n) * n * 6);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int a = j * side + i, b = a + 1, c = a + side, d = c + 1;
      faces.insert(faces.end(), {a, b, d, a, d, c});
      info.insert(info.end(), {0, 7, 0, 0, 7, 0});
    }
  std::vector<MeshChannel> chs;
  addChannel(chs, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, pos, 3);
  addChannel(chs, CH_FACES, 0, CHF_FACE_INDICES, faces, 3);
  addChannel(chs, CH_FACE_INFO, 0, CHF_PER_FACE, info, 3);
  addChannel(chs, CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, vel, 3);
  addChannel(chs, CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, map, 3);
  addChannel(chs, CH_MAP_FACES, 0, CHF_FACE_INDICES, faces, 3);
  auto voxel = std::make_unique<MeshVoxel>();
  voxel->channels = new MeshChannel[chs.size()];
  voxel->numChannels = int(chs.size());
  for (size_t i = 0; i < chs.size(); ++i) voxel->channels[i] = chs[i];
  return voxel;
}

// Grid sides giving about 1M and 4M triangles.
constexpr int kSide1M = 707;
constexpr int kSide4M = 1414;

MeshVoxel* grid(int side) {
  static std::unique_ptr<MeshVoxel> cache;
  static int cachedSide = 0;
  if (cachedSide != side) {
    cache.reset();
    cache = makeGrid(side);
    cachedSide = side;
  }
  return cache.get();
}

// The whole cut as the voxelizer runs it; returns the triangles placed.
int64_t cutAll(MeshVoxel* source) {
  ZkUtils::VoxelSubdivider cut;
  cut.subdivide(source, kLimit);
  int64_t placed = 0;
  for (int p = 0; p < cut.getNumVoxels(); ++p) {
    MeshVoxel* v = cut.getVoxel(p, nullptr);
    placed += v->getNumFaces();
    cut.releaseVoxel(v, nullptr);
  }
  cut.freeOrder();
  return placed;
}

double nsPerTriangle[2] = {0, 0};

void BM_CutMesh(benchmark::State& state) {
  const int side = int(state.range(0));
  MeshVoxel* source = grid(side);
  const int64_t triangles = int64_t(2) * side * side;
  for (auto _ : state) {
    const int64_t placed = cutAll(source);
    if (placed != triangles) state.SkipWithError("triangles lost");
    benchmark::DoNotOptimize(placed);
  }
  state.SetItemsProcessed(state.iterations() * triangles);
  state.counters["triangles_per_s"] =
      benchmark::Counter(double(triangles), benchmark::Counter::kIsIterationInvariantRate);
}
// Repeated, and the ratio taken from the fastest repetition of each size, so
// that other load on the machine disturbs it less.
BENCHMARK(BM_CutMesh)
    ->Arg(kSide1M)
    ->Arg(kSide4M)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

// Keeps the lowest per-triangle cost of each size for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
      if ((r.run_type != Run::RT_Iteration && !fastest) || r.error_occurred) continue;
      const double seconds = r.GetAdjustedRealTime() / 1e3;  // per iteration, in ms
      const int side = r.benchmark_name().find(std::to_string(kSide4M)) != std::string::npos ? kSide4M : kSide1M;
      double& best = nsPerTriangle[side == kSide4M ? 1 : 0];
      const double ns = seconds * 1e9 / (2.0 * side * side);
      if (best == 0 || ns < best) best = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Peak resident memory in KiB (VmHWM), or the process's maximum from
// getrusage where /proc is not there.
long peakRssKb() {
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    if (kb >= 0) return kb;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Lowers the peak to the current resident size, so that the next peak
// belongs to what runs after (Linux; ignored elsewhere).
void resetPeakRss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

long currentRssKb() {
  long kb = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(f);
  }
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory first, before anything larger has been allocated: the 4M source,
  // then the peak while cutting it.
  {
    MeshVoxel* source = grid(kSide4M);
    uint64_t sourceBytes = 0;
    for (int i = 0; i < source->numChannels; ++i) sourceBytes += source->channels[i].dataSize();
    resetPeakRss();
    const long withSource = currentRssKb();
    cutAll(source);
    const long peak = peakRssKb();
    std::printf("4M-triangle source: %.1f MiB of channel data, RSS %.1f MiB with it; peak RSS while cutting "
                "%.1f MiB (+%.1f MiB for the cut, a piece is about %.1f MiB)\n",
                double(sourceBytes) / 1048576.0, withSource / 1024.0, peak / 1024.0, (peak - withSource) / 1024.0,
                double(sourceBytes) / 1048576.0 * kLimit / (2.0 * kSide4M * kSide4M));
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (nsPerTriangle[0] > 0 && nsPerTriangle[1] > 0) {
    std::printf("fastest repetition, cost per triangle: 1M %.2f ns (%.1f M triangles/s), 4M %.2f ns (%.1f M triangles/s); "
                "4M / 1M = %.3f (target <= 1.3)\n",
                nsPerTriangle[0], 1e3 / nsPerTriangle[0], nsPerTriangle[1], 1e3 / nsPerTriangle[1],
                nsPerTriangle[1] / nsPerTriangle[0]);
  }
  benchmark::Shutdown();
  return 0;
}
