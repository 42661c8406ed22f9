// zkexport: a stand-in for the sculpting host that runs an exporter plug-in.
//
// It loads the plug-in library, finds the exporter class "ZKMESHExporter" in
// the host's class registry, builds a scene (meshes imported from Wavefront
// OBJ files, or the built-in demo scene), gives the exporter the highest
// level of every object and calls Export with the output file name. The
// exporter's options dialog opens as a window where a display answers and
// no option is given; otherwise the dialog is answered from the command line
// without a display (Qt's offscreen platform).
// Progress is drawn as a bar on the terminal. Afterwards the written files
// are summarised; any failure ends the program with a message and a non-zero
// exit code.
#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/threads/threads.h"
#include "platform/mudbox/error.h"
#include "platform/mudbox/interface.h"
#include "platform/mudbox/exporter.h"
#include "platform/mudbox/kernel.h"
#include "foundation/os/mapped_inputs.h"
#include "foundation/os/output_files.h"
#include "foundation/streams/stream.h"
#include "foundation/process/interrupt_cleanup.h"
#include "foundation/text/printable_text.h"
#include "mudbox_exporter/file_name_bytes.h"
#include "platform/mudbox/scene_builder.h"
#include "tools/count_noun.h"
#include "tools/export_host.h"
#include "tools/number_options.h"
#include "tools/output_checks.h"
#include "tools/program_main.h"
#include "tools/program_message.h"
#include "tools/program_output.h"

#ifndef ZKEXPORT_DEFAULT_PLUGIN
#define ZKEXPORT_DEFAULT_PLUGIN "mudbox2zkmesh.so"
#endif

// Qt's platform plug-ins keep some objects until the process ends; when built
// with AddressSanitizer, LeakSanitizer ignores allocations made inside Qt
// itself (the program's own leaks are still reported).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:libQt5Core.so\n"
           "leak:libQt5Gui.so\n"
           "leak:libQt5Widgets.so\n";
}

namespace {

const char kUsage[] =
    "usage: zkexport [options] [mesh.obj ...]\n"
    "\n"
    "Exports the meshes of OBJ files (or, without files, a built-in demo scene)\n"
    "to a Zelk mesh file through the exporter plug-in.\n"
    "\n"
    "  -o, --output FILE       file to write (default: beside the first input, its\n"
    "                          name with .zkmesh, or demo.zkmesh in the current\n"
    "                          folder); \".zkmesh\" is added when missing\n"
    "  --levels N              subdivision levels per object, counting the imported\n"
    "                          mesh as the first (1-8, default 2)\n"
    "  --plugin PATH           exporter plug-in library to load\n"
    "  --batch                 answer the options dialog even where a display exists\n"
    "\n"
    "Options dialog (giving any of them answers the dialog):\n"
    "  --single-file           all objects in one file (default)\n"
    "  --separate-files        one file per object, named after the object\n"
    "  --preview TYPE          lower (a lower level, default), clustering,\n"
    "                          refined or skipping\n"
    "  --preview-level N       level of the lower-level preview and first level of\n"
    "                          the LOD set, below --levels (default 0)\n"
    "  --preview-faces N       target faces of the other previews (default 10000)\n"
    "  --voxel-faces N         largest number of faces per voxel (default 20000)\n"
    "  --one-voxel-per-mesh    do not cut meshes into voxels\n"
    "  --color-sets            export painted layers as colour sets\n"
    "  --lod-set               export the levels from --preview-level up\n"
    "  --point-clouds          add point-cloud levels\n"
    "  --point-size F          lowest level point size, with --point-clouds\n"
    "                          (0.01-10000, default 2)\n"
    "  --no-warn-existing      overwrite existing per-object files without asking\n"
    "  --dialog-cancel         press Cancel in the options dialog\n"
    "\n"
    "Host answers:\n"
    "  --overwrite ok|cancel   the answer to \"File exists. Overwrite?\" (default ok);\n"
    "                          given, the options dialog is answered from the\n"
    "                          options too\n"
    "  --cancel-after N        press the progress display's cancel at the N-th\n"
    "                          cancel poll\n"
    "  -h, --help              this text\n"
    "\n"
    "Exit status: 0 done (also when a dialog was cancelled and nothing written),\n"
    "1 the export failed, 2 bad options or input (also a plug-in that cannot be\n"
    "loaded), 3 cancelled in the progress display (the files written are valid but\n"
    "hold only part of the scene); ended by SIGINT, SIGTERM or SIGHUP itself once\n"
    "the temporary files are removed and old files kept, or once the new files\n"
    "being renamed over the old ones all are (a shell shows 128 + N).\n";

// Exit status of an export cancelled in the progress display.
const int kExitCancelled = 3;

// Every message on stderr leaves through here, made printable.
void say(const std::string& message) { zktools::printMessage("zkexport", message); }

int fail(const std::string& message, int code = 1)
{
    say(message);
    return code;
}

using zktools::missingValue;
using zktools::needsOption;
using zktools::parseInt;

// Qt's offscreen platform warns about things that do not matter without a
// screen, and a display that does not answer is said once by the program
// itself; everything else goes to stderr as usual.
void quietOffscreenMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("XDG_RUNTIME_DIR")) ||
        text.contains(QLatin1String("could not connect to display")) ||
        text.contains(QLatin1String("Could not load the Qt platform plugin")))
        return;
    std::fprintf(stderr, "%s\n", printableText(text.toLocal8Bit().toStdString()).c_str());
    if (type == QtFatalMsg) std::abort();
}

