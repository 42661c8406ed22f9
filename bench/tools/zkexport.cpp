// The whole export road against zlib alone.
//
// The stand-in host's parts load the exporter plug-in, import the Stanford
// bunny, give it two subdivision levels and export it with the dialog's
// default options (lower-level preview, 20,000 faces per voxel), as zkexport
// does. The floor is zlib compress() alone on the bytes of every channel that
// the export writes, read back from its file. After the runs the ratio of the
// export to the floor (target 1.5 or less) and the process's peak memory are
// printed (best time of each).
//
// Then the program runs itself once per thread count (1, 2, 4, 8, up to the
// processors; the count is fixed when the plug-in is loaded, so each count
// needs a process of its own with ZELK_NUM_THREADS set). Each child times the
// export call and a whole zkexport run (import of the OBJ, the levels, the
// export) and prints one line; the table sets both against the same
// single-thread floor (targets: export 0.35 at 8 threads and 0.65 at 2, the
// whole run 1.0 at 8).
#include <QApplication>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/zlib_floor.h"
#include "platform/mudbox/exporter.h"
#include "platform/mudbox/kernel.h"
#include "platform/mudbox/scene_builder.h"
#include "tools/export_host.h"

namespace {

struct Setup {
    mudbox::Scene scene;
    zkhost::PluginLibrary plugin;
    std::string file;
    zlib_floor::Channels channels;  // what the export wrote
    long sceneRssKb = 0;
    double bestExport = 1e30, bestFloor = 1e30;
};

Setup& setup()
{
    static Setup s;
    return s;
}

long peakRssKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void exportOnce(const std::string& file)
{
    const mudbox::ClassDesc* cls = mudbox::ClassDesc::Find("ZKMESHExporter");
    std::unique_ptr<mudbox::Node> node(cls->CreateInstance());
    auto* e = dynamic_cast<mudbox::Exporter*>(node.get());
    const std::vector<mudbox::Mesh*> meshes = setup().scene.HighestLevelMeshes();
    e->SetMeshCount(int(meshes.size()));
    for (size_t i = 0; i < meshes.size(); ++i) e->SetMesh(int(i), meshes[i]);
    zkhost::DialogAnswerer answer(zkhost::DialogOptions(), true);
    e->Export(QString::fromStdString(file));
}

const char* const kChildVariable = "ZK_BENCH_ZKEXPORT_CHILD";
const char* const kBunny = ZK_TESTDATA_DIR "/meshes/stanford-bunny.obj";

double since(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The whole road of one zkexport run: import, levels, export.
double wholeRunOnce(const std::string& file)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    std::vector<zkhost::ImportedObject> objects;
    if (!zkhost::importObj(kBunny, objects, error)) {
        std::fprintf(stderr, "bench_zkexport: %s\n", error.c_str());
        std::exit(1);
    }
    mudbox::Scene scene;
    for (const zkhost::ImportedObject& o : objects) scene.AddGeometry(o.name, o.base, 2);
    const mudbox::ClassDesc* cls = mudbox::ClassDesc::Find("ZKMESHExporter");
    std::unique_ptr<mudbox::Node> node(cls->CreateInstance());
    auto* e = dynamic_cast<mudbox::Exporter*>(node.get());
    const std::vector<mudbox::Mesh*> meshes = scene.HighestLevelMeshes();
    e->SetMeshCount(int(meshes.size()));
    for (size_t i = 0; i < meshes.size(); ++i) e->SetMesh(int(i), meshes[i]);
    zkhost::DialogAnswerer answer(zkhost::DialogOptions(), true);
    e->Export(QString::fromStdString(file));
    return since(t0);
}

void BM_ZkexportBunnyTwoLevels(benchmark::State& state)
{
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        exportOnce(setup().file);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        setup().bestExport = std::min(setup().bestExport, s);
    }
    state.counters["file_MB"] = double(zkhost::summarizeFile(setup().file).bytes) / 1e6;
}

void BM_ZlibCompressFloor(benchmark::State& state)
{
    for (auto _ : state) setup().bestFloor = std::min(setup().bestFloor, zlib_floor::compressAllOnce(setup().channels));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(setup().channels.total));
}

