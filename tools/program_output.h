// The programs' results on stdout (zkinfo's rows, the writers' summaries),
// and the look at stdout before a program ends.
//
// A write to stdout can fail (a full device, a pipe whose reader is gone
// while SIGPIPE is ignored, a stream that was closed at the start and is
// held by /dev/null, standard_streams.h): the C library then drops what it
// held and the program runs on. These calls keep the system's reason of the
// first write that failed, so that the end can say it; nothing else is done
// on a write that works.
#pragma once

#include <string>

#include "foundation/printf_format.h"

namespace zktools {

// printf to stdout.
void printOutput(const char* format, ...) ZK_PRINTF_FORMAT(1, 2);

// `text` to stdout, byte for byte.
void writeOutput(const std::string& text);

// Writes out what stdout still holds and looks at its error state: 0 when
// everything printed reached it, or the reason of the first write that
// failed (EIO when a write that did not go through these calls failed and
// left nothing to write out). Allocates nothing.
int outputFailure();

} // namespace zktools
