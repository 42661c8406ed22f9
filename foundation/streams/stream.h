// Byte streams: the abstract stream that every reader and writer of the
// library works on, and the stream over one file.
//
// Results: an int result is 0 on success, the system's error code (errno)
// when the system fails, or -1 for a failure the stream detects itself (a
// short length field, a text too long for its buffer, an unsupported
// operation, a failed flush). Positions and sizes are signed 64-bit and -1 on
// failure. Every transfer reports the bytes it moved, also when it fails;
// out-parameters for counts may be null.
#pragma once

#include "foundation/os/mapped_inputs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TemporaryFileGateLookup;

class PStream {
public:
    virtual ~PStream() = default;

    virtual int open() = 0;
    virtual int close() = 0;
    virtual int flush() = 0;
    virtual int write(const void* data, int size, int* written) = 0;
    // Writes the text's bytes, without the terminating zero, in one write.
    virtual int writeString(const char* text) = 0;
    // Short block: a little-endian uint16 length and that many bytes.
    virtual int writeShortBlock(const void* data, uint16_t length, int* written);
    // A read that reaches the end succeeds with a smaller count (0 at the end).
    virtual int read(void* buffer, int size, int* readCount) = 0;
    // The buffer must hold the stored length (up to 65535 bytes).
    virtual int readShortBlock(void* buffer, uint16_t* length, int* readCount);
    // *capacity: the buffer's size in bytes on entry, the text's length on
    // success. A text that leaves no room for its terminator gives -1 (its
    // length field has then been consumed).
    virtual int readShortString(char* buffer, uint16_t* capacity, int* readCount);
    virtual int seek(int64_t position) = 0;
    virtual int seekRelative(int64_t offset) = 0;
    virtual int seekFromEnd(int64_t offset) = 0;
    virtual int64_t size() = 0;
    // Cuts the stream at the current position; -1 where not supported.
    virtual int truncate();
    virtual int64_t tell() = 0;
    // 1 at or past the end, else 0.
    virtual int eof() = 0;
    virtual int openCount() = 0;

protected:
    PStream() = default;
    PStream(const PStream&) = default;
    PStream& operator=(const PStream&) = default;
};

// Stream over one file. File names are UTF-8 byte strings, handed to the
// system unchanged.
//
// Writes are buffered so that many small writes (headers, counts) do not each
// cost a system call; blocks too large for the buffer go out together with
// what is buffered in one gathered write. The buffer is written out before a
// seek, a read, a size query, a truncation, a flush and a close, and tell
// counts it in, so every position and size is what an unbuffered stream would
// report. A failure to write buffered bytes is reported by the operation that
// tried (and again by flush and close while the bytes remain unwritten);
// close reports it even though it releases the file.
//
// A regular file opened for reading only is read ahead: a read that the
// read-ahead buffer cannot serve fills it with one system call at the
// position (reads larger than the buffer go straight into the caller's
// memory), and seek, tell, size and eof are answered without a system call.
// Any other regular file keeps its descriptor's offset as its reads, writes
// and seeks move it, so tell costs no system call there either.
// Its size is taken once, when it opens: a file that grows or shrinks while
// it is open reads as what the system then hands out (a short read where it
// shrank), with size and eof as they were at the open. Such a file is also
// recorded as an input while it is open (ReadInputRecord, mapped_inputs.h),
// with the end of its furthest read, so that a program at its success point
// (endIfInputsChanged) knows whether it was cut shorter while it was read.
class PFileStream : public PStream {
public:
    // Access bits.
    static constexpr int ACCESS_READ = static_cast<int>(0x80000000u);
    static constexpr int ACCESS_WRITE = 0x40000000;
    static constexpr int ACCESS_READ_WRITE = static_cast<int>(0xC0000000u);
    // Share modes (kept for callers; files are not locked on this system).
    static constexpr int SHARE_READ = 1;
    // Mode bits. For open(): mode & 3 is 2 (open or make), 3 (make empty),
    // 0 or 1 (open existing). For create(): mode & 3 is 1 (open or make, then
    // append at the end), else make empty. Bit 4 (open only): sequential
    // access hint. Bit 8: write through to the device.
    static constexpr int MODE_SEQUENTIAL = 4;
    static constexpr int MODE_WRITE_THROUGH = 8;

    PFileStream();
    ~PFileStream() override;
    PFileStream(const PFileStream&) = delete;
    PFileStream& operator=(const PFileStream&) = delete;

    int open() override;
    int close() override;
    int flush() override;
    int write(const void* data, int size, int* written) override;
    int writeString(const char* text) override;
    int read(void* buffer, int size, int* readCount) override;
    int seek(int64_t position) override;
    int seekRelative(int64_t offset) override;
    int seekFromEnd(int64_t offset) override;
    int64_t size() override;
    int truncate() override;
    int64_t tell() override;
    int eof() override;
    int openCount() override;

    // setParams followed by open (not tried when setParams fails).
    virtual int openFile(const char* name, int access, int share, int mode);
    // Size of the named file, whether or not this stream is open; -1 when
    // there is no such file.
    virtual int64_t fileSize(const char* name);
    // Stores a copy of the name (null: none) and the parameters of open();
    // opens nothing. 0, or ENOMEM when no copy can be made (nothing changed).
    virtual int setParams(const char* name, int access, int share, int mode);
    // Opens the file for reading and writing whatever the stored parameters
    // say; a non-null name replaces the stored one. See the mode bits above.
    virtual int create(const char* name, int mode);