// The faces of all levels of an object, as the scene builder makes them.
double levelFaces(const mudbox::MeshData& base, unsigned levels)
{
    double faces = double(base.faces.size() / base.sides), sum = faces;
    for (unsigned l = 1; l < levels; ++l) {
        faces *= (l == 1 && base.sides == 3) ? 3.0 : 4.0;
        sum += faces;
    }
    return sum;
}

bool hasDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return std::strncmp(platform, "offscreen", 9) != 0 && std::strcmp(platform, "minimal") != 0;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// The display named in the environment, for the message when it does not
// answer.
std::string displayName()
{
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* v = std::getenv(name))
            if (*v) return std::string(name) + "=" + v;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return std::string("QT_QPA_PLATFORM=") + (platform ? platform : "");
}

// A LOD set of one level is no set: the file then has no multiresolution
// levels. The LOD set of an object whose lowest level is triangles starts
// one level higher than asked: the set's levels subdivide a lowest level of
// quads. The exporter reads --preview-level only with the lower-level
// preview.
void sayLodSetStart(const mudbox::Scene& scene, const zkhost::DialogOptions& dialog, long levels)
{
    if (!dialog.lodSet.value_or(false)) return;
    const bool lower = dialog.previewItem.value_or(0) == 0;
    const long first = lower ? dialog.previewLevel.value_or(0) : 0;
    if (levels - first < 2) {
        const std::string why = first == 0 ? "--levels 1"
                                           : "--preview-level " + std::to_string(first) + " of " +
                                                 std::to_string(levels) + " levels";
        zktools::printOutput(
            "--lod-set: the LOD set holds level %ld alone (%s), so the file has no multiresolution levels\n", first,
            why.c_str());
        return;
    }
    // Such an object's set of one level is no set either; when every object
    // is one, the file has no multiresolution levels.
    const std::vector<mudbox::Mesh*> meshes = scene.HighestLevelMeshes();
    const bool oneLevel = first + 1 == levels - 1;
    auto startsHigher = [](const mudbox::Mesh* m) {
        const mudbox::Geometry* g = m->GetGeometry();
        return g && g->LowestLevel() && !g->LowestLevel()->IsQuadMesh();
    };
    std::string none;
    if (oneLevel)
        none = std::string(dialog.separateFiles.value_or(false)                         ? ", so its file"
                           : std::all_of(meshes.begin(), meshes.end(), startsHigher) ? ", so the file"
                                                                                      : ", so the object") +
               " has no multiresolution levels";
    for (const mudbox::Mesh* m : meshes) {
        if (!startsHigher(m)) continue;
        const mudbox::Geometry* g = m->GetGeometry();
        const std::string held = oneLevel ? "level " + std::to_string(levels - 1) + " only"
                                          : "levels " + std::to_string(first + 1) + " to " + std::to_string(levels - 1);
        zktools::printOutput(
            "Object %s: its lowest level is triangles, so its LOD set holds %s, one above %s (the set's levels "
            "subdivide a lowest level of quads)%s\n",
            printableText(g->DisplayName().toUtf8().toStdString()).c_str(), held.c_str(),
            lower ? ("--preview-level " + std::to_string(first)).c_str() : "level 0", none.c_str());
    }
}

}  // namespace

