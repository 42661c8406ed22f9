// Removing a program's temporary files when it is interrupted.
//
// A program that writes its outputs under temporary names beside them (and
// renames them over the old files once complete) leaves those files behind
// when SIGINT, SIGTERM or SIGHUP ends it. With the watch started, one thread
// waits for these signals (they are blocked in every other thread); when one
// comes, it removes every file whose name starts with the temporary prefix
// from the folders of the registered outputs, and ends the process with exit
// code 128 + the signal's number. Old files are never touched. Nothing can be
// done at SIGKILL. A signal that the process ignores (SIG_IGN, as nohup sets
// SIGHUP) stays ignored.
#pragma once

// Starts the watch: `temporaryPrefix` is the start of the names of this
// process's temporary files (copied). Blocks the signals it watches in the
// calling thread, so call it at the start of main, before any other thread starts
// (threads inherit the block); a later call only changes the prefix. False
// when the watching thread cannot be started (the signals then act as
// before).
bool startInterruptCleanup(const char* temporaryPrefix);

// Adds the folder that a temporary file for the output `target` is made in:
// the folder of the file a symbolic link leads to, else the folder of the
// name ("." for a bare name). A folder added twice is kept once.
void cleanUpForOutput(const char* target);
