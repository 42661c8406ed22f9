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
//
// Many small objects, each case against its reference of the same run (best
// time of each; the OBJ files are generated):
// - 20,000 one-quad objects against the same quads as one object, the whole
//   zkexport program from its start to its exit, each against its zlib floor
//   (compress() on the channel bytes it wrote; target 2.5 or less). The
//   export call and the summary's read-back of the file are also timed in
//   this process, each on its own.
// - 5,000 objects all named "same" against 5,000 distinct names, whole runs
//   (target 1.2 or less); and objectFileNames alone on 20,000 names.
// - --separate-files with 2,000 one-quad objects against the same export to
//   one file, whole runs (target 3 or less).
#include <QApplication>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/zlib_floor.h"
#include "mudbox_exporter/object_file_name.h"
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
    long sceneRssKb = 0, bunnyPeakKb = 0;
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

void exportSceneOnce(mudbox::Scene& scene, const std::string& file)
{
    const mudbox::ClassDesc* cls = mudbox::ClassDesc::Find("ZKMESHExporter");
    std::unique_ptr<mudbox::Node> node(cls->CreateInstance());
    auto* e = dynamic_cast<mudbox::Exporter*>(node.get());
    const std::vector<mudbox::Mesh*> meshes = scene.HighestLevelMeshes();
    e->SetMeshCount(int(meshes.size()));
    for (size_t i = 0; i < meshes.size(); ++i) e->SetMesh(int(i), meshes[i]);
    zkhost::DialogAnswerer answer(zkhost::DialogOptions(), true);
    e->Export(QString::fromStdString(file));
}

void exportOnce(const std::string& file) { exportSceneOnce(setup().scene, file); }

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
    setup().bunnyPeakKb = peakRssKb();
}

void BM_ZlibCompressFloor(benchmark::State& state)
{
    for (auto _ : state) setup().bestFloor = std::min(setup().bestFloor, zlib_floor::compressAllOnce(setup().channels));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(setup().channels.total));
}

BENCHMARK(BM_ZkexportBunnyTwoLevels)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZlibCompressFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --- Many small objects ------------------------------------------------------

// Writes an OBJ of `count` one-quad objects side by side, named q0, q1, ...
// or all `sameName`; with oneObject the same quads as one object.
void writeQuadsObj(const std::string& path, int count, bool oneObject, const char* sameName = nullptr)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "bench_zkexport: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    if (oneObject) std::fputs("o quads\n", f);
    for (int i = 0; i < count; ++i) {
        const double x = (i % 200) * 1.5, y = (i / 200) * 1.5;
        if (!oneObject) {
            if (sameName) std::fprintf(f, "o %s\n", sameName);
            else std::fprintf(f, "o q%d\n", i);
        }
        std::fprintf(f, "v %g %g 0\nv %g %g 0\nv %g %g 0\nv %g %g 0\nf %d %d %d %d\n", x, y, x + 1, y, x + 1, y + 1,
                     x, y + 1, 4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4);
    }
    std::fclose(f);
}

// A whole zkexport run from the start of the process to its exit, with the
// dialog answered from `options`: seconds. Exits the benchmark when it fails.
double zkexportRun(const std::string& obj, const std::string& output, const std::string& options = std::string())
{
    const std::string command = std::string(ZKEXPORT_PATH) + " --batch " + options + " -o '" + output + "' '" + obj +
                                "' >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_zkexport: \"%s\" failed\n", command.c_str());
        std::exit(1);
    }
    return since(t0);
}

// One of the many-object cases: its input, the file it writes, its best
// times and its floor.
struct ManyCase {
    std::string obj, file;
    double bestRun = 1e30, bestFloor = 1e30, bestExport = 1e30, bestSummary = 1e30;
    zlib_floor::Channels channels;  // what a run wrote
    mudbox::Scene scene;            // for the export call in this process
};

struct ManySetup {
    std::string dir;
    ManyCase objects, asOne;           // 20,000 one-quad objects; the same as one object
    ManyCase sameNames, distinctNames; // 5,000 objects
    ManyCase separate, single;         // 2,000 objects to one file each; to one file
    double bestNamesAlike = 1e30, bestNamesDistinct = 1e30;
};

ManySetup& many()
{
    static ManySetup m;
    return m;
}

const int kManyObjects = 20000, kNamedObjects = 5000, kSeparateObjects = 2000;

