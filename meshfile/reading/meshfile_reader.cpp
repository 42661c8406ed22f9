// DefMeshFile: the proxy-mesh file as a mesh source, with voxels loaded on
// demand and shared between threads (see meshfile.h for the counting and
// lock rules).
#include "meshfile/reading/meshfile.h"

#include <cmath>
#include <cstring>
#include <new>

#include "meshfile/format/meshfile_format.h"
#include "meshfile/format/voxel_channel_check.h"

namespace {

// For example, a count of 0x80000002 means the voxel is loaded and has two users, while 0x00000001
// means one user is waiting for the load.
constexpr uint32_t kLoaded = 0x80000000u;
constexpr uint32_t kUsers = 0x7fffffffu;

} // namespace

// A count of zero or less still allocates one entry, so entries is never null; count keeps n, so
// entryAt reaches none of them.
FileFrameTable::FileFrameTable(int n) : count(n), entries(new FileVoxelEntry[n > 0 ? n : 1]) {}

FileFrameTable::~FileFrameTable() { delete[] entries; }

DefMeshFile::DefMeshFile()
{
    loadLock.initSpin();
    setsLock.initSpin();
}

DefMeshFile::~DefMeshFile()
{
    // close moves voxels that are still held into orphans. Those are deleted here whatever users
    // they still have.
    close();
    // Voxels that users never gave back go with the reader.
    for (int i = 0; i < orphans.count; ++i) delete orphans[i].voxel;
    orphans.setCount(0);
}

// ---------------------------------------------------------------- opening

int DefMeshFile::openObjectPath(const char* fileName, const char* objectPath)
{
    (void)objectPath;
    // objectPath is not used, so every call reads the whole file.
    return open(fileName, nullptr) ? 1 : 0;
}

int DefMeshFile::open(const char* fileName) { return openObjectPath(fileName, nullptr); }

bool DefMeshFile::open(const char* fileName, ErrorChain* error)
{
    static const char* const src = "DefMeshFile::open";
    // A reader holds one file: an open file is closed first.
    close();
    if (!fileName || !*fileName) {
        if (error) makeError(*error, src, -1, "no file name");
        return false;
    }
    const int rc = stream.openFile(fileName, PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0);
    if (rc != 0) {
        char reason[256];
        if (error)
            makeError(*error, src, rc, "cannot open %s: %s", fileName,
                      rc > 0 ? systemErrorText(rc, reason, sizeof reason) : "the file cannot be opened");
        stream.close();
        return false;
    }
    VoxelTableList tables;
    ErrorChain inner;
    if (!readMeshFileTables(&stream, tables, &inner, &tablesOffset)) {
        if (error) addError(*error, inner, src, -1, "%s is not a readable proxy-mesh file", fileName);
        stream.close();
        return false;
    }
    for (int f = 0; f < tables.frames.count; ++f) {
        const VoxelTable& t = *tables.frames[f];
        // addFrameTable moves currentFrame to the newest table, so it is reset to 0 once all
        // frames are read.
        FileFrameTable* table = addFrameTable(t.count);
        for (int i = 0; i < t.count; ++i) {
            FileVoxelEntry& e = table->entries[i];
            e.offset = t.data[i].offset;
            e.box = t.data[i].box;
            e.flags = t.data[i].flags;
        }
    }
    // The size the tables were checked against: the open file's, read when
    // it was opened (fstat of the descriptor).
    fileBytes = stream.size();
    currentFrame = 0;
    return true;
}

FileFrameTable* DefMeshFile::addFrameTable(int count)
{
    FileFrameTable* table = new FileFrameTable(count);
    frames.append(table);
    currentFrame = frames.count - 1;
    return table;
}

void DefMeshFile::clearFrameTable(FileFrameTable* table)
{
    ScopedLock lock(loadLock);
    for (int i = 0; i < table->count; ++i) {
        FileVoxelEntry& e = table->entries[i];
        // The count is read and the pointer taken under loadLock, so a concurrent last release
        // cannot also take and free the same voxel.
        const uint32_t c = e.useCount.load();
        MeshVoxel* v = e.voxel.exchange(nullptr);
        // Entries that were never loaded, or whose pointer was already taken, hold nothing to
        // free.
        if (!(c & kLoaded) || !v) continue;
        if (c & kUsers) {
            // Still in use: freed at its last release. Where the list cannot
            // grow (memory has run out; a close must not fail) the voxel is
            // left to its user: kept for good, never freed under it.
            try {
                // The number of users is kept so that releaseVoxel can free the voxel at its last
                // release.
                orphans.append(HeldVoxel{v, c & kUsers});
            } catch (const std::bad_alloc&) {
            }
        } else
            delete v;
    }
    delete table;
}

