// Writer and reader of the proxy-mesh file: header, voxel blocks (zlib
// channels and checksums), whole-file and incremental saves with append, and
// the frame tables. See meshfile_format.h for the layout and the guarantees.
#include "meshfile/format/meshfile_format.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/streams/stream.h"
#include "meshfile/format/voxel_channel_check.h"

const char MESH_FILE_MAGIC[7] = {'z', 'k', 'm', 'e', 's', 'h', '\0'};
const char MESH_FILE_LEGACY_MAGIC[4] = {'z', 'e', 'l', 'k'};

namespace {

// -------------------------------------------------------------- byte helpers

inline void put16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putFloat(unsigned char* p, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(p, v);
}
inline uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const unsigned char* p)
{
    return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}
inline float getFloat(const unsigned char* p)
{
    const uint32_t v = get32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Largest piece handed to one stream transfer (the stream counts in int).
constexpr int64_t kMaxTransfer = int64_t(1) << 30;

// Writes all bytes; false when the stream fails or writes fewer.
bool writeAll(PStream* s, const void* data, uint64_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const int n = int(std::min<uint64_t>(size, kMaxTransfer));
        int written = 0;
        if (s->write(p, n, &written) != 0 || written != n) return false;
        p += n;
        size -= uint64_t(n);
    }
    return true;
}

// Reads exactly size bytes; false on a failed or short read. *failure (when
// given) then receives the stream's result: the system's error code of a
// failed read, -1 for a failure the stream found itself, 0 when the stream
// ended first.
bool readAll(PStream* s, void* buffer, uint64_t size, int* failure = nullptr)
{
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        const int n = int(std::min<uint64_t>(size, kMaxTransfer));
        int got = 0;
        const int rc = s->read(p, n, &got);
        if (rc != 0 || got != n) {
            if (failure) *failure = rc;
            return false;
        }
        p += n;
        size -= uint64_t(n);
    }
    return true;
}

bool write32(PStream* s, uint32_t v)
{
    unsigned char b[4];
    put32(b, v);
    return writeAll(s, b, 4);
}
bool write64(PStream* s, uint64_t v)
{
    unsigned char b[8];
    put64(b, v);
    return writeAll(s, b, 8);
}
bool read32(PStream* s, uint32_t& v, int* failure = nullptr)
{
    unsigned char b[4];
    if (!readAll(s, b, 4, failure)) return false;
    v = get32(b);
    return true;
}
bool read64(PStream* s, uint64_t& v, int* failure = nullptr)
{
    unsigned char b[8];
    if (!readAll(s, b, 8, failure)) return false;
    v = get64(b);
    return true;
}

// `what` from `source` in out, with the system's reason behind it when a
// read failed with one (failure > 0, as readAll gives it).
ErrorChain& readError(ErrorChain& out, const char* source, int failure, const char* what)
{
    ErrorChain cause;
    if (failure > 0) makeSystemError(cause, failure);
    return addError(out, cause, source, -1, "%s", what);
}

// Position and size of a stream, or false when either is unknown.
bool positionAndSize(PStream* s, uint64_t& pos, uint64_t& size)
{
    const int64_t p = s->tell();
    const int64_t n = s->size();
    if (p < 0 || n < 0) return false;
    pos = uint64_t(p);
    size = uint64_t(n);
    return true;
}

// Growable scratch buffer (malloc), reused across channels.
struct Scratch {
    unsigned char* data = nullptr;
    uint64_t capacity = 0;
    ~Scratch() { std::free(data); }
    bool reserve(uint64_t n)
    {
        if (n <= capacity) return true;
        void* p = std::realloc(data, size_t(n));
        if (!p) return false;
        data = static_cast<unsigned char*>(p);
        capacity = n;
        return true;
    }
};

// Deflate never shrinks data by more than about 1032:1; an inflated size
// beyond this bound cannot come from the stored bytes.
inline uint64_t maxInflatedSize(uint64_t compressedSize) { return compressedSize * 1040 + 1024; }

// Claims above this many bytes are not allocated on trust. A block whose
// loaded channels claim more is not given one bulk allocation up front: each
// channel gets its own allocation once the channels before it have inflated
// to their claimed sizes, and a channel that claims more than this inflates
// into a buffer that grows with its output. So memory grows with what the
// file really holds, never with what its headers claim.
constexpr uint64_t kBulkBytesTrusted = uint64_t(16) << 20;

// What a zlib code that ends a channel's inflate or deflate says in a
// message: memory running out (Z_MEM_ERROR) reads as such, any other code as
// `otherwise`.
const char* zlibFailureText(int rc, const char* otherwise)
{
    return rc == Z_MEM_ERROR ? "out of memory" : otherwise;
}

// Inflates one zlib stream that must give exactly `size` bytes into a malloc'ed
// buffer grown (doubling from kBulkBytesTrusted) as output arrives. Null when
// the stream is damaged, ends early or holds more (*rc Z_DATA_ERROR), or when
// memory runs out (*rc Z_MEM_ERROR).
void* inflateGrowing(const unsigned char* src, uint32_t packed, uint64_t size, int* rc)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    *rc = inflateInit(&z);
    if (*rc != Z_OK) return nullptr;
    uint64_t capacity = std::min(size, kBulkBytesTrusted);
    unsigned char* buf = static_cast<unsigned char*>(std::malloc(size_t(capacity ? capacity : 1)));
    z.next_in = const_cast<unsigned char*>(src);
    z.avail_in = packed;
    *rc = buf ? Z_OK : Z_MEM_ERROR;
    while (*rc == Z_OK) {
        const uint64_t produced = z.total_out;
        if (produced == capacity && capacity < size) {
            const uint64_t grown = std::min(size, capacity * 2);
            unsigned char* more = static_cast<unsigned char*>(std::realloc(buf, size_t(grown)));
            if (!more) {
                *rc = Z_MEM_ERROR;
                break;
            }
            buf = more;
            capacity = grown;
        }
        unsigned char spare;
        const bool full = produced == capacity;  // only the end of the stream may follow
        z.next_out = full ? &spare : buf + produced;
        z.avail_out = full ? 1 : uInt(std::min<uint64_t>(capacity - produced, 1u << 30));
        const int step = inflate(&z, Z_NO_FLUSH);
        if (step == Z_STREAM_END) {
            if (z.total_out != size) *rc = Z_DATA_ERROR;
            break;
        }
        if (step == Z_MEM_ERROR)
            *rc = Z_MEM_ERROR;
        else if (full || (step != Z_OK && step != Z_BUF_ERROR) || (step == Z_BUF_ERROR && z.avail_in == 0))
            *rc = Z_DATA_ERROR;
    }
    inflateEnd(&z);
    if (*rc != Z_OK) {
        std::free(buf);
        return nullptr;
    }
    return buf;
}

