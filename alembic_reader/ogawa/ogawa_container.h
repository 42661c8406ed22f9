// The Ogawa container: the byte layer under Alembic archives.
//
// An Ogawa file is a 16-byte header ("Ogawa", a frozen flag, a big-endian
// version 1 and the offset of the root group) followed by immutable blocks:
//   group  u64 child count n (>= 1), then n child refs (u64 each);
//   data   u64 payload size, then the payload.
// A child ref is 0 (the empty group), a group offset (top bit clear),
// 0x8000000000000000 (the empty data block) or a data offset with the top bit
// set. Everything is little-endian (but the version) and unaligned. Blocks
// may be shared between several refs; the structure is a graph, not a tree.
//
// OgawaContainer reads groups and data blocks by reference, in place: every
// offset, count and size is checked against the file before it is used, so a
// truncated or hostile file gives an error and nothing is read outside the
// bytes. The container never copies payloads; OgawaData points into the bytes,
// which stay alive as long as the ByteSource's owner (a mapped file or a
// buffer) has a holder.
//
// Checks beyond the plain bounds: a group has at least one child and no more
// than its block can hold; a ref other than the two empty ones points at or
// past byte 16 (nothing starts inside the header) and differs from the group
// it sits in. Cycles through longer chains are for the walker above to catch.
//
// Thread-safety: an opened container is immutable; any number of threads may
// read through it at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/core/error.h"

namespace ZkUtils {

// Bytes of a whole file, in memory or mapped, and what keeps them alive.
struct ByteSource {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    std::shared_ptr<const void> owner;  // holds the mapping or buffer; may be null for static bytes
};

// Error codes of the container and the archive layer (ErrorRecord::code).
enum ArchiveErrorCode {
    ARCHIVE_ERR_NOT_FOUND = -2001,   // no such file, or it cannot be opened for reading
    ARCHIVE_ERR_NOT_ALEMBIC = -2002, // not an Ogawa file at all
    ARCHIVE_ERR_HDF5 = -2003,        // an archive of the HDF5 back end
    ARCHIVE_ERR_DAMAGED = -2004,     // an Ogawa file whose content is inconsistent
    ARCHIVE_ERR_ARGUMENT = -2005     // a caller's index or name names nothing
};

// Little-endian loads from unaligned bytes.
inline uint64_t loadU64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t loadU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline double loadF64(const uint8_t* p)
{
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

constexpr uint64_t OGAWA_EMPTY_GROUP = 0;
constexpr uint64_t OGAWA_EMPTY_DATA = uint64_t(1) << 63;
constexpr uint64_t OGAWA_HEADER_SIZE = 16;

inline bool isOgawaDataRef(uint64_t ref) { return (ref & OGAWA_EMPTY_DATA) != 0; }

// A group read in place: count refs at refs (count is 0 for the empty group).
struct OgawaGroup {
    uint64_t offset = 0;  // 0 for the empty group
    uint64_t count = 0;
    const uint8_t* refs = nullptr;

    // Ref of child i; i must be below count.
    uint64_t child(uint64_t i) const { return loadU64(refs + 8 * i); }
    bool childIsData(uint64_t i) const { return isOgawaDataRef(child(i)); }
};

// A data block read in place (size 0 and bytes null for the empty block).
struct OgawaData {
    uint64_t offset = 0;  // offset of the block's size field; 0 for the empty block
    uint64_t size = 0;
    const uint8_t* bytes = nullptr;
};

class OgawaContainer {
public:
    OgawaContainer() = default;

    // Checks the header of bytes and keeps them. The error's code tells the
    // kind of failure: ARCHIVE_ERR_HDF5 for the HDF5 signature,
    // ARCHIVE_ERR_NOT_ALEMBIC for anything else without the magic (a file
    // shorter than the header included), ARCHIVE_ERR_DAMAGED for a file that
    // has the magic but another version, was not closed cleanly (frozen flag
    // not 0xFF) or whose root offset lies outside the file.
    [[nodiscard]] static ErrorChain open(ByteSource bytes, OgawaContainer& out);

    // Group at ref, which sits in the group at parentOffset (0 for none).
    // Fails for a data ref, a ref inside the header or equal to parentOffset,
    // and a block that does not fit the file. The empty group gives count 0.
    [[nodiscard]] ErrorChain group(uint64_t ref, uint64_t parentOffset, OgawaGroup& out) const;
    // Data block at ref. Fails for a group ref, a ref inside the header and a
    // block that does not fit the file. The empty data ref and a stored block
    // of size 0 give size 0.
    [[nodiscard]] ErrorChain data(uint64_t ref, OgawaData& out) const
    {
        ErrorChain err;
        readData(ref, out, err);
        return err;
    }
    // The same for hot paths: false with the error in err (untouched on success).
    bool readData(uint64_t ref, OgawaData& out, ErrorChain& err) const;

    uint64_t rootOffset() const { return rootOffset_; }
    uint64_t fileSize() const { return bytes_.size; }
    const uint8_t* fileBytes() const { return bytes_.data; }
    const std::shared_ptr<const void>& owner() const { return bytes_.owner; }

private:
    ByteSource bytes_;
    uint64_t rootOffset_ = 0;
};

// Makes an ARCHIVE_ERR_DAMAGED error in out and returns it.
ErrorChain& makeDamagedError(ErrorChain& out, const char* source, const char* fmt, ...)
    ZK_PRINTF_FORMAT(3, 4);

} // namespace ZkUtils
