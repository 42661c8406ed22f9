#include "tools/voxel_renderer.h"

#include "foundation/core/error.h"
#include "foundation/os/output_files.h"
#include "foundation/os/temporary_file_gate.h"
#include "foundation/threads/progress.h"
#include "foundation/streams/stream.h"
#include "foundation/threads/threads.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/reading/meshfile_factory.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/pointclouds/pointcloud_accel.h"
#include "platform/renderhost/camera_view.h"
#include "platform/renderhost/embree_device.h"
#include "platform/renderhost/render_host.h"
#include "platform/renderhost/voxel_scene.h"
#include "render_geometry/core/primitive.h"
#include "render_geometry/voxels/voxel_render_geometry.h"
#include "tools/count_noun.h"
#include "meshfile/format/first_covering_range.h"
#include "tools/obj_file_hint.h"
#include "tools/pinhole_camera.h"
#include "tools/voxel_place.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace {

using ZkUtils::StaticBox;
using ZkUtils::Vector;

constexpr int kTile = 8;

// Bounds on the triangles of displaced grids: per voxel and per picture.
constexpr int64_t kVoxelGridTriangles = int64_t(1) << 22;
constexpr int64_t kPictureGridTriangles = int64_t(1) << 24;

// One traced voxel.
struct Slot {
    int index = -1;
    MeshVoxel* voxel = nullptr;
    bool acquired = false;
    bool preview = false;
    uint32_t kind = VF_MESH;  // what a preview slot draws: the objects its ids number
    StaticBox bounds;      // of its geometry or its level's disks
    Vector colour{0.7f, 0.7f, 0.7f};
};

// Distinct bright colours: hues spread by the golden ratio.
Vector objectColour(int k) {
    const float h = std::fmod(0.13f + 0.618034f * float(k), 1.0f) * 6.0f;
    const float s = 0.55f, v = 0.95f;
    const int sector = int(h) % 6;
    const float f = h - std::floor(h);
    const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}

// The objects of the file's preview, numbered mesh objects first, then hair
// and particle objects. The object of a voxel or of a preview face is the
// first of its kind whose range holds it.
struct ObjectTable {
    struct Entry {
        int first, end;          // voxel range
        int faceFirst, faceEnd;  // preview faces
        uint32_t kind;           // VF_MESH, VF_HAIR or VF_PARTICLES
    };
    std::vector<Entry> entries;

    void read(MeshVoxel* preview) {
        const std::pair<int, uint32_t> lists[3] = {
            {CH_OBJECT_INFOS, VF_MESH}, {CH_HAIR_OBJECT_INFOS, VF_HAIR}, {CH_PARTICLE_OBJECT_INFOS, VF_PARTICLES}};
        for (const auto& l : lists) {
            ObjectInfoList list;
            if (!preview || !readObjectInfosFromChannel(preview, &list, l.first)) continue;
            for (int i = 0; i < list.getNumObjects(); ++i) {
                const ObjectInfo o = list.get(i);
                entries.push_back({o.voxelBegin, o.voxelEnd, o.previewFaceBegin, o.previewFaceEnd, l.second});
            }
        }
        for (int s = 0; s < 3; ++s) {
            std::vector<ZkUtils::FirstCoveringRange::Range> voxels, faces;
            for (size_t k = 0; k < entries.size(); ++k) {
                const Entry& e = entries[k];
                if (kindSlot(e.kind) != s) continue;
                kinds[s].entry.push_back(int(k));
                voxels.push_back({e.first, e.end});
                faces.push_back({e.faceFirst, e.faceEnd});
            }
            kinds[s].voxels = ZkUtils::FirstCoveringRange(voxels);
            kinds[s].faces = ZkUtils::FirstCoveringRange(faces);
        }
    }
    int ofVoxel(int index, uint32_t flags) const {
        const uint32_t kind = flags & VF_HAIR ? VF_HAIR : flags & VF_PARTICLES ? VF_PARTICLES : VF_MESH;
        const KindIndex& k = kinds[kindSlot(kind)];
        return k.entryOf(k.voxels.find(index));
    }
    // The object of a preview triangle, strand or particle (by kind).
    int ofPreviewFace(int64_t face, uint32_t kind) const {
        const int s = kindSlot(kind);
        if (s < 0) return -1;
        return kinds[s].entryOf(kinds[s].faces.find(face));
    }

private:
    // The entries of one kind: where they stand in `entries`, and the
    // lookups over their voxel and preview-face ranges in that order.
    struct KindIndex {
        std::vector<int> entry;
        ZkUtils::FirstCoveringRange voxels, faces;
        int entryOf(int i) const { return i < 0 ? -1 : entry[size_t(i)]; }
    };
    KindIndex kinds[3];

    static int kindSlot(uint32_t kind) {
        return kind == VF_MESH ? 0 : kind == VF_HAIR ? 1 : kind == VF_PARTICLES ? 2 : -1;
    }
};