// Z_OK when the zlib stream of `packed` bytes is whole and inflates to no
// bytes at all, Z_MEM_ERROR when memory runs out, else Z_DATA_ERROR.
int inflateToNothing(const unsigned char* src, uint32_t packed)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    const int init = inflateInit(&z);
    if (init != Z_OK) return init == Z_MEM_ERROR ? init : Z_DATA_ERROR;
    unsigned char spare;
    z.next_in = const_cast<unsigned char*>(src);
    z.avail_in = packed;
    z.next_out = &spare;
    z.avail_out = 1;
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc == Z_MEM_ERROR) return rc;
    return rc == Z_STREAM_END && z.total_out == 0 ? Z_OK : Z_DATA_ERROR;
}

// ------------------------------------------------------------ channel checks

// Element size that code elsewhere indexes the channel with, or 0 when the
// channel's elements are free-form.
int fixedElementSize(int id)
{
    switch (id) {
    case CH_VERTICES: case CH_FACES: case CH_NORMALS: case CH_NORMAL_FACES: case CH_FACE_INFO:
    case CH_VELOCITIES: case CH_HAIR_VERTICES: case CH_HAIR_VELOCITIES:
    case CH_PARTICLE_POSITIONS: case CH_PARTICLE_VELOCITIES:
        return 12;
    case CH_OBJECT_ID: case CH_HAIR_STRANDS: case CH_HAIR_WIDTHS: case CH_HAIR_OBJECT_ID:
    case CH_HAIR_MATERIAL_IDS: case CH_PARTICLE_WIDTHS: case CH_PARTICLE_OBJECT_ID:
    case CH_PARTICLE_MATERIAL_IDS: case CH_VOXEL_REFERENCE:
        return 4;
    case CH_POINT_LEVELS:
        return int(sizeof(PointLevelInfo));
    case CH_TRANSFORMS:
        return int(sizeof(TransformKey));
    default:
        break;
    }
    if (id >= CH_POINT_LEVEL_DISKS && id < CH_POINT_LEVEL_DISKS + 100) return int(sizeof(PointDisk));
    if (id >= CH_POINT_LEVEL_NORMALS && id < CH_POINT_LEVEL_NORMALS + 100) return 12;
    if (id >= CH_POINT_LEVEL_FACE_INFO && id < CH_POINT_LEVEL_FACE_INFO + 100) return 4;
    if (id >= CH_MAP_VERTICES && id < CH_MAP_VERTICES + 100) return 12;
    if (id >= CH_MAP_FACES && id < CH_MAP_FACES + 100) return 12;
    return 0;
}

// Where one channel's stored bytes lie.
struct StoredChannel {
    uint64_t position = 0;    // first byte of the channel's data (its size field when compressed)
    uint64_t storedSize = 0;  // compressed bytes, or the raw size
};

// Reads or skips one channel's data at the stream position. The channel's
// size has been checked against the format's limit. With skip false and no
// data yet, the data is allocated (owned). On failure the channel is left
// without data. scratch holds compressed bytes; stored (optional) receives
// where the bytes were.
bool readChannelData(PStream* s, MeshChannel* ch, bool skip, uint64_t fileSize, Scratch& scratch,
                     StoredChannel* stored, ErrorChain* error)
{
    static const char* const src = "MeshChannel::readData";
    static const char* const kNotItsSize = "data does not inflate to its size";
    int failure = 0;  // of the last read (readAll)
    auto fail = [&](const char* what) {
        ch->freeData();
        if (error) {
            ErrorChain cause;
            if (failure > 0) makeSystemError(cause, failure);
            addError(*error, cause, src, -1, "channel %d: %s", int(ch->id), what);
        }
        return false;
    };
    const uint64_t size = ch->dataSize();
    if (ch->elementSize < 0 || ch->numElements < 0 || size >= MESH_FILE_MAX_CHANNEL_BYTES)
        return fail("size outside the format's limits");
    uint64_t pos, fileBytes;
    if (!positionAndSize(s, pos, fileBytes)) return fail("cannot tell the stream's position");
    if (fileSize > fileBytes) fileSize = fileBytes;
    if (pos > fileSize) return fail("data starts past the end of the file");
    if (stored) stored->position = pos;

    if (ch->flags & CHF_COMPRESSED) {
        uint32_t packed = 0;
        if (!read32(s, packed, &failure)) return fail("compressed size cannot be read");
        if (uint64_t(packed) > fileSize - pos - 4) return fail("compressed data runs past the end of the file");
        if (size > maxInflatedSize(packed)) return fail("size does not fit its compressed data");
        if (stored) stored->storedSize = packed;
        if (skip) {
            if (s->seek(int64_t(pos + 4 + packed)) != 0) return fail("cannot seek past the data");
            return true;
        }
        if (!scratch.reserve(packed ? packed : 1)) return fail("out of memory");
        if (!readAll(s, scratch.data, packed, &failure)) return fail("compressed data cannot be read");
        if (size == 0) {
            // An empty channel keeps no data, and its stream must hold none:
            // a count zeroed in front of real data would hide it.
            const int rc = inflateToNothing(scratch.data, packed);
            if (rc != Z_OK) return fail(zlibFailureText(rc, kNotItsSize));
            return true;
        }
        if (!ch->data && size > kBulkBytesTrusted) {
            int rc = Z_OK;
            ch->data = inflateGrowing(scratch.data, packed, size, &rc);
            if (!ch->data) return fail(zlibFailureText(rc, kNotItsSize));
            ch->flags |= CHF_OWNS_DATA;
            return true;
        }
        if (!ch->data) ch->allocData();
        uLongf produced = uLongf(size);
        const int rc = uncompress(static_cast<Bytef*>(ch->data), &produced, scratch.data, uLong(packed));
        if (rc != Z_OK || uint64_t(produced) != size) return fail(zlibFailureText(rc, kNotItsSize));
        return true;
    }

    if (size > fileSize - pos) return fail("data runs past the end of the file");
    if (stored) stored->storedSize = size;
    if (skip || size == 0) {
        if (s->seek(int64_t(pos + size)) != 0) return fail("cannot seek past the data");
        return true;
    }
    if (!ch->data) ch->allocData();
    if (!readAll(s, ch->data, size, &failure)) return fail("data cannot be read");
    return true;
}

const char* const kBlockWriter = "MeshVoxel::writeToStream";

