// Dynamic libraries: loading, symbol lookup and freeing, over dlopen.
//
// loadLib never lets the dynamic loader search for a bare name on its own
// search path: a name without '/' is taken relative to the current folder,
// like any other relative path.
#pragma once

#include "foundation/core/error.h"

typedef void* LibHandle;

// Loads the library (symbols resolved at once, kept local to it). On failure
// returns null and sets out to one record {source "loadLib", code errno or
// -1, "LoadLibrary failed (%i): %s" with that code and the loader's message}.
LibHandle loadLib(const char* fileName, ErrorChain& out);
// Frees a module; false for null or when the loader refuses.
bool freeLib(LibHandle module);
// The address of a symbol of the module, or null.
void* getLibProcAddress(LibHandle module, const char* symbol);
// The loader's message for the last failure of this thread (such as a
// missing symbol), or a fixed text when it has none.
const char* lastLibError();