struct Renderer {
    const RenderOptions& options;
    PinholeCamera camera;
    std::vector<Slot> slots;
    ObjectTable objects;
    renderhost::Shutter shutter;
    std::unique_ptr<renderhost::VoxelScene> scene; // over the acquired slots
    std::vector<int> sceneSlots;                   // scene voxel -> slot
    std::vector<uint8_t>* rgb = nullptr;
    int tilesX = 0, tilesY = 0;

    explicit Renderer(const RenderOptions& o) : options(o) {}

    // The world normal at a lane's hit on scene voxel v.
    Vector hitNormal(int v, const RayBunch& world, const HitBunch& hits, int lane) const {
        const Slot& s = slots[size_t(sceneSlots[size_t(v)])];
        Vector n(0, 0, 0);
        RayBunch rays;
        if (!scene->toObject(v, world, lane, rays)) return n;
        if (s.voxel->useLevel) {
            const MeshChannel* ch = s.voxel->getChannel(CH_POINT_LEVEL_DISKS + s.voxel->chosenLevel);
            const int disk = hits.hitIndex[lane];
            if (ch && ch->data && disk >= 0 && disk < ch->numElements)
                n = static_cast<const PointDisk*>(ch->data)[disk].normal;
            return scene->normalToWorld(v, n, world.time[lane]);
        }
        ZkUtils::GenericPrimitive* p =
            static_cast<ZkUtils::GenericPrimitive*>(const_cast<void*>(hits.hitPrimitive[lane]));
        if (!p) return n;
        if (renderhost::takesShutterFraction(p)) rays.time[lane] = shutter.fraction(world.time[lane]);
        p->getGeomNormalBunch(n, &rays, &hits, uint8_t(lane));
        return scene->normalToWorld(v, n, world.time[lane]);
    }

    Vector colourOf(const Slot& s, const HitBunch& hits, int lane) const {
        if (!s.preview) return s.colour;
        const int k = objects.ofPreviewFace(hits.hitId[lane], s.kind);
        return k >= 0 ? objectColour(k) : s.colour;
    }

    void renderTile(int tile) {
        const int x0 = (tile % tilesX) * kTile, y0 = (tile / tilesX) * kTile;
        RayBunch rays;
        HitBunch hits;
        hits.clear();
        int px[kRayBunchLanes], py[kRayBunchLanes];
        uint32_t n = 0;
        for (int y = y0; y < std::min(y0 + kTile, camera.height); ++y)
            for (int x = x0; x < std::min(x0 + kTile, camera.width); ++x) {
                const Vector d = camera.directionAt(x + 0.5, y + 0.5);
                for (int k = 0; k < 3; ++k) rays.origin[k][n] = camera.eye[k];
                rays.direction[0][n] = d.x;
                rays.direction[1][n] = d.y;
                rays.direction[2][n] = d.z;
                rays.farBound[n] = 1e30;
                rays.time[n] = options.time;
                rays.skipId[n] = INT64_MIN;
                px[n] = x;
                py[n] = y;
                ++n;
            }
        rays.count = n;
        int hitVoxel[kRayBunchLanes];
        std::fill(hitVoxel, hitVoxel + n, -1);
        scene->traceBunch(rays, hits, hitVoxel);
        for (uint32_t l = 0; l < n; ++l) {
            uint8_t* out = rgb->data() + (size_t(py[l]) * camera.width + px[l]) * 3;
            if (hitVoxel[l] < 0) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            const Slot& slot = slots[size_t(sceneSlots[size_t(hitVoxel[l])])];
            const Vector nrm = hitNormal(hitVoxel[l], rays, hits, int(l));
            const Vector d(rays.direction[0][l], rays.direction[1][l], rays.direction[2][l]);
            float c = std::fabs(ZkUtils::dot(nrm, d)) / (ZkUtils::length(nrm) * ZkUtils::length(d));
            if (!(c >= 0.0f)) c = 1.0f;
            const float light = 0.2f + 0.8f * std::min(c, 1.0f);
            const Vector col = colourOf(slot, hits, int(l)) * light;
            out[0] = uint8_t(std::lround(std::clamp(col.x, 0.0f, 1.0f) * 255.0f));
            out[1] = uint8_t(std::lround(std::clamp(col.y, 0.0f, 1.0f) * 255.0f));
            out[2] = uint8_t(std::lround(std::clamp(col.z, 0.0f, 1.0f) * 255.0f));
        }
    }
};

// Runs f; why it threw (memory running out while geometry is built or
// traced, a build that failed), or empty when it did not.
template <class F>
std::string failureOf(F&& f) {
    try {
        f();
        return "";
    } catch (...) {
        return ZkUtils::exceptionText(std::current_exception());
    }
}

// A job over indices whose first failure is kept: a failed step, or an
// exception of one, which also stops the remaining steps.
class GuardedJob : public ZkUtils::MultiThreadedFor {
public:
    void process(int i, std::atomic<int>* abortFlag, int, int) final {
        const std::string why = failureOf([&] { step(i); });
        if (why.empty()) return;
        fail(why);
        abortFlag->store(1);
    }
    void fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) failure = why;
    }
    // The first failure; empty when every step ran.
    std::string result() {
        std::lock_guard<std::mutex> lock(mutex);
        return failure;
    }

