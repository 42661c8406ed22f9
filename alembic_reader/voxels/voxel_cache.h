// Voxels built on demand, one per voxel index and motion sample, shared by
// every caller that holds the same pair.
//
// Each (index, SubframeKey) pair has an entry {voxel, state}: state bits 0-30
// count the callers that hold it, bit 31 (the loaded bit) is set once the
// build for the current users has finished. Entries are added and never
// removed, so an entry found once is used outside the locks.
//
//   acquire: find (or insert) the entry, add one use, and when the loaded bit
//            is clear build under the load lock (unless another thread built
//            meanwhile), then set the bit after the voxel pointer is stored.
//   release: give one use back; the caller that leaves the state at "loaded,
//            no user" frees the voxel and the entry becomes idle again.
//
// A source that has nothing at the entry's time (null without a reason) is
// remembered: the entry stays loaded with no voxel and later requests return
// null without building again, until forgetEmpty (a change of the time the
// keys stand for) makes such entries idle again, so that an empty frame
// never answers for another. A build that fails (null with a reason, or an
// exception) is not remembered: its use is given back, the entry stays
// unloaded, keeps the reason (error) and a later request builds again;
// acquire returns null.
//
// Locks (never the other way round):
//   cacheLock  RWSpinLock: shared for lookups, exclusive for an insertion;
//              always released before the load lock is taken.
//   loadLock   re-entrant CriticalSection held for the whole of one build,
//              so builds of one cache never overlap; a build may ask for
//              other voxels of the same cache on its own thread.
// The state word changes only by atomic add, subtract and compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/core/error.h"
#include "foundation/core/hashmap.h"
#include "foundation/os/locks.h"
#include "foundation/core/table.h"
#include "meshfile/voxels/meshinterface.h"

class ViewParams;

namespace ZkUtils {

// What the cache asks to build a voxel: a new voxel owned by the cache; null
// with why left empty when the source has nothing at that time; null with
// the reason in why when the voxel cannot be built. Called under the cache's
// load lock.
class VoxelBuildSource {
public:
    virtual ~VoxelBuildSource() {}
    virtual MeshVoxel* buildVoxel(int index, SubframeKey key, ErrorChain& why) = 0;
};

class AlembicVoxelCache {
public:
    static constexpr uint32_t kLoadedBit = 0x80000000u;
    static constexpr uint32_t kUseMask = 0x7FFFFFFFu;

    struct Key {
        int32_t voxelIndex;
        uint32_t sampleKey;
    };
    struct Entry {
        std::atomic<MeshVoxel*> voxel{nullptr};
        std::atomic<uint32_t> state{0};
        ErrorChain error;   // why the last build failed; guarded by loadLock
    };

    AlembicVoxelCache();
    ~AlembicVoxelCache();
    AlembicVoxelCache(const AlembicVoxelCache&) = delete;
    AlembicVoxelCache& operator=(const AlembicVoxelCache&) = delete;

    // The voxel of (index, key), built by source when nobody holds it. Sets
    // the built voxel's sampleKey and view. memUsage (when given) receives
    // the bytes of a voxel this call built, else 0. Every call counts one use
    // unless it fails with an exception inside (then null, memUsage 0).
    MeshVoxel* acquire(VoxelBuildSource& source, int index, SubframeKey key, uint64_t* memUsage,
                       ViewParams* view);
    // Gives one use of voxel back (its index and sampleKey find the entry).
    // freedMem receives the bytes freed, 0 when others still hold it; it is
    // left untouched for null, for a voxel without an entry, and for a voxel
    // that is not the one its entry holds.
    void release(MeshVoxel* voxel, uint64_t* freedMem);

    // The state word of a pair; false when it has no entry.
    bool entryState(int index, SubframeKey key, uint32_t* state);
    // Why the last build of a pair failed (a copy); no error when it did not
    // fail, was never asked for, or the time changed since.
    ErrorChain buildError(int index, SubframeKey key);
    // The time the keys stand for changed (another frame): entries remembered
    // as empty become idle and the reasons of failed builds are dropped.
    // Called while no other thread uses the cache; voxels still held stay
    // with their users.
    void forgetEmpty();
    // The load lock, for builds that must not overlap a voxel build.
    CriticalSection& buildLock() { return loadLock; }
    // Releases the cache lock's word (after a failed open left it in any state).
    void resetLock() { cacheLock.reset(); }

private:
    Entry* find(const Key& key);
    Entry* findOrInsert(const Key& key);

    // Lock order: cacheLock is never held while loadLock is taken.
    RWSpinLock cacheLock;
    CriticalSection loadLock;
    HashMap<Key, Entry*> entries;   // guarded by cacheLock
    Table<Entry*> owned{100};       // every entry made; guarded by cacheLock
};

} // namespace ZkUtils
