// The voxelizer: a mesh source cut into pieces and written frame by frame as
// a proxy-mesh file (see voxelizer.h).
//
// One call writes one file. Per frame: find the preview voxel and read its
// object-info lists, optionally merge the voxels of each kind, cut and write
// every voxel's pieces (recording per object the pieces and counts that were
// written), then write the preview with the updated lists. Any failure of the
// file ends the call with an error; a cancel only shortens the pieces.
#include "meshfile/cutting/voxelizer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/os/output_files.h"
#include "foundation/os/temporary_file_gate.h"
#include "foundation/threads/progress.h"
#include "foundation/streams/stream.h"
#include "foundation/text/printable_text.h"
#include "foundation/threads/threads.h"
#include "meshfile/cutting/deferred_progress.h"
#include "meshfile/cutting/file_waits.h"
#include "meshfile/cutting/hair_particle_subdivider.h"
#include "meshfile/cutting/mesh_subdivider.h"
#include "meshfile/cutting/voxel_check.h"
#include "meshfile/format/first_covering_range.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/format/voxel_channel_check.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/voxels/voxel_errors.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/format/parallel_block_writer.h"
#include "meshfile/pointclouds/pointcloud.h"
#include "meshfile/cutting/voxel_merge.h"

using ZkUtils::FirstCoveringRange;
using ZkUtils::MeshInterface;
using ZkUtils::ProgressCallback;
using ZkUtils::StaticBox;
using ZkUtils::SubdividerBase;
using ZkUtils::Vector;

namespace {

const char* const kSource = "ZkUtils::subdivideMeshToFile";

// Error codes of the failures beyond those of the file's creation and close.
enum {
    ERR_BEGIN = -1,
    ERR_CLOSE = -2,
    ERR_ARGUMENTS = -3,
    ERR_WRITE = -4,
    ERR_TABLES = -5,
    ERR_NOT_FINITE = -6,
    ERR_READ = -8,
    ERR_INCOMPLETE = -9,
    ERR_NOT_A_FILE = -10,
    ERR_SYNC = -11
};

int elementCount(const MeshVoxel* voxel, int id)
{
    const MeshChannel* ch = voxel ? voxel->getChannel(id) : nullptr;
    return ch ? ch->numElements : 0;
}

int dependentCount(const MeshVoxel* voxel, int id)
{
    const MeshChannel* ch = voxel ? voxel->getChannel(id) : nullptr;
    return ch ? elementCount(voxel, ch->depId) : 0;
}

// One kind of voxel: how it is cut, named and counted.
struct Kind {
    uint32_t flag;
    int listChannel;
    const char* subdivideStep;
    const char* saveStep;
};

const Kind kMeshKind = {VF_MESH, CH_OBJECT_INFOS, "Subdividing mesh voxel", "Saving mesh voxel"};
const Kind kHairKind = {VF_HAIR, CH_HAIR_OBJECT_INFOS, "Subdividing hair voxel", "Saving hair voxel"};
const Kind kParticleKind = {VF_PARTICLES, CH_PARTICLE_OBJECT_INFOS, "Subdividing particle voxel",
                            "Saving particle voxel"};

// What a piece adds to its object's counts.
void pieceCounts(const Kind& kind, const MeshVoxel* piece, int* vertices, int* faces)
{
    if (kind.flag == VF_MESH) {
        *vertices = elementCount(piece, CH_VERTICES);
        *faces = dependentCount(piece, CH_VERTICES);
    } else if (kind.flag == VF_HAIR) {
        *vertices = elementCount(piece, CH_HAIR_VERTICES);
        *faces = dependentCount(piece, CH_HAIR_VERTICES);
    } else {
        *vertices = *faces = elementCount(piece, CH_PARTICLE_POSITIONS);
    }
}

// The piece's share of elementsToPlace, from its pieceCounts.
int placedBy(const Kind& kind, int vertices, int faces) { return kind.flag == VF_HAIR ? vertices : faces; }

// What the written pieces of a voxel hold between them: their share of
// elementsToPlace.
struct Placed {
    int64_t elements = 0;
};

// A voxel of the source being written, named in messages only: voxel index
// of `from` in the current frame; piece of its cut (-1: the voxel itself);
// its object's name when the preview's voxel ranges do not give it.
struct Where {
    MeshInterface* from;
    int index;
    int piece;
    CharString object;
};

// The objects of one kind's list, and which of them a source voxel's pieces
// belong to: where the list gives voxel ranges (the source is a file written
// before), the object whose range holds the voxel's index; otherwise the k-th
// voxel of the kind is object k. The pieces of an object's voxels make one
// range in the file written.
class KindObjects {
public:
    // Reads the ranges of `list` (before its counts are cleared); byRange
    // false: the k-th voxel is object k of the list as it is then (a merge
    // may fold it) whatever the ranges say.
    void init(ObjectInfoList* list, bool byRange)
    {
        list_ = list;
        std::vector<FirstCoveringRange::Range> ranges;
        byRange_ = false;
        for (int i = 0; list && i < list->getNumObjects(); ++i) {
            const ObjectInfo& o = list->objects.data[i];
            ranges.push_back({o.voxelBegin, o.voxelEnd});
            byRange_ = byRange_ || (byRange && o.voxelEnd > o.voxelBegin);
        }
        objectOf_ = byRange_ ? FirstCoveringRange(ranges) : FirstCoveringRange();
        begins_.clear();
        kindIndex_ = 0;
    }
    ObjectInfoList* list() const { return list_; }
    // The object of source voxel `index`, the next voxel of the kind; -1 for
    // none.
    int next(int index)
    {
        const int k = kindIndex_++;
        if (!byRange_) return list_ && k < list_->getNumObjects() ? k : -1;
        return objectOf_.find(index);  // the first object whose range holds it
    }
    // The object's pieces now end at `end`; they begin at `begin` the first
    // time.
    void record(int object, int begin, int end)
    {
        if (begins_.size() <= size_t(object)) begins_.resize(size_t(object) + 1, -1);
        int& first = begins_[size_t(object)];
        if (first < 0) first = begin;
        list_->setVoxelRange(object, first, end);
    }

private:
    ObjectInfoList* list_ = nullptr;
    FirstCoveringRange objectOf_;  // over the ranges read at init
    bool byRange_ = false;
    int kindIndex_ = 0;
    std::vector<int> begins_;  // first voxel written of each object; -1: none yet
};

// Drops the blocks in flight when an exception (memory running out) passes,
// before the owners of their voxels go: no worker reads a voxel once it is
// freed.
class DropOnUnwind {
public:
    explicit DropOnUnwind(ParallelBlockWriter* writer) : writer_(writer), unwinding_(std::uncaught_exceptions()) {}
    ~DropOnUnwind()
    {
        if (writer_ && std::uncaught_exceptions() > unwinding_) writer_->dropAll();
    }
    DropOnUnwind(const DropOnUnwind&) = delete;
    DropOnUnwind& operator=(const DropOnUnwind&) = delete;

private:
    ParallelBlockWriter* writer_;
    int unwinding_;
};

// A new file written whole under its temporary name, waiting to replace the
// file of its path.
struct PendingFile {
    std::string temporary;
    std::string target;  // the file replaced (resolveOutputTarget of path)
    std::string folder;  // the folder of both
    std::string path;    // as the caller named it
    ProgressCallback* progress;
};

} // namespace