protected:
    virtual void step(int i) = 0;

private:
    std::mutex mutex;
    std::string failure;
};

// Loads and acquires the slots in parallel. The file reads one voxel at a
// time under its own load lock, which spins before it blocks; so the voxels
// are read in index order by one thread at a time: a thread whose voxel is
// not read yet takes the read turn and reads the voxels up to its own and,
// while they are small, a batch of those after it, so that the threads that
// come for their next slot find it read. The others acquire what is read or
// sleep, each alone, until their own voxel is read: a large one wakes its
// thread as soon as it is read, a small one when the turn ends, which also
// wakes the thread that waits for the first voxel not read to take the next
// turn. A large voxel ends the turn, so that its geometry is made while the
// next thread reads on. The reads keep going while geometry is made, and
// every voxel is read once whatever the thread count.
class LoadJob : public GuardedJob {
public:
    LoadJob(DefMeshFile& f, int fr, Renderer& r, renderhost::CameraView* v)
        : file(f), frame(fr), renderer(r), view(v), state_(new std::atomic<uint8_t>[r.slots.size()]) {
        for (size_t i = 0; i < r.slots.size(); ++i) state_[i].store(0, std::memory_order_relaxed);
    }
    void step(int i) override {
        Slot& s = renderer.slots[size_t(i)];
        readUpTo(i);
        // A voxel that cannot be read is handed out empty with the reason;
        // one with channels was read whole.
        ErrorChain err;
        if (!s.voxel || s.voxel->numChannels == 0) err = file.getVoxelError(s.index);
        if (!s.voxel || err) {
            fail(zktools::voxelInFrame(file, frame, s.index) + " cannot be read: " +
                 (err ? std::string(errorChainToString(err).cStr()) : std::string("no voxel")));
            return;
        }
        const int motion = renderer.options.time > 0.0f ? RENDER_MOVING : RENDER_STATIC;
        acquireRenderGeometry(s.voxel, nullptr, motion, 0.0f, renderer.options.time);
        s.acquired = true;
        if (s.voxel->useLevel) {
            const MeshChannel* ch = s.voxel->getChannel(CH_POINT_LEVEL_DISKS + s.voxel->chosenLevel);
            const PointDisk* disks = ch && ch->data ? static_cast<const PointDisk*>(ch->data) : nullptr;
            for (int k = 0; disks && k < ch->numElements; ++k) {
                const float r = disks[k].radius;
                s.bounds.expand(StaticBox(disks[k].centre - Vector(r, r, r), disks[k].centre + Vector(r, r, r)));
            }
        } else if (const renderhost::VoxelGeometryCounts* c = renderhost::voxelGeometryCounts(s.voxel->renderData->geometry)) {
            s.bounds = c->bounds;
            leftOut += c->leftOut;
        }
        if (!s.voxel->useLevel && s.voxel->getChannel(CH_VERTICES)) {
            // The levels it holds, not those its flags claim: a level it lacks
            // draws the one below it.
            const int n = s.voxel->shownLevel(INT_MAX) + 1;
            for (int seen = levels.load(); n > seen && !levels.compare_exchange_weak(seen, n);) {}
        }
    }

    DefMeshFile& file;
    int frame;  // the frame drawn, for messages
    Renderer& renderer;
    renderhost::CameraView* view;
    std::atomic<int64_t> leftOut{0};
    std::atomic<int> levels{0};  // the most multiresolution levels a mesh voxel read holds

private:
    // Voxels read beyond the last slot handed out, for the threads that
    // come for their next slot while the turn's holder makes its geometry.
    static constexpr int kReadAhead = 64;
    // The reads go on past the holder's own voxel while the voxels read from
    // it on add up to fewer channel bytes than this: the holder of a large
    // one makes its geometry at once, and the next thread reads the next
    // voxel meanwhile; small ones are read in a batch, sparing the threads a
    // hand-over of the turn for each.
    static constexpr uint64_t kReadAheadVoxelBytes = 64 * 1024;

    // A thread asleep until its voxel is read or it is woken to take the
    // read turn; on its own stack, listed in sleepers_ while it sleeps.
    struct Sleeper {
        explicit Sleeper(int k) : slot(k) {}
        int slot;
        bool woken = false;  // taken off the list; under readMutex_
        Sleeper* next = nullptr;
    };

