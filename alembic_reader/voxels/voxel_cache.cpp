// The shared voxel cache: lookups under a shared spin lock, one atomic add
// per request, one build at a time under the load lock.
#include "alembic_reader/voxels/voxel_cache.h"

#include <memory>

namespace ZkUtils {
namespace {

const char kSource[] = "AlembicVoxelCache";

// Holds the cache lock shared or exclusive for a block.
class ReadGuard {
public:
    explicit ReadGuard(RWSpinLock& lock) : lock_(lock) { lock_.lockRead(); }
    ~ReadGuard() { lock_.unlockRead(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    RWSpinLock& lock_;
};

class WriteGuard {
public:
    explicit WriteGuard(RWSpinLock& lock) : lock_(lock) { lock_.lockWrite(); }
    ~WriteGuard() { lock_.unlockWrite(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    RWSpinLock& lock_;
};

} // namespace

AlembicVoxelCache::AlembicVoxelCache()
{
    cacheLock.init();
    loadLock.initSpin();
}

AlembicVoxelCache::~AlembicVoxelCache()
{
    // Voxels still held belong to their callers, who release them before the
    // cache goes; the entries themselves are the cache's.
    for (int i = 0; i < owned.count; ++i)
        delete owned[i];
}

AlembicVoxelCache::Entry* AlembicVoxelCache::find(const Key& key)
{
    ReadGuard guard(cacheLock);
    auto it = entries.find(key);
    return it.isEnd() ? nullptr : it->value;
}

AlembicVoxelCache::Entry* AlembicVoxelCache::newEntry()
{
    std::unique_ptr<Entry> fresh(new Entry);
    owned.append(fresh.get());
    return fresh.release();
}

AlembicVoxelCache::Entry* AlembicVoxelCache::findOrInsert(const Key& key)
{
    if (Entry* e = find(key)) return e;
    WriteGuard guard(cacheLock);
    auto it = entries.find(key);   // another thread may have inserted it meanwhile
    if (!it.isEnd()) return it->value;
    Entry* fresh = newEntry();
    try {
        entries.insert(key, fresh);
    } catch (...) {
        // Unused: it waits on the spare list.
        fresh->older = spare;
        spare = fresh;
        throw;
    }
    return fresh;
}

MeshVoxel* AlembicVoxelCache::acquire(VoxelBuildSource& source, int index, SubframeKey key,
                                      uint64_t* memUsage, ViewParams* view)
{
    if (memUsage) *memUsage = 0;
    Entry* const entry = findOrInsert(Key{index, key});
    uint64_t built = 0;
    const uint32_t state = entry->state.fetch_add(1) + 1;
    if (!(state & kLoadedBit)) {
        ScopedLock lock(loadLock);
        if (!(entry->state.load() & kLoadedBit)) {
            ErrorChain why;
            MeshVoxel* voxel = nullptr;
            try {
                voxel = source.buildVoxel(index, key, why);
            } catch (...) {
                try {
                    makeError(why, kSource, -1, "Voxel %d could not be built: %s", index,
                              exceptionText(std::current_exception()).c_str());
                } catch (...) {
                    // No memory even for the reason: the use goes back and
                    // the failure reaches the caller.
                    entry->state.fetch_sub(1);
                    throw;
                }
            }
            if (!voxel && why) {
                // The build failed: give this use back and leave the entry
                // unloaded with the reason, so that a later request builds
                // again.
                entry->error = std::move(why);
                entry->state.fetch_sub(1);
                return nullptr;
            }
            entry->error.release();
            if (voxel) {
                voxel->sampleKey = key;
                voxel->view = view;
                built = voxel->getMemUsage();
            }
            entry->voxel.store(voxel);
            uint32_t s = entry->state.load();
            while (!entry->state.compare_exchange_weak(s, s | kLoadedBit)) {
            }
        }
    }
    if (memUsage) *memUsage = built;
    return entry->voxel.load();
}

void AlembicVoxelCache::release(MeshVoxel* voxel, uint64_t* freedMem)
{
    if (!voxel) return;
    bool lastUser = false;
    {
        // Shared lock until the use is given back, so that a change of time
        // cannot move the use count away meanwhile.
        ReadGuard guard(cacheLock);
        auto it = entries.find(Key{voxel->index, voxel->sampleKey});
        if (it.isEnd()) return;
        // The pair's entry, or the one the voxel moved to when the time changed.
        Entry* entry = it->value;
        while (entry && entry->voxel.load() != voxel) entry = entry->older;
        if (!entry) return;
        // One use back, never below zero (a release more than the requests).
        uint32_t s = entry->state.load();
        do {
            if ((s & kUseMask) == 0) return;
        } while (!entry->state.compare_exchange_weak(s, s - 1));
        uint32_t loadedNoUser = kLoadedBit;
        lastUser = entry->state.compare_exchange_strong(loadedNoUser, 0);
    }
    uint64_t freed = 0;
    if (lastUser) {
        freed = voxel->getMemUsage();
        delete voxel;
    }
    if (freedMem) *freedMem = freed;
}

bool AlembicVoxelCache::entryState(int index, SubframeKey key, uint32_t* state)
{
    Entry* e = find(Key{index, key});
    if (!e) return false;
    if (state) *state = e->state.load();
    return true;
}

ErrorChain AlembicVoxelCache::buildError(int index, SubframeKey key)
{
    Entry* e = find(Key{index, key});
    if (!e) return ErrorChain();
    // A copy of its own: error records are counted without atomics.
    CharString text;
    {
        ScopedLock lock(loadLock);
        if (e->error) text = errorChainToString(e->error);
    }
    ErrorChain out;
    if (!text.isEmpty()) makeError(out, nullptr, -1, "%s", text.cStr());
    return out;
}

void AlembicVoxelCache::timeChanged()
{
    // Load lock before cache lock, the order a build's nested requests take.
    ScopedLock lock(loadLock);
    WriteGuard guard(cacheLock);
    auto holds = [](const Entry* e, uint32_t s) {
        return (s & kLoadedBit) && (s & kUseMask) && e->voxel.load();
    };

    // Entries of earlier times whose voxels were freed since go back to the
    // spare list; then make sure there is one for every voxel now held, so
    // that nothing below can fail halfway.
    int held = 0;
    for (auto it = entries.begin(); !it.isEnd(); ++it) {
        Entry* e = it->value;
        for (Entry** link = &e->older; *link;) {
            Entry* old = *link;
            if (old->state.load() == 0) {
                *link = old->older;
                old->voxel.store(nullptr);
                old->older = spare;
                spare = old;
            } else {
                link = &old->older;
            }
        }
        if (holds(e, e->state.load())) ++held;
    }
    int spares = 0;
    for (Entry* e = spare; e && spares < held; e = e->older) ++spares;
    for (; spares < held; ++spares) {
        Entry* fresh = newEntry();
        fresh->older = spare;
        spare = fresh;
    }

    for (auto it = entries.begin(); !it.isEnd(); ++it) {
        Entry* e = it->value;
        e->error.release();
        uint32_t s = e->state.load();
        if (!(s & kLoadedBit)) continue;   // idle (a build in progress is not ours to touch)
        MeshVoxel* voxel = e->voxel.load();
        const bool isHeld = holds(e, s);
        if ((isHeld && !spare) || !e->state.compare_exchange_strong(s, 0)) continue;   // only when asked meanwhile
        e->voxel.store(nullptr);
        if (isHeld) {
            // The holders keep the voxel and its use count in an entry of
            // its own, which their releases find through older.
            Entry* moved = spare;
            spare = moved->older;
            moved->voxel.store(voxel);
            moved->state.store(s);
            moved->older = e->older;
            e->older = moved;
        }
    }
}

} // namespace ZkUtils
