// The top of every program's main: what reaches it as an exception ends the
// program with a message and exit code 1, never with an abort.
//
// Memory that runs out on the main thread (std::bad_alloc, or an
// ExceptionMsg of the library's pools and sequences saying an allocation
// failed) prints "PROGRAM: out of memory"; any other exception prints
// "PROGRAM: " and its text. Worker threads report their own failures
// through the calls that run them.
//
// Once a program's output is in place (the old file replaced), the run has
// done what it was asked: an exception after that (memory running out while
// the summary is made) is said ("PROGRAM: done, but the summary is left out:
// out of memory") and the program ends with the exit code the run earned.
//
// Before the body runs, a standard stream closed at the start is taken with
// /dev/null (holdStandardStreams, standard_streams.h), so that no file the
// program opens becomes its stdin, stdout or stderr. After it, stdout is
// written out and looked at (outputFailure, program_output.h): a write to it
// that failed is said with the system's reason. Once the output is in place
// only the summary is lost ("PROGRAM: done, but the summary is left out: No
// space left on device"), and the exit code stays the run's; before, the
// run fails ("PROGRAM: stdout cannot be written: Bad file descriptor", exit
// code 1, or the failing run's own code).
#pragma once

namespace zktools {

// Runs body(argc, argv) and returns its exit code, or 1 as above (also when
// a closed standard stream cannot be taken with /dev/null). An
// interrupt watch the program started is ended first (endInterruptWatch,
// interrupt_cleanup.h): a signal that came before the end, or comes until
// the process has exited, ends it by that signal.
int runMain(const char* program, int (*body)(int, char**), int argc, char** argv);

// Marks the output of the run in runMain as in place; `code` is the exit
// code the run has earned (0, or a cancel's).
void outputInPlace(int code = 0);

} // namespace zktools
