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

AlembicVoxelCache::Entry* AlembicVoxelCache::findOrInsert(const Key& key)
{
    if (Entry* e = find(key)) return e;
    WriteGuard guard(cacheLock);
    auto it = entries.find(key);   // another thread may have inserted it meanwhile
    if (!it.isEnd()) return it->value;
    std::unique_ptr<Entry> fresh(new Entry);
    owned.append(fresh.get());
    try {
        entries.insert(key, fresh.get());
    } catch (...) {
        --owned.count;
        throw;
    }
    return fresh.release();
}

MeshVoxel* AlembicVoxelCache::acquire(VoxelBuildSource& source, int index, SubframeKey key,
                                      uint64_t* memUsage, ViewParams* view)
{
    if (memUsage) *memUsage = 0;
    Entry* entry = nullptr;
    try {
        entry = findOrInsert(Key{index, key});
    } catch (...) {
        return nullptr;
    }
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
                makeError(why, kSource, -1, "Voxel %d could not be built", index);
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
    Entry* entry = find(Key{voxel->index, voxel->sampleKey});
    if (!entry || entry->voxel.load() != voxel) return;
    // One use back, never below zero (a release more than the requests).
    uint32_t s = entry->state.load();
    do {
        if ((s & kUseMask) == 0) return;
    } while (!entry->state.compare_exchange_weak(s, s - 1));
    uint64_t freed = 0;
    uint32_t lastUser = kLoadedBit;
    if (entry->state.compare_exchange_strong(lastUser, 0)) {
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

void AlembicVoxelCache::forgetEmpty()
{
    // Load lock before cache lock, the order a build's nested requests take.
    ScopedLock lock(loadLock);
    WriteGuard guard(cacheLock);
    for (int i = 0; i < owned.count; ++i) {
        Entry* e = owned[i];
        e->error.release();
        uint32_t s = e->state.load();
        if ((s & kLoadedBit) && !e->voxel.load()) e->state.compare_exchange_strong(s, 0);
    }
}

} // namespace ZkUtils
