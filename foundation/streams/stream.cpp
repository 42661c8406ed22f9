// The stream's short-block helpers and the file stream over POSIX file
// descriptors. System calls are retried on EINTR and partial transfers are
// continued until done, at the end of the file, or on an error; errno is the
// error code passed on.
#include "foundation/streams/stream.h"

#include "foundation/os/output_files.h"
#include "foundation/os/temporary_file_gate.h"
#include "foundation/text/printable_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// PStream

int PStream::writeShortBlock(const void* data, uint16_t length, int* written) {
    int scratch = 0;
    if (!written)
        written = &scratch;
    const unsigned char header[2] = {static_cast<unsigned char>(length & 0xFF),
                                     static_cast<unsigned char>(length >> 8)};
    int count = 0;
    int result = write(header, 2, &count);
    *written = count;
    if (result != 0)
        return result;
    if (count < 2)
        return -1;
    if (length == 0)
        return 0;
    count = 0;
    result = write(data, length, &count);
    *written = count + 2;
    return result;
}

namespace {

// Reads the little-endian length field of a short block into *length. Returns
// 0, the read's error, or -1 when fewer than 2 bytes came; *readCount holds
// the bytes read.
int readLengthField(PStream& stream, int* length, int* readCount) {
    unsigned char header[2];
    int count = 0;
    const int result = stream.read(header, 2, &count);
    *readCount = count;
    if (result != 0)
        return result;
    if (count < 2)
        return -1;
    *length = header[0] | (header[1] << 8);
    return 0;
}

}  // namespace

int PStream::readShortBlock(void* buffer, uint16_t* length, int* readCount) {
    int scratch = 0;
    if (!readCount)
        readCount = &scratch;
    *length = 0;
    int stored = 0;
    int result = readLengthField(*this, &stored, readCount);
    if (result != 0 || stored == 0)
        return result;
    int count = 0;
    result = read(buffer, stored, &count);
    *readCount = count + 2;
    *length = static_cast<uint16_t>(stored);
    return result;
}

int PStream::readShortString(char* buffer, uint16_t* capacity, int* readCount) {
    int scratch = 0;
    if (!readCount)
        readCount = &scratch;
    const int room = *capacity;
    int stored = 0;
    int result = readLengthField(*this, &stored, readCount);
    if (result != 0)
        return result;
    if (stored == 0) {
        if (room > 0)
            buffer[0] = 0;
        *capacity = 0;
        return 0;
    }
    if (stored > room - 1)
        return -1;
    int count = 0;
    result = read(buffer, stored, &count);
    // Terminate behind the bytes that came, so a short read leaves no
    // unread bytes inside the text.
    buffer[count >= 0 && count <= stored ? count : 0] = 0;
    *readCount = count + 2;
    *capacity = static_cast<uint16_t>(stored);
    return result;
}

int PStream::truncate() {
    return -1;
}

// ---------------------------------------------------------------------------
// PFileStream

namespace {

// fsync: 0, or the system's error code. Devices and pipes cannot be
// synchronised, nor can files on some file systems; their bytes have been
// handed over, which is all that can be done for them.
int syncDescriptor(int fd) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
}

}  // namespace

PFileStream::PFileStream() = default;

PFileStream::~PFileStream() {
    if (file_ >= 0)
        close();  // nobody is left to hear about a failure here
    std::free(fileName_);
    std::free(buffer_);
    std::free(ahead_);
}

int PFileStream::setParams(const char* name, int access, int share, int mode) {
    char* copy = nullptr;
    if (name && !(copy = strdup(name)))
        return ENOMEM;
    std::free(fileName_);
    fileName_ = copy;
    access_ = access;
    share_ = share;
    mode_ = mode;
    return 0;
}

int PFileStream::openFile(const char* name, int access, int share, int mode) {
    if (const int rc = setParams(name, access, share, mode))
        return rc;
    return open();
}