    // Reads, unless it is read already, the voxel of slot i with every voxel
    // before it not read yet; then, while the voxels read are small, those of
    // the slots handed out after it and up to kReadAhead more.
    void readUpTo(int i) {
        std::atomic<uint8_t>& mine = state_[size_t(i)];
        if (mine.load(std::memory_order_acquire) & kRead) return;
        int last = 0;
        {
            std::unique_lock<std::mutex> hold(readMutex_);
            for (;;) {
                if (mine.load(std::memory_order_acquire) & kRead) return;
                if (!reading_) break;
                // The turn's holder marks the voxel read outside the lock: it
                // sees this mark and wakes this thread, or this thread sees
                // the voxel read.
                if (mine.fetch_or(kAwaited, std::memory_order_acq_rel) & kRead) return;
                Sleeper me(i);
                me.next = sleepers_;
                sleepers_ = &me;
                wake_[size_t(i) % kWakeLines].wait(hold, [&] { return me.woken; });
            }
            reading_ = true;
            mine.store(0, std::memory_order_relaxed);  // its reader is this thread
            last = std::min(std::max(i, next.load() - 1) + kReadAhead, count - 1);
        }
        // The turn is given back however the reads end (a read may throw).
        struct Turn {
            LoadJob& job;
            ~Turn() { job.endTurn(); }
        } turn{*this};
        // readNext_ is the turn holder's alone.
        uint64_t bytes = 0;  // of the voxels read from the holder's own on
        for (bool more = true; more && readNext_ <= last; ++readNext_) {
            const size_t k = size_t(readNext_);
            Slot& s = renderer.slots[k];
            s.voxel = view ? file.getVoxelView(s.index, nullptr, view) : file.getVoxel(s.index, nullptr);
            const uint64_t size = s.voxel ? channelBytes(*s.voxel) : kReadAheadVoxelBytes;
            if (readNext_ >= i) more = (bytes += size) < kReadAheadVoxelBytes;
            if (!(state_[k].fetch_or(kRead, std::memory_order_acq_rel) & kAwaited) || size < kReadAheadVoxelBytes)
                continue;
            uint64_t line = 0;
            {
                std::lock_guard<std::mutex> hold(readMutex_);
                line = wakeBit(takeSleeper(readNext_));
            }
            notify(line);
        }
    }

    // Gives the read turn back; wakes the threads whose voxels are read, and
    // the one that waits for the first voxel not read, to take the next turn.
    // So every thread asleep when a turn ends is woken, or sleeps on with a
    // turn that will end: its own, or one that another takes first.
    void endTurn() {
        uint64_t lines = 0;
        {
            std::lock_guard<std::mutex> hold(readMutex_);
            reading_ = false;
            Sleeper* first = nullptr;  // of those whose voxels are not read
            for (Sleeper** s = &sleepers_; *s;) {
                Sleeper* w = *s;
                if (state_[size_t(w->slot)].load(std::memory_order_relaxed) & kRead) {
                    *s = w->next;
                    lines |= wakeBit(w);
                } else {
                    if (!first || w->slot < first->slot) first = w;
                    s = &w->next;
                }
            }
            if (first) lines |= wakeBit(takeSleeper(first->slot));
        }
        notify(lines);
    }

    // Takes off the list the thread that sleeps for slot k; null when there
    // is none. Under readMutex_; the list holds no more than the threads.
    Sleeper* takeSleeper(int k) {
        for (Sleeper** s = &sleepers_; *s; s = &(*s)->next)
            if ((*s)->slot == k) {
                Sleeper* w = *s;
                *s = w->next;
                return w;
            }
        return nullptr;
    }

    // Marks a thread taken off the list (may be null) woken, under
    // readMutex_; the bit of its line, to notify once the lock is given back:
    // the thread may return as soon as the lock is free, its line stays.
    static uint64_t wakeBit(Sleeper* w) {
        if (!w) return 0;
        w->woken = true;
        return uint64_t(1) << (size_t(w->slot) % kWakeLines);
    }

    void notify(uint64_t lines) {
        for (size_t line = 0; line < kWakeLines; ++line)
            if (lines >> line & 1) wake_[line].notify_all();
    }

    static uint64_t channelBytes(const MeshVoxel& v) {
        uint64_t n = 0;
        for (int c = 0; c < v.numChannels; ++c) n += v.channels[c].dataSize();
        return n;
    }

    // A slot's state: its voxel is read; a thread slept for it.
    static constexpr uint8_t kRead = 1, kAwaited = 2;
    // The thread that sleeps for slot k waits on wake_[k % kWakeLines]: the
    // slots slept for at once lie among the few handed out and not read, so
    // a wake-up rarely reaches a thread it is not for (which sleeps on). One
    // bit of a 64-bit mask each.
    static constexpr size_t kWakeLines = 64;

    std::mutex readMutex_;
    std::condition_variable wake_[kWakeLines];
    bool reading_ = false;                          // a thread holds the read turn; under readMutex_
    Sleeper* sleepers_ = nullptr;                   // the sleeping threads; under readMutex_
    int readNext_ = 0;                              // the first slot not read, the turn holder's
    std::unique_ptr<std::atomic<uint8_t>[]> state_; // per slot: kRead and kAwaited bits
};

// What a fixed level asked of a file draws, when it is not that level.
std::string levelNote(int asked, int levels) {
    if (asked <= 0) return "";
    if (levels < 2) return "the file has no multiresolution levels above 0";
    if (asked < levels) return "";
    return "level " + std::to_string(asked) + " asked, the file has " + std::to_string(levels) +
           " levels: drawing level " + std::to_string(levels - 1);
}