// The checks made before a block's first byte: a valid channel list, sizes
// that are not negative and fit the format, data behind every non-empty
// channel. *largest receives the largest channel's size.
ErrorChain checkVoxelChannels(const MeshVoxel* voxel, uint64_t* largest)
{
    const char* const src = kBlockWriter;
    ErrorChain err;
    const int n = voxel->numChannels;
    if (n < 0 || (n > 0 && !voxel->channels))
        return makeError(err, src, -1, "voxel has an invalid channel list");
    *largest = 0;
    for (int i = 0; i < n; ++i) {
        const MeshChannel& ch = voxel->channels[i];
        if (ch.elementSize < 0 || ch.numElements < 0)
            return makeError(err, src, -1, "channel %d has a negative size (%d x %d)", int(ch.id),
                             ch.elementSize, ch.numElements);
        const uint64_t size = ch.dataSize();
        if (size >= MESH_FILE_MAX_CHANNEL_BYTES)
            return makeError(err, src, -1, "channel %d is too large (%" PRIu64 " bytes)",
                             int(ch.id), size);
        if (size > 0 && !ch.data)
            return makeError(err, src, -1, "channel %d has %d elements but no data", int(ch.id),
                             ch.numElements);
        *largest = std::max(*largest, size);
    }
    return err;
}

// Sets CHF_COMPRESSED on every channel (the voxel keeps it) and puts the
// count and the headers at out (4 + 16 x channels bytes).
void putChannelHeaders(MeshVoxel* voxel, unsigned char* out)
{
    const int n = voxel->numChannels;
    put32(out, uint32_t(n));
    for (int i = 0; i < n; ++i) {
        MeshChannel& ch = voxel->channels[i];
        ch.flags |= CHF_COMPRESSED;
        unsigned char* h = out + 4 + size_t(i) * MESH_FILE_CHANNEL_HEADER_SIZE;
        put32(h, uint32_t(ch.elementSize));
        put32(h + 4, uint32_t(ch.numElements));
        put16(h + 8, ch.id);
        put16(h + 10, ch.depId);
        put32(h + 12, ch.flags);
    }
}

} // namespace

StoredChannelHeader readChannelHeader(const unsigned char* h)
{
    StoredChannelHeader out;
    out.elementSize = get32(h);
    out.numElements = get32(h + 4);
    out.id = get16(h + 8);
    out.depId = get16(h + 10);
    out.flags = get32(h + 12);
    return out;
}

namespace {

ErrorChain headerWriteError()
{
    ErrorChain err;
    return makeError(err, kBlockWriter, -1, "cannot write the channel headers");
}

ErrorChain compressError(uint16_t id, int rc)
{
    ErrorChain err;
    if (rc == Z_MEM_ERROR)
        return makeError(err, kBlockWriter, rc, "cannot compress channel %d: out of memory", int(id));
    return makeError(err, kBlockWriter, rc, "cannot compress channel %d (zlib error %d)", int(id), rc);
}

ErrorChain channelWriteError(uint16_t id)
{
    ErrorChain err;
    return makeError(err, kBlockWriter, -1, "cannot write the data of channel %d", int(id));
}

ErrorChain checksumWriteError()
{
    ErrorChain err;
    return makeError(err, kBlockWriter, -1, "cannot write the channel checksums");
}

// Writes the uint32 count, the headers, the compressed data and the checksums
// of a voxel's channels, compressed by `deflater`. All channels are checked
// before the first byte.
ErrorChain writeVoxelBlock(MeshVoxel* voxel, PStream* s, ChannelDeflater& deflater)
{
    const char* const src = kBlockWriter;
    ErrorChain err;
    const int n = voxel->numChannels;

    uint64_t largest = 0;
    err = checkVoxelChannels(voxel, &largest);
    if (err) return err;

    // Count and headers in one piece; the flags keep CHF_COMPRESSED after.
    Scratch buf;
    const uint64_t headerBytes = 4 + uint64_t(n) * MESH_FILE_CHANNEL_HEADER_SIZE;
    const uint64_t packBytes = 4 + compressBound(uLong(largest));
    if (!buf.reserve(std::max(headerBytes, packBytes)))
        return makeError(err, src, -1, "out of memory");
    putChannelHeaders(voxel, buf.data);
    if (!writeAll(s, buf.data, headerBytes)) return headerWriteError();

    // Each channel as its compressed size followed by one zlib stream.
    for (int i = 0; i < n; ++i) {
        const MeshChannel& ch = voxel->channels[i];
        const uint64_t size = ch.dataSize();
        static const unsigned char empty = 0;
        const Bytef* source = size ? static_cast<const Bytef*>(ch.data) : &empty;
        uLongf packed = uLongf(buf.capacity - 4);
        const int rc = deflater.compress(buf.data + 4, &packed, source, uLong(size));
        if (rc != Z_OK) return compressError(ch.id, rc);
        put32(buf.data, uint32_t(packed));
        if (!writeAll(s, buf.data, 4 + uint64_t(packed))) return channelWriteError(ch.id);
    }

    // Checksums, computed with CHF_COMPRESSED set.
    for (int i = 0; i < n; ++i) put32(buf.data + 4 * size_t(i), voxel->channels[i].checksum());
    if (!writeAll(s, buf.data, 4 * uint64_t(n))) return checksumWriteError();
    return err;
}

bool writeTables(PStream* s, const VoxelTableList& tables, bool terminate)
{
    // Through a buffer of a few entries on the stack: the tables are written
    // at the end of a file, also when memory has run out meanwhile.
    constexpr int kEntriesAtOnce = 64;
    unsigned char buf[kEntriesAtOnce * MESH_FILE_TABLE_ENTRY_SIZE];
    for (int f = 0; f < tables.frames.count; ++f) {
        const VoxelTable& t = *tables.frames.data[f];
        if (!write32(s, uint32_t(t.count))) return false;
        for (int i = 0; i < t.count; ++i) {
            const VoxelTableEntry& e = t.data[i];
            unsigned char* p = buf + size_t(i % kEntriesAtOnce) * MESH_FILE_TABLE_ENTRY_SIZE;
            put64(p, e.offset);
            putFloat(p + 8, e.box.pmin.x);
            putFloat(p + 12, e.box.pmin.y);
            putFloat(p + 16, e.box.pmin.z);
            putFloat(p + 20, e.box.pmax.x);
            putFloat(p + 24, e.box.pmax.y);
            putFloat(p + 28, e.box.pmax.z);
            put32(p + 32, e.flags);
            const int held = i % kEntriesAtOnce + 1;
            if ((held == kEntriesAtOnce || i + 1 == t.count) &&
                !writeAll(s, buf, uint64_t(held) * MESH_FILE_TABLE_ENTRY_SIZE))
                return false;
        }
    }
    return !terminate || write32(s, 0);
}

void failState(IncrementalSaveState* state, ErrorChain& err)
{
    if (!state->failed) {
        state->failed = true;
        state->error = err;
    }
}

void failState(IncrementalSaveState* state, const char* src, const char* what)
{
    ErrorChain err;
    makeError(err, src, -1, "%s", what);
    failState(state, err);
}

} // namespace