int PFileStream::open() {
    const unsigned access = static_cast<unsigned>(access_);
    const bool canRead = (access & 0x80000000u) != 0;
    const bool canWrite = (access & 0x40000000u) != 0;
    int flags = canWrite ? (canRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (mode_ & 3) {
    case 2: flags |= O_CREAT; break;
    case 3: flags |= O_CREAT | O_TRUNC; break;
    default: break;
    }
    if (mode_ & MODE_WRITE_THROUGH)
        flags |= O_DSYNC;
    return openWith(flags, (mode_ & MODE_SEQUENTIAL) != 0, false);
}

int PFileStream::create(const char* name, int mode) {
    if (name && name != fileName_) {
        char* copy = strdup(name);
        if (!copy)
            return ENOMEM;
        std::free(fileName_);
        fileName_ = copy;
    }
    const bool append = (mode & 3) == 1;
    int flags = O_RDWR | O_CREAT;
    if (!append)
        flags |= O_TRUNC;
    if (mode & MODE_WRITE_THROUGH)
        flags |= O_DSYNC;
    return openWith(flags, false, append);
}

int PFileStream::openWith(int flags, bool sequential, bool append) {
    // A stream that still holds a file closes it first, so that its buffered
    // bytes are written and its descriptor is not lost.
    if (file_ >= 0) {
        const int result = close();
        if (result != 0)
            return result;
    }
    if (!fileName_)
        return ENOENT;
    // A read-only open does not wait for a pipe's writer (a name swapped for
    // a pipe nobody writes to cannot hold the reader up); reads then wait as
    // usual.
    const bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
    int fd;
    do {
        fd = ::open(fileName_, flags | O_CLOEXEC | (readOnly ? O_NONBLOCK : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // A file stream is over a file: a folder is refused (read-only opens of
    // folders succeed on this system).
    struct stat info;
    const bool examined = fstat(fd, &info) == 0;
    if (examined && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    if (readOnly && !(examined && S_ISREG(info.st_mode)))
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const off_t end = append ? ::lseek(fd, 0, SEEK_END) : 0;
    if (end < 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (readOnly && examined && S_ISREG(info.st_mode)) {
        // Made before it is recorded: memory that runs out here fails the
        // open as the name's copy does.
        int recorded = ENOMEM;
        try {
            recorded = input_.record(fd, printableText(fileName_).c_str());
        } catch (const std::bad_alloc&) {
        }
        if (recorded != 0) {
            ::close(fd);
            return recorded;
        }
    }
    if (sequential)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file_ = fd;
    lastSystemError_ = 0;
    writable_ = (flags & O_ACCMODE) != O_RDONLY;
    bufferUsed_ = 0;
    readOnlyFile_ = readOnly && examined && S_ISREG(info.st_mode);
    position_ = 0;
    size_ = readOnlyFile_ ? static_cast<int64_t>(info.st_size) : 0;
    offset_ = !readOnlyFile_ && examined && S_ISREG(info.st_mode) ? static_cast<int64_t>(end) : -1;
    aheadBytes_ = 0;
    ++openCount_;
    return 0;
}

int PFileStream::close() {
    if (file_ < 0)
        return EBADF;
    const int writeResult = drain();
    bufferUsed_ = 0;  // what could not be written is given up with the file
    input_.forget();  // looked at once more while it is open
    int closeResult = 0;
    // The descriptor is released even when close reports an error; it is
    // never closed twice.
    if (::close(file_) != 0 && errno != EINTR) {
        closeResult = errno;
        lastSystemError_ = closeResult;
    }
    file_ = -1;
    writable_ = false;
    readOnlyFile_ = false;
    offset_ = -1;
    aheadBytes_ = 0;
    --openCount_;
    return writeResult != 0 ? writeResult : closeResult;
}

int PFileStream::flush() {
    if (file_ < 0)
        return -1;
    if (drain() != 0)
        return -1;
    if (!flushSyncs_)
        return 0;
    const int result = syncDescriptor(file_);
    if (result != 0) {
        lastSystemError_ = result;
        return -1;
    }
    return 0;
}

// Writes the buffered bytes followed by `size` bytes of `data` with as few
// system calls as possible. Bytes of the buffer that could not be written stay
// in it; *dataWritten counts the bytes of `data` that were written.
int PFileStream::writeOut(const char* data, int size, int* dataWritten) {
    const char* pending = buffer_;
    size_t pendingLeft = static_cast<size_t>(bufferUsed_);
    size_t dataLeft = static_cast<size_t>(size);
    *dataWritten = 0;
    int error = 0;
    while (pendingLeft + dataLeft > 0) {
        struct iovec parts[2];
        int count = 0;
        if (pendingLeft > 0)
            parts[count++] = {const_cast<char*>(pending), pendingLeft};
        if (dataLeft > 0)
            parts[count++] = {const_cast<char*>(data), dataLeft};
        const ssize_t done = ::writev(file_, parts, count);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            lastSystemError_ = error;
            break;
        }
        if (done == 0) {
            error = EIO;
            lastSystemError_ = error;
            break;
        }
        if (offset_ >= 0)
            offset_ += done;
        size_t moved = static_cast<size_t>(done);
        const size_t fromPending = moved < pendingLeft ? moved : pendingLeft;
        pending += fromPending;
        pendingLeft -= fromPending;
        moved -= fromPending;
        data += moved;
        dataLeft -= moved;
        *dataWritten += static_cast<int>(moved);
    }
    if (pendingLeft > 0 && pending != buffer_)
        std::memmove(buffer_, pending, pendingLeft);
    bufferUsed_ = static_cast<int>(pendingLeft);
    return error;
}

int PFileStream::drain() {
    if (bufferUsed_ == 0)
        return 0;
    int unused = 0;
    return writeOut(nullptr, 0, &unused);
}

int PFileStream::write(const void* data, int size, int* written) {
    int scratch = 0;
    if (!written)
        written = &scratch;
    *written = 0;
    if (file_ < 0 || !writable_)
        return EBADF;
    if (size < 0 || (size > 0 && !data))
        return -1;
    if (size == 0)
        return 0;
    if (!buffer_ && size < BUFFER_SIZE)
        buffer_ = static_cast<char*>(std::malloc(BUFFER_SIZE));  // null: unbuffered
    if (buffer_ && size <= BUFFER_SIZE - bufferUsed_) {
        std::memcpy(buffer_ + bufferUsed_, data, static_cast<size_t>(size));
        bufferUsed_ += size;
        *written = size;
        return 0;
    }
    return writeOut(static_cast<const char*>(data), size, written);
}

int PFileStream::writeString(const char* text) {
    if (!text)
        return -1;
    int written = 0;
    return write(text, static_cast<int>(std::strlen(text)), &written);
}

namespace {

// Continues the partial reads of `readSome` (a read(2)-like call given where
// to put the bytes, how many are still wanted and how many came so far) until
// `size` bytes are in `out` or the file ends; 0, or the system error code.
template <class ReadSome>
int readFully(char* out, int size, int* readCount, ReadSome&& readSome) {
    while (*readCount < size) {
        const ssize_t got = readSome(out + *readCount, static_cast<size_t>(size - *readCount), *readCount);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            break;  // end of the file
        *readCount += static_cast<int>(got);
    }
    return 0;
}

} // namespace

int PFileStream::read(void* buffer, int size, int* readCount) {
    int scratch = 0;
    if (!readCount)
        readCount = &scratch;
    *readCount = 0;
    if (file_ < 0)
        return EBADF;
    if (size < 0 || (size > 0 && !buffer))
        return -1;
    if (readOnlyFile_)
        return readAhead(static_cast<char*>(buffer), size, readCount);
    const int result = drain();
    if (result != 0)
        return result;
    return readFully(static_cast<char*>(buffer), size, readCount, [this](char* to, size_t n, int64_t) {
        const ssize_t got = ::read(file_, to, n);
        if (got > 0 && offset_ >= 0)
            offset_ += got;
        return got;
    });
}

// Reads up to `size` bytes at `position` without moving the file's offset,
// continuing partial reads until done or at the end of the file.
int PFileStream::readAt(int64_t position, char* out, int size, int* readCount) {
    *readCount = 0;
    const int result = readFully(out, size, readCount, [this, position](char* to, size_t n, int64_t done) {
        return ::pread(file_, to, n, static_cast<off_t>(position + done));
    });
    input_.reached(position + *readCount);
    return result;
}

// The read of a read-only regular file: from the read-ahead buffer, which a
// miss fills at the position; a request of half the buffer or more that the
// buffer cannot serve is read straight into `out`.
int PFileStream::readAhead(char* out, int size, int* readCount) {
    if (!ahead_)
        ahead_ = static_cast<char*>(std::malloc(READ_AHEAD_SIZE));  // null: unbuffered
    while (*readCount < size) {
        const int left = size - *readCount;
        if (aheadBytes_ > 0 && position_ >= aheadStart_ && position_ - aheadStart_ < aheadBytes_) {
            const int at = static_cast<int>(position_ - aheadStart_);
            const int n = left < aheadBytes_ - at ? left : aheadBytes_ - at;
            std::memcpy(out + *readCount, ahead_ + at, static_cast<size_t>(n));
            position_ += n;
            *readCount += n;
            continue;
        }
        if (!ahead_ || left >= READ_AHEAD_SIZE / 2) {
            int got = 0;
            const int result = readAt(position_, out + *readCount, left, &got);
            position_ += got;
            *readCount += got;
            return result;
        }
        int got = 0;
        aheadBytes_ = 0;
        const int result = readAt(position_, ahead_, READ_AHEAD_SIZE, &got);
        if (result != 0)
            return result;
        if (got == 0)
            break;  // end of the file
        aheadStart_ = position_;
        aheadBytes_ = got;
    }
    return 0;
}

namespace {

// Moves the descriptor's offset; *at receives the new one (left as it was
// on a failure).
int seekTo(int fd, int64_t offset, int whence, int64_t* at) {
    const off_t moved = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (moved < 0)
        return errno;
    *at = static_cast<int64_t>(moved);
    return 0;
}

// base + offset as a stream position: EINVAL below 0, EOVERFLOW past the
// largest position (as the system's seek reports them).
int addPosition(int64_t base, int64_t offset, int64_t* out) {
    if (__builtin_add_overflow(base, offset, out))
        return EOVERFLOW;
    return *out < 0 ? EINVAL : 0;
}

}  // namespace

// A seek of a descriptor that is not read ahead; the offset of a regular file
// is kept (offset_), that of anything else is asked for again at each tell.
int PFileStream::seekFile(int64_t offset, int whence) {
    int64_t at = -1;
    const int result = seekTo(file_, offset, whence, &at);
    if (result == 0 && offset_ >= 0)
        offset_ = at;
    return result;
}

int PFileStream::seekReadOnly(int64_t position) {
    if (position < 0)
        return EINVAL;
    position_ = position;
    return 0;
}

int PFileStream::seek(int64_t position) {
    if (file_ < 0)
        return EBADF;
    if (readOnlyFile_)
        return seekReadOnly(position);
    const int result = drain();
    return result != 0 ? result : seekFile(position, SEEK_SET);
}

int PFileStream::seekRelative(int64_t offset) {
    if (file_ < 0)
        return EBADF;
    if (readOnlyFile_) {
        int64_t to = 0;
        const int result = addPosition(position_, offset, &to);
        return result != 0 ? result : seekReadOnly(to);
    }
    const int result = drain();
    return result != 0 ? result : seekFile(offset, SEEK_CUR);
}

int PFileStream::seekFromEnd(int64_t offset) {
    if (file_ < 0)
        return EBADF;
    if (readOnlyFile_) {
        int64_t to = 0;
        const int result = addPosition(size_, offset, &to);
        return result != 0 ? result : seekReadOnly(to);
    }
    const int result = drain();
    return result != 0 ? result : seekFile(offset, SEEK_END);
}

int64_t PFileStream::size() {
    if (file_ >= 0 && readOnlyFile_)
        return size_;
    if (file_ < 0 || drain() != 0)
        return -1;
    struct stat info;
    if (fstat(file_, &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

int PFileStream::truncate() {
    if (file_ < 0)
        return EBADF;
    const int result = drain();
    if (result != 0)
        return result;
    const off_t position = readOnlyFile_ ? static_cast<off_t>(position_)
                           : offset_ >= 0 ? static_cast<off_t>(offset_)
                                          : ::lseek(file_, 0, SEEK_CUR);
    if (position < 0)
        return errno;
    int status;
    do {
        status = ::ftruncate(file_, position);
    } while (status != 0 && errno == EINTR);
    return status != 0 ? errno : 0;
}

int64_t PFileStream::tell() {
    if (file_ < 0)
        return -1;
    if (readOnlyFile_)
        return position_;
    if (offset_ >= 0)
        return offset_ + bufferUsed_;
    const off_t position = ::lseek(file_, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    return static_cast<int64_t>(position) + bufferUsed_;
}

int PFileStream::eof() {
    return tell() >= size() ? 1 : 0;
}

int PFileStream::openCount() {
    return openCount_;
}

int64_t PFileStream::fileSize(const char* name) {
    if (!name)
        return -1;
    struct stat info;
    if (::stat(name, &info) != 0)
        return -1;
    // A folder has no size of its own.
    return S_ISDIR(info.st_mode) ? 0 : static_cast<int64_t>(info.st_size);
}

// ---------------------------------------------------------------------------
// Replacing files

int PFileStream::createTemporaryFor(const char* target) {
    return makeTemporaryFor(target, nullptr);
}

int PFileStream::createTemporaryFor(const char* target, TemporaryFileGateLookup& lookup) {
    return makeTemporaryFor(target, &lookup);
}

int PFileStream::makeTemporaryFor(const char* target, TemporaryFileGateLookup* lookup) {
    std::string resolved;
    if (const int rc = resolveOutputTarget(target, resolved))
        return rc;
    const std::string folder = temporaryFolderForResolved(resolved);
    // A short name of its own, so that a target name near the system's
    // length limit still leaves room for it; the exclusive creation settles
    // any clash, the clock and the stream's address only make one unlikely.
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long salt = (static_cast<unsigned long long>(now.tv_nsec) << 16) ^
                                    reinterpret_cast<uintptr_t>(this);
    char prefix[32];
    temporaryFilePrefix(prefix, sizeof prefix);
    // Made while the process's temporary-file gate is passed, so that an
    // interrupt's clean-up either finds the file or comes first and never
    // lets it be made.
    const TemporaryFilePass pass(folder, lookup);
    if (pass.error())
        return pass.error();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%llx-%d", prefix, salt, attempt);
        const std::string path = folder + "/" + name;
        char* copy = strdup(path.c_str());
        if (!copy)
            return ENOMEM;
        std::free(fileName_);
        fileName_ = copy;
        const int rc = openWith(O_RDWR | O_CREAT | O_EXCL, false, false);
        if (rc != EEXIST)
            return rc;
    }
    return EEXIST;
}

int fileKind(const char* name) {
    struct stat info;
    if (!name || ::stat(name, &info) != 0)
        return 0;
    if (S_ISREG(info.st_mode))
        return 1;
    return S_ISDIR(info.st_mode) ? 2 : 3;
}

const char* specialFileKind(const char* name) {
    struct stat info;
    if (!name || ::stat(name, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
        return nullptr;
    if (S_ISFIFO(info.st_mode))
        return "a pipe";
    return S_ISSOCK(info.st_mode) ? "a socket" : "a device";
}

ReplacedFileHold& ReplacedFileHold::operator=(ReplacedFileHold&& other) noexcept {
    if (this != &other) {
        release();
        file_ = other.file_;
        other.file_ = -1;
    }
    return *this;
}

void ReplacedFileHold::release() {
    if (file_ >= 0)
        ::close(file_);
    file_ = -1;
}

int replaceFile(const char* temporary, const char* target, ReplacedFileHold* replaced) {
    if (!temporary || !target)
        return EINVAL;
    std::string resolved;
    if (const int rc = resolveOutputTarget(target, resolved))
        return rc;
    // A path-only reference: it opens nothing on the file's behalf (no
    // device, no pipe is touched) and needs no permission on the file, yet
    // keeps the file until it is closed.
    int held = -1;
    if (replaced) {
        replaced->release();
        held = ::open(resolved.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (::rename(temporary, resolved.c_str()) != 0) {
        const int error = errno;
        if (held >= 0)
            ::close(held);
        return error;
    }
    if (held >= 0)
        replaced->file_ = held;
    return 0;
}

int removeFile(const char* name) {
    if (!name)
        return EINVAL;
    return ::unlink(name) == 0 ? 0 : errno;
}

int syncFiles(const std::vector<std::string>& names, size_t* failed) {
    // Open a bounded number at a time: a run may have made thousands.
    const size_t kOpenAtOnce = 128;
    std::vector<int> open;
    // Room for a whole group before any is opened: growing it while files
    // are open could throw and leave them open.
    open.reserve(std::min(names.size(), kOpenAtOnce));
    for (size_t start = 0; start < names.size(); start += kOpenAtOnce) {
        const size_t end = std::min(names.size(), start + kOpenAtOnce);
        int error = 0;
        size_t at = start;
        open.clear();
        for (size_t i = start; i < end; ++i) {
            int fd;
            do {
                fd = ::open(names[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) {
                error = errno;
                at = i;
                break;
            }
            open.push_back(fd);
            // Writing starts now for every file; the waits come after. A
            // failure here shows again in the wait.
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        for (size_t k = 0; k < open.size(); ++k) {
            if (error == 0) {
                error = syncDescriptor(open[k]);
                at = start + k;
            }
            ::close(open[k]);
        }
        if (error != 0) {
            if (failed)
                *failed = at;
            return error;
        }
    }
    return 0;
}

int syncFolder(const char* folder) {
    if (!folder)
        return EINVAL;
    int fd;
    do {
        fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    const int result = syncDescriptor(fd);
    ::close(fd);
    return result;
}