// What the files of one batch share.
struct ZkUtils::VoxelFileBatch::State {
    int numThreads = 0;  // as asked (0: the default)
    std::unique_ptr<ParallelBlockWriter> writer;  // made for the first file written on threads
    std::unique_ptr<TemporaryFileGateLookup> gate;  // looked for at the first temporary file
    std::vector<PendingFile> pending;
    ZkUtils::ThreadManager* waits = nullptr;  // made for the first commit: the waits for the device

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { deleteThreadManager(waits); }

    ParallelBlockWriter* writerFor(int threads)
    {
        if (threads > 1 && !writer) writer.reset(new ParallelBlockWriter(threads));
        return writer.get();
    }
    TemporaryFileGateLookup& gateLookup()
    {
        if (!gate) gate.reset(new TemporaryFileGateLookup);
        return *gate;
    }
    ZkUtils::ThreadManager* waitThreads()
    {
        if (!waits) waits = createThreadManager();
        return waits;
    }
};

namespace {

// The state of one file's write.
class Voxelizer {
public:
    Voxelizer(MeshInterface* source, const char* path, const SubdivideParams& params, ProgressCallback* progress,
              int makePointClouds, float pointSize, int numThreads, const ZkUtils::WrittenFileCheck& check,
              ZkUtils::VoxelFileBatch::State& batch)
        : source_(source), path_(path), params_(params), host_(progress),
          ordered_(progress ? new ZkUtils::DeferredProgress(progress) : nullptr), progress_(ordered_.get()),
          makePointClouds_(makePointClouds != 0), pointSize_(pointSize), numThreads_(numThreads), check_(check),
          batch_(batch)
    {
    }
    // The deferred pieces go with the voxelizer: their blocks go first.
    ~Voxelizer()
    {
        if (writer_) writer_->dropAll();
    }
    Voxelizer(const Voxelizer&) = delete;
    Voxelizer& operator=(const Voxelizer&) = delete;

    // Writes the file: appended to in place, or a new file left complete
    // and closed under its temporary name in the batch's pending files. An
    // exception that passes (memory running out) leaves nothing in flight,
    // no save state and no temporary file.
    ErrorChain& run(ErrorChain& result, int append);

private:
    // Writes one frame; false when the file failed (error_ says why).
    bool writeFrame(int frame, int frames);
    // Cuts voxel i of the working source into pieces of at most `limit`
    // elements and writes them.
    // A voxel whose elements the cut cannot all place fails the write.
    template <class Subdivider>
    bool writeKind(MeshInterface* working, int index, const Kind& kind, int limit, KindObjects& objects,
                   int& written);
    // Writes the pieces of a cut voxel one after the other on this thread;
    // placed sums what they hold (placedBy, and the level triangles).
    bool savePieces(SubdividerBase& subdivider, const Kind& kind, int leaves, ObjectInfoList* list,
                    int objectIndex, const Where& where, int& piecesWritten, Placed& placed);
    // The same with the pieces' channels compressed by writer_'s threads: up
    // to two more pieces than it has workers are built ahead of the one being
    // written.
    bool savePiecesInParallel(SubdividerBase& subdivider, const Kind& kind, int leaves, ObjectInfoList* list,
                              int objectIndex, const Where& where, int& piecesWritten, Placed& placed);
    bool addVoxel(MeshVoxel* voxel, const StaticBox& box, uint32_t flags, const Where& where);

    // A voxel cut into one piece, whose block waits in writer_'s batch while
    // the next voxels are read and cut: what is left of its write once the
    // voxels before it are written.
    struct Deferred {
        std::unique_ptr<SubdividerBase> cut;  // holds the piece
        MeshVoxel* piece = nullptr;
        StaticBox box;
        const Kind* kind = nullptr;
        ObjectInfoList* counted = nullptr;  // the list whose counts it adds to; null: none
        KindObjects* objects = nullptr;
        int objectIndex = -1;
        bool recorded = false;              // the piece is recorded in objects
        int vertices = 0, faces = 0;        // pieceCounts of the piece
        int64_t toPlace = 0;                // elementsToPlace of its voxel
        int* written = nullptr;             // the frame's count of voxels written
        Where where;
    };
    // Queues the piece's block in writer_'s batch and d behind the progress
    // said so far; writes older pieces while two batches are handed over.
    // False when one of them failed (error_ says why).
    bool defer(Deferred d);
    // Plays the progress said before the oldest deferred piece and writes it
    // as savePiecesInParallel and writeKind would; on a failure everything
    // deferred after it is dropped.
    bool retireOldest();
    bool finishPiece(Deferred& d);
    // Writes every deferred piece and plays the progress said after them:
    // what comes next (an error, a voxel written at once, the end of the
    // frame) then reaches the host in its place. False when a piece failed:
    // nothing that came after it is reported.
    bool settle();
    // Forgets the deferred pieces (their blocks too) and the progress held.
    void dropDeferred();