void DefMeshFile::close()
{
    for (int f = 0; f < frames.count; ++f) clearFrameTable(frames[f]);
    frames.setCount(0);
    stream.close();
    fileBytes = 0;
    tablesOffset = 0;
    // Resetting this makes getMaterialBinding parse the sets data again from the next file's
    // preview.
    setsLoaded.store(0);
    setsData.clear();
    bindings.clear();
}

// ---------------------------------------------------------------- frames

int DefMeshFile::getNumFrames() { return frames.count; }

void DefMeshFile::setCurrentFrame(float frame)
{
    const int n = frames.count;
    if (n == 0 || !std::isfinite(frame)) return;
    // For example, with 10 frames, -2.25 gives fmod -2.25, then 7.75 after the shift, so frame 7
    // with fraction 0.75. A value of 23.5 gives frame 3 with fraction 0.5.
    double x = std::fmod(double(frame), double(n));
    if (x < 0) x += n;
    double whole = std::floor(x);
    // For example, -1e-20 with 10 frames becomes exactly 10.0 after the shift, so it is set to
    // frame 0 with fraction 0.
    if (whole >= n || whole < 0) whole = x = 0;  // a frame just below 0 rounds up to n
    currentFrame = int(whole);
    frameFraction = float(x - whole);
    // A double remainder such as 0.9999999999 rounds to 1.0f, so the next frame, wrapping at n, is
    // taken with fraction 0.
    if (frameFraction >= 1.0f) {  // a remainder just below a whole frame
        currentFrame = (currentFrame + 1) % n;
        frameFraction = 0.0f;
    }
    // The sets data and bindings come from the frame's preview voxel, so they are dropped and
    // parsed again on demand.
    setsLoaded.store(0);
    setsData.clear();
    bindings.clear();
}

int DefMeshFile::getNumVoxels()
{
    return frames.count ? frames[currentFrame]->count : 0;
}

FileVoxelEntry* DefMeshFile::entryAt(int index) const
{
    // Every index lookup goes through the current frame only.
    if (frames.count == 0) return nullptr;
    FileFrameTable* t = frames[currentFrame];
    if (index < 0 || index >= t->count) return nullptr;
    return &t->entries[index];
}

ZkUtils::StaticBox& DefMeshFile::getVoxelBBoxSample(ZkUtils::StaticBox& out, int index,
                                                    SubframeKey key)
{
    (void)key;
    const FileVoxelEntry* e = entryAt(index);
    if (e)
        out = e->box;
    else
        out.init();
    return out;
}

ZkUtils::StaticBox& DefMeshFile::getVoxelBBox(ZkUtils::StaticBox& out, int index)
{
    return getVoxelBBoxSample(out, index, 0);
}

uint64_t DefMeshFile::getVoxelOffset(int index) const
{
    const FileVoxelEntry* e = entryAt(index);
    return e ? e->offset : 0;
}

uint32_t DefMeshFile::getVoxelFlags(int index)
{
    const FileVoxelEntry* e = entryAt(index);
    return e ? e->flags : 0;
}

// ---------------------------------------------------------------- voxels

MeshVoxel* DefMeshFile::getVoxelSample(int index, SubframeKey key, uint64_t* memUsage,
                                       ViewParams* view)
{
    (void)key;
    if (memUsage) *memUsage = 0;
    FileVoxelEntry* e = entryAt(index);
    if (!e) return nullptr;

    // The user is counted before loaded is tested, so a concurrent last release sees this user and
    // does not free the voxel.
    const uint32_t count = e->useCount.fetch_add(1) + 1;
    // The pointer is stored before bit 31 is set, so a reader that sees the bit also sees the
    // pointer.
    if (count & kLoaded) return e->voxel.load();

    ScopedLock lock(loadLock);
    // Another thread may have finished the load while this one waited. The increment above already
    // counts this user.
    if (e->useCount.load() & kLoaded) return e->voxel.load();

    MeshVoxel* v = new MeshVoxel;
    v->distance = e->distance;
    v->index = index;
    setGeometryFactory(v, geometryFactory);
    v->view = view;
    ErrorChain err;
    // The shared stream is seeked and read only under loadLock, so loads never interleave on it.
    if (stream.seek(int64_t(e->offset)) != 0) {
        makeError(err, "DefMeshFile::getVoxel", -1, "cannot seek to voxel %d", index);
    } else {
        // The channels are checked against each other and the entry as they
        // are read: a voxel that fails is handed out empty with the reason.
        ZkUtils::VoxelEntryFacts facts;
        facts.flags = e->flags;
        facts.box = e->box;
        facts.index = index;
        facts.frameVoxels = frames[currentFrame]->count;
        if (e->flags & VF_PREVIEW) {
            const FileFrameTable& table = *frames[currentFrame];
            // This finds the last preview entry at or after this index. For example, with previews
            // at 2 and 5, loading 2 gives 5 and loading 5 gives 5.
            for (int i = table.count - 1; i >= index && facts.framePreview < 0; --i)
                if (table.entries[i].flags & VF_PREVIEW) facts.framePreview = i;
        }
        // Masks are applied only to a preview that was read successfully.
        if (v->readFromStream(&stream, frameFraction, &levelLoading, &levelErrorScale, &levelViewFlag, &err,
                              storedLevels, &facts) &&
            (e->flags & VF_PREVIEW))
            applyPreviewMasks(v);
    }
    // The error is always replaced, so a fresh load never keeps an older reason.
    e->loadError = err;
    e->voxel.store(v);
    uint32_t c = e->useCount.load();
    // The CAS loop sets the loaded bit without losing user counts that other threads add or drop
    // meanwhile.
    while (!e->useCount.compare_exchange_weak(c, c | kLoaded)) {
    }
    // Only the caller that loaded the voxel gets its memory use; callers on the fast path get 0.
    if (memUsage) *memUsage = v->getMemUsage();
    return v;
}

