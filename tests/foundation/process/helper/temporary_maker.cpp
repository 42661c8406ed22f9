// A second copy of the library for the interrupt helper: a module that
// carries its own foundation, hidden from the program that loads it (as the
// exporter plug-in carries its own), and makes temporary files with it.
#include "foundation/streams/stream.h"

extern "C" __attribute__((visibility("default"))) int zkMakeTemporaryFile(const char* target)
{
    PFileStream temporary;
    return temporary.createTemporaryFor(target);
}
