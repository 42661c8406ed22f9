// zkrender: a picture of what a proxy-mesh file holds.
//
//   zkrender FILE.zkmesh -o IMAGE.png [options]
//
// Reads the file through DefMeshFile, turns every voxel of the frame into
// render geometry through the stand-in render host and traces it with a
// pinhole camera that frames the file's box (voxel_renderer.h). A progress
// bar on the terminal (when stderr is one) follows the run from its start:
// reading, making the geometry, building the scene, tracing. The summary
// gives the time of the tracing and of the whole run.
// Exit code: 0 when the picture was written, 1 when the file cannot be read
// or the picture cannot be written or memory runs out (the reason is printed),
// 2 on bad options or an output that cannot be written (a folder, a device or
// pipe, a link to nothing, a name in a folder that does not exist, the input
// itself: found before the file is read) or an input that is not a
// regular file; SIGINT, SIGTERM or SIGHUP end it by the signal itself once
// the temporary file is removed (an old picture is kept; a shell shows
// 128 + N), or once the new picture has replaced the old one when the
// signal comes as it does.
#include "foundation/core/error.h"
#include "foundation/os/mapped_inputs.h"
#include "foundation/streams/stream.h"
#include "foundation/process/interrupt_cleanup.h"
#include "foundation/text/printable_text.h"
#include "foundation/threads/threads.h"
#include "tools/console_progress.h"
#include "tools/count_noun.h"
#include "tools/number_options.h"
#include "tools/output_checks.h"
#include "tools/program_main.h"
#include "tools/program_message.h"
#include "tools/program_output.h"
#include "tools/voxel_renderer.h"

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every message on stderr leaves through here, made printable.
void say(const std::string& message) { zktools::printMessage("zkrender", message); }

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: zkrender FILE.zkmesh -o IMAGE.png [options]\n"
                 "  -o, --output FILE     picture to write (PNG)\n"
                 "  --size WxH            picture size in pixels (default 640x480)\n"
                 "  --direction X,Y,Z     direction the camera looks along (default -0.5,-0.4,-1)\n"
                 "  --frame N             frame to draw (default 0)\n"
                 "  --time T              draw moving geometry at T frames after the frame\n"
                 "  --level N             multiresolution level N of every voxel, 0 to 64\n"
                 "                        (default 0: the base level; a voxel with fewer\n"
                 "                        levels draws its finest)\n"
                 "  --view-levels         levels, point clouds and hair as the camera's view asks\n"
                 "  --distance-scale F    with --view-levels: camera distances times F when\n"
                 "                        choosing point clouds (larger: coarser; default 1)\n"
                 "  --preview             draw the file's preview only\n"
                 "  --threads N           render threads (default: all processors)\n"
                 "  --brute-force         trace without an acceleration structure (slow)\n"
                 "  --displace AMOUNT     draw still meshes displaced by a procedural field, its\n"
                 "                        height AMOUNT (-1 to 1) times the file's radius\n"
                 "  --displace-source noise|sine|constant\n"
                 "                        with --displace: the field it draws (default noise)\n"
                 "  --quiet               no progress bar and no summary\n");
}

