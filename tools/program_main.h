// The top of every program's main: what reaches it as an exception ends the
// program with a message and exit code 1, never with an abort.
//
// Memory that runs out on the main thread (std::bad_alloc, or an
// ExceptionMsg of the library's pools and sequences saying an allocation
// failed) prints "PROGRAM: out of memory"; any other exception prints
// "PROGRAM: " and its text. Worker threads report their own failures
// through the calls that run them.
#pragma once

namespace zktools {

// Runs body(argc, argv) and returns its exit code, or 1 as above.
int runMain(const char* program, int (*body)(int, char**), int argc, char** argv);

} // namespace zktools
