// The proxy-mesh file ("zkmesh"): header, voxel blocks and voxel tables.
//
// Layout (little-endian, unpadded):
//   header   "zkmesh\0" (7 bytes), uint32 version 4096, uint64 table offset.
//            Files from old writers begin with "zelk" and the uint64 table
//            offset at once (no zero byte, no version); they are read, never
//            written.
//   blocks   per voxel: uint32 channel count; the 16-byte channel headers
//            (elementSize, numElements, uint16 id, uint16 depId, flags); per
//            channel a uint32 compressed size and one zlib stream that inflates
//            to exactly elementSize * numElements bytes (raw bytes instead when
//            CHF_COMPRESSED is clear); one uint32 checksum per channel.
//   tables   per frame: uint32 entry count, then 36-byte entries (uint64 block
//            offset, six floats box, uint32 VoxelFlags). The incremental writer
//            ends the list with a count of 0; the whole-file writer writes a
//            single table without one. A reader stops at a count of 0 or at
//            the end of the file.
//
// Writers check every write and fail (never report success) when a byte
// could not be written, a channel cannot be compressed, or a channel claims
// bytes it has no data for. An append writes its blocks and tables after the
// old tables and points the header at the new tables last, so an interrupted
// append leaves the old file readable.
//
// Readers check every count, size and offset against the file's size and the
// format's limits before it drives an allocation, a seek or an inflate;
// checksums are read and not compared (zlib checks its own data).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"

class PStream;
struct z_stream_s;

enum : uint32_t {
    MESH_FILE_VERSION = 4096,
    MESH_FILE_HEADER_SIZE = 19,      // magic 7 + version 4 + table offset 8
    MESH_FILE_LEGACY_HEADER_SIZE = 12,  // "zelk" + table offset 8
    MESH_FILE_CHANNEL_HEADER_SIZE = 16,
    MESH_FILE_TABLE_ENTRY_SIZE = 36
};

// A channel's data must stay below this many bytes.
constexpr uint64_t MESH_FILE_MAX_CHANNEL_BYTES = uint64_t(1) << 31;

// One channel header as a voxel block stores it (MESH_FILE_CHANNEL_HEADER_SIZE
// bytes, little-endian): element size, element count, id, dependency id,
// flags. The sizes are as stored: a reader bounds them before use.
struct StoredChannelHeader {
    uint32_t elementSize = 0;
    uint32_t numElements = 0;
    uint16_t id = 0;
    uint16_t depId = 0;
    uint32_t flags = 0;
};
StoredChannelHeader readChannelHeader(const unsigned char* header);

extern const char MESH_FILE_MAGIC[7];         // "zkmesh" and its zero byte
extern const char MESH_FILE_LEGACY_MAGIC[4];  // "zelk"

// One voxel of a frame table, in memory.
struct VoxelTableEntry {
    ZkUtils::StaticBox box;
    uint32_t flags = 0;
    uint64_t offset = 0;
};

typedef Table<VoxelTableEntry> VoxelTable;

// Frame tables read from or to be written into a file; owns its tables.
struct VoxelTableList {
    Table<VoxelTable*> frames{100};

    VoxelTableList() = default;
    VoxelTableList(const VoxelTableList&) = delete;
    VoxelTableList& operator=(const VoxelTableList&) = delete;
    ~VoxelTableList() { clear(); }

    void clear();
    // Appends a new empty table (growing by doubling) and returns it.
    VoxelTable* addFrame();
};

// zlib's compress() at the default level with one deflate state kept between
// calls (reset, not remade): the same bytes and result codes. The state's
// working memory (about 256 KB) is made by the first call and kept until the
// deflater is destroyed, so a writer of many small channels does not take it
// from the heap and give it back for each one. Used by one thread at a time.
class ChannelDeflater {
public:
    ChannelDeflater();
    ~ChannelDeflater();
    ChannelDeflater(const ChannelDeflater&) = delete;
    ChannelDeflater& operator=(const ChannelDeflater&) = delete;

    int compress(unsigned char* dest, unsigned long* destLen, const unsigned char* source,
                 unsigned long sourceLen);
    // Makes the state's working memory now, as the first compress would, so
    // that the thread that makes the deflater takes it from the heap rather
    // than the thread that uses it: false (nothing made) when it cannot be
    // had.
    bool prepare();

private:
    std::unique_ptr<z_stream_s> stream_;
    bool ready_ = false;
};

