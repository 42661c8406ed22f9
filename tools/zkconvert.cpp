// zkconvert: any mesh file the factory reads, written as a proxy-mesh file.
//
//   zkconvert IN OUT.zkmesh [options]
//
// IN is opened through the mesh-file factory (makeMeshFile), so it may be a
// proxy-mesh file or an Alembic archive (".abc" in any case). The reader's
// options come from the command line (timing, motion samples, subdivision,
// normals and the preview's budgets apply to archives); the chosen frames
// are then cut into voxels and written by ZkUtils::subdivideMeshToFile,
// with a bar on the terminal (when stderr is one). Objects of an archive
// that cannot be opened at all are named on stderr, left out and counted in
// the summary; a voxel that the input lists but cannot give (a damaged block
// or sample) fails the conversion with its reason. Before the written file
// replaces OUT it is accounted for against what was read, frame by frame
// (frame_account.h): anything it would lose fails the conversion, naming it;
// point-cloud levels of IN that are not built anew and channels of ids the
// format does not define are left out and named on stderr. Afterwards a summary
// gives the frames, the voxels written by kind, the objects left out, the
// triangles, strands and particles converted, the bytes written and the time
// taken.
//
// Exit code: 0 when the file was written, 1 when the input cannot be opened
// or the conversion failed (the message gives the reason; an existing OUT is
// left as it was), 2 on bad options, an IN that is not a regular file or an
// OUT that cannot be written (a folder, a device or pipe, a link to nothing,
// a name in a folder that does not exist, the input itself: found before IN
// is read); SIGINT, SIGTERM or SIGHUP end it by the signal itself
// once the temporary file is removed (a shell shows 128 + N).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/os/mapped_inputs.h"
#include "foundation/streams/stream.h"
#include "foundation/files/files.h"
#include "foundation/process/interrupt_cleanup.h"
#include "foundation/text/framelist.h"
#include "foundation/text/printable_text.h"
#include "foundation/threads/threads.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/reading/meshfile_factory.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/voxels/voxel_errors.h"
#include "meshfile/cutting/frame_account.h"
#include "meshfile/cutting/voxelizer.h"
#include "tools/console_progress.h"
#include "tools/number_options.h"
#include "tools/obj_file_hint.h"
#include "tools/open_input.h"
#include "tools/output_checks.h"
#include "tools/program_main.h"
#include "tools/program_message.h"
#include "tools/program_output.h"

