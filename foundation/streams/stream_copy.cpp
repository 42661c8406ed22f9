// copyStream moves bytes through one heap buffer of the chunk size; the
// buffer is freed on every way out.
#include "foundation/streams/stream_copy.h"

#include <algorithm>
#include <cstring>
#include <memory>

// Null total pointers point at locals, so the loop updates both totals without checks; both are
// zeroed before any early return.
int copyStream(PStream* target, PStream* source, int64_t count, int64_t* readTotal,
               int64_t* writtenTotal, int chunkSize) {
    int64_t scratchRead = 0, scratchWritten = 0;
    if (!readTotal)
        readTotal = &scratchRead;
    if (!writtenTotal)
        writtenTotal = &scratchWritten;
    *readTotal = 0;
    *writtenTotal = 0;
    if (count <= 0)
        return 0;
    if (!target || !source)
        return -1;
    // A chunk size of 0 or less gives 32 KiB, and anything above 32 MiB is cut to 32 MiB.
    const int bufferSize = chunkSize <= 0 ? 0x8000 : std::min(chunkSize, 0x2000000);
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(bufferSize)]);
    int64_t left = count;
    for (;;) {
        const int want = static_cast<int>(std::min<int64_t>(bufferSize, left));
        int got = 0;
        int result = source->read(buffer.get(), want, &got);
        if (result != 0)
            return result;
        // The count is clamped to 0..want, so an out-of-range count from the source never reaches
        // the totals or the write.
        got = std::max(0, std::min(got, want));
        *readTotal += got;
        int written = 0;
        result = got > 0 ? target->write(buffer.get(), got, &written) : 0;
        written = std::max(0, std::min(written, got));
        *writtenTotal += written;
        if (result != 0)
            return result;
        if (written < got)
            return -1;
        left -= written;
        // The copy ends on the count or on a short read. For example, a count of 70000 in 32 KiB
        // passes reads 32768, 32768, then 4464 bytes.
        if (left <= 0 || got < want)
            return 0;
    }
}

char* copyStringEnd(char* target, const char* text) {
    const size_t length = std::strlen(text) + 1;
    std::memcpy(target, text, length);
    return target + length;
}