    // False, with the error, when the source could not give voxel index
    // (a null or empty voxel with a reason); asked before it is given back.
    bool checkRead(MeshInterface* from, int index);
    // A voxel of a kind the format does not define is neither cut nor left
    // out: the write fails, with the source's reason when it has one (a
    // reader refuses such a voxel as it reads it). A voxel of a kind that is
    // not written (an earlier preview) is read for the source's reason alone.
    bool refuseKind(MeshInterface* from, int index, uint32_t flags);
    // False, with the error, when a position or the box (when given) is not
    // finite.
    bool checkFinite(MeshVoxel* voxel, const StaticBox* box, const Where& where);
    // The error of a voxel that cannot be written whole: its place (voxel,
    // frame, source file, object) in front of the cause.
    bool failVoxel(ErrorChain& cause, int code, const Where& where);
    // "voxel 3 of frame 0 of \"in.abc\" (object \"cube\")" as the source names
    // them; the object from the preview's voxel ranges, else where.object.
    std::string place(const Where& where) const;
    // The result of the write of the voxel at `where`: false, with the error
    // (naming the voxel as the source names it), when it failed.
    bool noteWritten(int added, const Where& where);
    // ": " and the system's description of the stream's last failed call
    // (a write or flush), or nothing when no system call failed.
    std::string reason() const;