class TileJob : public GuardedJob {
public:
    explicit TileJob(Renderer& r) : renderer(r) {}
    void step(int i) override { renderer.renderTile(i); }
    Renderer& renderer;
};

// The source of a displaced picture, scaled to the file's bounding sphere
// and to the picture (see voxel_renderer.h).
renderhost::DisplacementSettings displacementFor(const StaticBox& box, const RenderOptions& o) {
    double radius = 1.0;
    if (!box.isEmpty()) {
        const double dx = double(box.pmax.x) - box.pmin.x, dy = double(box.pmax.y) - box.pmin.y,
                     dz = double(box.pmax.z) - box.pmin.z;
        radius = 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    if (!(radius > 0.0) || !std::isfinite(radius)) radius = 1.0;
    renderhost::DisplacementSettings s;
    s.kind = o.displaceSource;
    s.amplitude = float(o.displaceAmount * radius);
    s.featureSize = float(radius / 8.0);
    // The sphere spans about the picture's shorter side: two pixels are
    // 4 r / side.
    const int side = std::min(std::min(o.width, o.height), 1024);
    s.segmentLength = float(4.0 * radius / std::max(side, 1));
    return s;
}

// The preview voxel holds the file's thinned meshes, hair and particles
// together, and its strands carry no widths, while the render side draws one
// kind of a voxel. Its hair and particles (when its meshes take the voxel)
// are drawn as voxels of their own that borrow the preview's channels; each
// strand gets the mean width of its object's first hair voxel, or a pixel's
// width at the file's centre when that voxel has none.
class PreviewParts {
public:
    PreviewParts(DefMeshFile& f, Renderer& r, RenderGeometryFactory* g, const StaticBox& box)
        : file(f), renderer(r), factory(g), fileBox(box) {}

    // Appends a slot for each part of the preview slot's voxel it makes.
    void add(const Slot& preview, std::vector<Slot>& out, std::atomic<int64_t>& leftOut) {
        const MeshVoxel& v = *preview.voxel;
        const int type = v.getGeometryType();
        const MeshChannel* points = v.getChannel(CH_HAIR_VERTICES);
        const MeshChannel* strands = v.getChannel(CH_HAIR_STRANDS);
        if (type != 2 && points && points->data && strands && strands->data) {
            std::unique_ptr<MeshVoxel> part = borrow(v, {CH_HAIR_VERTICES, CH_HAIR_STRANDS});
            MeshChannel& w = part->channels[part->numChannels++];
            w.init(int(sizeof(float)), std::max(points->numElements, 0), CH_HAIR_WIDTHS, 0, CHF_PER_VERTEX, true);
            fillWidths(static_cast<float*>(w.data), w.numElements, static_cast<const int*>(strands->data),
                       strands->numElements);
            place(std::move(part), VF_HAIR, preview, out, leftOut);
        }
        if (type != 3 && v.getChannel(CH_PARTICLE_POSITIONS) && v.getChannel(CH_PARTICLE_WIDTHS))
            place(borrow(v, {CH_PARTICLE_POSITIONS, CH_PARTICLE_WIDTHS}), VF_PARTICLES, preview, out, leftOut);
    }

    // Releases the parts' geometry (before the preview voxel they borrow
    // from is released).
    void release() {
        for (auto& p : parts) releaseRenderGeometry(p.get());
        parts.clear();
    }
    ~PreviewParts() { release(); }

private:
    DefMeshFile& file;
    Renderer& renderer;
    RenderGeometryFactory* factory;
    StaticBox fileBox;
    std::vector<std::unique_ptr<MeshVoxel>> parts;

    // A voxel with the given channels of `from` (not owned) and room for one
    // more.
    std::unique_ptr<MeshVoxel> borrow(const MeshVoxel& from, std::initializer_list<int> ids) {
        std::unique_ptr<MeshVoxel> part(new MeshVoxel);
        part->channels = new MeshChannel[ids.size() + 1];
        for (int id : ids)
            if (const MeshChannel* ch = from.getChannel(id)) {
                MeshChannel& c = part->channels[part->numChannels++];
                c = *ch;
                c.flags &= ~uint32_t(CHF_OWNS_DATA);
            }
        part->renderData->factory = factory;
        return part;
    }

    void place(std::unique_ptr<MeshVoxel> part, uint32_t kind, const Slot& preview, std::vector<Slot>& out,
               std::atomic<int64_t>& leftOut) {
        acquireRenderGeometry(part.get(), nullptr, RENDER_STATIC, 0.0f, 0.0f);
        Slot s;
        s.voxel = part.get();
        s.acquired = true;
        s.preview = true;
        s.kind = kind;
        s.colour = preview.colour;
        if (const renderhost::VoxelGeometryCounts* c = renderhost::voxelGeometryCounts(part->renderData->geometry)) {
            s.bounds = c->bounds;
            leftOut += c->leftOut;
        }
        parts.push_back(std::move(part));
        out.push_back(s);
    }

    // The mean finite width of a hair voxel; 0 when it has none.
    float meanWidth(int index) {
        MeshVoxel* v = file.getVoxel(index, nullptr);
        const MeshChannel* ch = v ? v->getChannel(CH_HAIR_WIDTHS) : nullptr;
        double sum = 0.0;
        int64_t n = 0;
        if (ch && ch->data && ch->elementSize == int(sizeof(float)))
            for (int k = 0; k < ch->numElements; ++k) {
                const float w = static_cast<const float*>(ch->data)[k];
                if (std::isfinite(w) && w > 0.0f) sum += w, ++n;
            }
        if (v) file.releaseVoxel(v, nullptr);
        return n ? float(sum / double(n)) : 0.0f;
    }

    void fillWidths(float* widths, int pointCount, const int* counts, int strandCount) {
        const PinholeCamera& cam = renderer.camera;
        const Vector centre = fileBox.isEmpty() ? Vector(0, 0, 0) : (fileBox.pmin + fileBox.pmax) * 0.5f;
        const double d[3] = {centre.x - cam.eye[0], centre.y - cam.eye[1], centre.z - cam.eye[2]};
        const float pixel = float(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) * 2.0 * cam.tanHalfY /
                                  std::max(cam.height, 1));
        std::vector<float> objectWidth(renderer.objects.entries.size(), -1.0f);
        int64_t first = 0;
        for (int i = 0; i < strandCount; ++i) {
            const int k = renderer.objects.ofPreviewFace(i, VF_HAIR);
            float w = pixel;
            if (k >= 0) {
                if (objectWidth[size_t(k)] < 0.0f) objectWidth[size_t(k)] = meanWidth(renderer.objects.entries[size_t(k)].first);
                if (objectWidth[size_t(k)] > 0.0f) w = objectWidth[size_t(k)];
            }
            const int64_t n = std::max(counts[i], 0);
            for (int64_t j = first; j < std::min<int64_t>(first + n, pointCount); ++j) widths[j] = w;
            first += n;
        }
        for (int64_t j = std::max<int64_t>(first, 0); j < pointCount; ++j) widths[j] = pixel;
    }
};