    // Creates a new, empty file under a unique name starting with
    // temporaryFilePrefix in the folder of the file that writing `target`
    // writes (resolveOutputTarget: the folder of the file a symbolic link
    // leads to; a link to nothing gives ENOENT and makes nothing),
    // exclusively and with the permissions of any new file, and opens it for
    // reading and writing. The stream keeps the name (fileName()). Meant for
    // writing a file's new content beside it and then replacing the file
    // with replaceFile, so that a failed write never harms the old one. The
    // file is made while the process's temporary-file gate is passed
    // (temporary_file_gate.h), so an interrupt's clean-up knows its folder;
    // a gate that cannot be passed gives the system's reason and makes
    // nothing. No lock another process can take is waited for.
    virtual int createTemporaryFor(const char* target);
    // The same with the process's temporary-file gate as `lookup` found it
    // (a run that makes many temporary files looks for it once).
    int createTemporaryFor(const char* target, TemporaryFileGateLookup& lookup);
    // With false, flush hands the buffered bytes to the system but does not
    // wait for the device: for a temporary file that is made durable as a
    // whole (syncFiles) before it replaces anything. True on a new stream.
    void setFlushSyncs(bool syncs) { flushSyncs_ = syncs; }
    // The stored file name, or null.
    const char* fileName() const { return fileName_; }
    // The error code of the last failed system call on the open file (a
    // write, a flush to the device, a close), 0 when none failed: the reason
    // behind a -1 result.
    int lastSystemError() const { return lastSystemError_; }

    // Size of the write buffer in bytes.
    static constexpr int BUFFER_SIZE = 256 * 1024;
    // Size of the read-ahead buffer in bytes.
    static constexpr int READ_AHEAD_SIZE = 64 * 1024;

private:
    int openWith(int flags, bool sequential, bool append);
    int makeTemporaryFor(const char* target, TemporaryFileGateLookup* lookup);
    int writeOut(const char* data, int size, int* dataWritten);
    int drain();
    int readAhead(char* out, int size, int* readCount);
    int readAt(int64_t position, char* out, int size, int* readCount);
    int seekReadOnly(int64_t position);
    int seekFile(int64_t offset, int whence);

    int openCount_ = 0;
    char* fileName_ = nullptr;
    int access_ = ACCESS_READ_WRITE;
    int share_ = SHARE_READ;
    int mode_ = 2;
    int file_ = -1;
    bool writable_ = false;
    char* buffer_ = nullptr;
    int bufferUsed_ = 0;
    int lastSystemError_ = 0;
    bool flushSyncs_ = true;
    // Read-ahead state of a regular file opened for reading only.
    bool readOnlyFile_ = false;
    char* ahead_ = nullptr;   // READ_AHEAD_SIZE bytes, made at the first read
    int64_t position_ = 0;    // the stream's position
    int64_t size_ = 0;        // the file's size at the open
    // The descriptor's offset of any other regular file; -1: ask the system.
    int64_t offset_ = -1;
    int64_t aheadStart_ = 0;  // file position of the buffer's first byte
    int aheadBytes_ = 0;      // bytes of the file in the buffer
    ReadInputRecord input_;   // a read-only regular file, while open
};

// What a file name names: 0 nothing (or nothing that can be examined), 1 a
// regular file, 2 a folder, 3 anything else (a device, a pipe, a socket).
// Symbolic links are followed.
int fileKind(const char* name);
// What a name that is neither a regular file nor a folder names, as messages
// say it: "a device", "a pipe" or "a socket"; null for a regular file, a
// folder or nothing. Symbolic links are followed.
const char* specialFileKind(const char* name);

// A file that has lost its name and is kept by this hold alone: the system
// frees its blocks only when the hold is released. replaceFile hands one out
// for the file it replaced, so that the freeing, on some devices a wait for
// the device of its own, can be done for many files side by side or on
// another thread. Holds nothing that another process could wait for. Cannot
// be copied; moving hands the file on.
class ReplacedFileHold {
public:
    ReplacedFileHold() = default;
    ~ReplacedFileHold() { release(); }
    ReplacedFileHold(ReplacedFileHold&& other) noexcept : file_(other.file_) { other.file_ = -1; }
    ReplacedFileHold& operator=(ReplacedFileHold&& other) noexcept;
    ReplacedFileHold(const ReplacedFileHold&) = delete;
    ReplacedFileHold& operator=(const ReplacedFileHold&) = delete;

    // Lets the file go (its blocks are freed now); nothing when none is held.
    void release();
    // True while a file is held.
    bool holds() const { return file_ >= 0; }

private:
    friend int replaceFile(const char* temporary, const char* target, ReplacedFileHold* replaced);
    int file_ = -1;
};

// Replaces the file that writing `target` writes (resolveOutputTarget: the
// file a symbolic link leads to; never the link itself) by the file
// `temporary` in one step: 0, or the system's error code. Both lie in one
// folder (see PFileStream::createTemporaryFor). With `replaced`, the file
// that had the name (if any) is kept in it instead of being freed in the
// call; a file that cannot be held is freed in the call as without it.
int replaceFile(const char* temporary, const char* target, ReplacedFileHold* replaced = nullptr);

// Removes a file: 0, or the system's error code.
int removeFile(const char* name);

// Makes the complete, closed files `names` durable together: the device is
// given all their bytes before the first wait, so the waits overlap (one
// after the other, each file would wait for a commit of its own). 0, or the
// system's error code with *failed (when given) the index of the file that
// could not be opened or synchronised. Files that cannot be synchronised
// (on a file system without the call) count as done, as for flush.
int syncFiles(const std::vector<std::string>& names, size_t* failed = nullptr);

// Makes the folder's entries (a file renamed into it) durable: 0, or the
// system's error code; a folder that cannot be synchronised counts as done.
int syncFolder(const char* folder);