bool parseInt(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

bool parseFloat(const char* s, float& out) {
    char* end = nullptr;
    const float v = std::strtof(s, &end);
    if (!*s || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

} // namespace

int run(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    RenderOptions o;
    std::string output;
    std::vector<std::string> inputs;
    bool quiet = false, distanceScaleGiven = false, displaceSourceGiven = false;
    auto bad = [](const std::string& what) {
        say(what);
        usage(stderr);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            const char* v = zktools::optionValue(argc, argv, i);
            if (!v) std::exit(bad(zktools::missingValue(a)));
            return v;
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "-o" || a == "--output") {
            output = value();
        } else if (a == "--size") {
            // Each side a whole number, checked as the other options' numbers are.
            const std::string v = value();
            const size_t x = v.find('x');
            long w = 0, h = 0;
            if (x == std::string::npos || !zktools::parseInt(v.substr(0, x).c_str(), 1, 16384, w) ||
                !zktools::parseInt(v.c_str() + x + 1, 1, 16384, h))
                return bad("--size takes WxH, each 1 to 16384");
            o.width = int(w);
            o.height = int(h);
        } else if (a == "--direction") {
            const char* v = value();
            float x = 0, y = 0, z = 0;
            char extra = 0;
            if (!v || std::sscanf(v, "%f,%f,%f%c", &x, &y, &z, &extra) != 3 || !std::isfinite(x) ||
                !std::isfinite(y) || !std::isfinite(z) || (x == 0 && y == 0 && z == 0))
                return bad("--direction takes X,Y,Z, not all zero");
            o.direction = ZkUtils::Vector(x, y, z);
        } else if (a == "--frame") {
            const char* v = value();
            if (!v || !parseInt(v, 0, 1 << 30, o.frame)) return bad("--frame takes a frame number");
        } else if (a == "--time") {
            const char* v = value();
            if (!v || !parseFloat(v, o.time) || o.time < 0) return bad("--time takes a time of 0 or more");
        } else if (a == "--level") {
            const char* v = value();
            if (!v || !parseInt(v, 0, 64, o.level)) return bad("--level takes a level from 0 to 64");
        } else if (a == "--view-levels") {
            o.viewLevels = true;
        } else if (a == "--distance-scale") {
            const char* v = value();
            if (!v || !parseFloat(v, o.distanceScale) || o.distanceScale <= 0)
                return bad("--distance-scale takes a number above 0");
            distanceScaleGiven = true;
        } else if (a == "--preview") {
            o.previewOnly = true;
        } else if (a == "--threads") {
            const char* v = value();
            if (!v || !parseInt(v, 1, 1024, o.threads)) return bad("--threads takes a count from 1 to 1024");
        } else if (a == "--displace") {
            const char* v = value();
            if (!v || !parseFloat(v, o.displaceAmount) || std::fabs(o.displaceAmount) > 1.0f)
                return bad("--displace takes an amount from -1 to 1");
            o.displace = true;
        } else if (a == "--displace-source") {
            const char* v = value();
            const std::string kind = v ? v : "";
            if (kind == "noise") o.displaceSource = renderhost::DisplacementKind::Noise;
            else if (kind == "sine") o.displaceSource = renderhost::DisplacementKind::Sine;
            else if (kind == "constant") o.displaceSource = renderhost::DisplacementKind::Constant;
            else return bad("--displace-source takes noise, sine or constant");
            displaceSourceGiven = true;
        } else if (a == "--brute-force") {
            o.tracer = renderhost::TracerKind::BruteForce;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (zktools::takeNamesAfterOptions(argc, argv, i, inputs)) {
        } else if (a.size() > 1 && a[0] == '-') {
            return bad("unknown option " + a);
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.size() > 1) return bad("more than one input file");
    if (inputs.empty()) return bad("no input file");
    const std::string input = inputs[0];
    if (output.empty()) return bad("no output file (-o IMAGE.png)");
    if (o.displace && o.time != 0.0f) return bad("--displace draws still geometry: leave out --time");
    // Options that work only with another.
    if (distanceScaleGiven && !o.viewLevels) return bad(zktools::needsOption("--distance-scale", "--view-levels"));
    if (displaceSourceGiven && !o.displace) return bad(zktools::needsOption("--displace-source", "--displace"));
    if (const std::string problem = zktools::inputProblem(input); !problem.empty()) {
        say(problem);
        return 2;
    }
    // The file written, resolved once: the output, or the file its link leads to.
    std::string target;
    {
        const std::string problem = zktools::outputProblem(output, {input}, &target);
        if (!problem.empty()) {
            say(problem);
            return 2;
        }
    }

    char threadsWhy[256];
    if (o.threads == 0 && !checkNumThreadsText(std::getenv(kNumThreadsVariable), threadsWhy, sizeof threadsWhy)) {
        say(threadsWhy);
        return 2;
    }

    // Before any thread starts: an interrupted run removes the picture's
    // temporary file and keeps an old picture as it was.
    startInterruptCleanup();

    zktools::TerminalBar bar;
    zktools::ConsoleProgress progress("zkrender", bar, true);
    RenderResult result;
    std::string error;
    const bool rendered = renderMeshFile(input.c_str(), o, quiet ? nullptr : &progress, result, error);
    bar.endLine();
    if (!rendered) {
        say(input + ": " + error);
        return 1;
    }
    if (!result.note.empty()) say(input + ": " + result.note);
    // The picture is of the input as it was: one cut while it was read
    // ends the run here, an old picture as it was.
    endIfInputsChanged();
    if (!writePng(target.c_str(), result.rgb.data(), result.width, result.height, error)) {
        say(output + ": " + error);
        return 1;
    }
    zktools::outputInPlace();
    if (!quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        zktools::printOutput("%s: %dx%d, %d %s, %" PRId64 " %s in %.2f s (%.2f Mrays/s), %.2f s in all\n",
                             printableText(output).c_str(), result.width, result.height, result.voxels,
                             zktools::countNoun(result.voxels, "voxel", "voxels"), result.rays,
                             zktools::countNoun(result.rays, "ray", "rays"), result.traceSeconds,
                             result.traceSeconds > 0 ? double(result.rays) / result.traceSeconds * 1e-6 : 0.0, seconds);
        if (result.leftOut)
            zktools::printOutput(
                "  %" PRId64 " %s left out (bad indices or values)\n", result.leftOut,
                zktools::countNoun(result.leftOut, "face, strand or particle", "faces, strands or particles"));
    }
    return 0;
}

int main(int argc, char** argv) {
    // Memory that runs out on this thread (the workers report theirs through
    // renderMeshFile) ends the program with a message, never an abort.
    return zktools::runMain("zkrender", run, argc, argv);
}
