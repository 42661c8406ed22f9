// Frame-range parsing and the frame list.
//
// Membership: a short list is searched linearly; from kLinearLimit frames on,
// an open-addressing set answers, so adding a range that overlaps a long list
// stays linear in the frames added instead of quadratic.
#include "foundation/text/framelist.h"

#include <climits>
#include <cstring>
#include <utility>

namespace {

constexpr int kLinearLimit = 32;

constexpr int32_t kEmpty = INT_MIN;

// Runs of 16 consecutive frames share a scattered block of slots: ranges stay
// cache-friendly, and strided ranges still spread over the table.
size_t slotHash(int32_t frame, size_t mask) {
    const uint64_t block = uint64_t(uint32_t(frame) >> 4) * 0x9E3779B97F4A7C15ull;
    return size_t(((block >> 28) << 4) | (uint32_t(frame) & 15u)) & mask;
}

}  // namespace

bool FrameList::contains(int frame) const {
    if (frames.count == 0 || frame > maxFrame)
        return false;
    if (frame == maxFrame)
        return true;
    if (index_.empty()) {
        for (int i = 0; i < frames.count; ++i)
            if (frames[i] == frame)
                return true;
        return false;
    }
    if (frame == kEmpty)
        return hasIntMin_;
    const size_t mask = index_.size() - 1;
    for (size_t s = slotHash(frame, mask);; s = (s + 1) & mask) {
        if (index_[s] == frame)
            return true;
        if (index_[s] == kEmpty)
            return false;
    }
}

void FrameList::indexFrame(int frame) {
    if (frame == kEmpty) {
        hasIntMin_ = true;
        return;
    }
    const size_t mask = index_.size() - 1;
    size_t s = slotHash(frame, mask);
    while (index_[s] != kEmpty)
        s = (s + 1) & mask;
    index_[s] = frame;
}

void FrameList::rebuildIndex(size_t slots) {
    index_.assign(slots, kEmpty);
    hasIntMin_ = false;
    for (int i = 0; i < frames.count; ++i)
        indexFrame(frames[i]);
}

void FrameList::append(int frame) {
    if (frames.count == 0 || frame > maxFrame)
        maxFrame = frame;
    frames.setCount(frames.count + 1);
    frames[frames.count - 1] = frame;
    if (index_.empty()) {
        if (frames.count > kLinearLimit)
            rebuildIndex(256);
        return;
    }
    // Keep the load at or below one half.
    if (size_t(frames.count) * 2 > index_.size())
        rebuildIndex(index_.size() * 2);
    else
        indexFrame(frame);
}

void FrameList::add(int frame) {
    if (!contains(frame))
        append(frame);
}

bool FrameList::addRange(int first, int last, int step) {
    if (step < 1 || first > last)
        return false;
    const int64_t count = (int64_t(last) - first) / step + 1;
    if (frames.count + count > maxCount)
        return false;
    // 64-bit frame counter: a range ending near INT_MAX must not wrap.
    for (int64_t f = first; f <= last; f += step)
        add(int(f));
    return true;
}

void FrameList::clear() {
    frames.freeMem();
    maxFrame = 0;
    index_.clear();
    index_.shrink_to_fit();
    hasIntMin_ = false;
}

bool isCharIn(char c, const char* chars, int count) {
    if (c == 0)
        return true;
    for (int i = 0; i < count && chars; ++i)
        if (chars[i] == c)
            return true;
    return false;
}

namespace {

// Reads [sign] digits at *p. Returns false when no digit follows (p is left
// behind any sign). overflow is set when the number leaves the int range.
bool readNumber(const char*& p, int& value, bool& overflow) {
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9')
        return false;
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        if (magnitude <= int64_t(INT_MAX) + 1)
            magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    const int64_t v = negative ? -magnitude : magnitude;
    if (v > INT_MAX || v < INT_MIN) {
        overflow = true;
        value = 0;
    } else {
        value = int(v);
    }
    return true;
}

ErrorChain& frameError(ErrorChain& out, const char* fmt, const char* item) {
    return makeError(out, nullptr, -1, fmt, item);
}

// Adds one frame of an item; false when the frame is new and the list
// already holds maxCount frames (a range is held to the same limit).
bool addSingle(FrameList& list, int frame) {
    if (list.contains(frame))
        return true;
    if (list.frames.count >= list.maxCount)
        return false;
    list.add(frame);
    return true;
}

}  // namespace

ErrorChain& parseFrameRange(ErrorChain& out, const char* item, FrameList& list) {
    out.release();
    if (!item)
        item = "";
    const char* p = item;
    int first = 0, last = 0, step = 1;
    bool overflow = false;
    const bool haveFirst = readNumber(p, first, overflow);
    if (*p != '-') {
        if (!haveFirst)
            return makeError(out, nullptr, -1, "No frame number specified");
        if (overflow)
            return frameError(out, "Frame number out of range in frame range \"%s\"", item);
        if (!addSingle(list, first))
            return frameError(out, "Too many frames in frame range \"%s\"", item);
        return out;
    }
    ++p;
    const bool haveLast = readNumber(p, last, overflow);
    if (haveLast && *p == ',') {
        ++p;
        int parsedStep = 1;
        if (readNumber(p, parsedStep, overflow))
            step = parsedStep;
    }
    if (!haveFirst || !haveLast)
        return makeError(out, nullptr, -1, "Error in frame range");
    if (overflow)
        return frameError(out, "Frame number out of range in frame range \"%s\"", item);
    if (first > last) {
        std::swap(first, last);
        if (step == INT_MIN)
            return frameError(out, "Frame number out of range in frame range \"%s\"", item);
        step = -step;
    }
    if (step == 0) {
        if (first == last) {
            if (!addSingle(list, first))
                return frameError(out, "Too many frames in frame range \"%s\"", item);
            return out;
        }
        return frameError(out,
                          "Frame increment cannot be 0 if start and end frames are different in "
                          "frame range \"%s\"",
                          item);
    }
    if (step < 0)
        return frameError(out, "Wrong sign for frame increment in frame range \"%s\"", item);
    if (first == last) {
        if (!addSingle(list, first))
            return frameError(out, "Too many frames in frame range \"%s\"", item);
        return out;
    }
    if (!list.addRange(first, last, step))
        return frameError(out, "Too many frames in frame range \"%s\"", item);
    return out;
}

ErrorChain& parseFrameRanges(ErrorChain& out, const char* text, FrameList& list) {
    out.release();
    if (!text)
        return out;
    char item[kMaxFrameItemLength + 1];
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, ';');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        if (len > size_t(kMaxFrameItemLength))
            return makeError(out, nullptr, -1, "Frame range is longer than %d characters",
                             kMaxFrameItemLength);
        std::memcpy(item, p, len);
        item[len] = 0;
        if (parseFrameRange(out, item, list).isError())
            return out;
        if (!end)
            break;
        p = end + 1;
    }
    return out;
}