namespace {

using zktools::ConsoleProgress;
using zktools::parseFloat;
using zktools::parseInt;
using zktools::TerminalBar;

const char kUsage[] =
    "usage: zkconvert IN OUT.zkmesh [options]\n"
    "\n"
    "Converts an Alembic archive (.abc) or a proxy-mesh file to a proxy-mesh file.\n"
    "\n"
    "  --frames LIST            frames to convert, counted from 0: items separated\n"
    "                           by ';', each a frame or a range FIRST-LAST[,STEP]\n"
    "                           (default: every frame)\n"
    "  --fps F                  frames per second of an archive (default 24)\n"
    "  --motion-samples N       velocities over 1/N of the shutter (default: no\n"
    "                           motion blur, velocities over one frame)\n"
    "  --shutter LENGTH         shutter length in frames, with --motion-samples\n"
    "                           (default 1)\n"
    "  --subdivide SCHEME       subdivide poly meshes: catmull-clark, loop or\n"
    "                           bilinear (subdivision surfaces always are)\n"
    "  --subdivision-level N    refinement steps, 0 to 6 (default 1; 0: none,\n"
    "                           not even of subdivision surfaces)\n"
    "  --smooth-normals ANGLE   smoothed normals up to ANGLE degrees between faces\n"
    "  --preview-faces N        most triangles in the preview (default 10000)\n"
    "  --preview-strands N      most hair strands in the preview (default 1000)\n"
    "  --preview-particles N    most particles in the preview (default 20000)\n"
    "  --voxel-faces N          most triangles per voxel (default 20000)\n"
    "  --voxel-segments N       most hair segments per voxel (default 64000)\n"
    "  --voxel-particles N      most particles per voxel (default 64000)\n"
    "  --point-clouds           add point-cloud levels to the mesh voxels\n"
    "  --point-size F           point size of the lowest point-cloud level, with\n"
    "                           --point-clouds (default 2)\n"
    "  -h, --help               this text\n"
    "\n"
    "\".zkmesh\" is added to an OUT that names nothing yet and lacks it. Timing,\n"
    "motion samples, subdivision, normals and the preview's budgets apply to\n"
    "archives; given for a proxy-mesh file they are named as ignored.\n"
    "\n"
    "Exit code: 0 written, 1 the input cannot be read or the conversion failed,\n"
    "2 bad options, an IN that is not a regular file, or an OUT that is a folder,\n"
    "a device or pipe, a link to nothing, in a folder that does not exist, or the\n"
    "input; ended by SIGINT, SIGTERM or SIGHUP itself, OUT left as it was (a\n"
    "shell shows 128 + N).\n";

// Every message on stderr leaves through here, made printable.
void say(const std::string& message) { zktools::printMessage("zkconvert", message); }

int fail(const std::string& message, int code = 1)
{
    say(message);
    return code;
}

struct Options {
    std::string input;
    std::string output;
    std::string target;  // the file written: the output, or the file its link leads to
    std::string frames;  // empty: every frame
    float fps = 24.0f;
    bool fpsGiven = false;
    float smoothAngle = -1.0f;  // below 0: not given
    long motionSamples = 0;     // 0: no motion blur
    float shutter = 1.0f;
    bool shutterGiven = false;
    long subdivScheme = -1;     // -1: poly meshes are not subdivided
    long subdivLevel = -1;      // -1: not given
    long previewFaces = -1, previewStrands = -1, previewParticles = -1;
    long voxelFaces = 20000, voxelSegments = 64000, voxelParticles = 64000;
    bool pointClouds = false;
    float pointSize = 2.0f;
    bool pointSizeGiven = false;
};

// The subdivision scheme's number (0 Catmull-Clark, 1 Loop, 2 bilinear).
bool parseScheme(const char* text, long& out)
{
    const char* const names[] = {"catmull-clark", "loop", "bilinear"};
    for (long i = 0; i < 3; ++i)
        if (std::strcmp(text, names[i]) == 0) {
            out = i;
            return true;
        }
    return false;
}

// Reads the command line into o; 0 to go on, else the exit code (help: 0
// printed through done).
int parseOptions(int argc, char** argv, Options& o, bool& done)
{
    std::vector<std::string> positional;
    done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char** out) {
            *out = zktools::optionValue(argc, argv, i);
            return *out != nullptr;
        };
        const char* v = nullptr;
        bool ok = true;
        if (a == "-h" || a == "--help") {
            zktools::writeOutput(kUsage);
            done = true;
            return 0;
        } else if (a == "--frames") {
            ok = value(&v);
            if (ok) o.frames = v;
        } else if (a == "--fps") {
            ok = value(&v) && parseFloat(v, 1e-3f, 1e6f, o.fps);
            o.fpsGiven = true;
        } else if (a == "--motion-samples") {
            ok = value(&v) && parseInt(v, 1, 64, o.motionSamples);
        } else if (a == "--shutter") {
            ok = value(&v) && parseFloat(v, 1e-3f, 1e3f, o.shutter);
            o.shutterGiven = true;
        } else if (a == "--subdivide") {
            ok = value(&v) && parseScheme(v, o.subdivScheme);
        } else if (a == "--subdivision-level") {
            ok = value(&v) && parseInt(v, 0, 6, o.subdivLevel);
        } else if (a == "--smooth-normals") {
            ok = value(&v) && parseFloat(v, 0.0f, 180.0f, o.smoothAngle);
        } else if (a == "--preview-faces") {
            ok = value(&v) && parseInt(v, 0, 1L << 30, o.previewFaces);
        } else if (a == "--preview-strands") {
            ok = value(&v) && parseInt(v, 0, 1L << 30, o.previewStrands);
        } else if (a == "--preview-particles") {
            ok = value(&v) && parseInt(v, 0, 1L << 30, o.previewParticles);
        } else if (a == "--voxel-faces") {
            ok = value(&v) && parseInt(v, 1, 1L << 30, o.voxelFaces);
        } else if (a == "--voxel-segments") {
            ok = value(&v) && parseInt(v, 1, 1L << 30, o.voxelSegments);
        } else if (a == "--voxel-particles") {
            ok = value(&v) && parseInt(v, 1, 1L << 30, o.voxelParticles);
        } else if (a == "--point-clouds") {
            o.pointClouds = true;
        } else if (a == "--point-size") {
            ok = value(&v) && parseFloat(v, 1e-6f, 1e6f, o.pointSize);
            o.pointSizeGiven = true;
        } else if (zktools::takeNamesAfterOptions(argc, argv, i, positional)) {
        } else if (a.size() > 1 && a[0] == '-') {
            say("unknown option " + a);
            std::fputs(kUsage, stderr);
            return 2;
        } else {
            positional.push_back(a);
        }
        if (!ok) {
            return fail(v ? "bad value \"" + std::string(v) + "\" for " + a : zktools::missingValue(a), 2);
        }
    }
    // Options that work only with another.
    const char* needed[][2] = {{o.shutterGiven && o.motionSamples == 0 ? "--shutter" : nullptr, "--motion-samples"},
                               {o.pointSizeGiven && !o.pointClouds ? "--point-size" : nullptr, "--point-clouds"}};
    for (const auto& n : needed)
        if (n[0]) return fail(zktools::needsOption(n[0], n[1]), 2);
    if (positional.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    o.input = positional[0];
    o.output = positional[1];
    if (const std::string problem = zktools::inputProblem(o.input); !problem.empty()) return fail(problem, 2);
    // The name as given when it names something (then checked as it is);
    // ".zkmesh" is added only to a new name.
    for (int pass = 0; pass < 2; ++pass) {
        const std::string problem = zktools::outputProblem(o.output, {o.input}, &o.target);
        if (!problem.empty()) return fail(problem, 2);
        if (pass == 0 && (nameTaken(o.output.c_str()) || zktools::hasMeshFileExtension(o.output))) break;
        if (pass == 0) o.output += ".zkmesh";
    }
    return 0;
}

