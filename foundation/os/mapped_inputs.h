// Input files read through memory mappings, and what a fault in one says.
//
// A file mapped into memory that another program cuts shorter while it is
// mapped stops the thread that touches a page past the new end with SIGBUS
// (so does a page its device cannot give). Left to the system, the program
// then ends by the signal with nothing said and its temporary files left.
// Every mapping of an input is recorded here while it is mapped (its
// addresses and the file's name); with the catch started, a SIGBUS at an
// address inside a recorded mapping ends the program in words instead:
//
//   PROGRAM: NAME changed while it was read
//
// (when the file is no longer the one mapped: the file under that name is
// now shorter than the part mapped, or another file, or none; else "NAME
// could not be read: a mapped page of it could not be read (the file
// changed, or its device failed)"), exit code 1. A file cut inside its last
// page raises no fault (the bytes past the cut read as zeros) but makes the
// reads fail in other ways: a reader whose read of a mapping fails asks
// endIfMappedInputChanged, which ends the program the same way when the
// file changed (only then: it never fails a run by itself, and reads that
// succeed never ask). When a thread takes the
// faults over (handMappedInputFaultsTo: the interrupt watch, which removes
// the temporary files first and says so), the faulting thread hands the
// fault to it and waits for the end. Any other SIGBUS (another address, a
// fault of the memory itself, a signal sent by a program) keeps the action
// it had: by default, the end by the signal.
//
// The handler is async-signal-safe: it looks through the records without a
// lock and writes its text with write(2). The records belong to the copy of
// the library that made them: a plug-in's own copy records its mappings
// apart from the program's catch.
//
// A run ends in success only on its inputs as they were. A cut inside the
// last page of a mapping, or a cut after the reads that found no error,
// leaves no failed read to ask about; so every input a run reads is
// recorded with the file it opened (its descriptor: another file renamed
// over its name changes nothing) and how far into it the run reads (the
// part mapped, or the end of the furthest read: bookkeeping without a
// system call). When the record ends (the file closed or unmapped) the file
// is looked at once (fstat); at its success point (before it replaces its
// output, or ends with exit code 0) the program calls endIfInputsChanged,
// which looks at the inputs still open and ends the program, as a fault in
// a mapping does, when any input was found shorter than the part read. A
// change after an input is closed touches nothing the run read.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// One mapping of an input file, recorded while the object lives. Cannot be
// copied.
class MappedInputRecord {
public:
    MappedInputRecord() = default;
    ~MappedInputRecord() { forget(); }
    MappedInputRecord(const MappedInputRecord&) = delete;
    MappedInputRecord& operator=(const MappedInputRecord&) = delete;

    // Records `bytes` bytes mapped at `base` from the file open as `file`
    // (its identity is kept, to tell it from another file under its name)
    // and named `name` (shown in messages as `shownName`, made printable by
    // the caller), whose part mapped ends `fileEnd` bytes into the file,
    // forgetting what was recorded before: 0, or errno (ENOMEM; or the
    // system's, when the open file cannot be looked at).
    int record(const void* base, size_t bytes, int file, const char* name, const char* shownName, int64_t fileEnd);
    // Forgets the mapping (before it is unmapped), looking at the file once
    // (see endIfInputsChanged).
    void forget();

private:
    void* entry_ = nullptr;
};

// One input file read through its descriptor (a file stream, a FILE),
// recorded while the object lives. Cannot be copied.
class ReadInputRecord {
public:
    ReadInputRecord() = default;
    ~ReadInputRecord() { forget(); }
    ReadInputRecord(const ReadInputRecord&) = delete;
    ReadInputRecord& operator=(const ReadInputRecord&) = delete;

    // Records the regular file open as `file`, which stays open until
    // forget (the record takes no copy of the descriptor), shown in
    // messages as `shownName` (made printable by the caller), forgetting
    // what was recorded before: 0, or ENOMEM. A file that is empty when it
    // is recorded is not recorded (there is nothing of it to read; a file of
    // the system's own, as under /proc, reads more than its size).
    int record(int file, const char* shownName);
    // The run has read the file up to `end` bytes into it (the furthest
    // end counts; no system call, no lock).
    void reached(int64_t end);
    // Looks at the file once (before its descriptor is closed) and forgets
    // it (see endIfInputsChanged).
    void forget();

private:
    void* entry_ = nullptr;
};

// Installs the SIGBUS handler that tells the faults of recorded mappings
// apart; once for the process (later calls do nothing). Call at the start
// of main. False when it could not be installed.
bool catchMappedInputFaults();

// From now on a fault of a recorded mapping is sent to `thread` as SIGBUS
// (which it blocks and takes with sigwait) instead of ending the program;
// the faulting thread waits for the end. For the interrupt watch.
void handMappedInputFaultsTo(pthread_t thread);

// For a read of a mapped input that failed: when the catch is started and
// the recorded mapping that holds `address` is of a file that is no longer
// the one mapped (see above), ends the program as a fault in that mapping
// does ("NAME changed while it was read", exit code 1, or handed to the
// thread that takes the faults over, this thread waiting for the end).
// Returns otherwise: the catch not started, no recorded mapping there, or
// the file as it was mapped (the caller then reports its failure). One look
// at the file (stat), no allocation.
void endIfMappedInputChanged(const void* address);

// What the fault handed over says, "NAME changed while it was read" or
// "NAME could not be read: ..." (NAME as shown), in `out` (size bytes, cut
// short when longer); false when no fault was handed over.
bool mappedInputFaultText(char* out, size_t size);

// For a program at its success point (before it replaces its output, or
// ends with exit code 0): ends the program when an input the run read
// changed while it was read, as a fault in a mapping does ("NAME changed
// while it was read", exit code 1; handed to the thread that takes the
// faults over, which removes the temporary files first, this thread waiting
// for the end; without one, what stdout holds is written out first).
// Changed: the file a record opened (a mapping's, or a ReadInputRecord's)
// was found shorter than the part read or mapped, now (the records still
// held: one look at each, fstat) or when its record ended. Returns
// otherwise. Looks only at the records of its own copy of the library.
void endIfInputsChanged();