MeshVoxel* DefMeshFile::getVoxelView(int index, uint64_t* memUsage, ViewParams* view)
{
    return getVoxelSample(index, 0, memUsage, view);
}

MeshVoxel* DefMeshFile::getVoxel(int index, uint64_t* memUsage)
{
    return getVoxelView(index, memUsage, nullptr);
}

void DefMeshFile::releaseEntry(FileVoxelEntry* e, uint64_t* freedMem)
{
    // One user fewer; a count without users is left alone.
    uint32_t c = e->useCount.load();
    do {
        // Extra releases beyond the users leave the count unchanged.
        if (!(c & kUsers)) return;
    } while (!e->useCount.compare_exchange_weak(c, c - 1));
    // Only the release that leaves exactly the loaded bit goes on to free. For example, 0x80000001
    // becomes 0x80000000.
    if (c - 1 != kLoaded) return;

    MeshVoxel* v = nullptr;
    {
        ScopedLock lock(loadLock);
        uint32_t expected = kLoaded;
        // The strong CAS under the lock fails if a getVoxelSample added a user after the
        // decrement. The voxel then stays loaded.
        if (e->useCount.compare_exchange_strong(expected, 0)) {
            v = e->voxel.exchange(nullptr);
            e->loadError = ErrorChain();
        }
    }
    if (!v) return;
    if (freedMem) *freedMem = v->getMemUsage();
    // The voxel is destroyed outside loadLock, so other loads are not held up.
    delete v;
}

void DefMeshFile::releaseVoxelByIndex(int index, uint64_t* freedMem)
{
    if (freedMem) *freedMem = 0;
    if (FileVoxelEntry* e = entryAt(index)) releaseEntry(e, freedMem);
}

void DefMeshFile::releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem)
{
    if (freedMem) *freedMem = 0;
    if (!voxel) return;
    // The voxel's entry: its index in the current frame, else in the frame
    // it was loaded from.
    const int index = voxel->index;
    // voxel->index is the entry's index. The current frame is tried first, then the same index in
    // every other frame, since the frame may have changed while the voxel was held.
    FileVoxelEntry* e = entryAt(index);
    if (!e || e->voxel.load() != voxel) {
        e = nullptr;
        for (int f = 0; f < frames.count && !e; ++f) {
            FileFrameTable* t = frames[f];
            if (index >= 0 && index < t->count && t->entries[index].voxel.load() == voxel)
                e = &t->entries[index];
        }
    }
    if (e) {
        releaseEntry(e, freedMem);
        return;
    }
    // A voxel of a file closed while it was held.
    MeshVoxel* dead = nullptr;
    {
        ScopedLock lock(loadLock);
        for (int i = 0; i < orphans.count; ++i) {
            if (orphans[i].voxel != voxel) continue;
            // The last user frees the voxel. It is removed by moving the final record into its
            // slot, so order is not kept.
            if (--orphans[i].users == 0) {
                dead = voxel;
                orphans[i] = orphans[orphans.count - 1];
                orphans.setCount(orphans.count - 1);
            }
            break;
        }
    }
    if (!dead) return;
    if (freedMem) *freedMem = dead->getMemUsage();
    delete dead;
}

ErrorChain DefMeshFile::getVoxelError(int index)
{
    FileVoxelEntry* e = entryAt(index);
    if (!e) return ErrorChain();
    // A copy of its own: error records are counted without atomics, and the
    // entry's record is dropped under loadLock by a release on another thread.
    CharString text;
    {
        ScopedLock lock(loadLock);
        // The error is read only while the entry is loaded and is turned into text under the lock,
        // before a release can drop it.
        if ((e->useCount.load() & kLoaded) && e->loadError) text = errorChainToString(e->loadError);
    }
    ErrorChain out;
    // A new record is built from the text, so the caller shares nothing with the entry.
    if (!text.isEmpty()) makeError(out, nullptr, -1, "%s", text.cStr());
    return out;
}