// The source seen through a list of its frames: frame i of the selection is
// frame frames[i] of the source, and messages name the source's file and
// frame. Every other call is passed on; each voxel handed out moves the bar
// and, the first time in a frame, goes into that frame's account of what was
// read. The voxels of a frame that the write never asked for (kinds it does
// not cut) are read into the account once the frame is done (finish), so
// that the account holds everything the frame lists.
class FrameSelection final : public ZkUtils::MeshInterface, public ZkUtils::VoxelErrorSource {
public:
    FrameSelection(ZkUtils::MeshInterface* source, std::string name, std::vector<int> frames, TerminalBar& bar)
        : source_(source), name_(std::move(name)), frames_(std::move(frames)), bar_(bar), read_(frames_.size())
    {
    }

    // What the frames read hold; complete once finish has run.
    const std::vector<ZkUtils::FrameAccount>& read() const { return read_; }
    // Reads what the write left of the current frame into its account.
    void finish()
    {
        if (current_ < 0) return;
        for (int i = 0; i < int(seen_.size()); ++i) {
            if (seen_[size_t(i)]) continue;
            seen_[size_t(i)] = true;
            if (MeshVoxel* v = source_->getVoxel(i, nullptr)) {
                ZkUtils::accountChannels(read_[size_t(current_)], source_->getVoxelFlags(i), v->channels,
                                         v->numChannels);
                source_->releaseVoxel(v, nullptr);
            }
        }
    }