    MeshInterface* source_;
    const char* path_;
    SubdivideParams params_;
    ProgressCallback* host_;
    // The progress of the voxels, held back while earlier voxels wait to be
    // written (null without a host).
    std::unique_ptr<ZkUtils::DeferredProgress> ordered_;
    ZkUtils::DeferredProgress* progress_;
    bool makePointClouds_;
    float pointSize_;
    int numThreads_;
    const ZkUtils::WrittenFileCheck& check_;  // may be empty
    ZkUtils::VoxelFileBatch::State& batch_;
    ParallelBlockWriter* writer_ = nullptr;  // the batch's; null: one thread, no workers
    std::deque<Deferred> later_;  // oldest first, as their blocks in writer_
    bool retiring_ = false;       // a deferred piece is being written
    IncrementalSaveState* state_ = nullptr;
    PFileStream* stream_ = nullptr;
    int frame_ = 0;   // the frame being written, from 0
    MeshVoxel* preview_ = nullptr;  // the frame's preview, for object names
    ErrorChain error_;
};

std::string Voxelizer::reason() const
{
    const int code = stream_ ? stream_->lastSystemError() : 0;
    if (code <= 0) return std::string();
    ErrorChain text;
    makeSystemError(text, code);
    return std::string(": ") + text.newest()->text;
}

bool Voxelizer::addVoxel(MeshVoxel* voxel, const StaticBox& box, uint32_t flags, const Where& where)
{
    if (!checkFinite(voxel, &box, where)) return false;
    if (!writer_ || !voxel) return noteWritten(source_->incrementalSave_addVoxel(voxel, box, flags, state_), where);
    // The voxel's channels compressed side by side; nothing else is in flight.
    writer_->submit(voxel);
    return noteWritten(writer_->writeOldest(state_, box, flags), where);
}

std::string Voxelizer::place(const Where& where) const
{
    std::string text = voxelPlace(where.from, frame_, where.index);
    if (where.piece >= 0) text = "piece " + std::to_string(where.piece) + " of " + text;
    CharString object = objectNameOfVoxel(preview_, where.from->getVoxelFlags(where.index), where.index);
    if (object.isEmpty()) object = where.object;
    if (!object.isEmpty()) text += " (object \"" + utf8OrLatin1(object.cStr()) + "\")";
    return text;
}

bool Voxelizer::failVoxel(ErrorChain& cause, int code, const Where& where)
{
    // A piece deferred before this voxel, failing, would have ended the
    // write before it was reached.
    if (!settle()) return false;
    addError(error_, cause, kSource, code, "Cannot write %s", place(where).c_str());
    return false;
}

bool Voxelizer::checkRead(MeshInterface* from, int index)
{
    // A voxel the source lists but cannot give would leave its geometry out
    // of the file: the export fails instead. An empty voxel is no error.
    ErrorChain why = voxelErrorOf(from, index);
    if (!why) return true;
    if (!settle()) return false;
    addError(error_, why, kSource, ERR_READ, "Cannot read %s", place(Where{from, index, -1, CharString()}).c_str());
    return false;
}

bool Voxelizer::refuseKind(MeshInterface* from, int index, uint32_t flags)
{
    MeshVoxel* voxel = from->getVoxel(index, nullptr);
    const bool read = checkRead(from, index);
    if (voxel) from->releaseVoxel(voxel, nullptr);
    if (!read) return false;
    ErrorChain why = ZkUtils::checkVoxelKind(flags);
    return !why || failVoxel(why, ERR_READ, Where{from, index, -1, CharString()});
}

bool Voxelizer::checkFinite(MeshVoxel* voxel, const StaticBox* box, const Where& where)
{
    // A position that is not a finite number would make a file that no
    // reader can place: the export fails instead.
    // A piece holds positions of its source voxel, checked before the cut:
    // only its box is new.
    ErrorChain why = checkVoxelNumbers(where.piece >= 0 ? nullptr : voxel, box);
    return !why || failVoxel(why, ERR_NOT_FINITE, where);
}

bool Voxelizer::noteWritten(int added, const Where& where)
{
    if (added) return true;
    ErrorChain inner;
    if (state_->error) inner = state_->error;
    addError(error_, inner, kSource, ERR_WRITE, "Could not write %s to file \"%s\"%s", place(where).c_str(), path_,
             reason().c_str());
    return false;
}

template <class Subdivider>
bool Voxelizer::writeKind(MeshInterface* working, int index, const Kind& kind, int limit, KindObjects& objects,
                          int& written)
{
    MeshVoxel* voxel = working->getVoxel(index, nullptr);
    if (!checkRead(working, index)) {
        if (voxel) working->releaseVoxel(voxel, nullptr);
        return false;
    }
    if (!voxel) return true;

    ObjectInfoList* list = objects.list();
    const int objectIndex = objects.next(index);
    const bool recorded = list && objectIndex >= 0;
    Where where{working, index, -1, recorded ? list->get(objectIndex).name : CharString()};
    // Checked before the cut: a position that is not finite could leave its
    // triangles out of every piece, and the message names the source's element.
    if (!checkFinite(voxel, nullptr, where)) {
        working->releaseVoxel(voxel, nullptr);
        return false;
    }
    std::unique_ptr<Subdivider> owned(new Subdivider(progress_));
    Subdivider& subdivider = *owned;
    // The pieces in flight are the subdivider's until they are deferred.
    const DropOnUnwind dropBeforeTheCut(writer_);
    if (progress_) {
        progress_->setStepName(kind.subdivideStep);
        progress_->startProgress();
    }
    subdivider.subdivide(voxel, limit);
    if (progress_) progress_->endProgress();
    if (subdivider.error()) {
        ErrorChain why = subdivider.error();
        working->releaseVoxel(voxel, nullptr);
        return failVoxel(why, ERR_INCOMPLETE, where);
    }

    const int leaves = subdivider.getNumVoxels();
    if (progress_) {
        progress_->setStepName(kind.saveStep);
        progress_->setTotal(leaves);
        progress_->startProgress();
    }
    ObjectInfoList* counted = recorded ? list : nullptr;
    if (writer_ && leaves == 1) {
        // Built as savePiecesInParallel builds it; written in its turn.
        Deferred d;
        subdivider.setProgressCallback(nullptr);
        d.piece = subdivider.getVoxel(0, nullptr);
        if (kind.flag == VF_MESH && makePointClouds_) makePointCloud(d.piece, pointSize_);
        pieceCounts(kind, d.piece, &d.vertices, &d.faces);
        subdivider.getVoxelBBox(d.box, 0);
        subdivider.freeOrder();
        d.kind = &kind;
        d.counted = counted;
        d.objects = &objects;
        d.objectIndex = objectIndex;
        d.recorded = recorded;
        d.toPlace = ZkUtils::elementsToPlace(ZkUtils::cutKindOf(kind.flag), voxel);
        d.written = &written;
        d.where = where;
        working->releaseVoxel(voxel, nullptr);
        d.cut = std::move(owned);
        return defer(std::move(d));
    }
    if (!settle()) {
        working->releaseVoxel(voxel, nullptr);
        return false;
    }
    int piecesWritten = 0;
    Placed placed;
    bool ok = writer_ ? savePiecesInParallel(subdivider, kind, leaves, counted, objectIndex, where, piecesWritten, placed)
                      : savePieces(subdivider, kind, leaves, counted, objectIndex, where, piecesWritten, placed);
    subdivider.freeOrder();
    if (progress_) progress_->endProgress();
    // Every piece written (no failure, no cancel): together they hold every
    // element of the voxel, or the write fails rather than lose some. (The
    // cut already refuses a voxel whose elements, level triangles or
    // channels its pieces would not carry, with the reason a whole-file check
    // gives; this stays as the guard. A conversion accounts for every
    // channel of what it wrote, levels included: frame_account.h.)
    const ZkUtils::CutKind cutKind = ZkUtils::cutKindOf(kind.flag);
    const int64_t toPlace = ZkUtils::elementsToPlace(cutKind, voxel);
    working->releaseVoxel(voxel, nullptr);
    if (ok && piecesWritten == leaves && placed.elements != toPlace) {
        ErrorChain why;
        ZkUtils::makePiecesShortError(why, kSource, ERR_INCOMPLETE, cutKind, placed.elements, toPlace);
        ok = failVoxel(why, ERR_INCOMPLETE, where);
    }

    // Only the pieces that reached the file belong to the object.
    if (recorded) objects.record(objectIndex, written, written + piecesWritten);
    written += piecesWritten;
    return ok;
}

bool Voxelizer::savePieces(SubdividerBase& subdivider, const Kind& kind, int leaves, ObjectInfoList* list,
                           int objectIndex, const Where& where, int& piecesWritten, Placed& placed)
{
    for (int p = 0; p < leaves; ++p) {
        MeshVoxel* piece = subdivider.getVoxel(p, nullptr);
        if (progress_) progress_->setProgress(p);
        if (kind.flag == VF_MESH && makePointClouds_) makePointCloud(piece, pointSize_);
        int vertices = 0, faces = 0;
        pieceCounts(kind, piece, &vertices, &faces);
        StaticBox box;
        subdivider.getVoxelBBox(box, p);
        Where at = where;
        at.piece = p;
        const bool ok = addVoxel(piece, box, kind.flag, at);
        subdivider.releaseVoxel(piece, nullptr);
        if (!ok) return false;
        ++piecesWritten;
        placed.elements += placedBy(kind, vertices, faces);
        if (list) list->addCounts(objectIndex, vertices, faces);
        if (progress_) {
            progress_->setProgress(p);
            if (progress_->checkAbort()) break;
        }
    }
    return true;
}

bool Voxelizer::savePiecesInParallel(SubdividerBase& subdivider, const Kind& kind, int leaves, ObjectInfoList* list,
                                     int objectIndex, const Where& where, int& piecesWritten, Placed& placed)
{
    struct InFlight {
        MeshVoxel* piece;
        StaticBox box;
        int index, vertices, faces;
    };
    std::deque<InFlight> flight;
    const int window = writer_->workers() + 3;
    // Pieces are built ahead of their writing: the progress follows the writing.
    subdivider.setProgressCallback(nullptr);

    bool ok = true;
    // Writes the oldest piece; false to stop (a failure, or a cancel).
    auto writeOldest = [&]() {
        const InFlight f = flight.front();
        flight.pop_front();
        if (progress_) progress_->setProgress(f.index);
        // Checked where the plain road checks it, before the piece's block;
        // on a failure no worker may read the piece once it is given back.
        Where at = where;
        at.piece = f.index;
        const bool finite = checkFinite(f.piece, &f.box, at);
        if (!finite) writer_->dropAll();
        ok = finite && noteWritten(writer_->writeOldest(state_, f.box, kind.flag), at);
        subdivider.releaseVoxel(f.piece, nullptr);
        if (!ok) return false;
        ++piecesWritten;
        placed.elements += placedBy(kind, f.vertices, f.faces);
        if (list) list->addCounts(objectIndex, f.vertices, f.faces);
        if (progress_) {
            progress_->setProgress(f.index);
            if (progress_->checkAbort()) return false;
        }
        return true;
    };

    bool going = true;
    for (int next = 0; going;) {
        if (next < leaves && int(flight.size()) < window) {
            InFlight f;
            f.index = next++;
            f.piece = subdivider.getVoxel(f.index, nullptr);
            if (kind.flag == VF_MESH && makePointClouds_) makePointCloud(f.piece, pointSize_);
            pieceCounts(kind, f.piece, &f.vertices, &f.faces);
            subdivider.getVoxelBBox(f.box, f.index);
            writer_->submit(f.piece);
            flight.push_back(f);
            while (going && writer_->oldestReady()) going = writeOldest();
            continue;
        }
        if (flight.empty()) break;
        going = writeOldest();
    }
    // Pieces built but not written (after a cancel or a failure) are dropped.
    writer_->dropAll();
    for (const InFlight& f : flight) subdivider.releaseVoxel(f.piece, nullptr);
    return ok;
}

bool Voxelizer::defer(Deferred d)
{
    MeshVoxel* piece = d.piece;
    later_.push_back(std::move(d));
    if (progress_) {
        progress_->mark();
        progress_->hold(true);
    }
    writer_->submitToBatch(piece);
    // The older batch is written while the workers compress the newer one.
    while (writer_->sealedBatches() >= 2)
        if (!retireOldest()) return false;
    return true;
}

bool Voxelizer::retireOldest()
{
    retiring_ = true;
    if (progress_) {
        progress_->playToMark();
        progress_->hold(false);
    }
    Deferred d = std::move(later_.front());
    later_.pop_front();
    const bool ok = finishPiece(d);
    retiring_ = false;
    if (!ok) {
        dropDeferred();
        return false;
    }
    if (progress_) progress_->hold(!later_.empty() || progress_->waiting() > 0);
    return true;
}

bool Voxelizer::finishPiece(Deferred& d)
{
    Where at = d.where;
    at.piece = 0;
    if (progress_) progress_->setProgress(0);
    const bool finite = checkFinite(d.piece, &d.box, at);
    // No worker may read the piece once it is given back.
    if (!finite) writer_->dropAll();
    bool ok = finite && noteWritten(writer_->writeOldest(state_, d.box, d.kind->flag), at);
    d.cut->releaseVoxel(d.piece, nullptr);
    int piecesWritten = 0;
    Placed placed;
    if (ok) {
        piecesWritten = 1;
        placed.elements = placedBy(*d.kind, d.vertices, d.faces);
        if (d.counted) d.counted->addCounts(d.objectIndex, d.vertices, d.faces);
        if (progress_) {
            progress_->setProgress(0);
            // A cancel ends the pieces of a voxel: this one has no more.
            progress_->checkAbort();
        }
    }
    if (progress_) progress_->endProgress();
    if (ok && placed.elements != d.toPlace) {
        ErrorChain why;
        const ZkUtils::CutKind cutKind = ZkUtils::cutKindOf(d.kind->flag);
        ZkUtils::makePiecesShortError(why, kSource, ERR_INCOMPLETE, cutKind, placed.elements, d.toPlace);
        ok = failVoxel(why, ERR_INCOMPLETE, d.where);
    }
    if (d.recorded) d.objects->record(d.objectIndex, *d.written, *d.written + piecesWritten);
    *d.written += piecesWritten;
    return ok;
}

bool Voxelizer::settle()
{
    if (retiring_) return true;
    while (!later_.empty())
        if (!retireOldest()) return false;
    if (progress_) {
        progress_->playToMark();
        progress_->hold(false);
    }
    return true;
}

void Voxelizer::dropDeferred()
{
    if (writer_) writer_->dropAll();
    for (Deferred& d : later_) d.cut->releaseVoxel(d.piece, nullptr);
    later_.clear();
    if (progress_) {
        progress_->discard();
        progress_->hold(false);
    }
}

bool Voxelizer::writeFrame(int frame, int frames)
{
    if (host_) host_->info("Subdividing frame %i of %i", frame + 1, frames);
    if (frame > 0 && !source_->incrementalSave_nextFrame(state_)) {
        ErrorChain inner;
        if (state_->error) inner = state_->error;
        addError(error_, inner, kSource, ERR_WRITE, "Could not start frame %i in file \"%s\"%s", frame + 1, path_,
                 reason().c_str());
        return false;
    }
    if (!params_.singleFrame) source_->setCurrentFrame(float(frame));
    frame_ = frame;

    StaticBox previewBox;
    MeshVoxel* preview = nullptr;
    const int previewIndex = lastPreviewIndex(source_);
    findPreviewVoxel(source_, previewBox, &preview);
    preview_ = preview;
    if (previewIndex >= 0 && !checkRead(source_, previewIndex)) {
        if (preview) source_->releaseVoxel(preview, nullptr);
        preview_ = nullptr;
        return false;
    }
    const bool foundEarly = preview != nullptr;

    // The object-info lists of the preview, with their counts cleared.
    struct Lists {
        ObjectInfoList* mesh = nullptr;
        ObjectInfoList* hair = nullptr;
        ObjectInfoList* particles = nullptr;
        ~Lists()
        {
            delete mesh;
            delete hair;
            delete particles;
        }
    } lists;
    if (params_.subdivide) {
        readObjectInfosFromVoxel(preview, &lists.mesh, CH_OBJECT_INFOS);
        readObjectInfosFromVoxel(preview, &lists.hair, CH_HAIR_OBJECT_INFOS);
        readObjectInfosFromVoxel(preview, &lists.particles, CH_PARTICLE_OBJECT_INFOS);
    }
    // Merged voxels are matched to objects one by one (mergeObjectInfos).
    KindObjects meshObjects, hairObjects, particleObjects;
    meshObjects.init(lists.mesh, !params_.mergeVoxels);
    hairObjects.init(lists.hair, !params_.mergeVoxels);
    particleObjects.init(lists.particles, !params_.mergeVoxels);
    for (ObjectInfoList* l : {lists.mesh, lists.hair, lists.particles})
        if (l) l->resetCounts();

    MeshInterface* working = source_;
    std::unique_ptr<VoxelMerge> merge;
    if (params_.mergeVoxels) {
        merge.reset(new VoxelMerge(source_, host_));
        merge->merge(VF_MESH);
        mergeObjectInfos(lists.mesh);
        merge->merge(VF_HAIR);
        mergeObjectInfos(lists.hair);
        merge->merge(VF_PARTICLES);
        mergeObjectInfos(lists.particles);
        working = merge.get();
    }

    int written = 0;
    bool ok = true;
    if (merge && merge->readError()) {
        ErrorChain why = merge->readError();
        addError(error_, why, kSource, ERR_READ, "Cannot merge the voxels of frame %d for file \"%s\"", frame + 1,
                 path_);
        ok = false;
    }
    const int count = working->getNumVoxels();
    const int workingPreview = lastPreviewIndex(working);
    for (int i = 0; i < count && ok; ++i) {
        if (progress_) {
            progress_->processingVoxel(i + 1, count);
            progress_->setStepName("Reading voxel");
            progress_->startProgress();
            progress_->endProgress();
        }
        const uint32_t flags = working->getVoxelFlags(i);
        if (params_.subdivide || (flags & VF_PREVIEW)) {
            if (flags & VF_MESH)
                ok = writeKind<ZkUtils::VoxelSubdivider>(working, i, kMeshKind, params_.maxFacesPerVoxel,
                                                         meshObjects, written);
            else if (flags & VF_HAIR)
                ok = writeKind<ZkUtils::HairVoxelSubdivider>(working, i, kHairKind, params_.maxHairSegmentsPerVoxel,
                                                             hairObjects, written);
            else if (flags & VF_PARTICLES)
                ok = writeKind<ZkUtils::ParticleVoxelSubdivider>(working, i, kParticleKind,
                                                                 params_.maxParticlesPerVoxel, particleObjects,
                                                                 written);
            else if (!(flags & VF_PREVIEW) || i != workingPreview)
                // Read, so that the reader's refusal surfaces; what is read
                // but not written (an earlier voxel flagged as a preview,
                // which no reader takes) the frame's account names.
                ok = settle() && refuseKind(working, i, flags);
        } else {
            if (!settle()) {
                ok = false;
                break;
            }
            MeshVoxel* voxel = working->getVoxel(i, nullptr);
            ok = checkRead(working, i);
            if (voxel && ok) {
                StaticBox box;
                working->getVoxelBBox(box, i);
                ok = addVoxel(voxel, box, flags, Where{working, i, -1, CharString()});
                if (ok) ++written;
            }
            if (voxel) working->releaseVoxel(voxel, nullptr);
        }
    }

    // The frame's pieces all written before its preview.
    if (ok)
        ok = settle();
    else
        dropDeferred();
    if (ok && !foundEarly) {
        // A source whose preview appears once its voxels were read.
        const int late = lastPreviewIndex(source_);
        findPreviewVoxel(source_, previewBox, &preview);
        if (late >= 0) ok = checkRead(source_, late);
    }
    const int previewAt = lastPreviewIndex(source_);
    if (ok) {
        if (preview) {
            ++written;
            const struct {
                ObjectInfoList** list;
                int channel;
            } stores[3] = {{&lists.mesh, CH_OBJECT_INFOS},
                           {&lists.hair, CH_HAIR_OBJECT_INFOS},
                           {&lists.particles, CH_PARTICLE_OBJECT_INFOS}};
            for (const auto& s : stores) {
                if (!*s.list) continue;
                (*s.list)->setNumVoxels(written);
                writeObjectInfosToVoxel(preview, s.list, s.channel);
            }
            ok = addVoxel(preview, previewBox, VF_PREVIEW, Where{source_, previewAt, -1, CharString()});
        }
    }
    if (preview) source_->releaseVoxel(preview, nullptr);
    preview_ = nullptr;
    return ok;
}

ErrorChain& Voxelizer::run(ErrorChain& result, int append)
{
    // A new file is written under a temporary name beside the target and
    // renamed over it only once it is complete and on the device, so that a
    // failed export never harms a file of the same name. Appending changes
    // the file in place (its old tables stay valid until the new ones are
    // written). A device, a pipe or a socket is refused before anything
    // opens it: a pipe nobody reads would hold the write up for ever.
    // The file replaced is resolved once (the file a symbolic link leads
    // to) and that one name serves the temporary file and the replacement;
    // the resolution's look at the name also tells what is there.
    std::string target;
    FileFound found;
    const int resolved = resolveOutputTarget(path_, target, &found);
    const int kind = found.kind;
    if (kind == 3) {
        ErrorChain cause;
        const char* what = specialFileKind(path_);
        makeError(cause, nullptr, ERR_NOT_A_FILE, "not a regular file (%s)", what ? what : "a device, a pipe or a socket");
        return addError(result, cause, kSource, ERR_NOT_A_FILE, "Cannot create file \"%s\"", path_);
    }
    const bool replace = !append;
    if (!replace || kind == 2) {
        target = path_;
    } else if (resolved != 0) {
        ErrorChain cause;
        makeSystemError(cause, resolved);
        return addError(result, cause, kSource, resolved, "Cannot create file \"%s\"", path_);
    }
    std::unique_ptr<PFileStream> stream(new PFileStream);
    const int rc = replace && kind != 2 ? stream->createTemporaryFor(target.c_str(), batch_.gateLookup())
                                        : stream->create(path_, append ? 1 : 0);
    if (rc != 0) {
        ErrorChain cause;
        if (rc > 0) makeSystemError(cause, rc);
        return addError(result, cause, kSource, rc, "Cannot create file \"%s\"", path_);
    }
    stream_ = stream.get();
    // The new file is made durable as a whole, with the batch's other files,
    // before it replaces anything: the flushes of the save need not wait.
    if (replace && kind != 2) stream->setFlushSyncs(false);
    // Removes the temporary file of a failed export.
    auto discard = [&] {
        if (replace && stream->fileName()) removeFile(stream->fileName());
    };
    // An exception that passes (memory running out) leaves what a failed
    // export leaves: no block in flight, the save state freed writing
    // nothing more, the file closed and a temporary one removed.
    struct Unwind {
        Voxelizer& v;
        PFileStream& stream;
        bool temporary;
        const int unwinding = std::uncaught_exceptions();
        ~Unwind()
        {
            if (std::uncaught_exceptions() <= unwinding) return;
            if (v.writer_) v.writer_->dropAll();
            if (v.state_) {
                v.state_->failed = true;
                v.source_->incrementalSave_end(v.state_);
                v.state_ = nullptr;
            }
            stream.close();
            if (temporary && stream.fileName()) removeFile(stream.fileName());
        }
    } unwind{*this, *stream, replace && kind != 2};

    state_ = source_->incrementalSave_begin(stream.get(), append);
    if (!state_) {
        stream->close();
        discard();
        return makeError(result, kSource, ERR_BEGIN, "incrementalSave_begin() failed");
    }
    if (host_) {
        host_->info("Subdividing mesh to file \"%s\"", path_);
        host_->setTaskInfo(nullptr);
    }
    bool ok = true;
    writer_ = batch_.writerFor(numThreads_);
    // The file is the same on any number of threads: the export goes on
    // with the workers that could be started, and without any on this
    // thread alone, as with one thread asked for.
    if (writer_ && writer_->workers() == 0) writer_ = nullptr;

    const int frames = params_.singleFrame ? 1 : source_->getNumFrames();
    for (int f = 0; f < frames && ok; ++f) ok = writeFrame(f, frames);

    if (ok && state_->failed) {
        // Something failed without being noticed by a call above.
        ErrorChain inner = state_->error;
        addError(error_, inner, kSource, ERR_WRITE, "Could not write to file \"%s\"%s", path_, reason().c_str());
        ok = false;
    }
    // End frees the state; on a failed save it writes nothing more.
    if (!source_->incrementalSave_end(state_) && ok) {
        makeError(error_, kSource, ERR_TABLES, "Could not write the voxel tables to file \"%s\"%s", path_,
                  reason().c_str());
        ok = false;
    }
    state_ = nullptr;
    // Nothing of this file stays in flight for the batch's next one.
    dropDeferred();

    const int closed = stream->close();
    if (!ok) {
        discard();
        result = error_;
        return result;
    }
    if (closed != 0) {
        ErrorChain cause;
        if (closed > 0) makeSystemError(cause, closed);
        discard();
        return addError(result, cause, kSource, ERR_CLOSE, "Could not close stream for file \"%s\"", path_);
    }
    result.release();
    if (replace && kind != 2) {
        // The complete file is checked before it replaces the old one, so a
        // check that fails leaves the old file as it was.
        if (check_ && !check_(stream->fileName(), result)) {
            discard();
            return result;
        }
        batch_.pending.push_back({stream->fileName(), target, temporaryFolderForResolved(target), path_, host_});
        return result;
    }
    if (host_) host_->info("Mesh successfully subdivided to file \"%s\"", path_);
    return result;
}

} // namespace

