// The whole export road against zlib alone.
//
// The stand-in host's parts load the exporter plug-in, import the Stanford
// bunny, give it two subdivision levels and export it with the dialog's
// default options (lower-level preview, 20,000 faces per voxel), as zkexport
// does. The floor is zlib compress() alone on the bytes of every channel that
// the export writes, read back from its file. After the runs the ratio of the
// export to the floor (target 1.5 or less) and the process's peak memory are
// printed (best time of each).
#include <QApplication>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/mudbox/exporter.h"
#include "platform/mudbox/kernel.h"
#include "platform/mudbox/scene_builder.h"
#include "tests/mudbox_exporter/zkmesh_parser.h"
#include "tools/export_host.h"

namespace {

// State shared by main and both benchmarks. main fills the scene, plugin, file name, channels,
// channelBytes and sceneRssKb before any benchmark runs. Each benchmark only lowers its own best
// time, and main prints the results afterwards. The value 1e30 means that benchmark has not run
// yet.
struct Setup {
    mudbox::Scene scene;
    zkhost::PluginLibrary plugin;
    std::string file;
    std::vector<std::vector<unsigned char>> channels;  // what the file holds, inflated
    uint64_t channelBytes = 0;
    long sceneRssKb = 0;
    double bestExport = 1e30, bestFloor = 1e30;
};

Setup& setup()
{
    // A function-local static, so one Setup is built on first use and is reused by every later
    // call.
    static Setup s;
    return s;
}

long peakRssKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is the process's peak resident size so far; the MB figures below treat it as
    // kilobytes by dividing it by 1024.
    return u.ru_maxrss;
}

void exportOnce(const std::string& file)
{
    const mudbox::ClassDesc* cls = mudbox::ClassDesc::Find("ZKMESHExporter");
    // Each call creates a new exporter through the class registry and deletes it when the call
    // returns, so every timed iteration includes setting up the exporter.
    std::unique_ptr<mudbox::Node> node(cls->CreateInstance());
    auto* e = dynamic_cast<mudbox::Exporter*>(node.get());
    const std::vector<mudbox::Mesh*> meshes = setup().scene.HighestLevelMeshes();
    e->SetMeshCount(int(meshes.size()));
    for (size_t i = 0; i < meshes.size(); ++i) e->SetMesh(int(i), meshes[i]);
    // The answerer lives until Export returns, so it is in place for the whole export.
    zkhost::DialogAnswerer answer(zkhost::DialogOptions(), true);
    e->Export(QString::fromStdString(file));
}

void BM_ZkexportBunnyTwoLevels(benchmark::State& state)
{
    for (auto _ : state) {
        // Each iteration is also timed by hand with steady_clock, and only the fastest run is kept
        // for the final ratio.
        const auto t0 = std::chrono::steady_clock::now();
        exportOnce(setup().file);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        setup().bestExport = std::min(setup().bestExport, s);
    }
    // The file size comes from the file as the last iteration wrote it.
    state.counters["file_MB"] = double(zkhost::summarizeFile(setup().file).bytes) / 1e6;
}

void BM_ZlibCompressFloor(benchmark::State& state)
{
    // out is reused across channels and iterations and only ever grows, so allocation stays mostly
    // outside the timed compression.
    std::vector<unsigned char> out;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::vector<unsigned char>& c : setup().channels) {
            // compressBound is zlib's worst-case output size, so compress always has room.
            uLongf n = compressBound(uLong(c.size()));
            if (out.size() < n) out.resize(n);
            // An empty channel passes the address of a static byte instead of data() of an empty
            // vector; with size 0 that byte is never read.
            static const unsigned char empty = 0;
            compress(out.data(), &n, c.empty() ? &empty : c.data(), uLong(c.size()));
            benchmark::DoNotOptimize(n);
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        setup().bestFloor = std::min(setup().bestFloor, s);
    }
    // For example, 3 iterations over 10 MB of channels report 30 MB processed.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(setup().channelBytes));
}

// UseRealTime reports wall-clock time, the same kind of time as the steady_clock figures kept by
// hand.
BENCHMARK(BM_ZkexportBunnyTwoLevels)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZlibCompressFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void quietOffscreen(QtMsgType, const QMessageLogContext&, const QString& text)
{
    // Drops two messages that the offscreen platform prints; every other Qt message goes to
    // stderr.
    if (!text.contains(QLatin1String("propagateSizeHints")) && !text.contains(QLatin1String("XDG_RUNTIME_DIR")))
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv)
{
    // The variable is set before QApplication is constructed, so no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(quietOffscreen);
    // Qt sees only the program name, which leaves the remaining arguments for
    // benchmark::Initialize. qtArgc must outlive app, because QApplication keeps a reference to
    // it.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    mudbox::Kernel::Instance()->Interface()->SetProgressOutput(nullptr);
    mudbox::Kernel::Instance()->Interface()->SetProgressLogLimit(0);

    Setup& s = setup();
    std::string error;
    std::vector<zkhost::ImportedObject> objects;
    if (!s.plugin.load(ZK_PLUGIN_PATH, error) ||
        !zkhost::importObj(ZK_TESTDATA_DIR "/meshes/stanford-bunny.obj", objects, error)) {
        std::fprintf(stderr, "bench_zkexport: %s\n", error.c_str());
        return 1;
    }
    for (const zkhost::ImportedObject& o : objects) s.scene.AddGeometry(o.name, o.base, 2);
    // Sampled after the scene is built and before any export, which gives the "scene alone"
    // figure.
    s.sceneRssKb = peakRssKb();
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps concurrent runs from overwriting each other's file. An unset or empty
    // TMPDIR falls back to /tmp.
    s.file = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk_bench_zkexport_" + std::to_string(getpid()) + ".zkmesh";

    // The floor compresses what one export writes.
    exportOnce(s.file);
    try {
        // Frames, voxels and channels are flattened into one list in file order. This is the same
        // order that readChannels in zlib_floor.h uses.
        for (const auto& frame : zkparse::parseFile(s.file).frames)
            for (const zkparse::Voxel& v : frame)
                for (const zkparse::Channel& c : v.channels) {
                    s.channels.push_back(c.bytes);
                    s.channelBytes += c.bytes.size();
                }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zkexport: cannot read the export back: %s\n", e.what());
        return 1;
    }
    // Summarised from this first export, before the benchmarks rewrite the file.
    const zkhost::FileSummary summary = zkhost::summarizeFile(s.file);

    // Initialize consumes the benchmark flags from argc and argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(s.file.c_str());

    std::printf("Stanford bunny, 2 levels: %d voxels, %lld triangles, %zu channels, %.1f MB of channel data,"
                " %.1f MB written\n",
                summary.voxels, static_cast<long long>(summary.triangles), s.channels.size(), s.channelBytes / 1e6,
                summary.bytes / 1e6);
    // If a filter such as --benchmark_filter=Zlib skips one benchmark, its best time stays at 1e30
    // and the ratio is not printed.
    if (s.bestExport < 1e30 && s.bestFloor < 1e30)
        std::printf("export / zlib compress floor (target <= 1.5): %.2f (%.3f s / %.3f s, best of each)\n",
                    s.bestExport / s.bestFloor, s.bestExport, s.bestFloor);
    // The peak covers everything so far: the scene, every export and the copied channels.
    std::printf("peak memory: %.1f MB (scene alone %.1f MB)\n", peakRssKb() / 1024.0, s.sceneRssKb / 1024.0);
    return 0;
}
