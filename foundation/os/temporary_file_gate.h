// The gate between the making of temporary files and their removal when an
// interrupt ends the process.
//
// A program that removes its temporary files on an interrupt
// (interrupt_cleanup.h) must know every folder one was made in, and must not
// let one be made after the removal has looked at that folder, whichever
// copy of the library in the process makes it (a plug-in carries its own
// copy). Both go through one gate that belongs to the process alone:
//
// - The lock is a reader-writer lock in the process's own memory, made by
//   the watch when it starts and never freed. Only the process's threads
//   can take it: a forked child gets a copy of its own (fork copies the
//   memory), so nothing a child holds can delay the parent, and no other
//   process can reach it (only one that may trace this process could, and
//   such a process can stop this one anyway).
// - The copies of the library find it through an anonymous file (memfd)
//   whose name carries the process id and the lock's address
//   ("zelk-temporary-files-<process id>-<address>"), kept open,
//   close-on-exec, until the process ends: each copy looks for it among the
//   process's open files (/proc/self/fd). A forked child finds no gate of
//   its own (the name carries the parent's id), and a program the process
//   runs gets none (close-on-exec). The file also holds the records: the
//   full path of every folder a temporary file was made in.
//
// - A maker passes the gate (TemporaryFilePass): it holds the lock shared
//   while it makes the file and records the folder first.
// - The removal shuts it (shutTemporaryFileGate): it holds the lock
//   exclusive from then until the process ends, so no temporary file is
//   made after it, and reads the folders from the file.
// - A batch of complete temporary files renamed over their outputs passes
//   the gate for all its renames (ReplacementPass), so a removal that begins
//   meanwhile waits until the last is renamed (they take milliseconds) and
//   never cuts the batch short; the removal is told how many files such
//   batches replaced, of how many, in the lock's memory.
// Without a gate (no watch started in the process) nothing is held: there
// is no removal to keep apart from. A maker that cannot tell whether there
// is a gate (the process's open files cannot be listed) fails.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The gate as its maker keeps it: the anonymous file and the lock.
struct TemporaryFileGate {
    int fd = -1;
    void* lock = nullptr;
};

// Whether this process has a gate (made by any copy of the library): 0 with
// `exists` set, or the system's error code when the process's open files
// cannot be listed.
int lookForTemporaryFileGate(bool& exists);

// Makes this process's gate into `gate`, which the caller keeps until the
// process ends: 0, EEXIST when the process has one already, or the system's
// error code (ENOSYS where makers could not find it: no /proc); nothing is
// kept on failure.
int makeTemporaryFileGate(TemporaryFileGate& gate);

// The process's gate as looked for once, for a run that makes many
// temporary files one after another: whether the process has a gate holds
// for the whole run (the watch makes it before any thread starts, and it
// lasts until the process ends), so the open files are listed once, not for
// every file. It also remembers the folders it recorded, so each folder is
// recorded once. Used by one thread at a time; a gate made after the look is
// not seen by it.
class TemporaryFileGateLookup {
public:
    TemporaryFileGateLookup();
    TemporaryFileGateLookup(const TemporaryFileGateLookup&) = delete;
    TemporaryFileGateLookup& operator=(const TemporaryFileGateLookup&) = delete;

    // 0, or the system's reason why the open files could not be listed.
    int error() const { return error_; }

private:
    friend class TemporaryFilePass;
    friend class ReplacementPass;
    struct Folder {
        unsigned long long device, inode;
    };
    // Holds shared the gate found by `lookup` (or looked for now without
    // one): 0 with *held the gate's lock (null when there is no gate), or the
    // reason it could not be looked for or held.
    static int holdShared(const TemporaryFileGateLookup* lookup, int& fd, void*& held);
    int fd_ = -1;
    void* lock_ = nullptr;  // the gate's lock; null: no gate
    int error_ = 0;
    std::vector<Folder> recorded_;
};

// While it lives, a temporary file may be made in `folder`. With a gate in
// the process, the gate is held shared and the folder's full path recorded
// in it before the constructor returns; error() is then 0, or the system's
// reason why the gate could not be looked for or held or the folder
// recorded (the file must then not be made). Without a gate it holds
// nothing and error() is 0. Given a lookup, the gate is the one it found,
// and a folder it recorded before (the same folder, by its identity on the
// device) is not recorded again.
class TemporaryFilePass {
public:
    explicit TemporaryFilePass(const std::string& folder, TemporaryFileGateLookup* lookup = nullptr);
    ~TemporaryFilePass();
    TemporaryFilePass(const TemporaryFilePass&) = delete;
    TemporaryFilePass& operator=(const TemporaryFilePass&) = delete;

    int error() const { return error_; }

private:
    void* lock_ = nullptr;  // held shared while set
    int error_ = 0;
};

// While it lives, `files` complete temporary files replace their outputs
// (renamed over them one after the other). With a gate in the process, the
// gate is held shared from the constructor on, so a removal that begins
// meanwhile waits for the pass's end: the batch is replaced whole (or up to
// a rename that fails) and the removal finds none of its files; a pass made
// once the gate is shut waits until the process ends, so nothing is
// replaced after the removal. error() is 0, or the system's reason why the
// gate could not be looked for or held (nothing must then be replaced).
// Without a gate it holds nothing. Given a lookup, the gate is the one it
// found.
class ReplacementPass {
public:
    explicit ReplacementPass(size_t files, TemporaryFileGateLookup* lookup = nullptr);
    // Tells a removal that waited for it what it replaced, then lets the gate go.
    ~ReplacementPass();
    ReplacementPass(const ReplacementPass&) = delete;
    ReplacementPass& operator=(const ReplacementPass&) = delete;

    int error() const { return error_; }
    // One more of the files replaced its output.
    void replaced() { ++replaced_; }

private:
    void* lock_ = nullptr;  // held shared while set
    int error_ = 0;
    size_t files_ = 0, replaced_ = 0;
};

// What the replacements that a removal waited for did: the files they were
// to replace, and how many of them did (all but those from a rename that
// failed on). Both 0 when none was under way.
struct ReplacementsWaitedFor {
    unsigned long long files = 0, replaced = 0;
};

// Shuts `gate` (from makeTemporaryFileGate) for good: waits until no
// temporary file is being made and no replacement is under way (those under
// way, and those that began meanwhile, are summed in `waited` when given),
// then holds it exclusive, which it keeps until the process ends; gives in
// `folders` every folder recorded in it, each once. 0, or the system's
// reason why the lock could not be taken (the folders are still given, but a
// file could then be made after they were read) or the records could not all
// be read.
int shutTemporaryFileGate(const TemporaryFileGate& gate, std::vector<std::string>& folders,
                          ReplacementsWaitedFor* waited = nullptr);
