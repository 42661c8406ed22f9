// The waits for the device of a batch of files, side by side.
//
// Making a file durable (fsync) and freeing the blocks of a file that lost
// its name (on a device that is told of freed blocks, a wait of its own) cost
// mostly the wait for the device. One file after the other, each waits for a
// device round trip of its own; issued from several threads at once, the
// file system and the device serve the waits together (one journal commit,
// one cache flush for many files). These helpers share the files out to up
// to kFileWaitsAtOnce workers of a thread manager, independent of the
// processors: the workers wait, they do not compute. Each gives the result
// that the same work one file after the other gives. With no manager, or
// when no worker can be started, the calling thread does the work alone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/streams/stream.h"

namespace ZkUtils {

class ThreadManager;

// Files waited for at once.
constexpr int kFileWaitsAtOnce = 16;
// The most files one worker synchronises together: with kFileWaitsAtOnce
// workers, 128 descriptors open at once.
constexpr size_t kFileSyncRun = 8;

// syncFiles(names, failed), its files shared out in runs of neighbours: 0,
// or the error of the first file in the list that failed, with its index in
// *failed (when given), as syncFiles gives it (the runs after a failed one
// are still synchronised). What a worker throws (memory running out) is
// thrown again on the calling thread.
int syncFilesSideBySide(const std::vector<std::string>& names, size_t* failed, ThreadManager* manager);

// The most replaced files held at once while they wait for their release
// (each hold is a descriptor).
constexpr size_t kHeldAtOnce = 128;
// Holds handed to a worker (or released by the caller) together.
constexpr size_t kReleaseRun = 8;

// Replaced files released by up to kFileWaitsAtOnce workers of a thread
// manager while the caller goes on (replacing the next files): each release
// frees a file's blocks, on some devices a wait of its own. The holds go to
// the workers kReleaseRun at a time. At most kHeldAtOnce holds are handed in
// and not yet released; hand waits for room. With no manager, or when no
// worker can be started, the caller releases the holds itself, kReleaseRun
// at a time as they come and the rest at finish. Releasing takes no memory,
// so the destructor finishes also while an exception passes. Used by one
// thread.
class ReleasesUnderWay {
public:
    explicit ReleasesUnderWay(ThreadManager* manager);
    // finish(), then the workers are let go.
    ~ReleasesUnderWay();
    ReleasesUnderWay(const ReleasesUnderWay&) = delete;
    ReleasesUnderWay& operator=(const ReleasesUnderWay&) = delete;

    // Hands the hold in for its release (an empty hold is dropped).
    void hand(ReplacedFileHold&& hold);
    // Waits until every hold handed in is released.
    void finish();

    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};

}  // namespace ZkUtils
