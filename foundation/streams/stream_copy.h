// Copying between streams, and a small text helper kept with it.
#pragma once

#include "foundation/streams/stream.h"

#include <cstdint>

// Copies up to count bytes from source's position to target's position in
// passes of chunkSize bytes (0 or less: 32 KiB; at most 32 MiB). A short read
// ends the copy after its bytes are written. Returns 0, or the first failing
// read's or write's result; a write that takes fewer bytes than it was given
// is a failure (-1). *readTotal and *writtenTotal (either may be null)
// receive the bytes read and written, also on failure.
int copyStream(PStream* target, PStream* source, int64_t count, int64_t* readTotal,
               int64_t* writtenTotal, int chunkSize);

// Copies text with its terminator to target and returns the address just
// past the copied terminator.
char* copyStringEnd(char* target, const char* text);
