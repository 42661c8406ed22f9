// A read-only stream over a list of sub-streams taken back to back in list
// order: its size is the sum of theirs and a read runs on from one sub-stream
// into the next. The sub-streams are not owned; each must answer size() and
// seek() for the list to find and position the one that holds a byte.
// Writes of one byte or more are refused with -1 (count 0).
#pragma once

#include "foundation/streams/stream.h"
#include "foundation/core/table.h"

#include <cstdint>

class PStreamList : public PStream {
public:
    PStreamList() : streams_(kGrowthStep) {}
    PStreamList(const PStreamList&) = delete;
    PStreamList& operator=(const PStreamList&) = delete;

    // Appends a sub-stream (null is ignored). Always 0.
    int add(PStream* stream);
    int count() const { return streams_.count; }

    // Position 0, then opens (closes) the sub-streams from the last to the
    // first, stopping at the first failure and returning its result.
    int open() override;
    int close() override;
    int flush() override;
    int write(const void* data, int size, int* written) override;
    int writeString(const char* text) override;
    // Reads up to size bytes from the position on, across sub-streams; a
    // read at or past the end gives 0 bytes and 0. A sub-stream's failure is
    // returned with the bytes read before it counted.
    int read(void* buffer, int size, int* readCount) override;
    // Any position from 0 up; past the end reads give nothing.
    int seek(int64_t position) override;
    // Position + offset, but not below 0.
    int seekRelative(int64_t offset) override;
    // Offset 0 is the last byte: position = size - offset - 1, for
    // 0 <= offset < size; -1 otherwise.
    int seekFromEnd(int64_t offset) override;
    // The sum of the sub-streams' sizes; -1 when one of them cannot tell.
    int64_t size() override;
    int64_t tell() override { return position_; }
    int eof() override;
    int openCount() override { return openCount_; }

private:
    static constexpr int kGrowthStep = 16;

    int openCount_ = 0;
    Table<PStream*> streams_;
    int64_t position_ = 0;
};