void runCase(benchmark::State& state, ManyCase& c, const std::string& options = std::string())
{
    for (auto _ : state) c.bestRun = std::min(c.bestRun, zkexportRun(c.obj, c.file, options));
}

// The whole run and its zlib floor (the floor read from the file once).
void runWithFloor(benchmark::State& state, ManyCase& c)
{
    runCase(state, c);
    if (c.channels.bytes.empty()) c.channels = zlib_floor::readChannels(c.file);
    for (int i = 0; i < 3; ++i) c.bestFloor = std::min(c.bestFloor, zlib_floor::compressAllOnce(c.channels));
}

// The export call and the summary's read-back, each timed alone, on the
// scene built once in this process.
void exportAndSummary(benchmark::State& state, ManyCase& c)
{
    if (c.scene.HighestLevelMeshes().empty()) {
        std::string error;
        std::vector<zkhost::ImportedObject> objects;
        if (!zkhost::importObj(c.obj, objects, error)) {
            std::fprintf(stderr, "bench_zkexport: %s\n", error.c_str());
            std::exit(1);
        }
        for (const zkhost::ImportedObject& o : objects) c.scene.AddGeometry(o.name, o.base, 2);
    }
    const std::string file = c.file + ".call.zkmesh";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        exportSceneOnce(c.scene, file);
        c.bestExport = std::min(c.bestExport, since(t0));
        t0 = std::chrono::steady_clock::now();
        const zkhost::FileSummary summary = zkhost::summarizeFile(file);
        c.bestSummary = std::min(c.bestSummary, since(t0));
        benchmark::DoNotOptimize(summary.voxels);
    }
    std::remove(file.c_str());
}

void BM_ZkexportRun20000Objects(benchmark::State& state) { runWithFloor(state, many().objects); }
void BM_ZkexportRun20000QuadsAsOneObject(benchmark::State& state) { runWithFloor(state, many().asOne); }
void BM_ExportCallAndSummary20000Objects(benchmark::State& state) { exportAndSummary(state, many().objects); }
void BM_ExportCallAndSummaryAsOneObject(benchmark::State& state) { exportAndSummary(state, many().asOne); }
void BM_ZkexportRun5000NamedAlike(benchmark::State& state) { runCase(state, many().sameNames); }
void BM_ZkexportRun5000DistinctNames(benchmark::State& state) { runCase(state, many().distinctNames); }

void objectFileNamesCase(benchmark::State& state, bool alike, double& best)
{
    std::vector<QByteArray> names;
    for (int i = 0; i < kManyObjects; ++i) names.push_back(alike ? QByteArray("same") : "q" + QByteArray::number(i));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(objectFileNames("/out/scene.zkmesh", names).size());
        best = std::min(best, since(t0));
    }
}
void BM_ObjectFileNames20000Alike(benchmark::State& state) { objectFileNamesCase(state, true, many().bestNamesAlike); }
void BM_ObjectFileNames20000Distinct(benchmark::State& state)
{
    objectFileNamesCase(state, false, many().bestNamesDistinct);
}
void BM_ZkexportRunSeparateFiles2000(benchmark::State& state)
{
    runCase(state, many().separate, "--separate-files --no-warn-existing");
}
void BM_ZkexportRunOneFile2000(benchmark::State& state) { runCase(state, many().single); }

BENCHMARK(BM_ZkexportRun20000Objects)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZkexportRun20000QuadsAsOneObject)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExportCallAndSummary20000Objects)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExportCallAndSummaryAsOneObject)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZkexportRun5000NamedAlike)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZkexportRun5000DistinctNames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ObjectFileNames20000Alike)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ObjectFileNames20000Distinct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZkexportRunSeparateFiles2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZkexportRunOneFile2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void prepareManyObjects(const std::string& tmp)
{
    ManySetup& m = many();
    m.dir = tmp + "/zk_bench_zkexport_many_" + std::to_string(getpid());
    std::filesystem::create_directories(m.dir + "/separate");
    auto place = [&](ManyCase& c, const char* name) {
        c.obj = m.dir + "/" + name + ".obj";
        c.file = m.dir + "/" + name + ".zkmesh";
    };
    place(m.objects, "objects");
    place(m.asOne, "as_one");
    place(m.sameNames, "same_names");
    place(m.distinctNames, "distinct_names");
    place(m.single, "single");
    m.separate.obj = m.dir + "/separate.obj";
    m.separate.file = m.dir + "/separate/scene.zkmesh";
    writeQuadsObj(m.objects.obj, kManyObjects, false);
    writeQuadsObj(m.asOne.obj, kManyObjects, true);
    writeQuadsObj(m.sameNames.obj, kNamedObjects, false, "same");
    writeQuadsObj(m.distinctNames.obj, kNamedObjects, false);
    writeQuadsObj(m.separate.obj, kSeparateObjects, false);
    writeQuadsObj(m.single.obj, kSeparateObjects, false);
}