    int getNumFrames() override { return int(frames_.size()); }
    void setCurrentFrame(float frame) override
    {
        finish();
        const int i = std::max(0, std::min(int(frames_.size()) - 1, int(frame)));
        current_ = i;
        source_->setCurrentFrame(float(frames_[size_t(i)]));
        const int voxels = std::max(0, source_->getNumVoxels());
        seen_.assign(size_t(voxels), false);
        geometryVoxels_ = 0;
        for (int v = 0; v < voxels; ++v) {
            const uint32_t flags = source_->getVoxelFlags(v);
            ZkUtils::accountVoxel(read_[size_t(i)], flags);
            if (!(flags & VF_PREVIEW)) ++geometryVoxels_;
        }
    }
    int getNumVoxels() override { return source_->getNumVoxels(); }
    ZkUtils::StaticBox& getVoxelBBoxSample(ZkUtils::StaticBox& out, int index, SubframeKey key) override
    {
        return source_->getVoxelBBoxSample(out, index, key);
    }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int index) override
    {
        return source_->getVoxelBBox(out, index);
    }
    uint32_t getVoxelFlags(int index) override { return source_->getVoxelFlags(index); }
    MeshVoxel* getVoxelSample(int index, SubframeKey key, uint64_t* memUsage, ViewParams* view) override
    {
        return note(index, source_->getVoxelSample(index, key, memUsage, view));
    }
    MeshVoxel* getVoxelView(int index, uint64_t* memUsage, ViewParams* view) override
    {
        return note(index, source_->getVoxelView(index, memUsage, view));
    }
    MeshVoxel* getVoxel(int index, uint64_t* memUsage) override
    {
        return note(index, source_->getVoxel(index, memUsage));
    }
    void releaseVoxelByIndex(int index, uint64_t* freedMem) override { source_->releaseVoxelByIndex(index, freedMem); }
    void releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) override { source_->releaseVoxel(voxel, freedMem); }
    int getType() override { return source_->getType(); }
    MaterialBinding& getMaterialBinding(MaterialBinding& out, int reserved, int materialId) override
    {
        return source_->getMaterialBinding(out, reserved, materialId);
    }
    ErrorChain getVoxelError(int index) override { return ZkUtils::voxelErrorOf(source_, index); }
    std::string voxelOrigin() override { return name_; }
    int originFrame(int frame) override
    {
        return frame >= 0 && size_t(frame) < frames_.size() ? frames_[size_t(frame)] : frame;
    }

private:
    MeshVoxel* note(int index, MeshVoxel* voxel)
    {
        // The preview is fetched out of order (first, to find the objects):
        // it does not move the bar.
        const uint32_t flags = source_->getVoxelFlags(index);
        if (!(flags & VF_PREVIEW))
            bar_.show("frame " + std::to_string(current_ + 1) + " of " + std::to_string(frames_.size()),
                      geometryVoxels_ > 0 ? double(index + 1) / double(geometryVoxels_) : 1.0);
        // A voxel handed out as null (nothing there, or a reason the write
        // reports) is seen too: finish does not ask for it again.
        if (current_ < 0 || index < 0 || size_t(index) >= seen_.size() || seen_[size_t(index)]) return voxel;
        seen_[size_t(index)] = true;
        if (voxel) ZkUtils::accountChannels(read_[size_t(current_)], flags, voxel->channels, voxel->numChannels);
        return voxel;
    }

    ZkUtils::MeshInterface* source_;
    std::string name_;
    std::vector<int> frames_;
    TerminalBar& bar_;
    std::vector<ZkUtils::FrameAccount> read_;
    int current_ = -1;
    std::vector<bool> seen_;
    int geometryVoxels_ = 0;  // voxels of the current frame other than the preview
};

// The elements of channel `id` of the voxels of `kind`, over every frame.
int64_t total(const std::vector<ZkUtils::FrameAccount>& frames, uint32_t kind, int id)
{
    int64_t n = 0;
    for (const ZkUtils::FrameAccount& f : frames) {
        const auto it = f.channels.find({kind, id});
        if (it != f.channels.end()) n += it->second.elements;
    }
    return n;
}

// The voxels of `kind` over every frame.
int64_t voxelTotal(const std::vector<ZkUtils::FrameAccount>& frames, uint32_t kind)
{
    int64_t n = 0;
    for (const ZkUtils::FrameAccount& f : frames) {
        const auto it = f.voxels.find(kind);
        if (it != f.voxels.end()) n += it->second;
    }
    return n;
}

} // namespace

