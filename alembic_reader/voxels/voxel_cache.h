// Voxels built on demand, one per voxel index and motion sample, shared by
// every caller that holds the same pair.
//
// Each (index, SubframeKey) pair has an entry {voxel, state}: state bits 0-30
// count the callers that hold it, bit 31 (the loaded bit) is set once the
// build for the current users has finished. Entries are added and never
// removed from the map, so an entry found once is used outside the locks.
//
//   acquire: find (or insert) the entry, add one use, and when the loaded bit
//            is clear build under the load lock (unless another thread built
//            meanwhile), then set the bit after the voxel pointer is stored.
//   release: give one use back; the caller that leaves the state at "loaded,
//            no user" frees the voxel and the entry becomes idle again.
//
// A source that has nothing at the entry's time (null without a reason) is
// remembered: the entry stays loaded with no voxel and later requests return
// null without building again. A build that fails (null with a reason, or an
// exception) is not remembered: its use is given back, the entry stays
// unloaded, keeps the reason (error) and a later request builds again;
// acquire returns null.
//
// The keys stand for times that the owner may change (another frame, frame
// rate or shutter): timeChanged then makes every entry idle, so that no
// request after it gets a voxel, an empty answer or a reason of another time.
// A voxel still held at that moment moves with its use count to an entry of
// its own, linked from the pair's entry (older); it stays with its holders,
// and the release that gives its last use back frees it. Such entries are
// reused once their voxel is freed.
//
// Locks (never the other way round):
//   cacheLock  RWSpinLock: shared for lookups and for a release's use count,
//              exclusive for an insertion and a change of time; always
//              released before the load lock is taken.
//   loadLock   re-entrant CriticalSection held for the whole of one build,
//              so builds of one cache never overlap; a build may ask for
//              other voxels of the same cache on its own thread.
// The state word changes only by atomic add, subtract and compare-and-swap
// (an entry that takes a held voxel at a change of time, unreachable until
// then, gets its state by a store).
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
        // Entries of earlier times whose voxels are still held (or, on the
        // spare list, free for reuse); guarded by cacheLock.
        Entry* older = nullptr;
    };

    AlembicVoxelCache();
    ~AlembicVoxelCache();
    AlembicVoxelCache(const AlembicVoxelCache&) = delete;
    AlembicVoxelCache& operator=(const AlembicVoxelCache&) = delete;

    // The voxel of (index, key), built by source when nobody holds it. Sets
    // the built voxel's sampleKey and view. memUsage (when given) receives
    // the bytes of a voxel this call built, else 0. Every call counts one use
    // unless the build fails with an exception inside (then null with the
    // reason kept, memUsage 0). Throws std::bad_alloc, with no use counted,
    // when no entry can be made for the pair (memory has run out: a null
    // without a reason would say that nothing is there).
    MeshVoxel* acquire(VoxelBuildSource& source, int index, SubframeKey key, uint64_t* memUsage,
                       ViewParams* view);
    // Gives one use of voxel back (its index and sampleKey find the entry, or
    // the entry it moved to at a change of time). freedMem receives the bytes
    // freed, 0 when others still hold it; it is left untouched for null, for
    // a voxel without an entry, and for a voxel that no entry of its pair
    // holds. May run while another thread changes the time.
    void release(MeshVoxel* voxel, uint64_t* freedMem);

    // The state word of a pair's entry for the current time; false when it
    // has no entry.
    bool entryState(int index, SubframeKey key, uint32_t* state);
    // Why the last build of a pair failed (a copy); no error when it did not
    // fail, was never asked for, or the time changed since.
    ErrorChain buildError(int index, SubframeKey key);
    // The time the keys stand for changed: every entry becomes idle (empty
    // answers and reasons of failed builds are forgotten) and voxels still
    // held move to entries of their own, so that the next request of each
    // pair builds anew. Called while no other thread asks for voxels;
    // releases may run meanwhile. Throws std::bad_alloc, with nothing
    // changed, when an entry for a held voxel cannot be made.
    void timeChanged();
    // The load lock, for builds that must not overlap a voxel build.
    CriticalSection& buildLock() { return loadLock; }
    // Releases the cache lock's word (after a failed open left it in any state).
    void resetLock() { cacheLock.reset(); }

private:
    Entry* find(const Key& key);
    Entry* findOrInsert(const Key& key);
    Entry* newEntry();   // owned; guarded by cacheLock (held exclusive)

    // Lock order: cacheLock is never held while loadLock is taken.
    RWSpinLock cacheLock;
    CriticalSection loadLock;
    HashMap<Key, Entry*> entries;   // guarded by cacheLock
    Table<Entry*> owned;            // every entry made; guarded by cacheLock
    Entry* spare = nullptr;         // idle entries of earlier times, linked by older; guarded by cacheLock
};

} // namespace ZkUtils