struct IncrementalSaveState {
    VoxelTableList tables;
    ChannelDeflater deflater;     // compresses every channel of the save
    PStream* stream = nullptr;
    uint64_t tableOffsetPos = 0;  // file position of the header's table offset
    // Where the block after the last packed one starts, so that a run of
    // packed blocks asks the stream for its position once; -1: ask it. The
    // stream is written only through the save while the save lasts.
    int64_t nextBlockAt = -1;
    bool failed = false;
    ErrorChain error;             // the first failure, kept for the caller
};

// Writes the magic and the version (the table offset is the caller's).
bool writeMeshFileHeader(PStream* stream);
// Reads and checks a header from the current position: the legacy magic, or
// the magic followed by a version of at most 4096.
bool checkMeshFileHeader(PStream* stream);

// Reads the header from the start of the stream: *tableOffsetPos receives the
// position of the table-offset field, *tableOffset its value, which must lie
// inside the file.
bool readMeshFileHeader(PStream* stream, uint64_t* tableOffsetPos, uint64_t* tableOffset,
                        ErrorChain* error);

// Reads frame tables from the current position until a count of 0 or the end
// of the file. Every entry must point into the file. *endedByZero tells
// whether the list was closed by a count of 0. On failure tables is left
// empty.
bool readVoxelTables(PStream* stream, VoxelTableList& tables, bool* endedByZero,
                     ErrorChain* error);

// The header and the tables of a whole file; *tableOffset (when given)
// receives the header's offset of the tables.
bool readMeshFileTables(PStream* stream, VoxelTableList& tables, ErrorChain* error, uint64_t* tableOffset = nullptr);

// The checks MeshVoxel::writeToStream makes before a block's first byte: a
// valid channel list, sizes that are not negative and fit the format, data
// behind every non-empty channel. No error when the block can be written.
ErrorChain checkVoxelBlock(const MeshVoxel* voxel);

// The whole-file save of a source's current frame, with the reason of a
// failure (MeshInterface::saveToStream reports it as 0).
ErrorChain saveMeshToStream(ZkUtils::MeshInterface* source, PStream* stream);

// ------------------------------------------------------------ packed blocks
//
// A voxel block can be compressed ahead of its writing, channel by channel
// and on any thread (parallel_block_writer.h), and written later: the bytes
// and the failures are those of MeshVoxel::writeToStream for the same voxel.

// One channel's stored bytes: the uint32 compressed size and the zlib stream.
struct PackedChannel {
    uint16_t id = 0;
    int rc = 0;             // zlib's result; only 0 (Z_OK) has bytes
    uint32_t checksum = 0;  // MeshChannel::checksum with CHF_COMPRESSED set
    uint64_t size = 0;      // bytes in `bytes`
    std::unique_ptr<unsigned char[]> bytes;
    uint64_t capacity = 0;  // bytes allocated at `bytes`, kept for the next channel packed here
};

struct PackedVoxelBlock {
    ErrorChain error;                  // the voxel failed its checks; nothing else is set
    std::vector<unsigned char> head;   // channel count and headers
    std::vector<PackedChannel> channels;
};

// Checks the voxel's channels as writeToStream does, sets CHF_COMPRESSED on
// each and fills the block's head; the channels are left for packChannel,
// each with the room its packed bytes may need already made (so that a
// worker thread packing it allocates nothing). A block prepared again keeps
// the buffers of its channels for them.
void prepareVoxelBlock(MeshVoxel* voxel, PackedVoxelBlock& block);
// Compresses channel data into `out` and computes its checksum; reads only
// the channel. deflater null: zlib's compress(). The buffer `out` holds is
// used again when it has room.
void packChannel(const MeshChannel& channel, PackedChannel& out, ChannelDeflater* deflater);
// Writes a prepared and packed block at the stream's position, failing where
// writeToStream would fail for the voxel.
ErrorChain writePackedVoxelBlock(const PackedVoxelBlock& block, PStream* stream);
// The bytes writePackedVoxelBlock writes for a block that it writes whole
// (0 for a block that failed its checks).
uint64_t packedBlockBytes(const PackedVoxelBlock& block);
// MeshInterface::incrementalSave_addVoxel for a packed block: 1, or 0 with
// the state failed.
int incrementalSaveAddPackedVoxel(IncrementalSaveState* state, const PackedVoxelBlock& block,
                                  const ZkUtils::StaticBox& box, uint32_t flags);