int run(int argc, char** argv)
{
    Options o;
    bool done = false;
    const int parsed = parseOptions(argc, argv, o, done);
    if (parsed || done) return parsed;
    char threadsWhy[256];
    if (!checkNumThreadsText(std::getenv(kNumThreadsVariable), threadsWhy, sizeof threadsWhy))
        return fail(threadsWhy, 2);

    // Before any thread starts: an interrupted conversion removes its
    // temporary file and leaves OUT as it was.
    startInterruptCleanup();

    const auto start = std::chrono::steady_clock::now();
    const char* in = o.input.c_str();
    zktools::registerReaders();
    std::string why;
    ZkUtils::MeshFile* file = zktools::makeReader(in, why);
    if (!file) return fail(why);
    struct Deleter {
        ZkUtils::MeshFile* f;
        ~Deleter() { deleteMeshFile(f); }
    } deleter{file};

    // A proxy-mesh file's voxels are read with every channel as it is stored,
    // so that their multiresolution levels are carried into the pieces.
    if (DefMeshFile* proxy = dynamic_cast<DefMeshFile*>(file)) proxy->setStoredLevels(true);

    // Reader options are set before the file opens. Instancing stays off: the
    // voxels are cut into pieces and renumbered, so a written file could not
    // keep an instance's link to its source; every instance is written with
    // geometry of its own.
    const bool cache = getMeshFileKind(in) == MESH_FILE_CACHE;
    if (!cache) {
        std::string ignored;
        if (o.fpsGiven) ignored += " --fps";
        if (o.motionSamples) ignored += " --motion-samples";
        if (o.subdivScheme >= 0 || o.subdivLevel >= 0) ignored += " --subdivide/--subdivision-level";
        if (o.smoothAngle >= 0.0f) ignored += " --smooth-normals";
        if (o.previewFaces >= 0 || o.previewStrands >= 0 || o.previewParticles >= 0) ignored += " --preview-*";
        if (!ignored.empty())
            say(o.input + " is a proxy-mesh file; ignored:" + ignored);
    }
    MeshFileParams params;
    params.version = 262;
    params.motionBlur = o.motionSamples > 0 ? 1 : 0;
    params.motionSamples = o.motionSamples > 0 ? int32_t(o.motionSamples) : 1;
    params.shutterLength = o.shutter;
    params.subdivisionEnable = o.subdivScheme >= 0 ? 1 : 0;
    if (o.subdivScheme >= 0) params.subdivisionSettings.scheme = int32_t(o.subdivScheme);
    if (o.subdivLevel >= 0) params.subdivisionSettings.level = int32_t(o.subdivLevel);
    file->setParams(&params);
    if (o.fpsGiven) file->setFps(o.fps);
    if (o.smoothAngle >= 0.0f) file->setSmoothNormals(1, o.smoothAngle);
    if (o.previewFaces >= 0) file->setMaxPreviewFaces(int(o.previewFaces));
    if (o.previewStrands >= 0) file->setMaxPreviewStrands(int(o.previewStrands));
    if (o.previewParticles >= 0) file->setMaxPreviewParticles(int(o.previewParticles));

    std::vector<std::string> notes;
    if (!zktools::openInput(file, in, why, notes))
        return fail(zktools::withObjFileHint(why, o.input, "converted", "convert"));
    for (const std::string& note : notes) say(o.input + ": " + note);
    const int sourceFrames = file->getNumFrames();
    if (sourceFrames < 1) return fail(zktools::noFramesProblem(in));

    std::vector<int> frames;
    if (o.frames.empty()) {
        for (int f = 0; f < sourceFrames; ++f) frames.push_back(f);
    } else {
        FrameList list;
        ErrorChain err;
        if (parseFrameRanges(err, o.frames.c_str(), list).isError())
            return fail("bad frame list \"" + o.frames + "\": " + errorChainToString(err).cStr(), 2);
        for (int i = 0; i < list.frames.count; ++i) {
            const int f = list.frames[i];
            if (f < 0 || f >= sourceFrames)
                return fail("frame " + std::to_string(f) + " is not in " + o.input + " (frames 0-" +
                                std::to_string(sourceFrames - 1) + ")",
                            2);
            frames.push_back(f);
        }
        if (frames.empty()) return fail("the frame list \"" + o.frames + "\" names no frame", 2);
    }

    TerminalBar bar;
    ConsoleProgress progress("zkconvert", bar, false);
    FrameSelection source(file, o.input, frames, bar);
    const SubdivideParams cut{1, int32_t(o.voxelFaces), int32_t(o.voxelSegments), int32_t(o.voxelParticles), 0, 0};
    // The written file is accounted for before it replaces OUT: frame by
    // frame it must hold what was read (voxels of the kinds written as they
    // are, the elements of every channel id, every id the format defines),
    // or the conversion fails naming what would be lost and OUT stays.
    // Point-cloud levels are built anew with --point-clouds; without it
    // they are left out and said so, as are ids the format does not define.
    std::vector<ZkUtils::FrameAccount> written;
    int64_t writtenBytes = -1;  // of the file read back, which then replaces OUT
    ZkUtils::AccountDifferences differences;
    const auto account = [&](const char* file, ErrorChain& why) {
        ErrorChain reason;
        if (!ZkUtils::accountWrittenFile(file, written, reason, &writtenBytes)) {
            addError(why, reason, nullptr, 1, "%s cannot be read back", o.output.c_str());
            return false;
        }
        source.finish();
        differences = ZkUtils::compareAccounts(source.read(), written, o.pointClouds, [&](int f) {
            return "frame " + std::to_string(source.originFrame(f));
        });
        // The last look before OUT is replaced: an input cut while it was
        // read ends the conversion here, OUT as it was.
        if (differences.lost.empty()) {
            endIfInputsChanged();
            return true;
        }
        std::string lost;
        const size_t shown = std::min<size_t>(differences.lost.size(), 8);
        for (size_t i = 0; i < shown; ++i) lost += (i ? "; " : "") + differences.lost[i];
        if (shown < differences.lost.size())
            lost += "; and " + std::to_string(differences.lost.size() - shown) + " more";
        makeError(why, nullptr, 1, "the conversion of \"%s\" would lose what it holds: %s", in, lost.c_str());
        return false;
    };
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &source, o.target.c_str(), &cut, &progress, 0, o.pointClouds ? 1 : 0,
                                 o.pointSize, 0, account);
    // Written: memory that runs out from here on leaves the summary out.
    if (!result.isError()) zktools::outputInPlace();
    bar.endLine();
    for (const std::string& note : zktools::readerNotes(file)) say(o.input + ": " + note);
    if (result.isError()) return fail(errorChainToString(result).cStr());
    for (const int id : differences.undefinedLeftOut)
        say(o.input + ": channel " + std::to_string(id) + " is not one the format defines: left out");
    if (differences.pointLevelsLeftOut)
        say(o.input + ": its point-cloud levels are left out (--point-clouds builds them for the voxels written)");

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<ZkUtils::FrameAccount>& read = source.read();
    zktools::printOutput("%s -> %s\n", printableText(o.input).c_str(), printableText(o.output).c_str());
    zktools::printOutput("  frames: %zu\n", written.size());
    zktools::printOutput("  voxels: %" PRId64 " mesh, %" PRId64 " hair, %" PRId64 " particles, %" PRId64 " preview\n",
                         voxelTotal(written, VF_MESH), voxelTotal(written, VF_HAIR), voxelTotal(written, VF_PARTICLES),
                         voxelTotal(written, VF_PREVIEW));
    if (!notes.empty()) zktools::printOutput("  objects left out: %zu\n", notes.size());
    zktools::printOutput("  triangles: %" PRId64 ", strands: %" PRId64 ", particles: %" PRId64 "\n",
                         total(read, VF_MESH, CH_FACES), total(read, VF_HAIR, CH_HAIR_STRANDS),
                         total(read, VF_PARTICLES, CH_PARTICLE_POSITIONS));
    // The size of the file written and read back, never of OUT's name once
    // more (another file may have taken it since).
    zktools::printOutput("  bytes: %" PRId64 "\n", writtenBytes);
    zktools::printOutput("  time: %.3f s\n", seconds);
    return 0;
}

int main(int argc, char** argv) { return zktools::runMain("zkconvert", run, argc, argv); }
