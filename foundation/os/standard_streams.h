// The standard streams held open for the whole run.
//
// A program started with descriptor 0, 1 or 2 closed (`>&-`, `2>&-`) would
// get the first file it opens as that stream: its summary or its messages
// written into a file of its own, or an input it reads standing in for its
// output. holdStandardStreams takes each closed one with /dev/null, opened
// so that using it fails as a closed stream would: 1 and 2 read-only (a
// write fails with EBADF, "Bad file descriptor"), 0 write-only (a read
// fails so). From then on no file the program opens becomes a standard
// stream. Streams that are open are left as they are.
#pragma once

// Call it first in main, before anything is opened. 0, or the reason
// /dev/null could not be opened for a closed stream (the program should
// then end: a file of its own could become that stream).
int holdStandardStreams();