// ---------------------------------------------------------------- tables

void VoxelTableList::clear()
{
    for (int i = 0; i < frames.count; ++i) delete frames.data[i];
    frames.setCount(0);
}

VoxelTable* VoxelTableList::addFrame()
{
    // Grows by doubling: a frame of many voxels is appended one entry at a
    // time, and a fixed step would copy the table over once per step.
    std::unique_ptr<VoxelTable> t(new VoxelTable);
    frames.append(t.get());  // freed again when the list cannot grow
    return t.release();
}

// ---------------------------------------------------------------- channels

uint32_t MeshChannel::checksum() const
{
    if (!data) return 0;
    uint32_t sum = uint32_t(id) + uint32_t(depId) + flags + uint32_t(elementSize) +
                   uint32_t(numElements);
    const int32_t size = int32_t(uint32_t(elementSize) * uint32_t(numElements));
    if (size <= 0) return sum;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const int32_t words = size / 4;
    for (int32_t i = 0; i < words; ++i) sum += get32(p + 4 * size_t(i));
    for (int32_t i = words * 4; i < size; ++i) sum += p[i];
    return sum;
}

bool MeshChannel::readData(MeshVoxel* voxel, PStream* stream, MeshChannel* channel, bool skip)
{
    (void)voxel;
    if (!stream || !channel) return false;
    const int64_t size = stream->size();
    if (size < 0) {
        channel->freeData();
        return false;
    }
    Scratch scratch;
    return readChannelData(stream, channel, skip, uint64_t(size), scratch, nullptr, nullptr);
}

// ---------------------------------------------------------------- header

bool writeMeshFileHeader(PStream* stream)
{
    unsigned char b[11];
    std::memcpy(b, MESH_FILE_MAGIC, 7);
    put32(b + 7, MESH_FILE_VERSION);
    return writeAll(stream, b, sizeof b);
}

namespace {

// checkMeshFileHeader; *failure receives the result of a read that failed
// (readAll), and stays 0 for a header that is not one.
bool checkHeader(PStream* stream, int* failure)
{
    char magic[7];
    if (!readAll(stream, magic, 4, failure)) return false;
    if (std::memcmp(magic, MESH_FILE_LEGACY_MAGIC, 4) == 0) return true;
    if (!readAll(stream, magic + 4, 3, failure)) return false;
    if (std::memcmp(magic, MESH_FILE_MAGIC, 7) != 0) return false;
    uint32_t version = 0;
    if (!read32(stream, version, failure)) return false;
    return version <= MESH_FILE_VERSION;
}

} // namespace

bool checkMeshFileHeader(PStream* stream) { return checkHeader(stream, nullptr); }

bool readMeshFileHeader(PStream* stream, uint64_t* tableOffsetPos, uint64_t* tableOffset,
                        ErrorChain* error)
{
    static const char* const src = "readMeshFileHeader";
    int failure = 0;  // of the last read (readAll)
    auto fail = [&](const char* what) {
        if (error) readError(*error, src, failure, what);
        return false;
    };
    const int64_t fileSize = stream->size();
    if (fileSize < 0) return fail("cannot tell the file's size");
    if (stream->seek(0) != 0) return fail("cannot seek to the header");
    if (!checkHeader(stream, &failure))
        return fail(failure > 0 ? "the header cannot be read" : "not a proxy-mesh file, or a newer version");
    const int64_t pos = stream->tell();
    uint64_t offset = 0;
    if (pos < 0 || !read64(stream, offset, &failure)) return fail("the table offset cannot be read");
    // The tables lie behind the header and hold at least their first count.
    if (offset < uint64_t(pos) + 8 || offset > uint64_t(fileSize) ||
        uint64_t(fileSize) - offset < 4)
        return fail("the table offset lies outside the file");
    if (tableOffsetPos) *tableOffsetPos = uint64_t(pos);
    if (tableOffset) *tableOffset = offset;
    return true;
}

bool readVoxelTables(PStream* stream, VoxelTableList& tables, bool* endedByZero, ErrorChain* error)
{
    static const char* const src = "readVoxelTables";
    tables.clear();
    if (endedByZero) *endedByZero = false;
    int failure = 0;  // of the last read (readAll)
    auto fail = [&](const char* what) {
        tables.clear();
        if (error) readError(*error, src, failure, what);
        return false;
    };
    uint64_t pos, fileSize;
    if (!positionAndSize(stream, pos, fileSize)) return fail("cannot tell the stream's position");
    Scratch buf;
    for (;;) {
        // A count that cannot be read whole ends the list (end of file).
        if (pos > fileSize || fileSize - pos < 4) break;
        uint32_t count = 0;
        if (!read32(stream, count, &failure)) return fail("a table count cannot be read");
        pos += 4;
        if (count == 0) {
            if (endedByZero) *endedByZero = true;
            break;
        }
        const uint64_t bytes = uint64_t(count) * MESH_FILE_TABLE_ENTRY_SIZE;
        if (bytes > fileSize - pos || count > uint32_t(INT_MAX))
            return fail("a voxel table runs past the end of the file");
        if (!buf.reserve(bytes)) return fail("out of memory");
        if (!readAll(stream, buf.data, bytes, &failure)) return fail("a voxel table cannot be read");
        pos += bytes;
        VoxelTable* t = tables.addFrame();
        t->setCount(int(count), true);
        for (uint32_t i = 0; i < count; ++i) {
            const unsigned char* p = buf.data + size_t(i) * MESH_FILE_TABLE_ENTRY_SIZE;
            VoxelTableEntry& e = t->data[i];
            e.offset = get64(p);
            e.box.pmin = ZkUtils::Vector{getFloat(p + 8), getFloat(p + 12), getFloat(p + 16)};
            e.box.pmax = ZkUtils::Vector{getFloat(p + 20), getFloat(p + 24), getFloat(p + 28)};
            e.flags = get32(p + 32);
            // A block needs at least its 4-byte channel count.
            if (e.offset < MESH_FILE_LEGACY_HEADER_SIZE || e.offset > fileSize - 4 ||
                fileSize < 4)
                return fail("a voxel table entry points outside the file");
        }
    }
    return true;
}

