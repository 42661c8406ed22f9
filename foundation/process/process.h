// This process: its id, command line, program file, memory in use and
// environment changes.
//
// None of these throws or logs; failures are results.
#pragma once

#include "foundation/core/charstring.h"

#include <cstdint>

int getProcessId();

// The command line: the arguments joined by blanks, those holding a blank, a
// tab or a quote (or empty) in double quotes with inner quotes and
// backslashes before them escaped by a backslash. Null when it cannot be read.
CharString commandLine();

// The file name of the main program of process pid (0 = this process),
// terminated, in buf (size bytes). False, with an empty text, when the
// process cannot be examined or the name does not fit (a cut name would name
// another file).
bool moduleFileName(char* buf, int size, int pid = 0);
// The folder of this process's program, with its trailing '/'.
bool moduleDir(char* buf, int size);

// Resident memory of this process in MB (bytes >> 20); -1 when it cannot be read.
int64_t workingSetMB();
// "Working set: %lld MB" in buf; false for a size below 1, a failed query or a
// text that does not fit.
bool workingSetText(char* buf, int size);

// Sets an environment variable of this process (a null value sets it empty)
// and returns 0 or the error number (EINVAL for a name holding '='); -1 for a
// null or empty name.
// Process-wide: call it only while no other thread reads or changes the
// environment (getenv, expandEnvVars, the C library's locale and time
// functions) - never from worker threads.
int setEnvVar(const char* name, const char* value);
