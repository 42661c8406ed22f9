// Frame numbers named by text, such as "1-10,2;15;20-30": a ";"-separated
// list of items, each a single frame or a range with an optional increment.
//
// Item grammar (every number decimal, within the 32-bit signed range):
//   [sign] first
//   [sign] first "-" [sign] last [ "," [sign] step ]
// sign is '+' or '-'. Reading stops at the first character that does not fit;
// the rest of the item is ignored ("7abc" is frame 7). A "," without digits
// keeps the step at 1. first > last swaps the two and inverts the step, so a
// range written from high to low needs a negative step ("10-1,-3" gives 1, 4,
// 7, 10) and its frames come out ascending.
//
// Errors are one ErrorRecord without source and with code -1:
//   "No frame number specified"       an item without a first number (also an
//                                     empty item inside the list)
//   "Error in frame range"            a range without a first or last number
//   "Frame increment cannot be 0 if start and end frames are different in
//    frame range \"<item>\""
//   "Wrong sign for frame increment in frame range \"<item>\""
//   "Frame number out of range in frame range \"<item>\""     (beyond 32 bits)
//   "Too many frames in frame range \"<item>\""  (the list would pass
//                                     its maxCount frames)
//   "Frame range is longer than 511 characters"
// The first error stops the parse; the frames of earlier items stay.
#pragma once

#include "foundation/core/error.h"
#include "foundation/core/table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The most frames a list takes by default: an item (a range or a single
// frame) that would take the list past its limit is refused before anything
// of it is appended.
constexpr int64_t kMaxFrameListCount = 10000000;
// The longest item, in characters.
constexpr int kMaxFrameItemLength = 511;

// Frame numbers in insertion order, each once.
class FrameList {
public:
    Table<int> frames;  // in insertion order, no frame twice
    int maxFrame = 0;   // largest frame added; meaningful once frames is not empty
    int64_t maxCount = kMaxFrameListCount;  // limit of addRange and of the parser

    // Appends frame unless the list holds it already.
    void add(int frame);
    // Adds first, first + step, ... up to last (included), each unless present.
    // Does nothing and returns false for a step below 1, first > last, or when
    // the range's frame count would take the list past maxCount.
    bool addRange(int first, int last, int step);
    // Empties the list.
    void clear();

    bool contains(int frame) const;

private:
    void append(int frame);
    void indexFrame(int frame);
    void rebuildIndex(size_t slots);

    // Open-addressing set of the frames, kept once the list outgrows a short
    // linear search; INT_MIN marks an empty slot, so that frame is kept aside.
    std::vector<int32_t> index_;
    bool hasIntMin_ = false;
};

// Parses a ";"-separated list (an empty text adds nothing; one ";" after the
// last item is allowed). Returns out: empty on success, else the first error.
ErrorChain& parseFrameRanges(ErrorChain& out, const char* text, FrameList& list);
// Parses one item (no ";") and adds its frames.
ErrorChain& parseFrameRange(ErrorChain& out, const char* item, FrameList& list);

// True when c equals one of the first count chars of chars, or is the NUL char.
bool isCharIn(char c, const char* chars, int count);
