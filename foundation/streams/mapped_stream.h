// Streams over memory-mapped views of a file.
//
// FileMapping holds one open file; createView maps a byte range of it and
// returns a PMMFileStream over that range. A view keeps its own mapping: it
// stays valid after the FileMapping is closed or destroyed, until the view
// itself is closed or deleted (releaseView). mapWholeFile does both steps for
// the common case of reading a whole file and hands back a shared owner.
//
// Access: a mapping opened without ACCESS_WRITE gives read-only views, whose
// writes return -1 and leave the bytes alone. Views of a writable mapping
// write through to the file (shared with every other mapping of it). The
// share flag is accepted for callers but files are not locked on this system.
//
// Bounds: a view must lie inside the file as it is when the view is made
// (checked by createView); every read and write goes through the view's own
// bounds, all or nothing. A file of size 0 gives an empty view (no bytes;
// reads of 1 byte or more fail with -1).
//
// Shrinking a file while a view of it is mapped: touching the pages past
// the new end stops the thread with SIGBUS. Every view is recorded as a
// mapped input (mapped_inputs.h) with the file's name and identity, so a program that
// catches such faults (catchMappedInputFaults) ends with "NAME changed while
// it was read" instead of the bare signal.
//
// Results follow PStream (stream.h): 0 on success, errno where the system
// failed, -1 for what the stream detects itself.
#pragma once

#include "foundation/os/mapped_inputs.h"
#include "foundation/streams/stream.h"

#include <cstdint>
#include <memory>
#include <string>

class PMMFileStream;

class FileMapping {
public:
    FileMapping() = default;
    ~FileMapping() { close(); }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // Opens an existing file (UTF-8 name) with PFileStream access bits;
    // closes what was open first. Without ACCESS_WRITE the views are
    // read-only. Returns 0, or errno when the file cannot be opened (the
    // mapping is then closed).
    int open(const char* name, int access, bool shared);
    bool isOpen() const { return file_ >= 0; }
    void close();
    bool isReadOnly() const { return readOnly_; }
    // The file's size now; -1 when not open or when the system cannot tell.
    int64_t fileSize() const;

    // A new stream over bytes [offset, offset + length) of the file, or null
    // when the mapping is not open, the range is negative or reaches past
    // the end of the file, or the system cannot map it; *error (when given)
    // is then errno where the system failed (ENOMEM: memory, or address
    // space, ran out), else -1, and 0 with a stream.
    PMMFileStream* createView(int64_t offset, int64_t length, int* error = nullptr);
    // Deletes a view made by createView (null is ignored).
    static void releaseView(PMMFileStream* view);

private:
    int file_ = -1;
    bool readOnly_ = true;
    std::string name_;  // as opened, for the views' records
};

// Maps the whole named file read-only. Null on failure, with *error (when
// given) set to errno (of the open or of the mapping: ENOMEM when memory
// runs out) or -1; the view outlives every other handle on the file.
std::shared_ptr<PMMFileStream> mapWholeFile(const char* name, int* error = nullptr);

class PMMFileStream : public PFileStream {
public:
    ~PMMFileStream() override;

    // 0 when a view is mapped, else -1; opens nothing.
    int open() override;
    // Flushes and unmaps the view; 0 without a view.
    int close() override;
    // Writes changed pages of the view to the file; -1 without a view.
    int flush() override;
    // All or nothing: -1 (count 0) without a view, for a negative size, a
    // read-only view (write) or a transfer past the end of the view.
    int write(const void* data, int size, int* written) override;
    int read(void* buffer, int size, int* readCount) override;
    // Positions 0 .. length - 1; seekFromEnd(0) reaches the end itself.
    int seek(int64_t position) override;
    int seekRelative(int64_t offset) override;
    // Position = length - offset, for 0 <= offset <= length.
    int seekFromEnd(int64_t offset) override;
    int64_t size() override;
    int truncate() override;
    int64_t tell() override;
    // 1 without a view or at the end.
    int eof() override;
    int openCount() override;
    // Views are made by FileMapping only.
    int64_t fileSize(const char* name) override;
    int create(const char* name, int mode) override;

    // The view's first byte (null without a view; a valid address of no
    // bytes for an empty view) and its length in bytes.
    const char* data() const { return view_ ? view_ + offsetInView_ : nullptr; }
    int64_t length() const { return length_; }

private:
    friend class FileMapping;
    PMMFileStream() = default;
    // Maps [offset, offset + length) of the open file `name`, and records
    // the mapping; 0 or errno.
    int map(int file, const std::string& name, int64_t offset, int64_t length, bool readOnly);
    int unmap();

    char* view_ = nullptr;          // base of the mapped pages
    int64_t mappedBytes_ = 0;       // bytes mapped at view_ (0 for an empty view)
    int64_t position_ = 0;          // 0 .. length_
    int64_t offsetInView_ = 0;      // bytes between view_ and the stream's first byte
    int64_t length_ = 0;
    bool readOnly_ = true;
    int openCount_ = 0;
    MappedInputRecord record_;  // while mapped
};