// Why a run of a job on the thread manager failed, when the job kept nothing.
std::string runFailure(int code) {
    return code == ZkUtils::ThreadManager::kRunStartFailed ? "the render threads cannot be started (out of memory)"
                                                            : "a render thread failed";
}

// Starts the step `name` of the run on `progress` (may be null): its name,
// its units of work and the bar at 0, so that the step shows at once.
void startStep(ZkUtils::ProgressCallback* progress, const char* name, int total) {
    if (!progress) return;
    progress->setStepName(name);
    progress->setTotal(total);
    progress->setProgress(0);
}

// Shows a step that is done as done (a job's last count may not have been
// reported).
void endStep(ZkUtils::ProgressCallback* progress) {
    if (progress) progress->setProgress(progress->getTotal());
}

struct FileCloser {
    void operator()(ZkUtils::MeshFile* f) const { deleteMeshFile(f); }
};
struct ThreadsCloser {
    void operator()(ZkUtils::ThreadManager* m) const { deleteThreadManager(m); }
};

} // namespace

renderhost::CameraView cameraView(const PinholeCamera& camera, const RenderOptions& options) {
    renderhost::CameraView view;
    std::copy(camera.eye, camera.eye + 3, view.eye);
    view.forward = camera.forward;
    view.right = camera.right;
    view.up = camera.up;
    view.tanHalfHeight = float(camera.tanHalfY);
    view.imageHeight = options.height;
    view.distanceScale = options.distanceScale;
    return view;
}

