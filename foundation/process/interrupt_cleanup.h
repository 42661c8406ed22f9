// Removing a program's temporary files when it is interrupted.
//
// A program that writes its outputs under temporary names beside them (and
// renames them over the old files once complete) leaves those files behind
// when SIGINT, SIGTERM or SIGHUP ends it. With the watch started, one thread
// waits for these signals (they are blocked in every other thread); when one
// comes, it shuts the process's temporary-file gate (temporary_file_gate.h:
// it waits only for a temporary file being made at that moment, in any copy
// of the library in the process, and from then on none can be made) and
// removes every file whose name starts with the temporary prefix from each
// folder a temporary file was made in, as the gate recorded them (a batch of
// files renaming over their outputs at that moment, under a
// ReplacementPass, is let finish first, so its outputs are all new); nothing
// another process can hold (a lock on a folder, a child forked meanwhile) is
// waited for. It then flushes what the program printed to stdout (when no
// other thread holds stdout), says on stderr that the run was interrupted
// and what became of the outputs and the temporary files (removed and the
// old output kept, none being written, one that could not be removed, the
// new files of a replacement finished first, or a gate that could not be
// shut), and ends the process by the signal itself (its default action, as
// if the program had not caught it), so a shell or a script sees the
// interrupt. The clean-up never touches an old file. Nothing can be done at
// SIGKILL. A signal that the process ignores (SIG_IGN, as nohup sets SIGHUP)
// stays ignored. A signal that comes once the run has ended, until the
// process has exited, still ends it by the signal (endInterruptWatch).
#pragma once

// Starts the watch: `temporaryPrefix` is the start of the names of this
// process's temporary files (copied; null: temporaryFilePrefix, the names
// PFileStream::createTemporaryFor gives). Makes the process's temporary-file
// gate and blocks the signals it watches in the calling thread, so call it
// at the start of main, before any other thread starts (threads inherit the
// block); a later call only changes the prefix, and a call in a process
// whose watch another copy of the library started does nothing (true).
// False when the gate or the watching thread cannot be made, or the process
// cannot tell whether another copy made the gate (the signals then act as
// before). It also ignores SIGXFSZ, so that a write past the
// file-size limit (ulimit -f) fails with the system's reason ("File too
// large") like a full device, and the writer removes its temporary file,
// instead of the signal ending the process with the file left behind. And
// it catches the faults of mapped inputs (catchMappedInputFaults,
// mapped_inputs.h) and takes them over: an input cut shorter while it is
// read ends the program with exit code 1 after the same clean-up, saying
// "PROGRAM: NAME changed while it was read: the temporary file was removed
// and the old output kept".
bool startInterruptCleanup(const char* temporaryPrefix = nullptr);

// Ends the watch as the program ends: call it on the thread that ends the
// process (the one that returns from main), once the run is over, whatever
// its exit code `code`, with no temporary file being made or replacing its
// output on any thread. A signal the watch has taken already ends the
// process as above: this call waits for that and never returns. Otherwise
// the watch takes no more, and a watched signal that is pending or comes
// from now until the process has exited is taken on this thread, which
// then says "PROGRAM: interrupted by SIGTERM as the run ended: the run was
// finished first, and would have ended with exit code CODE" and ends by the
// signal; so the exit never passes over a signal that came before it. What
// the program printed to stdout is written out first. Allocates nothing,
// and the handler it installs makes only async-signal-safe calls. Does
// nothing when this copy of the library started no watch, and on a second
// call.
void endInterruptWatch(int code);
