// PStreamList: a read walks the sub-streams' sizes to the one that holds the
// position, seeks it there and reads on through the following ones.
#include "foundation/streams/stream_list.h"

#include <algorithm>

int PStreamList::add(PStream* stream) {
    if (stream)
        streams_.append(stream);
    return 0;
}

int PStreamList::open() {
    position_ = 0;
    // Sub-streams open from last to first. A failure returns at once without closing those already
    // opened, and openCount_ rises only when all succeeded.
    for (int i = streams_.count - 1; i >= 0; --i) {
        const int result = streams_[i]->open();
        if (result != 0)
            return result;
    }
    ++openCount_;
    return 0;
}

int PStreamList::close() {
    position_ = 0;
    for (int i = streams_.count - 1; i >= 0; --i) {
        const int result = streams_[i]->close();
        if (result != 0)
            return result;
    }
    // This is reached only when every sub-stream closed; after a failure the position is reset but
    // the count is not.
    --openCount_;
    return 0;
}

int PStreamList::flush() {
    return 0;
}

// Only an empty write succeeds, so the list never takes bytes.
int PStreamList::write(const void*, int size, int* written) {
    if (written)
        *written = 0;
    return size == 0 ? 0 : -1;
}

int PStreamList::writeString(const char* text) {
    return text && !*text ? 0 : -1;
}

int PStreamList::read(void* buffer, int size, int* readCount) {
    int scratch = 0;
    if (!readCount)
        readCount = &scratch;
    *readCount = 0;
    if (size < 0 || (size > 0 && !buffer))
        return -1;
    char* dst = static_cast<char*>(buffer);
    int left = size;
    int64_t start = 0;  // list position of the current sub-stream's first byte
    for (int i = 0; i < streams_.count && left > 0; ++i) {
        const int64_t length = streams_[i]->size();
        if (length < 0)
            return -1;
        // Sub-streams wholly before the position are skipped. With sizes 10 and 20 at position 15,
        // the first is passed, start becomes 10 and the second is sought to 5.
        if (position_ >= start + length) {
            start += length;
            continue;
        }
        PStream* s = streams_[i];
        const int result = s->seek(position_ - start);
        if (result != 0)
            return result;
        // A read goes no further than this sub-stream's end, so a longer request continues in the
        // next one, which is then sought to 0.
        const int want = static_cast<int>(std::min<int64_t>(left, start + length - position_));
        int got = 0;
        const int readResult = s->read(dst, want, &got);
        got = std::max(0, std::min(got, want));
        dst += got;
        left -= got;
        position_ += got;
        *readCount += got;
        if (readResult != 0)
            return readResult;
        if (got < want)
            return 0;  // the sub-stream held less than it said
        start += length;
    }
    // This is reached when the request is filled or the sub-streams run out, so a position past
    // the end yields 0 bytes and 0.
    return 0;
}

int PStreamList::seek(int64_t position) {
    if (position < 0)
        return -1;
    position_ = position;
    return 0;
}

int PStreamList::seekRelative(int64_t offset) {
    // A move that would overflow is refused; a negative result is clamped to 0 below.
    if (offset > 0 && position_ > INT64_MAX - offset)
        return -1;
    position_ = std::max<int64_t>(0, position_ + offset);
    return 0;
}

int PStreamList::seekFromEnd(int64_t offset) {
    const int64_t total = size();
    if (total < 0 || offset < 0 || offset >= total)
        return -1;
    // With size 30, offset 0 gives 29 and offset 29 gives 0.
    position_ = total - offset - 1;
    return 0;
}

int64_t PStreamList::size() {
    int64_t total = 0;
    for (int i = 0; i < streams_.count; ++i) {
        const int64_t length = streams_[i]->size();
        if (length < 0)
            return -1;
        total += length;
    }
    return total;
}

int PStreamList::eof() {
    // A size of -1 makes every position count as the end, since the position is never negative.
    return position_ >= size() ? 1 : 0;
}