void printManyObjects()
{
    const ManySetup& m = many();
    auto ratio = [](double a, double b) { return a < 1e30 && b < 1e30 && b > 0 ? a / b : -1.0; };
    std::printf("Many small objects (one-quad objects, 2 levels, default options; best of each):\n");
    if (m.objects.bestRun < 1e30)
        std::printf("  whole zkexport run, %d objects: %.3f s = %.2f x its zlib floor (target <= 2.5; floor %.3f s)\n",
                    kManyObjects, m.objects.bestRun, ratio(m.objects.bestRun, m.objects.bestFloor),
                    m.objects.bestFloor);
    if (m.asOne.bestRun < 1e30)
        std::printf("  whole zkexport run, the same quads as one object: %.3f s = %.2f x its zlib floor (floor %.3f "
                    "s); %d objects / one object: %.2f\n",
                    m.asOne.bestRun, ratio(m.asOne.bestRun, m.asOne.bestFloor), m.asOne.bestFloor, kManyObjects,
                    ratio(m.objects.bestRun, m.asOne.bestRun));
    if (m.objects.bestExport < 1e30 && m.asOne.bestExport < 1e30)
        std::printf("  export call: %.3f s = %.2f x its zlib floor, one object %.3f s = %.2f x; summary read-back: "
                    "%.3f s, one object %.3f s\n",
                    m.objects.bestExport, ratio(m.objects.bestExport, m.objects.bestFloor), m.asOne.bestExport,
                    ratio(m.asOne.bestExport, m.asOne.bestFloor), m.objects.bestSummary, m.asOne.bestSummary);
    if (m.sameNames.bestRun < 1e30 && m.distinctNames.bestRun < 1e30)
        std::printf("  %d objects all named \"same\": %.3f s = %.2f x %d distinct names (target <= 1.2; %.3f s)\n",
                    kNamedObjects, m.sameNames.bestRun, ratio(m.sameNames.bestRun, m.distinctNames.bestRun),
                    kNamedObjects, m.distinctNames.bestRun);
    if (m.bestNamesAlike < 1e30 && m.bestNamesDistinct < 1e30)
        std::printf("  objectFileNames of %d names alike: %.2f ms = %.2f x %d distinct names (%.2f ms)\n",
                    kManyObjects, m.bestNamesAlike * 1e3, ratio(m.bestNamesAlike, m.bestNamesDistinct), kManyObjects,
                    m.bestNamesDistinct * 1e3);
    if (m.separate.bestRun < 1e30 && m.single.bestRun < 1e30)
        std::printf("  --separate-files, %d objects: %.3f s = %.2f x the same export to one file (target <= 3; %.3f "
                    "s)\n",
                    kSeparateObjects, m.separate.bestRun, ratio(m.separate.bestRun, m.single.bestRun),
                    m.single.bestRun);
}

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

    prepareManyObjects(tmp && *tmp ? tmp : "/tmp");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(s.file.c_str());
    std::filesystem::remove_all(many().dir);

    std::printf("Stanford bunny, 2 levels: %d voxels, %lld triangles, %zu channels, %.1f MB of channel data,"
                " %.1f MB written\n",
                summary.voxels, static_cast<long long>(summary.triangles), s.channels.bytes.size(), s.channels.total / 1e6,
                summary.bytes / 1e6);
    if (s.bestExport < 1e30 && s.bestFloor < 1e30)
        std::printf("export / zlib compress floor (target <= 1.5): %.2f (%.3f s / %.3f s, best of each)\n",
                    s.bestExport / s.bestFloor, s.bestExport, s.bestFloor);
    if (s.bunnyPeakKb > 0)
        std::printf("peak memory: %.1f MB (scene alone %.1f MB)\n", s.bunnyPeakKb / 1024.0, s.sceneRssKb / 1024.0);
    printManyObjects();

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
