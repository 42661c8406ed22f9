// The file calls of this test program, seen: `rename` and `fsync` are
// defined by the program itself (file_calls_seen.cpp), so every call of them
// (the library's too) passes here before it reaches the system. While a
// recording is on, each call is recorded in order; a rename can be made to
// send the process a signal first and wait until the interrupt's clean-up
// shuts the temporary-file gate (`pthread_rwlock_wrlock` is seen too: the
// gate's is the program's only reader-writer lock). The fsync calls on files
// are also counted, always (the count takes no memory), and can be made to
// skip the wait for the device.
#pragma once

#include <string>
#include <vector>

namespace file_calls_seen {

struct Call {
    enum Kind { kRename, kSyncFile, kSyncFolder } kind;
    std::string path;  // the rename's new name; the synchronised file's or folder's path
};

// Records every rename and fsync from now until the recording ends, and
// gives what it saw.
class Recording {
public:
    Recording();
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    std::vector<Call> calls() const;
};

// The `count`-th rename from now (1: the next) first sends the process
// `sig`, then waits until a thread takes a reader-writer lock for writing
// (the interrupt's clean-up about to wait for the gate, which it has marked
// as shutting), then renames.
void signalAtRename(int count, int sig);

// The fsync calls on regular files since the program started, on every
// thread (each call, whether it succeeds or not).
long filesSynced();

// While it lives, fsync succeeds at once without waiting for the device:
// for sweeps that commit files many times and look only at their names and
// bytes.
class SyncsSkipped {
public:
    SyncsSkipped();
    ~SyncsSkipped();
    SyncsSkipped(const SyncsSkipped&) = delete;
    SyncsSkipped& operator=(const SyncsSkipped&) = delete;
};

}  // namespace file_calls_seen