BENCHMARK(BM_ZkexportBunnyTwoLevels)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZlibCompressFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void quietOffscreen(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (!text.contains(QLatin1String("propagateSizeHints")) && !text.contains(QLatin1String("XDG_RUNTIME_DIR")))
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(quietOffscreen);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    mudbox::Kernel::Instance()->Interface()->SetProgressOutput(nullptr);
    mudbox::Kernel::Instance()->Interface()->SetProgressLogLimit(0);

    Setup& s = setup();
    std::string error;
    std::vector<zkhost::ImportedObject> objects;
    if (!s.plugin.load(ZK_PLUGIN_PATH, error) ||
        !zkhost::importObj(kBunny, objects, error)) {
        std::fprintf(stderr, "bench_zkexport: %s\n", error.c_str());
        return 1;
    }
    for (const zkhost::ImportedObject& o : objects) s.scene.AddGeometry(o.name, o.base, 2);
    s.sceneRssKb = peakRssKb();
    const char* tmp = std::getenv("TMPDIR");
    s.file = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk_bench_zkexport_" + std::to_string(getpid()) + ".zkmesh";

    // The floor compresses what one export writes.
    exportOnce(s.file);
    const bool child = std::getenv(kChildVariable) != nullptr;
    try {
        s.channels = zlib_floor::readChannels(s.file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zkexport: cannot read the export back: %s\n", e.what());
        return 1;
    }
    const zkhost::FileSummary summary = zkhost::summarizeFile(s.file);

    if (child) {
        // Best of three of the export call, the floor and the whole run.
        double bestWhole = 1e30;
        for (int i = 0; i < 3; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            exportOnce(s.file);
            s.bestExport = std::min(s.bestExport, since(t0));
            s.bestFloor = std::min(s.bestFloor, zlib_floor::compressAllOnce(s.channels));
            bestWhole = std::min(bestWhole, wholeRunOnce(s.file));
        }
        std::remove(s.file.c_str());
        std::printf("zkexport-child %f %f %f\n", s.bestExport, bestWhole, s.bestFloor);
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(s.file.c_str());

    std::printf("Stanford bunny, 2 levels: %d voxels, %lld triangles, %zu channels, %.1f MB of channel data,"
                " %.1f MB written\n",
                summary.voxels, static_cast<long long>(summary.triangles), s.channels.bytes.size(), s.channels.total / 1e6,
                summary.bytes / 1e6);
    if (s.bestExport < 1e30 && s.bestFloor < 1e30)
        std::printf("export / zlib compress floor (target <= 1.5): %.2f (%.3f s / %.3f s, best of each)\n",
                    s.bestExport / s.bestFloor, s.bestExport, s.bestFloor);
    std::printf("peak memory: %.1f MB (scene alone %.1f MB)\n", peakRssKb() / 1024.0, s.sceneRssKb / 1024.0);

    // One child per thread count; the floor is each child's own single-thread
    // zlib time on the same bytes, so load during one child affects both.
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("Export call and whole run on threads against the single-thread zlib floor (%ld processors):\n",
                cores);
    for (int threads : {1, 2, 4, 8}) {
        if (threads > 1 && threads > cores) break;
        std::string command = std::string("ZELK_NUM_THREADS=") + std::to_string(threads) + " " + kChildVariable +
                              "=1 /proc/" + std::to_string(getpid()) + "/exe";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) break;
        char line[512];
        double exportTime = 0, whole = 0, floorTime = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, pipe))
            if (std::sscanf(line, "zkexport-child %lf %lf %lf", &exportTime, &whole, &floorTime) == 3) found = true;
        pclose(pipe);
        if (!found || floorTime <= 0) {
            std::printf("  %d thread(s): the child run failed\n", threads);
            continue;
        }
        std::printf("  %d thread(s): export %.0f ms = %.3f x floor%s; whole run %.0f ms = %.3f x floor%s "
                    "(floor %.0f ms)\n",
                    threads, exportTime * 1e3, exportTime / floorTime,
                    threads == 8 ? " (target <= 0.35)" : threads == 2 ? " (target <= 0.65)" : "", whole * 1e3,
                    whole / floorTime, threads == 8 ? " (target <= 1.0)" : "", floorTime * 1e3);
    }
    return 0;
}