MeshVoxel* DefMeshFile::getPreviewVoxel()
{
    // getVoxel adds a user, so each non-null result needs a releaseVoxel.
    for (int i = getNumVoxels() - 1; i >= 0; --i)
        if (getVoxelFlags(i) & VF_PREVIEW) return getVoxel(i, nullptr);
    return nullptr;
}

void DefMeshFile::applyPreviewMasks(MeshVoxel* preview)
{
    applyPreviewFaceMask(preview, previewFaceMask);
    applyPreviewStrandMask(preview, hairStrandMask);
    applyPreviewParticleMask(preview, particleMask);
}

// ---------------------------------------------------------------- options

void DefMeshFile::computeVoxelDistances(DistanceProvider* provider)
{
    distanceProvider = provider;
    // The provider is kept even when null or when there are no frames.
    if (!provider || frames.count == 0) return;
    FileFrameTable* t = frames[currentFrame];
    for (int i = 0; i < t->count; ++i) {
        FileVoxelEntry& e = t->entries[i];
        // Each distance is taken from the centre of the entry's table box. Only the current frame
        // is updated.
        const ZkUtils::Vector c{(e.box.pmin.x + e.box.pmax.x) * 0.5f,
                                (e.box.pmin.y + e.box.pmax.y) * 0.5f,
                                (e.box.pmin.z + e.box.pmax.z) * 0.5f};
        e.distance = provider->getDistance(c);
    }
}

void DefMeshFile::setVoxelVisibility(const BitMask& mask)
{
    if (frames.count == 0) return;
    FileFrameTable* t = frames[currentFrame];
    // A mask shorter than the frame changes no flags at all.
    if (t->count == 0 || mask.numBits < t->count) return;
    for (int i = 0; i < t->count; ++i) {
        if (mask.test(i))
            t->entries[i].flags &= ~uint32_t(VF_HIDDEN);
        else
            t->entries[i].flags |= VF_HIDDEN;
    }
}

void DefMeshFile::setParams(MeshFileParams* params)
{
    if (!params || !params->frameOffsetOut) return;
    // This may load the preview voxel from the file. It is released again below.
    MeshVoxel* preview = getPreviewVoxel();
    if (!preview) return;
    const MeshChannel* ch = preview->getChannel(CH_FRAME_OFFSET);
    // Only the first 4 bytes of the channel are copied.
    if (ch && ch->data && ch->dataSize() >= 4) std::memcpy(params->frameOffsetOut, ch->data, 4);
    releaseVoxel(preview, nullptr);
}

void DefMeshFile::setLevelLoading(const int* value)
{
    // A null pointer leaves the setting as it is.
    if (value) levelLoading = *value;
}

void DefMeshFile::setLevelErrorScale(const float* value)
{
    if (value) levelErrorScale = *value;
}

void DefMeshFile::setLevelViewFlag(const bool* value)
{
    if (value) levelViewFlag = *value;
}

MaterialBinding& DefMeshFile::getMaterialBinding(MaterialBinding& out, int reserved,
                                                 int materialId)
{
    (void)reserved;
    // setsLoaded is set even when nothing was parsed (no resolver or no preview). The next try
    // therefore waits until setCurrentFrame or close.
    if (!setsLoaded.load()) {
        ScopedLock lock(setsLock);  // before loadLock (getPreviewVoxel takes it)
        if (!setsLoaded.load()) {
            if (materialResolver) {
                if (MeshVoxel* preview = getPreviewVoxel()) {
                    const MeshChannel* ch = preview->getChannel(CH_SETS_DATA);
                    // The size is bounded because parse takes an int length.
                    if (ch && ch->data && ch->dataSize() <= uint64_t(INT32_MAX)) {
                        ErrorChain err = setsData.parse(static_cast<const uint8_t*>(ch->data),
                                                        int(ch->dataSize()));
                        (void)err;
                        bindings.clear();
                        for (auto it = setsData.materialNames.begin(); !it.isEnd(); ++it) {
                            MaterialBinding b;
                            materialResolver->resolve(b, it->value);
                            bindings.insert(it->key, b);
                        }
                    }
                    releaseVoxel(preview, nullptr);
                }
            }
            setsLoaded.store(1);
        }
    }
    // An unknown id, or no resolver, gives empty text and value 0.
    out.text = CharString();
    out.value = 0;
    if (materialResolver && bindings.size > 0) {
        auto it = bindings.find(materialId);
        if (!it.isEnd()) it->value.get(out);
    }
    return out;
}