bool readMeshFileTables(PStream* stream, VoxelTableList& tables, ErrorChain* error, uint64_t* tableOffset)
{
    tables.clear();
    uint64_t offset = 0;
    if (!readMeshFileHeader(stream, nullptr, &offset, error)) return false;
    if (stream->seek(int64_t(offset)) != 0) {
        if (error) makeError(*error, "readMeshFileTables", -1, "cannot seek to the voxel tables");
        return false;
    }
    if (!readVoxelTables(stream, tables, nullptr, error)) return false;
    if (tableOffset) *tableOffset = offset;
    return true;
}

// ---------------------------------------------------------------- voxel blocks

ErrorChain MeshVoxel::writeToStream(PStream* stream)
{
    ChannelDeflater deflater;
    return writeVoxelBlock(this, stream, deflater);
}

ErrorChain checkVoxelBlock(const MeshVoxel* voxel)
{
    uint64_t largest = 0;
    return checkVoxelChannels(voxel, &largest);
}

// ---------------------------------------------------------------- packed blocks

ChannelDeflater::ChannelDeflater() = default;

ChannelDeflater::~ChannelDeflater()
{
    if (ready_) deflateEnd(stream_.get());
}

bool ChannelDeflater::prepare()
{
    if (ready_) return true;
    stream_.reset(new (std::nothrow) z_stream_s());
    if (!stream_) return false;
    if (deflateInit(stream_.get(), Z_DEFAULT_COMPRESSION) != Z_OK) {
        stream_.reset();
        return false;
    }
    ready_ = true;
    return true;
}

int ChannelDeflater::compress(unsigned char* dest, unsigned long* destLen, const unsigned char* source,
                              unsigned long sourceLen)
{
    // compress() makes a state at the default level, runs one deflate to the
    // end over the whole input and frees the state; a reset state at the same
    // level gives the same stream.
    if (sourceLen > UINT_MAX || *destLen > UINT_MAX) return ::compress(dest, destLen, source, sourceLen);
    if (!ready_) {
        stream_.reset(new z_stream_s());
        if (deflateInit(stream_.get(), Z_DEFAULT_COMPRESSION) != Z_OK) {
            stream_.reset();
            return ::compress(dest, destLen, source, sourceLen);
        }
        ready_ = true;
    } else if (deflateReset(stream_.get()) != Z_OK) {
        return ::compress(dest, destLen, source, sourceLen);
    }
    z_stream& z = *stream_;
    z.next_in = const_cast<Bytef*>(source);
    z.avail_in = uInt(sourceLen);
    z.next_out = dest;
    z.avail_out = uInt(*destLen);
    const int rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_END) {
        *destLen = z.total_out;
        return Z_OK;
    }
    // Out of room, as compress() reports it.
    return rc == Z_OK ? Z_BUF_ERROR : rc;
}

namespace {

// Room in `out` for the packed bytes of a channel of `size` bytes (kept when
// it has enough); false when it cannot be had.
bool makePackedRoom(PackedChannel& out, uint64_t size)
{
    const uint64_t need = 4 + uint64_t(compressBound(uLong(size)));
    if (!out.bytes || out.capacity < need) {
        out.bytes.reset(new (std::nothrow) unsigned char[size_t(need)]);
        out.capacity = out.bytes ? need : 0;
    }
    return out.bytes != nullptr;
}

} // namespace

void prepareVoxelBlock(MeshVoxel* voxel, PackedVoxelBlock& block)
{
    block.head.clear();
    uint64_t largest = 0;
    block.error = checkVoxelChannels(voxel, &largest);
    if (block.error) {
        block.channels.clear();
        return;
    }
    const int n = voxel->numChannels;
    block.head.resize(4 + size_t(n) * MESH_FILE_CHANNEL_HEADER_SIZE);
    putChannelHeaders(voxel, block.head.data());
    block.channels.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        PackedChannel& c = block.channels[size_t(i)];
        c.id = voxel->channels[i].id;
        c.rc = 0;
        c.checksum = 0;
        c.size = 0;
        // Made here, on the thread that prepares, so that a worker that
        // packs the channel takes nothing from the heap; without it,
        // packChannel tries again.
        makePackedRoom(c, voxel->channels[i].dataSize());
    }
}

void packChannel(const MeshChannel& ch, PackedChannel& out, ChannelDeflater* deflater)
{
    static const unsigned char empty = 0;
    const uint64_t size = ch.dataSize();
    const uLong bound = compressBound(uLong(size));
    out.id = ch.id;
    out.size = 0;
    if (!makePackedRoom(out, size)) {
        out.rc = Z_MEM_ERROR;
        return;
    }
    const Bytef* source = size ? static_cast<const Bytef*>(ch.data) : &empty;
    uLongf packed = bound;
    out.rc = deflater ? deflater->compress(out.bytes.get() + 4, &packed, source, uLong(size))
                      : compress(out.bytes.get() + 4, &packed, source, uLong(size));
    if (out.rc != Z_OK) {
        out.bytes.reset();
        out.capacity = 0;
        return;
    }
    put32(out.bytes.get(), uint32_t(packed));
    out.size = 4 + uint64_t(packed);
    out.checksum = ch.checksum();
}

uint64_t packedBlockBytes(const PackedVoxelBlock& block)
{
    if (block.error) return 0;
    uint64_t n = block.head.size() + 4 * uint64_t(block.channels.size());
    for (const PackedChannel& ch : block.channels) n += ch.size;
    return n;
}

ErrorChain writePackedVoxelBlock(const PackedVoxelBlock& block, PStream* s)
{
    if (block.error) return block.error;
    if (!writeAll(s, block.head.data(), block.head.size())) return headerWriteError();
    for (const PackedChannel& ch : block.channels) {
        if (ch.rc != Z_OK) return compressError(ch.id, ch.rc);
        if (!writeAll(s, ch.bytes.get(), ch.size)) return channelWriteError(ch.id);
    }
    // The checksums of a block of a few channels (most) are gathered on the
    // stack.
    unsigned char local[256];
    std::vector<unsigned char> heap;
    const size_t bytes = 4 * block.channels.size();
    if (bytes > sizeof local) heap.resize(bytes);
    unsigned char* sums = bytes > sizeof local ? heap.data() : local;
    for (size_t i = 0; i < block.channels.size(); ++i) put32(sums + 4 * i, block.channels[i].checksum);
    if (!writeAll(s, sums, bytes)) return checksumWriteError();
    return ErrorChain();
}