bool renderMeshFile(const char* path, const RenderOptions& options, ZkUtils::ProgressCallback* progress,
                    RenderResult& result, std::string& error) {
    // The bar shows from the first moment: a large file takes a while to read.
    startStep(progress, kStepReading, 1);
    // The reader is chosen by the name: a missing file is said before.
    if (fileKind(path) == 0) {
        error = "no such file";
        return false;
    }
    std::unique_ptr<ZkUtils::MeshFile, FileCloser> made(makeMeshFile(path));
    DefMeshFile* file = dynamic_cast<DefMeshFile*>(made.get());
    if (!file) {
        if (getMeshFileKind(path) == MESH_FILE_CACHE)
            error = "an Alembic archive is not drawn directly: convert it with zkconvert first "
                    "(zkconvert ARCHIVE.abc FILE.zkmesh), then draw FILE.zkmesh";
        else
            error = "not a proxy-mesh file name";
        return false;
    }
    ErrorChain err;
    if (!file->open(path, &err)) {
        error = zktools::withObjFileHint(errorChainToString(err).cStr(), path, "drawn", "draw");
        return false;
    }
    const int frames = file->getNumFrames();
    if (options.frame < 0 || options.frame >= frames) {
        error = "frame " + std::to_string(options.frame) + " does not exist (the file has " +
                std::to_string(frames) + " " + zktools::countNoun(frames, "frame", "frames") + ")";
        return false;
    }
    if (options.displace && (options.time != 0.0f || !(std::fabs(options.displaceAmount) <= 1.0f))) {
        error = options.time != 0.0f ? "displacement is drawn for still geometry only"
                                     : "the displacement amount must be a number from -1 to 1";
        return false;
    }
    file->setCurrentFrame(float(options.frame));
    Renderer r(options);
    r.shutter = renderhost::Shutter{0.0f, options.time};
    StaticBox box;
    file->getBBox(box);
    if (!PinholeCamera::frame(box, options.direction, options.width, options.height, r.camera)) {
        error = "the camera direction has no length";
        return false;
    }
    renderhost::DisplacementBudget budget(kPictureGridTriangles);
    renderhost::DisplacementSettings displacement = displacementFor(box, options);
    displacement.voxelTriangles = kVoxelGridTriangles;
    displacement.picture = &budget;
    renderhost::VoxelGeometryFactory factory =
        options.displace ? renderhost::VoxelGeometryFactory(options.tracer, displacement)
                         : renderhost::VoxelGeometryFactory(options.tracer);
    file->setRenderContext(&factory);
    int level = options.level;
    if (level > 0) file->setLevelLoading(&level);
    renderhost::CameraView view = cameraView(r.camera, options);
    if (options.viewLevels) file->computeVoxelDistances(&view);

    // The objects' colours come from the preview: one that cannot be read
    // fails the picture, as any voxel that cannot be read.
    MeshVoxel* preview = file->getPreviewVoxel();
    const int previewIndex = lastPreviewIndex(file);
    const ErrorChain previewError = previewIndex >= 0 ? file->getVoxelError(previewIndex) : ErrorChain();
    r.objects.read(preview);
    if (preview) file->releaseVoxel(preview, nullptr);
    if (previewError) {
        error = zktools::voxelInFrame(*file, options.frame, previewIndex) + " cannot be read: " +
                errorChainToString(previewError).cStr();
        return false;
    }
    r.slots.reserve(size_t(std::max(file->getNumVoxels(), 0)));
    for (int i = 0; i < file->getNumVoxels(); ++i) {
        const uint32_t flags = file->getVoxelFlags(i);
        if (flags & VF_HIDDEN) continue;
        const bool isPreview = (flags & VF_PREVIEW) != 0;
        if (isPreview != options.previewOnly) continue;
        Slot s;
        s.index = i;
        s.preview = isPreview;
        const int k = r.objects.ofVoxel(i, flags);
        s.colour = objectColour(k >= 0 ? k : int(r.objects.entries.size()) + i);
        r.slots.push_back(s);
    }
    if (options.previewOnly && r.slots.empty()) {
        error = "the file has no preview";
        return false;
    }

    // The ray tracer's device is made here, on the calling thread, before
    // any worker builds a tracer on it: one that cannot be made ends the
    // picture before a thread starts.
    if (options.tracer == renderhost::TracerKind::Embree) {
        error = failureOf([] { renderhost::hostEmbreeDevice(); });
        if (!error.empty()) return false;
    }
    std::unique_ptr<ZkUtils::ThreadManager, ThreadsCloser> threads(createThreadManager());
    LoadJob load(*file, options.frame, r, options.viewLevels ? &view : nullptr);
    endStep(progress);
    startStep(progress, kStepVoxels, int(r.slots.size()));
    const int loaded = load.runOn(threads.get(), int(r.slots.size()), options.threads, progress, progress != nullptr);

    result.width = options.width;
    result.height = options.height;
    result.rgb.assign(size_t(options.width) * options.height * 3, 0);
    result.voxels = 0;
    result.leftOut = load.leftOut;
    if (!options.viewLevels) result.note = levelNote(options.level, load.levels);
    error = load.result();
    if (error.empty() && loaded != 0) error = "the voxels cannot be loaded: " + runFailure(loaded);
    bool ok = error.empty();
    if (ok) {
        endStep(progress);
        startStep(progress, kStepScene, 1);
    }
    PreviewParts parts(*file, r, &factory, box);
    if (ok && options.previewOnly) {
        const size_t count = r.slots.size();
        for (size_t k = 0; k < count; ++k)
            if (r.slots[k].acquired && r.slots[k].preview) parts.add(Slot(r.slots[k]), r.slots, load.leftOut);
        result.leftOut = load.leftOut;
    }
    if (ok) {
        std::vector<renderhost::SceneVoxel> placed;
        placed.reserve(r.slots.size());
        r.sceneSlots.reserve(r.slots.size());
        bool anything = false;  // some voxel holds geometry to draw
        for (size_t i = 0; i < r.slots.size(); ++i) {
            if (!r.slots[i].acquired) continue;
            placed.push_back({r.slots[i].voxel, r.slots[i].bounds});
            r.sceneSlots.push_back(int(i));
            anything = anything || !r.slots[i].bounds.isEmpty();
        }
        // A black picture of a frame that holds nothing is said, so that it
        // is not taken for a picture that failed (a level note means nothing
        // there).
        if (!anything)
            result.note = std::string(options.previewOnly ? "the preview of frame " : "frame ") +
                          std::to_string(options.frame) + " holds nothing to draw: the picture is black";
        error = failureOf(
            [&] { r.scene.reset(new renderhost::VoxelScene(std::move(placed), r.shutter, options.tracer)); });
        ok = error.empty();
        if (ok) endStep(progress);
    }
    if (ok) {
        r.rgb = &result.rgb;
        r.tilesX = (options.width + kTile - 1) / kTile;
        r.tilesY = (options.height + kTile - 1) / kTile;
        TileJob tiles(r);
        startStep(progress, kStepTracing, r.tilesX * r.tilesY);
        const auto start = std::chrono::steady_clock::now();
        const int traced = tiles.runOn(threads.get(), r.tilesX * r.tilesY, options.threads, progress, progress != nullptr);
        result.traceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.rays = int64_t(options.width) * options.height;
        for (const Slot& s : r.slots) result.voxels += s.acquired ? 1 : 0;
        error = tiles.result();
        if (error.empty() && traced != 0) error = "the picture cannot be traced: " + runFailure(traced);
        ok = error.empty();
        if (ok) endStep(progress);
    }
    r.scene.reset();  // before the geometry it was built over goes
    parts.release();
    for (Slot& s : r.slots) {
        if (s.index < 0) continue;  // a preview part: PreviewParts releases it
        if (s.acquired) releaseRenderGeometry(s.voxel);
        if (s.voxel) file->releaseVoxel(s.voxel, nullptr);
    }
    return ok;
}

