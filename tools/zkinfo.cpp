// zkinfo: what a mesh file holds.
//
//   zkinfo [--voxels] [--load-all] FILE...
//
// Opens each file (a proxy-mesh file or a cache) through the mesh-file
// factory and prints its frames, the voxels of the first frame by kind with
// their triangle (strand, particle), vertex and (proxy-mesh files) stored
// byte counts, the multiresolution levels (with the triangles each level
// shows in frame 0, a voxel with fewer levels its finest), the objects the
// preview lists, the channels present and the box over every frame. Counting
// loads every voxel of the first frame, one at a time.
//   --voxels    lists every voxel with its kind, box and counts
//   --load-all  loads every voxel of every frame as a conversion reads it
//               (multiresolution levels included), releasing each before the
//               next (a whole-file check in bounded memory), checks each as
//               a conversion would (checkVoxelForWriting) and counts every
//               frame
// A voxel that cannot be read, or (--load-all) cannot be converted, is
// printed with its frame, object and reason; one that cannot be read is left
// out of the counts, and every figure it is left out of says so ("not read"
// on its row, "(K not read)" beside its kind's voxel count, the levels, the
// channels and the object lists; a cache's preview, made from the objects
// read, "(leaves out K objects not read)", and its objects' rows "not
// read"). Memory that runs out (a reason that says so, also while a file
// opens) ends the program: "out of memory", exit code 1, no more rows; each
// row is made whole before any of it is printed. A voxel
// that is empty because the object has nothing at that time counts as
// empty. Objects of a cache that cannot be opened at all are named on
// stderr and left out, and so is what building or subdividing the voxels
// loaded left out.
// Exit code: 0 when every file opened and every voxel loaded, 1 when any
// failed (each failure is printed with its reason), 2 on bad options or a
// file that is a pipe, a device or a socket (refused before any is opened).
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/os/mapped_inputs.h"
#include "foundation/printf_format.h"
#include "foundation/text/printable_text.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/reading/meshfile_factory.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/format/voxel_channel_check.h"
#include "meshfile/cutting/voxel_check.h"
#include "meshfile/cutting/voxelizer.h"
#include "meshfile/voxels/voxel_errors.h"
#include "tools/count_noun.h"
#include "tools/number_options.h"
#include "tools/obj_file_hint.h"
#include "tools/open_input.h"
#include "tools/output_checks.h"
#include "tools/program_main.h"
#include "tools/program_message.h"
#include "tools/program_output.h"
#include "tools/voxel_place.h"