namespace {

bool inMeshSet(int c)
{
    return c == CH_VERTICES || c == CH_FACES || c == CH_NORMALS || c == CH_NORMAL_FACES ||
           c == CH_FACE_INFO || c == CH_VELOCITIES || c == CH_SETS_DATA || c == CH_POINT_LEVELS ||
           (c >= 1000 && c <= 1099) || (c >= 2000 && c <= 2099) ||
           (c >= CH_LEVEL_BASE && c <= CH_LEVEL_LAST);
}

bool isOtherPointLevel(int c, int numLevels, int chosen, int64_t maps)
{
    for (int base : {CH_POINT_LEVEL_DISKS, CH_POINT_LEVEL_NORMALS, CH_POINT_LEVEL_FACE_INFO})
        if (c >= base && c < base + numLevels) return c - base != chosen;
    const int64_t first = CH_POINT_LEVEL_MAPS;
    if (c >= first && c < first + int64_t(numLevels) * maps)
        return !(c >= first + chosen * maps && c < first + (chosen + 1) * maps);
    return false;
}

inline uint64_t shareOf(uint64_t size) { return (size + 7) & ~uint64_t(7); }

} // namespace

namespace {

// The channels of the block being read, for the level loader.
class BlockChannels : public VoxelBlockChannels {
public:
    BlockChannels(MeshVoxel* v, PStream* s, const StoredChannel* st, uint64_t fs, Scratch& sc)
        : voxel(v), stream(s), stored(st), fileSize(fs), scratch(sc)
    {
    }
    const MeshChannel* find(int id) const override
    {
        const int i = indexOf(id);
        return i >= 0 ? &voxel->channels[i] : nullptr;
    }
    bool read(int id, MeshChannel& out, ErrorChain* error) override
    {
        out.freeData();
        const int i = indexOf(id);
        if (i < 0) {
            if (error) makeError(*error, "MeshVoxel::readLevelsForView", -1, "channel %d is missing", id);
            return false;
        }
        const MeshChannel& h = voxel->channels[i];
        out.init(h.elementSize, h.numElements, h.id, h.depId, h.flags & ~uint32_t(CHF_OWNS_DATA), false);
        if (stream->seek(int64_t(stored[i].position)) != 0) {
            if (error) makeError(*error, "MeshVoxel::readLevelsForView", -1, "channel %d: cannot seek to its data", id);
            return false;
        }
        if (!readChannelData(stream, &out, false, fileSize, scratch, nullptr, error)) return false;
        if (!out.data) out.allocData();  // an empty channel still has data
        return true;
    }

private:
    int indexOf(int id) const
    {
        for (int i = 0; i < voxel->numChannels; ++i)
            if (int(voxel->channels[i].id) == id) return i;
        return -1;
    }
    MeshVoxel* voxel;
    PStream* stream;
    const StoredChannel* stored;
    uint64_t fileSize;
    Scratch& scratch;
};

} // namespace

