// The gate between the making of temporary files and their removal when an
// interrupt ends the process.
//
// A program that removes its temporary files on an interrupt
// (interrupt_cleanup.h) must know every folder one was made in, and must not
// let one be made after the removal has looked at that folder, whichever
// copy of the library in the process makes it (a plug-in carries its own
// copy). Both go through one gate that belongs to the process and that no
// other process can hold: an anonymous file (memfd_create, named
// "zelk-temporary-files-<process id>"), made by the watch when it starts
// and kept open, close-on-exec, until the process ends. Each copy of the
// library finds it among the process's open files (/proc/self/fd) and opens
// a description of its own, so the system's lock on it (flock, which is
// kept per open description) keeps two threads apart even within one
// process; no other process can reach it (only one that may trace this
// process could open it, and such a process can stop this one anyway). A
// forked child finds no gate of its own (the name carries the process id),
// and a program the process runs gets none (close-on-exec).
//
// - A maker passes the gate (TemporaryFilePass): it holds it shared while it
//   makes the file and writes the folder's full path into it first.
// - The removal shuts it (shutTemporaryFileGate): it holds it exclusive from
//   then until the process ends, so no temporary file is made after it, and
//   reads the folders from it.
// Without a gate (no watch started in the process) nothing is held: there is
// no removal to keep apart from.
#pragma once

#include <string>
#include <vector>

// True when this process has a gate (made by any copy of the library).
bool temporaryFileGateExists();

// Makes this process's gate: its descriptor, which the caller keeps open
// until the process ends; -1 when the process has one already, or when it
// cannot be made or would not be found where makers look for it (no
// /proc): then nothing is kept.
int makeTemporaryFileGate();

// While it lives, a temporary file may be made in `folder`. With a gate in
// the process, the gate is held shared and the folder's full path recorded
// in it before the constructor returns; error() is then 0, or the system's
// reason why the gate could not be held or the folder recorded (the file
// must then not be made). Without a gate it holds nothing and error() is 0.
class TemporaryFilePass {
public:
    explicit TemporaryFilePass(const std::string& folder);
    ~TemporaryFilePass();
    TemporaryFilePass(const TemporaryFilePass&) = delete;
    TemporaryFilePass& operator=(const TemporaryFilePass&) = delete;

    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Shuts the gate `gate` (from makeTemporaryFileGate) for good: waits until
// no temporary file is being made, then holds it exclusive, which it keeps
// until the process ends; gives every folder recorded in it, each once.
// `held` is false when the system could not give the lock (ENOLCK): the
// folders are still given, but a file could then be made after they were
// read.
std::vector<std::string> shutTemporaryFileGate(int gate, bool& held);
