// FileMapping and PMMFileStream over open(2) and mmap(2). A view maps whole
// pages: it starts at the page boundary at or below the asked offset and
// keeps the distance to the asked offset in offsetInView_.
#include "foundation/streams/mapped_stream.h"

#include "foundation/text/printable_text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The system's mapping granularity, read once for the process.
int64_t mappingGranularity() {
    static const int64_t granularity = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<int64_t>(page) : int64_t(4096);
    }();
    return granularity;
}

// The address of an empty view: valid, never read or written.
char emptyView[1];

}  // namespace

// ---------------------------------------------------------------------------
// FileMapping

int FileMapping::open(const char* name, int access, bool /*shared*/) {
    close();
    if (!name)
        return EINVAL;
    const unsigned bits = static_cast<unsigned>(access);
    readOnly_ = (bits & 0x40000000u) == 0;
    // A writable shared mapping needs the file open for reading as well.
    // Opened without waiting: a pipe nobody writes to cannot hold the call
    // up (it is refused below, as anything but a regular file).
    int fd;
    do {
        fd = ::open(name, (readOnly_ ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return code;
    }
    if (!S_ISREG(st.st_mode)) {  // only regular files have bytes to map
        ::close(fd);
        return EINVAL;
    }
    file_ = fd;
    name_ = name;
    return 0;
}

void FileMapping::close() {
    if (file_ >= 0)
        ::close(file_);
    file_ = -1;
    name_.clear();
}

int64_t FileMapping::fileSize() const {
    struct stat st;
    if (file_ < 0 || fstat(file_, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

PMMFileStream* FileMapping::createView(int64_t offset, int64_t length, int* error) {
    int scratch = 0;
    if (!error)
        error = &scratch;
    *error = -1;
    if (file_ < 0 || offset < 0 || length < 0)
        return nullptr;
    const int64_t size = fileSize();
    if (size < 0 || offset > size || length > size - offset)
        return nullptr;
    // Deleted again when the mapping fails or throws (memory running out).
    std::unique_ptr<PMMFileStream> view(new PMMFileStream());
    if (const int rc = view->map(file_, name_, offset, length, readOnly_)) {
        *error = rc;
        return nullptr;
    }
    *error = 0;
    return view.release();
}

void FileMapping::releaseView(PMMFileStream* view) {
    delete view;
}

std::shared_ptr<PMMFileStream> mapWholeFile(const char* name, int* error) {
    int scratch = 0;
    if (!error)
        error = &scratch;
    FileMapping mapping;
    *error = mapping.open(name, PFileStream::ACCESS_READ, true);
    if (*error != 0)
        return nullptr;
    const int64_t size = mapping.fileSize();
    if (size < 0) {
        *error = -1;
        return nullptr;
    }
    PMMFileStream* view = mapping.createView(0, size, error);
    if (!view)
        return nullptr;
    *error = 0;
    return std::shared_ptr<PMMFileStream>(view, &FileMapping::releaseView);
}

// ---------------------------------------------------------------------------
// PMMFileStream

PMMFileStream::~PMMFileStream() {
    if (view_)
        close();  // nobody is left to hear about a failure here
}

int PMMFileStream::map(int file, const std::string& name, int64_t offset, int64_t length, bool readOnly) {
    readOnly_ = readOnly;
    length_ = length;
    position_ = 0;
    if (length == 0) {
        view_ = emptyView;
        mappedBytes_ = 0;
        offsetInView_ = 0;
    } else {
        const int64_t inView = offset % mappingGranularity();
        const int64_t bytes = length + inView;
        if (static_cast<uint64_t>(bytes) > SIZE_MAX)
            return EOVERFLOW;
        // Made before the mapping: memory that runs out while it is made
        // throws, and would leave the mapping behind.
        const std::string shown = printableText(name);
        void* base = mmap(nullptr, static_cast<size_t>(bytes),
                          readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, file,
                          static_cast<off_t>(offset - inView));
        if (base == MAP_FAILED)
            return errno;
        if (const int rc = record_.record(base, static_cast<size_t>(bytes), file, name.c_str(), shown.c_str(),
                                          offset + length)) {
            munmap(base, static_cast<size_t>(bytes));
            return rc;
        }
        view_ = static_cast<char*>(base);
        mappedBytes_ = bytes;
        offsetInView_ = inView;
    }
    ++openCount_;
    return 0;
}

int PMMFileStream::unmap() {
    record_.forget();
    if (mappedBytes_ > 0 && munmap(view_, static_cast<size_t>(mappedBytes_)) != 0)
        return errno;
    view_ = nullptr;
    mappedBytes_ = 0;
    position_ = 0;
    --openCount_;
    return 0;
}

int PMMFileStream::open() {
    return view_ ? 0 : -1;
}

int PMMFileStream::close() {
    if (!view_)
        return 0;
    const int flushed = flush();
    const int unmapped = unmap();
    if (unmapped != 0)
        return unmapped;
    // Pages that could not be written back are reported even though the
    // view is gone.
    return readOnly_ ? 0 : flushed;
}

int PMMFileStream::flush() {
    if (!view_)
        return -1;
    if (readOnly_ || mappedBytes_ == 0)
        return 0;
    return msync(view_, static_cast<size_t>(mappedBytes_), MS_SYNC) == 0 ? 0 : errno;
}

int PMMFileStream::write(const void* data, int size, int* written) {
    int scratch = 0;
    if (!written)
        written = &scratch;
    *written = 0;
    if (!view_ || readOnly_ || size < 0 || size > length_ - position_)
        return -1;
    if (size > 0) {
        if (!data)
            return -1;
        std::memcpy(view_ + offsetInView_ + position_, data, static_cast<size_t>(size));
    }
    position_ += size;
    *written = size;
    return 0;
}

int PMMFileStream::read(void* buffer, int size, int* readCount) {
    int scratch = 0;
    if (!readCount)
        readCount = &scratch;
    *readCount = 0;
    if (!view_ || size < 0 || size > length_ - position_)
        return -1;
    if (size > 0) {
        if (!buffer)
            return -1;
        std::memcpy(buffer, view_ + offsetInView_ + position_, static_cast<size_t>(size));
    }
    position_ += size;
    *readCount = size;
    return 0;
}

int PMMFileStream::seek(int64_t position) {
    if (!view_ || position < 0 || position >= length_)
        return -1;
    position_ = position;
    return 0;
}

int PMMFileStream::seekRelative(int64_t offset) {
    if (!view_)
        return -1;
    if ((offset > 0 && position_ > INT64_MAX - offset))
        return -1;
    return seek(position_ + offset);
}

int PMMFileStream::seekFromEnd(int64_t offset) {
    if (!view_ || offset < 0 || offset > length_)
        return -1;
    position_ = length_ - offset;
    return 0;
}

int64_t PMMFileStream::size() {
    return view_ ? length_ : -1;
}

int PMMFileStream::truncate() {
    return -1;
}

int64_t PMMFileStream::tell() {
    return view_ ? position_ : -1;
}

int PMMFileStream::eof() {
    return !view_ || position_ >= length_ ? 1 : 0;
}

int PMMFileStream::openCount() {
    return openCount_;
}

int64_t PMMFileStream::fileSize(const char*) {
    return -1;
}

int PMMFileStream::create(const char*, int) {
    return -1;
}