namespace ZkUtils {

VoxelFileBatch::VoxelFileBatch(int numThreads) : state_(new State)
{
    state_->numThreads = numThreads;
}

VoxelFileBatch::~VoxelFileBatch()
{
    for (const PendingFile& f : state_->pending) removeFile(f.temporary.c_str());
}

ErrorChain& VoxelFileBatch::write(ErrorChain& result, MeshInterface* source, const char* path,
                                  const SubdivideParams* params, ProgressCallback* progress, int append,
                                  int makePointClouds, float pointSize, const WrittenFileCheck& check)
{
    const int numThreads = state_->numThreads;
    if (!source || !path || !*path || !params)
        return makeError(result, kSource, ERR_ARGUMENTS, "%s",
                         !source ? "No mesh source given" : !params ? "No parameters given" : "No file name given");
    if (makePointClouds && !(pointSize > 0.0f))
        return makeError(result, kSource, ERR_ARGUMENTS, "Point size %g is not positive", double(pointSize));
    if (numThreads < 0 || numThreads > kMaxThreadCount)
        return makeError(result, kSource, ERR_ARGUMENTS, "Thread count %d is not from 0 (the default) to %d",
                         numThreads, kMaxThreadCount);
    Voxelizer voxelizer(source, path, *params, progress, makePointClouds, pointSize,
                        numThreads > 0 ? numThreads : getDefaultNumThreads(), check, *state_);
    return voxelizer.run(result, append);
}

ErrorChain& VoxelFileBatch::commit(ErrorChain& result, std::vector<std::string>* replacedPaths)
{
    result.release();
    if (replacedPaths) replacedPaths->clear();
    std::vector<PendingFile> files;
    files.swap(state_->pending);
    if (files.empty()) return result;
    size_t replaced = 0;
    // An exception that passes (memory running out) removes the files not
    // yet renamed, as a replace that fails does.
    struct Unwind {
        const std::vector<PendingFile>& files;
        const size_t& replaced;
        const int unwinding = std::uncaught_exceptions();
        ~Unwind()
        {
            if (std::uncaught_exceptions() <= unwinding) return;
            for (size_t i = replaced; i < files.size(); ++i) removeFile(files[i].temporary.c_str());
        }
    } unwind{files, replaced};
    // Every file on the device before any replaces its old one.
    std::vector<std::string> temporaries;
    for (const PendingFile& f : files) temporaries.push_back(f.temporary);
    size_t failed = 0;
    if (const int rc = syncFilesSideBySide(temporaries, &failed, state_->waitThreads())) {
        for (const PendingFile& f : files) removeFile(f.temporary.c_str());
        ErrorChain cause;
        makeSystemError(cause, rc);
        return addError(result, cause, kSource, ERR_SYNC, "Could not write file \"%s\" through to its device",
                        files[failed].path.c_str());
    }
    // Then each replaced in one step, in the order written; a replace that
    // fails keeps its old file and those after it. The renames and the
    // folders' synchronisation pass the process's temporary-file gate as one:
    // an interrupt's clean-up that comes meanwhile lets them finish (they
    // take milliseconds) instead of cutting the batch short. The files
    // replaced are freed by workers while the next are renamed, a bounded
    // number held at a time (each holds a descriptor).
    ReplacementPass pass(files.size(), &state_->gateLookup());
    if (const int rc = pass.error()) {
        ErrorChain cause;
        makeSystemError(cause, rc);
        addError(result, cause, kSource, rc, "Cannot replace file \"%s\"", files[0].path.c_str());
    }
    // Room for what the renames record is made before the first: once they
    // begin, memory running out cannot stop them with files replaced that
    // the caller is not told of.
    std::vector<const std::string*> folders;
    folders.reserve(files.size());
    if (replacedPaths) {
        replacedPaths->reserve(files.size());
        for (const PendingFile& f : files) replacedPaths->push_back(f.path);
    }
    ReleasesUnderWay oldFiles(state_->waitThreads());
    for (; replaced < files.size() && !result; ++replaced) {
        const PendingFile& f = files[replaced];
        ReplacedFileHold old;
        if (const int rc = replaceFile(f.temporary.c_str(), f.target.c_str(), &old)) {
            ErrorChain cause;
            makeSystemError(cause, rc);
            addError(result, cause, kSource, rc, "Cannot replace file \"%s\"", f.path.c_str());
            break;
        }
        pass.replaced();
        oldFiles.hand(std::move(old));
        if (std::find_if(folders.begin(), folders.end(), [&](const std::string* x) { return *x == f.folder; }) ==
            folders.end())
            folders.push_back(&f.folder);
    }
    oldFiles.finish();
    for (size_t i = replaced; i < files.size(); ++i) removeFile(files[i].temporary.c_str());
    // The new names made durable, each folder once.
    for (const std::string* folder : folders)
        if (const int rc = syncFolder(folder->c_str())) {
            if (result) break;
            ErrorChain cause;
            makeSystemError(cause, rc);
            addError(result, cause, kSource, ERR_SYNC, "Could not write folder \"%s\" through to its device",
                     folder->c_str());
            break;
        }
    if (replacedPaths) replacedPaths->resize(replaced);
    for (size_t i = 0; i < replaced; ++i)
        if (ProgressCallback* progress = files[i].progress)
            progress->info("Mesh successfully subdivided to file \"%s\"", files[i].path.c_str());
    return result;
}

ErrorChain& subdivideMeshToFile(ErrorChain& result, MeshInterface* source, const char* path,
                                const SubdivideParams* params, ProgressCallback* progress, int append,
                                int makePointClouds, float pointSize, int numThreads,
                                const WrittenFileCheck& check)
{
    VoxelFileBatch batch(numThreads);
    if (batch.write(result, source, path, params, progress, append, makePointClouds, pointSize, check))
        return result;
    return batch.commit(result);
}

} // namespace ZkUtils