namespace {

struct PngSink {
    PFileStream* stream;
    // The first failure. Set from libpng's callbacks, which must not throw
    // (they return through C frames): a text of its own, no allocation.
    char error[256] = {};
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    while (length > 0) {
        const int chunk = int(std::min<png_size_t>(length, 1 << 30));
        int written = 0;
        if (sink->stream->write(data, chunk, &written) != 0 || written != chunk) png_error(png, "cannot write");
        data += chunk;
        length -= png_size_t(chunk);
    }
}

void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp message) {
    PngSink* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    // libpng says "Out of memory", its compressor "insufficient memory".
    if (!sink->error[0])
        std::snprintf(sink->error, sizeof sink->error, "%s",
                      message && std::strstr(message, "memory") ? "out of memory" : message ? message : "");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

std::string systemReason(int code) {
    ErrorChain chain;
    makeSystemError(chain, code);
    return errorChainToString(chain).cStr();
}

// Encodes into the open stream; false with the reason in sink.error.
bool encodePng(PngSink& sink, const uint8_t* rgb, int width, int height) {
    // Made for the version it was built with, the encoder fails to start
    // only where its memory cannot be had.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
    if (!png) {
        std::snprintf(sink.error, sizeof sink.error, "cannot start the PNG encoder: out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (!sink.error[0])
            std::snprintf(sink.error, sizeof sink.error, "%s", info ? "cannot encode the picture" : "out of memory");
        return false;
    }
    png_set_write_fn(png, &sink, pngWrite, pngFlush);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgb + size_t(y) * width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool writePng(const char* path, const uint8_t* rgb, int width, int height, std::string& error) {
    if (fileKind(path) == 2) {
        error = "is a folder";
        return false;
    }
    // One name for the temporary file and the replacement.
    std::string target;
    if (const int rc = resolveOutputTarget(path, target)) {
        error = rc == ENOENT ? "is a link to nothing" : systemReason(rc);
        return false;
    }
    PFileStream stream;
    if (const int rc = stream.createTemporaryFor(target.c_str())) {
        error = rc > 0 ? systemReason(rc) : "cannot create a file beside it";
        return false;
    }
    // The temporary file goes unless it has replaced the target, also when
    // an exception (memory running out) passes.
    struct TemporaryFile {
        PFileStream& stream;
        bool settled = false;  // replaced the target, or removed
        void remove() {
            if (settled) return;
            settled = true;
            stream.close();
            if (stream.fileName()) removeFile(stream.fileName());
        }
        ~TemporaryFile() { remove(); }
    } temporary{stream};
    PngSink sink{&stream};
    bool ok = encodePng(sink, rgb, width, height);
    std::string why = sink.error;
    if (!ok && why == "cannot write" && stream.lastSystemError()) why = systemReason(stream.lastSystemError());
    if (ok && stream.close() != 0) {
        ok = false;
        why = stream.lastSystemError() ? systemReason(stream.lastSystemError()) : "cannot close";
    }
    if (ok) {
        // The rename passes the process's temporary-file gate, as the other
        // writers' do: an interrupt's clean-up that comes meanwhile lets it
        // finish (and then says the picture was written) instead of removing
        // the file under it. A picture that could not replace the old one
        // goes before the gate is let go, so the clean-up finds nothing of it.
        ReplacementPass pass(1);
        int rc = pass.error();
        if (rc == 0) rc = replaceFile(stream.fileName(), target.c_str());
        if (rc != 0) {
            ok = false;
            temporary.remove();
            why = systemReason(rc);
        } else {
            pass.replaced();
            temporary.settled = true;
        }
    }
    if (!ok) error = why;
    return ok;
}