namespace {

// Every message on stderr leaves through here, made printable.
void say(const std::string& message) { zktools::printMessage("zkinfo", message); }

// Every row on stdout is made whole (its names and channel texts included)
// before any of it is printed, then printed at once: memory that runs out
// while a row is made leaves none of it, so what is printed is whole rows.
void appendf(std::string& row, const char* format, ...) ZK_PRINTF_FORMAT(2, 3);
void appendf(std::string& row, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    if (size_t(n) < sizeof text) {
        row.append(text, size_t(n));
        return;
    }
    const size_t at = row.size();
    row.resize(at + size_t(n) + 1);
    va_start(args, format);
    std::vsnprintf(&row[at], size_t(n) + 1, format, args);
    va_end(args);
    row.resize(at + size_t(n));
}

void printRows(const std::string& rows) { zktools::writeOutput(rows); }

struct Options {
    bool voxels = false;
    bool loadAll = false;
    std::vector<std::string> files;
};

enum Kind { KIND_MESH, KIND_PREVIEW, KIND_HAIR, KIND_PARTICLES, KIND_OTHER, KIND_COUNT };
const char* const kKindNames[KIND_COUNT] = {"mesh", "preview", "hair", "particles", "other"};

Kind kindOf(uint32_t flags)
{
    if (flags & VF_PREVIEW) return KIND_PREVIEW;
    if (flags & VF_HAIR) return KIND_HAIR;
    if (flags & VF_PARTICLES) return KIND_PARTICLES;
    if (flags & VF_MESH) return KIND_MESH;
    return KIND_OTHER;
}

struct Counts {
    int voxels = 0;
    int unread = 0;        // of the voxels, those that could not be read
    int64_t elements = 0;  // triangles, strands or particles
    int64_t vertices = 0;  // vertices or hair points
    int64_t bytes = 0;     // stored in the file
    int leftOut = 0;       // previews made from the objects read: the objects not read they leave out
};

// Elements and vertices of a loaded voxel, by its kind.
void countVoxel(const MeshVoxel& v, Kind kind, Counts& c)
{
    auto count = [&](int id) {
        const MeshChannel* ch = v.getChannel(id);
        return ch ? int64_t(ch->numElements) : 0;
    };
    switch (kind) {
    case KIND_HAIR:
        c.elements += count(CH_HAIR_STRANDS);
        c.vertices += count(CH_HAIR_VERTICES);
        break;
    case KIND_PARTICLES:
        c.elements += count(CH_PARTICLE_POSITIONS);
        break;
    default:
        c.elements += count(CH_FACES);
        c.vertices += count(CH_VERTICES);
        break;
    }
}

// What `count` elements of a voxel of `kind` are called.
const char* elementName(Kind kind, int64_t count)
{
    switch (kind) {
    case KIND_HAIR: return zktools::countNoun(count, "strand", "strands");
    case KIND_PARTICLES: return zktools::countNoun(count, "particle", "particles");
    default: return zktools::countNoun(count, "triangle", "triangles");
    }
}

void appendBox(std::string& row, const ZkUtils::StaticBox& b)
{
    if (b.isEmpty()) {
        row += "empty";
        return;
    }
    appendf(row, "(%g, %g, %g) - (%g, %g, %g)", double(b.pmin.x), double(b.pmin.y), double(b.pmin.z),
            double(b.pmax.x), double(b.pmax.y), double(b.pmax.z));
}

// " (leaves out N objects not read)": a preview made from the objects as
// they are read, without those that could not be.
void appendLeftOut(std::string& row, int leftOut)
{
    if (leftOut)
        appendf(row, " (leaves out %d %s not read)", leftOut, zktools::countNoun(leftOut, "object", "objects"));
}

// The objects of the preview's list in channelId. notRead (when given): the
// voxels of frame 0 not read, whose objects' counts the list leaves out (a
// preview made from the objects as they are read): their rows read "not
// read" in place of the counts.
void printObjects(MeshVoxel* preview, int channelId, const char* what, const std::set<int>* notRead)
{
    ObjectInfoList list;
    if (!preview || !readObjectInfosFromChannel(preview, &list, channelId) || list.getNumObjects() == 0) return;
    std::string row;
    appendf(row, "  %s objects: %d\n", what, list.getNumObjects());
    printRows(row);
    for (int i = 0; i < list.getNumObjects(); ++i) {
        const ObjectInfo o = list.get(i);
        // The range runs from voxelBegin up to, not including, voxelEnd.
        std::string voxels = "no voxels";
        if (o.voxelEnd - o.voxelBegin == 1)
            voxels = "voxel " + std::to_string(o.voxelBegin);
        else if (o.voxelEnd > o.voxelBegin)
            voxels = "voxels " + std::to_string(o.voxelBegin) + "-" + std::to_string(o.voxelEnd - 1);
        bool read = true;
        if (notRead && o.voxelEnd > o.voxelBegin) {
            auto it = notRead->lower_bound(o.voxelBegin);
            read = it == notRead->end() || *it >= o.voxelEnd;
        }
        row = "    ";
        row += o.name.isEmpty() ? "(no name)" : printableText(utf8OrLatin1(o.name.cStr()));
        appendf(row, " [id %d]: ", o.id);
        row += voxels;
        if (read)
            appendf(row, ", %d %s, %d %s\n", o.numFaces, zktools::countNoun(o.numFaces, "face", "faces"),
                    o.numVertices, zktools::countNoun(o.numVertices, "vertex", "vertices"));
        else
            row += ", not read\n";
        printRows(row);
    }
}

// The triangles a mesh voxel shows at each of its multiresolution levels,
// from its channel headers: the base triangles, then those of each level
// 1 .. count - 1, or of the level shown in its place (MeshVoxel::shownLevel).
std::vector<int64_t> levelTriangles(const MeshVoxel& v)
{
    const MeshChannel* base = v.getChannel(CH_VERTICES);
    const MeshChannel* faces = v.getChannel(CH_FACES);
    std::vector<int64_t> out{faces ? int64_t(faces->numElements) : 0};
    for (int level = 1; base && level < levelOfFlags(base->flags); ++level) {
        const int shown = v.shownLevel(level);
        out.push_back(shown ? int64_t(v.getChannel(CH_LEVEL_BASE + 64 + shown)->numElements) : out[0]);
    }
    return out;
}

// The triangles each level shows in all, a voxel with fewer levels its
// finest: ", a, b, c" for levels 0 .. levels - 1.
void appendLevelTriangles(std::string& row, const std::vector<std::vector<int64_t>>& shown, int levels)
{
    for (int level = 0; level < levels; ++level) {
        int64_t total = 0;
        for (const std::vector<int64_t>& v : shown) total += v[std::min(size_t(level), v.size() - 1)];
        appendf(row, "%s %" PRId64, level ? "," : "", total);
    }
}

// Stored size of each block: the distance to the next block or to the tables.
class BlockSizes {
public:
    void add(uint64_t offset) { offsets_.insert(offset); }
    void setEnd(uint64_t end) { end_ = end; }
    int64_t sizeOf(uint64_t offset) const
    {
        auto it = offsets_.upper_bound(offset);
        const uint64_t next = it == offsets_.end() ? end_ : *it;
        return next > offset ? int64_t(next - offset) : 0;
    }

private:
    std::set<uint64_t> offsets_;
    uint64_t end_ = 0;
};

struct FileReport {
    bool failed = false;
    bool unreadable = false;  // some voxel could not be read (else only converted)
    std::set<int> unreadableInFrame0;  // the voxels of frame 0 said so
    // Voxels loaded but not read, whose figures are missing from what is
    // printed: all of them (their channels), those that may hold
    // multiresolution levels (any kind but hair and particles) and the mesh
    // voxels of frame 0 (their triangles by level).
    int unread = 0;
    int unreadWithLevels = 0;
    int unreadMeshInFrame0 = 0;
};

// Whether a reason is memory that ran out: that ends the run, as in every
// program ("out of memory", exit code 1), rather than leaving out what could
// not be read.
bool outOfMemory(const ErrorChain& reason)
{
    return reason && ZkUtils::saysOutOfMemory(errorChainToString(reason).cStr());
}

// Loads every voxel of the current frame one at a time; counts them by kind
// and reports those that fail (to be read, and with check to be converted).
// A voxel that cannot be read is counted as not read, its figures left out.
// With list, prints each voxel. shown (when given) receives the
// levelTriangles of each mesh voxel. The preview of a cache (no proxy) is
// made from the objects as they are read: it leaves out those of the frame
// not read before it (Counts::leftOut).
void loadFrame(const char* path, ZkUtils::MeshFile& file, DefMeshFile* proxy, int frame, const BlockSizes& sizes,
               bool list, bool check, Counts (&counts)[KIND_COUNT], std::set<int>& channels, int& maxLevels,
               std::vector<std::vector<int64_t>>* shown, FileReport& report)
{
    const int n = file.getNumVoxels();
    int objectsNotRead = 0;  // voxels of the frame other than the preview not read so far
    for (int i = 0; i < n; ++i) {
        const uint32_t flags = file.getVoxelFlags(i);
        const Kind kind = kindOf(flags);
        Counts one;
        one.voxels = 1;
        one.bytes = proxy ? sizes.sizeOf(proxy->getVoxelOffset(i)) : 0;
        MeshVoxel* v = file.getVoxel(i, nullptr);
        ZkUtils::StaticBox box;
        file.getVoxelBBox(box, i);
        ErrorChain err = ZkUtils::voxelErrorOf(&file, i);
        if (outOfMemory(err)) {
            if (v) file.releaseVoxel(v, nullptr);
            throw std::bad_alloc();
        }
        ErrorChain bad = !err && v && check ? ZkUtils::checkVoxelForWriting(v, box, flags) : ErrorChain();
        if (err || bad) {
            say(std::string(path) + ": " + zktools::voxelInFrame(file, frame, i) + " cannot be " +
                (err ? "read" : "converted") + ": " + errorChainToString(err ? err : bad).cStr());
            report.failed = true;
            report.unreadable = report.unreadable || err;
            if (err && frame == 0) report.unreadableInFrame0.insert(i);
        }
        if (err) {
            one.unread = 1;
            ++report.unread;
            if (kind != KIND_HAIR && kind != KIND_PARTICLES) ++report.unreadWithLevels;
            if (frame == 0 && kind == KIND_MESH) ++report.unreadMeshInFrame0;
            if (kind != KIND_PREVIEW) ++objectsNotRead;
        }
        if (!err && !proxy && kind == KIND_PREVIEW) one.leftOut = objectsNotRead;
        if (!err && v) {
            countVoxel(*v, kind, one);
            for (int c = 0; c < v->numChannels; ++c) channels.insert(v->channels[c].id);
            if (const MeshChannel* base = v->getChannel(CH_VERTICES))
                maxLevels = std::max(maxLevels, levelOfFlags(base->flags));
            if (shown && kind == KIND_MESH) shown->push_back(levelTriangles(*v));
        }
        if (v) file.releaseVoxel(v, nullptr);
        Counts& c = counts[kind];
        c.voxels += 1;
        c.unread += one.unread;
        c.elements += one.elements;
        c.vertices += one.vertices;
        c.bytes += one.bytes;
        c.leftOut += one.leftOut;
        if (list) {
            std::string row;
            appendf(row, "    [%d] %s ", i, kKindNames[kind]);
            appendBox(row, box);
            if (err) {
                row += " not read";
            } else {
                appendf(row, " %" PRId64 " %s", one.elements, elementName(kind, one.elements));
                if (kind != KIND_PARTICLES)
                    appendf(row, ", %" PRId64 " %s", one.vertices,
                            zktools::countNoun(one.vertices, "vertex", "vertices"));
            }
            if (proxy) appendf(row, ", %" PRId64 " %s", one.bytes, zktools::countNoun(one.bytes, "byte", "bytes"));
            appendLeftOut(row, one.leftOut);
            appendf(row, "%s\n", flags & VF_HIDDEN ? " (hidden)" : "");
            printRows(row);
        }
    }
}

void printCounts(const Counts (&counts)[KIND_COUNT], bool bytes)
{
    for (int k = 0; k < KIND_COUNT; ++k) {
        const Counts& c = counts[k];
        if (!c.voxels) continue;
        // The counts of a row with voxels not read leave theirs out, and a
        // preview made from the objects read leaves out the others: said
        // beside the voxel count.
        const char* noun = zktools::countNoun(c.voxels, "voxel", "voxels");
        std::string row;
        if (c.unread) {
            appendf(row, "    %-9s %6d %s (%d not read)", kKindNames[k], c.voxels, noun, c.unread);
        } else if (c.leftOut) {
            appendf(row, "    %-9s %6d %s", kKindNames[k], c.voxels, noun);
            appendLeftOut(row, c.leftOut);
        } else {
            appendf(row, "    %-9s %6d %-6s", kKindNames[k], c.voxels, noun);
        }
        appendf(row, "  %10" PRId64 " %s", c.elements, elementName(Kind(k), c.elements));
        if (k != KIND_PARTICLES)
            appendf(row, "  %10" PRId64 " %s", c.vertices,
                    k == KIND_HAIR ? zktools::countNoun(c.vertices, "point", "points")
                                   : zktools::countNoun(c.vertices, "vertex", "vertices"));
        if (bytes) appendf(row, "  %12" PRId64 " %s", c.bytes, zktools::countNoun(c.bytes, "byte", "bytes"));
        row += "\n";
        printRows(row);
    }
}

bool describe(const std::string& pathText, const Options& o)
{
    const char* path = pathText.c_str();
    std::string why;
    std::vector<std::string> notes;
    ZkUtils::MeshFile* made = zktools::makeReader(path, why);
    if (!made) {
        say(why);
        return false;
    }
    struct Deleter {
        ZkUtils::MeshFile* f;
        ~Deleter() { deleteMeshFile(f); }
    } deleter{made};
    if (!zktools::openInput(made, path, why, notes)) {
        if (ZkUtils::saysOutOfMemory(why.c_str())) throw std::bad_alloc();
        say(zktools::withObjFileHint(why, pathText, "read", "look into"));
        return false;
    }
    for (const std::string& note : notes) say(pathText + ": " + note);
    ZkUtils::MeshFile* file = made;
    DefMeshFile* proxy = dynamic_cast<DefMeshFile*>(made);
    // The check loads the voxels as zkconvert does, levels included.
    if (proxy && o.loadAll) proxy->setStoredLevels(true);

    // Every figure comes from the file opened, never from its name once
    // more (another file may have taken the name since): the size and the
    // tables' offset as the reader read them, the blocks' sizes from its
    // tables (the distance to the next block or to the tables).
    BlockSizes sizes;
    if (proxy) sizes.setEnd(proxy->getTablesOffset());
    const int64_t fileBytes = zktools::openedFileBytes(made);
    if (fileBytes < 0) {
        say(pathText + ": the size of the file opened cannot be had");
        return false;
    }
    const int frames = file->getNumFrames();
    for (int f = 0; proxy && f < frames; ++f) {
        proxy->setCurrentFrame(float(f));
        for (int i = 0; i < proxy->getNumVoxels(); ++i) sizes.add(proxy->getVoxelOffset(i));
    }

    std::string row = printableText(pathText);
    appendf(row, "\n  %s, %" PRId64 " %s, %d %s\n", proxy ? "proxy-mesh file" : "cache file", fileBytes,
            zktools::countNoun(fileBytes, "byte", "bytes"), frames, zktools::countNoun(frames, "frame", "frames"));
    printRows(row);
    if (o.loadAll && frames < 1) {
        // Nothing to load: a conversion refuses the file, and so does the check.
        say(zktools::noFramesProblem(path));
        return false;
    }
    FileReport report;
    std::set<int> channels;
    int maxLevels = 0;
    std::vector<std::vector<int64_t>> shown;  // levelTriangles of the mesh voxels of frame 0
    ZkUtils::StaticBox overall;  // over every frame
    for (int f = 0; f < frames; ++f) {
        file->setCurrentFrame(float(f));
        ZkUtils::StaticBox box;
        if (!file->getBBox(box).isEmpty()) overall.expand(box);
        if (f > 0 && !o.loadAll) {
            int byKind[KIND_COUNT] = {};
            for (int i = 0; i < file->getNumVoxels(); ++i) ++byKind[kindOf(file->getVoxelFlags(i))];
            row.clear();
            appendf(row, "  frame %d: %d %s:", f, file->getNumVoxels(),
                    zktools::countNoun(file->getNumVoxels(), "voxel", "voxels"));
            for (int k = 0; k < KIND_COUNT; ++k)
                if (byKind[k]) appendf(row, " %d %s", byKind[k], kKindNames[k]);
            row += "\n";
            printRows(row);
            continue;
        }
        row.clear();
        appendf(row, "  frame %d: %d %s\n", f, file->getNumVoxels(),
                zktools::countNoun(file->getNumVoxels(), "voxel", "voxels"));
        printRows(row);
        Counts counts[KIND_COUNT];
        loadFrame(path, *file, proxy, f, sizes, o.voxels, o.loadAll, counts, channels, maxLevels,
                  f == 0 ? &shown : nullptr, report);
        printCounts(counts, proxy != nullptr);
    }
    if (frames > 0) {
        file->setCurrentFrame(0.0f);
        // Voxels not read may hold more levels than those read, and the
        // triangles of those of frame 0 are missing from each level's: a
        // count that cannot be had is said so, never printed smaller.
        const int unread = report.unreadWithLevels;
        row.clear();
        if (maxLevels >= 2 && !unread) {
            appendf(row, "  multiresolution levels: %d (triangles by level in frame 0:", maxLevels);
            appendLevelTriangles(row, shown, maxLevels);
            row += ")\n";
        } else if (maxLevels >= 2) {
            appendf(row, "  multiresolution levels: %d or more (%d %s not read; triangles by level in frame 0",
                    maxLevels, unread, zktools::countNoun(unread, "voxel", "voxels"));
            if (report.unreadMeshInFrame0) {
                row += " cannot be had)\n";
            } else {
                row += ":";
                appendLevelTriangles(row, shown, maxLevels);
                row += ")\n";
            }
        } else if (unread) {
            appendf(row, "  multiresolution levels: cannot be had (%d %s not read)\n", unread,
                    zktools::countNoun(unread, "voxel", "voxels"));
        }
        printRows(row);
        ZkUtils::StaticBox previewBox;
        MeshVoxel* preview = nullptr;
        findPreviewVoxel(file, previewBox, &preview);
        // The object lists come from the preview: one that cannot be read
        // now (the file changed since its voxels were loaded) is said and
        // fails the file, as any voxel that cannot be read (once: one said
        // with its frame already is not said again).
        const int previewIndex = lastPreviewIndex(file);
        bool previewUnread = false;
        if (previewIndex >= 0) {
            const ErrorChain err = ZkUtils::voxelErrorOf(file, previewIndex);
            if (outOfMemory(err)) {
                if (preview) file->releaseVoxel(preview, nullptr);
                throw std::bad_alloc();
            }
            if (err) previewUnread = true;
            if (err && !report.unreadableInFrame0.count(previewIndex)) {
                say(std::string(path) + ": " + zktools::voxelInFrame(*file, 0, previewIndex) +
                    " (the preview, for the object lists) cannot be read: " + errorChainToString(err).cStr());
                report.failed = true;
                report.unreadable = true;
            }
        }
        // A cache's preview and object lists are made from its objects as
        // they are read: those not read have no counts there. A proxy-mesh
        // file's are stored.
        const std::set<int>* notRead = proxy ? nullptr : &report.unreadableInFrame0;
        printObjects(preview, CH_OBJECT_INFOS, "mesh", notRead);
        printObjects(preview, CH_HAIR_OBJECT_INFOS, "hair", notRead);
        printObjects(preview, CH_PARTICLE_OBJECT_INFOS, "particle", notRead);
        if (previewUnread) printRows("  objects: cannot be had (the preview cannot be read)\n");
        if (preview) file->releaseVoxel(preview, nullptr);
        row = "  channels:";
        const char* sep = " ";
        for (int id : channels) {
            row += sep;
            row += ZkUtils::describeChannel(id);
            sep = ", ";
        }
        if (report.unread) appendf(row, " (of the voxels read; %d not read)", report.unread);
        row += "\n  box: ";
        appendBox(row, overall);
        row += "\n";
        printRows(row);
    }
    for (const std::string& note : zktools::readerNotes(file)) say(pathText + ": " + note);
    if (report.failed)
        say(pathText + ": some voxels cannot be " + (report.unreadable ? "read" : "converted"));
    else if (o.loadAll) printRows("  every voxel of every frame loads\n");
    return !report.failed;
}

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: zkinfo [--voxels] [--load-all] FILE...\n"
                 "  --voxels    list every voxel with its box and counts\n"
                 "  --load-all  load every voxel of every frame (a whole-file check)\n");
}

} // namespace

int run(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--voxels")
            o.voxels = true;
        else if (a == "--load-all")
            o.loadAll = true;
        else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (zktools::takeNamesAfterOptions(argc, argv, i, o.files)) {
        } else if (a.size() > 1 && a[0] == '-') {
            say("unknown option " + a);
            usage(stderr);
            return 2;
        } else {
            o.files.push_back(a);
        }
    }
    if (o.files.empty()) {
        usage(stderr);
        return 2;
    }
    for (const std::string& f : o.files) {
        const std::string problem = zktools::inputProblem(f);
        if (!problem.empty()) {
            say(problem);
            return 2;
        }
    }
    // An archive is read through a mapping: one cut shorter meanwhile ends
    // the program with its name ("IN changed while it was read", exit code
    // 1) instead of the bare signal.
    catchMappedInputFaults();
    zktools::registerReaders();
    bool ok = true;
    for (const std::string& f : o.files) ok = describe(f, o) && ok;
    // Every figure printed is of the files as they were: one cut while it
    // was read ends zkinfo with exit code 1 instead.
    if (ok) endIfInputsChanged();
    return ok ? 0 : 1;
}

int main(int argc, char** argv) { return zktools::runMain("zkinfo", run, argc, argv); }