void readObjectInfosFromVoxel(MeshVoxel* voxel, ObjectInfoList** out, int channelId)
{
    if (!out) return;
    *out = nullptr;
    const MeshChannel* ch = voxel ? voxel->getChannel(channelId) : nullptr;
    if (!ch) return;
    const int64_t size = int64_t(ch->elementSize) * ch->numElements;
    if (!ch->data || size < 0 || size > INT_MAX) return;
    ObjectInfoList* list = new ObjectInfoList;
    ErrorChain err = list->parse(static_cast<const uint8_t*>(ch->data), int(size));
    if (err) {
        delete list;
        return;
    }
    *out = list;
}

void writeObjectInfosToVoxel(MeshVoxel* voxel, ObjectInfoList** list, int channelId)
{
    if (!voxel || !list || !*list) return;
    MeshChannel* ch = voxel->getChannel(channelId);
    if (!ch) return;
    int size = 0;
    (*list)->serialize(nullptr, &size);
    // Remade when the size differs, and also when the data is not the
    // channel's own (a reader may share it).
    if (ch->elementSize != size || ch->numElements != 1 || !ch->data || !(ch->flags & CHF_OWNS_DATA)) {
        ch->freeData();
        ch->init(size, 1, uint16_t(channelId), 0, CHF_WHOLE, true);
    }
    (*list)->serialize(static_cast<uint8_t*>(ch->data), &size);
    delete *list;
    *list = nullptr;
}

int lastPreviewIndex(MeshInterface* source)
{
    for (int i = source ? source->getNumVoxels() - 1 : -1; i >= 0; --i)
        if (source->getVoxelFlags(i) & VF_PREVIEW) return i;
    return -1;
}

void findPreviewVoxel(MeshInterface* source, StaticBox& box, MeshVoxel** voxel)
{
    if (!source || !voxel) return;
    *voxel = nullptr;
    const int i = lastPreviewIndex(source);
    if (i < 0) return;
    *voxel = source->getVoxel(i, nullptr);
    source->getVoxelBBox(box, i);
}
