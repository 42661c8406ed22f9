// Removing a program's temporary files when it is interrupted.
//
// A program that writes its outputs under temporary names beside them (and
// renames them over the old files once complete) leaves those files behind
// when SIGINT, SIGTERM or SIGHUP ends it. With the watch started, one thread
// waits for these signals (they are blocked in every other thread); when one
// comes, it removes every file whose name starts with the temporary prefix
// from the folders of the registered outputs, keeping each folder locked
// (TemporaryFolderLock) so that no temporary file can be made there after it
// looked; it then flushes what the program printed to stdout (when no other
// thread holds stdout), says on stderr that the run was interrupted and the
// old output kept, and ends the process by the signal itself (its default
// action, as if the program had not caught it), so a shell or a script sees
// the interrupt. Old files are never touched. Nothing can be done at SIGKILL.
// A signal that the process ignores (SIG_IGN, as nohup sets SIGHUP) stays
// ignored.
#pragma once

// Starts the watch: `temporaryPrefix` is the start of the names of this
// process's temporary files (copied; null: temporaryFilePrefix, the names
// PFileStream::createTemporaryFor gives). Blocks the signals it watches in the
// calling thread, so call it at the start of main, before any other thread starts
// (threads inherit the block); a later call only changes the prefix. False
// when the watching thread cannot be started (the signals then act as
// before). It also ignores SIGXFSZ, so that a write past the file-size limit
// (ulimit -f) fails with the system's reason ("File too large") like a full
// device, and the writer removes its temporary file, instead of the signal
// ending the process with the file left behind.
bool startInterruptCleanup(const char* temporaryPrefix = nullptr);

// Adds the folder that a temporary file for the output `target` is made in
// (temporaryFolderFor: the folder of the file a symbolic link leads to, else
// the folder of the name, "." for a bare name). A folder added twice is kept
// once.
void cleanUpForOutput(const char* target);