int run(int argc, char** argv)
{
    std::vector<std::string> inputs;
    std::string output, plugin = ZKEXPORT_DEFAULT_PLUGIN;
    bool outputGiven = false;
    long levels = 2, cancelAfter = -1;
    bool batch = false, overwriteOk = true, answersGiven = false;
    zkhost::DialogOptions dialog;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            const char* v = zktools::optionValue(argc, argv, i);
            if (!v) std::exit(fail(missingValue(a) + " (see --help)", 2));
            return v;
        };
        auto number = [&](long min, long max) {
            const char* v = value();
            long n = 0;
            if (!parseInt(v, min, max, n))
                std::exit(fail(a + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                                   ", not \"" + v + "\"",
                               2));
            return n;
        };
        if (a == "-h" || a == "--help") {
            zktools::writeOutput(kUsage);
            return 0;
        } else if (a == "-o" || a == "--output") {
            output = value();
            outputGiven = true;
        } else if (a == "--levels") {
            levels = number(1, 8);
        } else if (a == "--plugin") {
            plugin = value();
        } else if (a == "--batch") {
            batch = true;
        } else if (a == "--single-file") {
            dialog.separateFiles = false;
        } else if (a == "--separate-files") {
            dialog.separateFiles = true;
        } else if (a == "--preview") {
            const std::string t = value();
            const char* names[4] = {"lower", "clustering", "refined", "skipping"};
            int item = -1;
            for (int k = 0; k < 4; ++k)
                if (t == names[k]) item = k;
            if (item < 0) return fail("--preview takes lower, clustering, refined or skipping, not \"" + t + "\"", 2);
            dialog.previewItem = item;
        } else if (a == "--preview-level") {
            dialog.previewLevel = int(number(0, 1000));
        } else if (a == "--preview-faces") {
            dialog.previewFaces = int(number(0, 10000000));
        } else if (a == "--voxel-faces") {
            dialog.voxelFaces = int(number(1, 2147483647));
        } else if (a == "--one-voxel-per-mesh") {
            dialog.oneVoxelPerMesh = true;
        } else if (a == "--color-sets") {
            dialog.colorSets = true;
        } else if (a == "--lod-set") {
            dialog.lodSet = true;
        } else if (a == "--point-clouds") {
            dialog.pointClouds = true;
        } else if (a == "--point-size") {
            const char* v = value();
            char* end = nullptr;
            const double d = std::strtod(v, &end);
            if (!*v || *end || !(d >= 0.01 && d <= 10000))
                return fail(std::string("--point-size takes a number from 0.01 to 10000, not \"") + v + "\"", 2);
            dialog.pointSize = d;
        } else if (a == "--no-warn-existing") {
            dialog.warnExisting = false;
        } else if (a == "--dialog-cancel") {
            dialog.pressCancel = true;
        } else if (a == "--overwrite") {
            const std::string v = value();
            if (v != "ok" && v != "cancel") return fail("--overwrite takes ok or cancel, not \"" + v + "\"", 2);
            overwriteOk = v == "ok";
            answersGiven = true;
        } else if (a == "--cancel-after") {
            cancelAfter = number(0, 1000000000);
        } else if (zktools::takeNamesAfterOptions(argc, argv, i, inputs)) {
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option " + a + " (see --help)", 2);
        } else {
            inputs.push_back(a);
        }
    }
    char threadsWhy[256];
    if (!checkNumThreadsText(std::getenv(kNumThreadsVariable), threadsWhy, sizeof threadsWhy))
        return fail(threadsWhy, 2);

    // Options that work only with another.
    if (dialog.pointSize && !dialog.pointClouds.value_or(false))
        return fail(needsOption("--point-size", "--point-clouds") + " (see --help)", 2);
    // Levels run from 0 (the imported mesh) to levels - 1.
    if (dialog.previewLevel && *dialog.previewLevel >= levels)
        return fail("--preview-level takes a level from 0 to " + std::to_string(levels - 1) + " (the export has " +
                        std::to_string(levels) + " " + zktools::countNoun(levels, "level", "levels") + "), not \"" +
                        std::to_string(*dialog.previewLevel) + "\"",
                    2);

    // Before any thread starts: an interrupted export removes its temporary
    // files, also those the plug-in's own copy of the library makes.
    startInterruptCleanup();

    // The name as given (an empty one, a folder, a device), then the file
    // that is really written, with ".zkmesh" added, against the inputs.
    if (outputGiven) {
        const std::string problem = zktools::outputProblem(output, {});
        if (!problem.empty()) return fail("-o: " + problem, 2);
    } else {
        if (inputs.empty()) {
            output = "demo.zkmesh";
        } else {
            output = inputs[0];
            const size_t slash = output.find_last_of('/');
            const size_t dot = output.find_last_of('.');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) output.resize(dot);
        }
    }
    if (!zktools::hasMeshFileExtension(output)) output += ".zkmesh";
    // An output named after an input that is not there is left alone: the
    // import says that the input is missing.
    if (outputGiven || inputs.empty() || fileKind(inputs[0].c_str()) != 0) {
        const std::string problem = zktools::outputProblem(output, inputs);
        if (!problem.empty()) return fail((outputGiven ? "-o: " : "output: ") + problem, 2);
    }

    // A plug-in that cannot be loaded is bad input, found before the scene
    // is built.
    zkhost::PluginLibrary library;
    {
        std::string error;
        if (!library.load(plugin, error)) return fail(error, 2);
    }

    // With --batch or any answer given, the dialogs are answered from the
    // options on Qt's offscreen platform: no display is needed. Otherwise a
    // display that does not answer falls back to the offscreen platform, and
    // the dialog is answered from the options.
    const bool answered = batch || dialog.any() || answersGiven;
    const bool display = hasDisplay() && !answered;
    const std::string shownDisplay = displayName();
    if (!display) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        const std::string chosen = platform && *platform ? platform : "xcb";
        setenv("QT_QPA_PLATFORM", (chosen + ";offscreen").c_str(), 1);
    }
    qInstallMessageHandler(quietOffscreenMessages);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    bool interactive = display;
    if (display && QGuiApplication::platformName() == QLatin1String("offscreen")) {
        say("no display answers at " + shownDisplay + ": the options dialog is answered from the options");
        interactive = false;
    }
    // The scene: imported objects or the demo. Import and level building
    // take a good part of a run: both are shown in the progress display.
    mudbox::Interface* host = mudbox::Kernel::Instance()->Interface();
    mudbox::Scene scene;
    try {
        if (inputs.empty()) {
            zkhost::buildDemoScene(scene, unsigned(levels));
            zktools::printOutput("Demo scene: Crate, Floor, Pyramid and Ribbon with %ld %s each\n", levels,
                                 zktools::countNoun(levels, "level", "levels"));
        }
        std::vector<zkhost::ImportedObject> objects;
        host->ProgressStart(QStringLiteral("Importing"), unsigned(inputs.size()), 1.0f, 0);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::string& path = inputs[i];
            std::vector<zkhost::ImportedObject> found;
            std::string error;
            zkhost::ImportStats stats;
            host->ProgressSet(unsigned(i));
            if (!zkhost::importObj(path, found, error, &stats)) {
                host->ProgressEnd();
                return fail(error, 2);
            }
            const std::string shownPath = printableText(path);
            if (stats.dropped() > 0) zktools::printOutput("%s: %s\n", shownPath.c_str(), stats.text().c_str());
            if (!stats.notRead.empty()) say(path + ": " + stats.notRead);
            for (zkhost::ImportedObject& o : found) {
                const std::string name = printableText(o.name.toUtf8().toStdString());
                if (o.refined)
                    zktools::printOutput(
                        "%s: object %s has faces other than all quads or all triangles; made all quads by one split "
                        "step (%d %s -> %zu quads)\n",
                        shownPath.c_str(), name.c_str(), o.sourceFaces,
                        zktools::countNoun(o.sourceFaces, "face", "faces"), o.base.faces.size() / 4);
                else
                    zktools::printOutput(
                        "%s: object %s, %d %s\n", shownPath.c_str(), name.c_str(), o.sourceFaces,
                        o.base.sides == 4 ? zktools::countNoun(o.sourceFaces, "quad", "quads")
                                          : zktools::countNoun(o.sourceFaces, "triangle", "triangles"));
                objects.push_back(std::move(o));
            }
        }
        host->ProgressSet(unsigned(inputs.size()));
        host->ProgressEnd();

        // Levels, the bar moving by the faces built.
        double total = 0;
        for (const zkhost::ImportedObject& o : objects) total += levelFaces(o.base, unsigned(levels));
        const double unit = std::max(1.0, total / 1e6);  // positions fit an unsigned
        double built = 0;
        host->ProgressStart(QStringLiteral("Building levels"), unsigned(total / unit), 1.0f, 0);
        scene.SetLevelProgress([&](size_t faces) {
            built += double(faces);
            host->ProgressSet(unsigned(built / unit));
        });
        for (zkhost::ImportedObject& o : objects) {
            scene.AddGeometry(o.name, o.base, unsigned(levels));
            o.base = mudbox::MeshData();  // the levels hold it now
        }
        scene.SetLevelProgress(nullptr);
        host->ProgressEnd();
    } catch (const std::bad_alloc&) {
        host->ProgressEnd();
        return fail("cannot build the scene: out of memory");
    } catch (const std::exception& e) {
        host->ProgressEnd();
        return fail(std::string("cannot build the scene: ") + e.what());
    }
    // What came so far is the host's own progress, not the exporter's.
    host->ClearProgressLog();
    sayLodSetStart(scene, dialog, levels);

    const mudbox::ClassDesc* cls = mudbox::ClassDesc::Find("ZKMESHExporter");
    if (!cls) return fail(plugin + " registers no class \"ZKMESHExporter\"");
    std::unique_ptr<mudbox::Node> node(cls->CreateInstance());
    auto* exporter = dynamic_cast<mudbox::Exporter*>(node.get());
    if (!exporter) return fail("\"ZKMESHExporter\" of " + plugin + " is not an exporter");

    if (cancelAfter >= 0) host->RequestCancelFromPoll(int(cancelAfter));
    // The host keeps no long call log: only whether any progress call came.
    host->SetProgressLogLimit(16);

    const std::vector<mudbox::Mesh*> meshes = scene.HighestLevelMeshes();
    // Only files that this export can write are looked at: others may appear
    // in the same folder meanwhile. The objects' own files are among them
    // only where the export can be per object (the user answers the dialog,
    // or --separate-files).
    const bool perObjectFiles = interactive || dialog.separateFiles.value_or(false);
    const std::vector<std::string> targets = zkhost::exportTargets(output, meshes, perObjectFiles);
    // The files those names write, found once before the export: a link is
    // followed to its file as the writer follows it, and that file is the one
    // stamped and read back (after the replace, a link such as
    // /proc/self/fd/1 may still lead to the old file).
    std::vector<std::string> files(targets.size());
    // A per-object export chosen from the options: every object's file gets
    // the checks of -o before the first file is written (a pipe, a device, a
    // folder, a link to nothing, one of the inputs), and one refused writes
    // nothing; the checks find its file. (A per-object export chosen in the
    // dialog is left to the writer, which refuses a pipe or a device before
    // it opens it.)
    // The checks' one look at each file also gives its stamp.
    std::vector<bool> stamped(targets.size(), false);
    std::vector<zkhost::FileStamp> before;
    if (dialog.separateFiles.value_or(false)) {
        const zktools::OutputChecks checks(inputs);
        for (size_t i = 1; i < targets.size(); ++i) {
            FileFound found;
            const std::string problem = checks.problem(targets[i], &files[i], &found);
            if (!problem.empty()) return fail("--separate-files: " + problem, 2);
            if (found.kind == 1) before.push_back(zkhost::stampOf(files[i], found));
            stamped[i] = true;
        }
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        if (stamped[i]) continue;
        if (resolveOutputTarget(targets[i].c_str(), files[i]) != 0) files[i] = targets[i];
        for (zkhost::FileStamp& s : zkhost::stampFiles({files[i]})) before.push_back(std::move(s));
    }
    // Like a host's file dialog, the host asks before it hands an existing
    // file's name to the exporter.
    if (fileKind(output.c_str()) == 1) {
        bool overwrite = overwriteOk;
        if (interactive)
            overwrite = QMessageBox::question(nullptr, QStringLiteral("File exists!"),
                                              QString::fromUtf8(output.c_str()) +
                                                  QStringLiteral("\nFile exists. Overwrite?"),
                                              QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
        if (!overwrite) {
            zktools::printOutput("Kept the existing file %s: nothing written\n", printableText(output).c_str());
            return 0;
        }
    }
    // The inputs were read whole and closed by the import: the last look at
    // them, before the plug-in writes and replaces anything (its own copy
    // of the library knows nothing of this copy's inputs).
    endIfInputsChanged();
    zkhost::DialogAnswerer answerer(dialog, overwriteOk, !interactive);
    try {
        exporter->SetMeshCount(int(meshes.size()));
        for (size_t i = 0; i < meshes.size(); ++i) exporter->SetMesh(int(i), meshes[i]);
        exporter->Export(fileNameText(QByteArray::fromStdString(output)));
    } catch (mudbox::Error* e) {
        const std::string message = e->Message().toStdString();
        delete e;
        return fail("export failed: " + message);
    } catch (...) {
        // Said here, while the plug-in that may have thrown it is loaded (the
        // exception's type can live in the plug-in).
        return fail("export failed: " + ZkUtils::exceptionText(std::current_exception()));
    }
    // The writing only: from the exporter's first progress call (after its
    // options dialog closed) to its end.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host->FirstCallTime()).count();
    if (!answerer.error().empty()) return fail(answerer.error(), 2);
    // The export is done: memory that runs out from here on leaves the
    // summary out, not the files written.
    const bool cutShort = cancelAfter >= 0 && host->ProgressIsCancelRequested() && host->ProgressCutShort();
    zktools::outputInPlace(cutShort ? kExitCancelled : 0);

    const std::vector<zkhost::FileStamp> after = zkhost::stampFiles(files);
    const std::vector<std::string> written = zkhost::changedFiles(before, after);
    // A cancel is reported only where it left something out: one that came
    // after the last piece of the export changed nothing.
    const bool cancelRequested = cancelAfter >= 0 && host->ProgressIsCancelRequested();
    const bool cancelled = cutShort;
    if (dialog.pressCancel || (written.empty() && host->ProgressLog().empty() && host->ProgressLogDropped() == 0)) {
        zktools::printOutput("Export cancelled in the options dialog: nothing written\n");
        return 0;
    }
    if (cancelled)
        zktools::printOutput("Export cancelled in the progress display: the files written are valid but hold only "
                             "the part of the scene exported before the cancel (below)\n");
    else if (cancelRequested)
        zktools::printOutput("The cancel in the progress display came after the last piece: nothing was left out\n");
    if (written.empty()) {
        if (cancelled) {
            zktools::printOutput("No file written\n");
            return kExitCancelled;
        }
        zktools::printOutput("No file written (every existing file kept)\n");
        return 0;
    }

    std::unordered_map<std::string, size_t> targetOfFile;
    for (size_t i = files.size(); i-- > 0;) targetOfFile[files[i]] = i;
    int64_t voxels = 0, triangles = 0, bytes = 0;
    bool bad = false;
    zktools::printOutput("Written in %.2f s:\n", seconds);
    for (const std::string& path : written) {
        const zkhost::FileSummary s = zkhost::summarizeFile(path);
        // Shown by the name it was given.
        const auto at = targetOfFile.find(path);
        const std::string& name = at != targetOfFile.end() ? targets[at->second] : path;
        const std::string shown = printableText(name);
        if (!s.error.empty()) {
            // A file that cannot be read back is a failure; memory that runs
            // out while it is read back only leaves its summary out.
            if (s.error.find("out of memory") != std::string::npos) {
                say(name + ": written, but its summary is left out: out of memory");
                continue;
            }
            say(name + ": " + s.error);
            bad = true;
            continue;
        }
        zktools::printOutput("  %s: %d %s (%d mesh, %d preview), %" PRId64 " %s%s, %" PRId64 " %s\n", shown.c_str(),
                             s.voxels, zktools::countNoun(s.voxels, "voxel", "voxels"), s.meshVoxels,
                             s.voxels - s.meshVoxels, s.triangles,
                             zktools::countNoun(s.triangles, "triangle", "triangles"),
                             s.levels > 1 ? (" at the highest of " + std::to_string(s.levels) + " levels").c_str() : "",
                             s.bytes, zktools::countNoun(s.bytes, "byte", "bytes"));
        voxels += s.voxels;
        triangles += s.triangles;
        bytes += s.bytes;
    }
    zktools::printOutput("Total: %zu %s, %" PRId64 " %s, %" PRId64 " %s, %" PRId64 " %s, %.2f s\n", written.size(),
                         zktools::countNoun(int64_t(written.size()), "file", "files"), voxels,
                         zktools::countNoun(voxels, "voxel", "voxels"), triangles,
                         zktools::countNoun(triangles, "triangle", "triangles"), bytes,
                         zktools::countNoun(bytes, "byte", "bytes"), seconds);
    if (bad) return 1;
    return cancelled ? kExitCancelled : 0;
}

int main(int argc, char** argv) { return zktools::runMain("zkexport", run, argc, argv); }