bool MeshVoxel::readFromStream(PStream* stream, float timeOffset, const int* levelLoading,
                               const float* levelErrorScale, const bool* levelViewFlag,
                               ErrorChain* error, bool storedLevels, const ZkUtils::VoxelEntryFacts* entry)
{
    static const char* const src = "MeshVoxel::readFromStream";

    // On failure nothing of the voxel stays loaded.
    ErrorChain cause;
    auto fail = [&](const char* what, int channelId = -1) {
        freeChannels();
        useLevel = false;
        if (error) {
            ErrorChain out;
            if (cause && channelId >= 0)
                addError(out, cause, src, -1, "channel %d: %s", channelId, what);
            else if (cause)
                addError(out, cause, src, -1, "%s", what);
            else if (channelId >= 0)
                makeError(out, src, -1, "channel %d: %s", channelId, what);
            else
                makeError(out, src, -1, "%s", what);
            *error = out;
        }
        return false;
    };
    freeChannels();
    if (!stream) return fail("no stream");
    if (!renderData) renderData = new VoxelRenderData;

    uint64_t pos, fileSize;
    if (!positionAndSize(stream, pos, fileSize) || pos > fileSize)
        return fail("cannot tell the stream's position");

    // 1. Channel count and headers. Each channel takes at least its header
    //    and its checksum, which bounds the count by the bytes left.
    uint32_t count = 0;
    // A read that fails with the system's reason has it as the cause.
    int failure = 0;
    auto readFailed = [&](const char* what) {
        if (failure > 0) makeSystemError(cause, failure);
        return fail(what);
    };
    if (!read32(stream, count, &failure)) return readFailed("the channel count cannot be read");
    pos += 4;
    const uint64_t left = fileSize >= pos ? fileSize - pos : 0;
    if (uint64_t(count) * (MESH_FILE_CHANNEL_HEADER_SIZE + 4) > left)
        return fail("the channel count does not fit in the file");
    const int n = int(count);
    Scratch scratch;
    if (!scratch.reserve(uint64_t(n) * MESH_FILE_CHANNEL_HEADER_SIZE + 1))
        return fail("out of memory");
    if (!readAll(stream, scratch.data, uint64_t(n) * MESH_FILE_CHANNEL_HEADER_SIZE, &failure))
        return readFailed("the channel headers cannot be read");
    channels = new MeshChannel[n > 0 ? n : 1];
    numChannels = n;
    for (int i = 0; i < n; ++i) {
        const StoredChannelHeader h = readChannelHeader(scratch.data + size_t(i) * MESH_FILE_CHANNEL_HEADER_SIZE);
        const uint32_t es = h.elementSize;
        const uint32_t ne = h.numElements;
        MeshChannel& ch = channels[i];
        ch.id = h.id;
        ch.depId = h.depId;
        ch.flags = h.flags & ~uint32_t(CHF_OWNS_DATA);
        ch.data = nullptr;
        if (es > uint32_t(INT_MAX) || ne > uint32_t(INT_MAX) ||
            uint64_t(es) * ne >= MESH_FILE_MAX_CHANNEL_BYTES)
            return fail("larger than the format allows", ch.id);
        ch.elementSize = int(es);
        ch.numElements = int(ne);
        const int fixed = fixedElementSize(ch.id);
        if (fixed && ch.numElements > 0 && ch.elementSize != fixed)
            return fail("elements of an unexpected size", ch.id);
    }

    // 2./3. First pass: where every channel's bytes lie; load the point-level
    //       table and choose the level by distance.
    chosenLevel = -2;
    numLevels = 0;
    useLevel = false;
    int highestMap = -1;
    bool sawVertices = false;
    Table<StoredChannel> stored;
    stored.setCount(n, true);
    for (int i = 0; i < n; ++i) {
        MeshChannel& ch = channels[i];
        const int c = ch.id;
        if (c == CH_VERTICES) sawVertices = true;
        const bool load = c == CH_POINT_LEVELS;
        if (!readChannelData(stream, &ch, !load, fileSize, scratch, &stored[i], &cause))
            return fail("cannot be read", c);
        if (c >= 1000 && c <= 1099) highestMap = std::max(highestMap, c - 1000);
        if (load) {
            numLevels = ch.numElements;
            const unsigned char* t = static_cast<const unsigned char*>(ch.data);
            auto metric = [&](int j) { return getFloat(t + size_t(j) * sizeof(PointLevelInfo)); };
            if (storedLevels || (numLevels != 0 && distance < 0.25f * metric(0))) {
                useLevel = false;
                chosenLevel = -1;
            } else {
                int j = 0;
                while (j < numLevels && !(metric(j) > distance)) ++j;
                chosenLevel = j < numLevels ? j : numLevels - 1;
                useLevel = true;
            }
        }
    }
    const int64_t endPos = stream->tell();
    if (endPos < 0) return fail("cannot tell the stream's position");

    // 4./5. Level state.
    if (!sawVertices && chosenLevel == -1 && !storedLevels) {
        chosenLevel = 0;
        useLevel = true;
    }
    if (useLevel) {
        delete pointLevelState;  // frees its accelerator
        pointLevelState = new PointLevelState;
        pointLevelState->factory = renderData->factory;
    }
    const int64_t maps = int64_t(highestMap) + 1;
    if (pointLevelState) pointLevelState->mapCount = int(maps);

    // 6. Multiresolution levels are built by the level loader when a view or
    //    a fixed level asks for them (never when a point level stands in, nor
    //    when they are read as stored).
    const MeshChannel* base = getChannel(CH_VERTICES);
    const int fixedLevel = levelLoading && *levelLoading > 0 ? *levelLoading : 0;
    const bool multiLevel = !useLevel && !storedLevels && base && levelOfFlags(base->flags) >= 2 &&
                            (view || fixedLevel > 0);

    // 8./9. Which channels to load, and the block that holds them (each share
    //       rounded up to 8 bytes).
    auto skipped = [&](int c) {
        if (useLevel) return isOtherPointLevel(c, numLevels, chosenLevel, maps) || inMeshSet(c);
        if (multiLevel) return inMeshSet(c);
        return !storedLevels && c >= CH_LEVEL_BASE && c <= CH_LEVEL_LAST;
    };
    for (int i = 0; i < n; ++i) channels[i].freeData();  // the point-level table is read again
    uint64_t total = 0;
    for (int i = 0; i < n; ++i)
        if (!skipped(channels[i].id)) total += shareOf(channels[i].dataSize());
    const bool oneBlock = total <= kBulkBytesTrusted;
    unsigned char* bulk = nullptr;
    if (oneBlock && total > 0) {
        bulk = static_cast<unsigned char*>(std::malloc(size_t(total)));
        if (!bulk) return fail("out of memory");
        renderData->bulkBlock = bulk;
    }

    // The channels as stored, by their headers (no data is loaded yet),
    // before the level loader changes the mesh channels.
    auto refuse = [&](ErrorChain why) {
        freeChannels();
        useLevel = false;
        if (error) *error = why;
        return false;
    };
    if (entry && multiLevel)
        if (ErrorChain why = ZkUtils::checkVoxelChannels(*this, *entry)) return refuse(why);

    // 10. The level loader places the mesh channels it builds (owned data).
    if (multiLevel) {
        BlockChannels source(this, stream, stored.data, fileSize, scratch);
        if (!readLevelsForView(levelLoading, source, levelErrorScale, levelViewFlag, &cause))
            return fail("the multiresolution levels cannot be read");
    }

    // 11. Loading sweep, file order.
    uint64_t offset = 0;
    for (int i = 0; i < n; ++i) {
        MeshChannel& ch = channels[i];
        if (skipped(ch.id)) continue;
        const uint64_t size = ch.dataSize();
        if (size == 0) {
            // No data to keep, but the stream is checked to hold none.
            ch.flags &= ~uint32_t(CHF_OWNS_DATA);
            ch.data = nullptr;
        } else if (oneBlock) {
            ch.flags &= ~uint32_t(CHF_OWNS_DATA);
            ch.data = bulk + offset;
            offset += shareOf(size);
        }  // else readChannelData allocates the channel's own data
        if (stream->seek(int64_t(stored[i].position)) != 0)
            return fail("cannot seek to its data", ch.id);
        if (!readChannelData(stream, &ch, false, fileSize, scratch, nullptr, &cause))
            return fail("cannot be read", ch.id);
    }

    // 12. Checksums: read whole, not compared.
    const uint64_t sums = uint64_t(n) * 4;
    if (stream->seek(endPos) != 0 || sums > fileSize - std::min(fileSize, uint64_t(endPos)) ||
        !scratch.reserve(sums + 1) || !readAll(stream, scratch.data, sums, &failure))
        return readFailed("the channel checksums cannot be read");

    // 13./14.
    sortChannels();
    if (entry && !multiLevel)
        if (ErrorChain why = ZkUtils::checkVoxelChannels(*this, *entry)) return refuse(why);
    if (!useLevel && !multiLevel && std::fabs(timeOffset) > 1e-6f) {
        const MeshChannel* v = getChannel(CH_VERTICES);
        const MeshChannel* vel = getChannel(CH_VELOCITIES);
        if (v && vel && v->data && vel->data) {
            ZkUtils::Vector* p = static_cast<ZkUtils::Vector*>(v->data);
            const ZkUtils::Vector* d = static_cast<const ZkUtils::Vector*>(vel->data);
            const int m = std::min(v->numElements, vel->numElements);
            for (int i = 0; i < m; ++i) {
                p[i].x += d[i].x * timeOffset;
                p[i].y += d[i].y * timeOffset;
                p[i].z += d[i].z * timeOffset;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- saves

ErrorChain saveMeshToStream(ZkUtils::MeshInterface* source, PStream* s)
{
    static const char* const src = "MeshInterface::saveToStream";
    ErrorChain err;
    if (!s) return makeError(err, src, -1, "no stream");
    if (!writeMeshFileHeader(s)) return makeError(err, src, -1, "cannot write the header");
    const int64_t patchPos = s->tell();
    if (patchPos < 0 || !write64(s, 0)) return makeError(err, src, -1, "cannot write the header");

    const int n = source->getNumVoxels();
    ChannelDeflater deflater;
    VoxelTableList tables;
    VoxelTable* table = tables.addFrame();
    for (int i = 0; i < n; ++i) {
        const int64_t at = s->tell();
        if (at < 0) return makeError(err, src, -1, "cannot tell the position of voxel %d", i);
        MeshVoxel* voxel = source->getVoxel(i, nullptr);
        if (!voxel) return makeError(err, src, -1, "the source gave no voxel %d", i);
        ErrorChain inner = writeVoxelBlock(voxel, s, deflater);
        source->releaseVoxel(voxel, nullptr);
        if (inner) return addError(err, inner, src, -1, "cannot write voxel %d", i);
        VoxelTableEntry e;
        e.offset = uint64_t(at);
        source->getVoxelBBox(e.box, i);
        e.flags = source->getVoxelFlags(i) & ~uint32_t(VF_HIDDEN);  // a reader's own flag
        table->append(e);
    }
    const int64_t tablePos = s->tell();
    if (tablePos < 0 || !writeTables(s, tables, false))
        return makeError(err, src, -1, "cannot write the voxel table");
    if (s->seek(patchPos) != 0 || !write64(s, uint64_t(tablePos)))
        return makeError(err, src, -1, "cannot write the table offset");
    return err;
}

namespace ZkUtils {

int MeshInterface::saveToStream(PStream* stream)
{
    ErrorChain err = saveMeshToStream(this, stream);
    return err ? 0 : 1;
}

bool MeshInterface::saveToFile(const char* path)
{
    PFileStream file;
    if (file.create(path, 0) != 0) return false;
    const int saved = saveToStream(&file);
    const int closed = file.close();
    return saved == 1 && closed == 0;
}

IncrementalSaveState* MeshInterface::incrementalSave_begin(PStream* stream, int append)
{
    if (!stream) return nullptr;
    // Freed also when memory runs out on the way.
    std::unique_ptr<IncrementalSaveState> state(new IncrementalSaveState);
    state->stream = stream;
    if (!append) {
        const int64_t pos = writeMeshFileHeader(stream) ? stream->tell() : -1;
        if (pos < 0 || !write64(stream, 0)) return nullptr;
        state->tableOffsetPos = uint64_t(pos);
        state->tables.addFrame();
        return state.release();
    }

    // Append: read the old tables; the new blocks go behind everything the
    // file holds, so the old tables stay valid until the header is patched.
    uint64_t tableOffset = 0;
    bool endedByZero = false;
    const int64_t end = stream->size();
    if (end < 0 || !readMeshFileHeader(stream, &state->tableOffsetPos, &tableOffset, nullptr) ||
        stream->seek(int64_t(tableOffset)) != 0 ||
        !readVoxelTables(stream, state->tables, &endedByZero, nullptr) ||
        stream->seek(end) != 0)
        return nullptr;
    // A list closed by a count of 0 (incremental writer) gets a new frame; a
    // single table without one (whole-file writer) takes the new voxels.
    if (state->tables.frames.count == 0 || endedByZero) state->tables.addFrame();
    return state.release();
}

} // namespace ZkUtils

namespace {

// One voxel added to the last frame table: its block written at the stream's
// position by `write`, its entry recorded once the block is whole.
// blockBytes: the size `write` writes when known beforehand, else 0.
template <class WriteBlock>
int addVoxelToState(IncrementalSaveState* state, bool haveVoxel, const ZkUtils::StaticBox& box, uint32_t flags,
                    uint64_t blockBytes, WriteBlock write)
{
    static const char* const src = "MeshInterface::incrementalSave_addVoxel";
    if (!state) return 0;
    if (state->failed) return 0;
    if (!haveVoxel) {
        failState(state, src, "no voxel");
        return 0;
    }
    assert(state->nextBlockAt < 0 || state->nextBlockAt == state->stream->tell());
    const int64_t at = state->nextBlockAt >= 0 ? state->nextBlockAt : state->stream->tell();
    state->nextBlockAt = -1;
    if (at < 0) {
        failState(state, src, "cannot tell the stream's position");
        return 0;
    }
    ErrorChain err = write(state->stream);
    if (err) {
        ErrorChain outer;
        addError(outer, err, src, -1, "cannot write a voxel");
        failState(state, outer);
        return 0;
    }
    VoxelTableEntry e;
    e.box = box;
    e.flags = flags & ~uint32_t(VF_HIDDEN);  // a reader's own flag, never stored
    e.offset = uint64_t(at);
    state->tables.frames.data[state->tables.frames.count - 1]->append(e);
    if (blockBytes > 0) state->nextBlockAt = at + int64_t(blockBytes);
    return 1;
}

} // namespace

int incrementalSaveAddPackedVoxel(IncrementalSaveState* state, const PackedVoxelBlock& block,
                                  const ZkUtils::StaticBox& box, uint32_t flags)
{
    return addVoxelToState(state, true, box, flags, packedBlockBytes(block),
                           [&](PStream* s) { return writePackedVoxelBlock(block, s); });
}

namespace ZkUtils {

int MeshInterface::incrementalSave_addVoxel(MeshVoxel* voxel, const StaticBox& box, uint32_t flags,
                                            IncrementalSaveState* state)
{
    return addVoxelToState(state, voxel != nullptr, box, flags, 0,
                           [&](PStream* s) { return writeVoxelBlock(voxel, s, state->deflater); });
}

int MeshInterface::incrementalSave_nextFrame(IncrementalSaveState* state)
{
    if (!state || state->failed) return 0;
    state->tables.addFrame();
    return 1;
}

int MeshInterface::incrementalSave_end(IncrementalSaveState* state)
{
    static const char* const src = "MeshInterface::incrementalSave_end";
    if (!state) return 0;
    PStream* s = state->stream;
    bool ok = !state->failed;
    if (ok) {
        // Tables first, then the header's pointer to them.
        const int64_t tablePos = s->tell();
        ok = tablePos >= 0 && writeTables(s, state->tables, true) && s->flush() == 0;
        const int64_t endPos = ok ? s->tell() : -1;
        ok = ok && endPos >= 0 && s->seek(int64_t(state->tableOffsetPos)) == 0 &&
             write64(s, uint64_t(tablePos)) && s->flush() == 0 && s->seek(endPos) == 0;
        if (!ok) failState(state, src, "cannot write the voxel tables");
    }
    delete state;
    return ok ? 1 : 0;
}

} // namespace ZkUtils
