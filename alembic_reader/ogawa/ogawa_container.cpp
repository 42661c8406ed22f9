// Header check and bounds-checked reads of Ogawa groups and data blocks.
#include "alembic_reader/ogawa/ogawa_container.h"

#include <cinttypes>
#include <cstdarg>

namespace ZkUtils {

namespace {

const uint8_t kOgawaMagic[5] = {'O', 'g', 'a', 'w', 'a'};
const uint8_t kHdf5Signature[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};

} // namespace

// Releases whatever out held, so the chain carries only this error. It returns out so that callers
// can return it directly or negate it to a bool.
ErrorChain& makeDamagedError(ErrorChain& out, const char* source, const char* fmt, ...)
{
    out.release();
    va_list args;
    va_start(args, fmt);
    addErrorV(out, source, ARCHIVE_ERR_DAMAGED, fmt, args);
    va_end(args);
    return out;
}

ErrorChain OgawaContainer::open(ByteSource bytes, OgawaContainer& out)
{
    static const char* const src = "OgawaContainer::open";
    ErrorChain err;
    // The reset comes before any check, so every failure leaves out empty.
    out = OgawaContainer();
    // The HDF5 test comes first so that such files get their own error code rather than "not an
    // Alembic archive".
    if (bytes.size >= 8 && std::memcmp(bytes.data, kHdf5Signature, 8) == 0)
        return makeError(err, src, ARCHIVE_ERR_HDF5,
                         "HDF5-based Alembic archives are not supported; re-export with the Ogawa back end");
    if (bytes.size < OGAWA_HEADER_SIZE || std::memcmp(bytes.data, kOgawaMagic, 5) != 0)
        return makeError(err, src, ARCHIVE_ERR_NOT_ALEMBIC, "not an Alembic archive (no Ogawa header)");
    // Bytes 0 to 4 are the magic, byte 5 is the frozen flag, bytes 6 and 7 are a big-endian
    // version, and bytes 8 to 15 hold the root offset. Bytes 0x00 0x01 give version 1.
    const unsigned version = unsigned(bytes.data[6]) << 8 | bytes.data[7];
    if (version != 1)
        return makeDamagedError(err, src, "unsupported Ogawa version %u (only 1 exists)", version);
    if (bytes.data[5] != 0xFF)
        return makeDamagedError(err, src, "the archive was not closed cleanly (frozen flag 0x%02X)",
                                unsigned(bytes.data[5]));
    const uint64_t root = loadU64(bytes.data + 8);
    // Only the start of the root is checked here; group() checks its count and its refs when the
    // root is read.
    if (root < OGAWA_HEADER_SIZE)
        return makeDamagedError(err, src, "root group offset %" PRIu64 " points into the file header", root);
    if (root >= bytes.size)
        return makeDamagedError(err, src, "root group offset %" PRIu64 " lies outside the file (%" PRIu64 " bytes)",
                                root, bytes.size);
    // The bytes are taken only once every check has passed.
    out.bytes_ = std::move(bytes);
    out.rootOffset_ = root;
    return err;
}

ErrorChain OgawaContainer::group(uint64_t ref, uint64_t parentOffset, OgawaGroup& out) const
{
    static const char* const src = "OgawaContainer::group";
    ErrorChain err;
    out = OgawaGroup();
    // The empty-group ref is not an error; out stays an empty group.
    if (ref == OGAWA_EMPTY_GROUP) return err;
    if (isOgawaDataRef(ref))
        return makeDamagedError(err, src, "a data block (ref 0x%016" PRIX64 ") stands where a group is expected", ref);
    if (ref < OGAWA_HEADER_SIZE)
        return makeDamagedError(err, src, "group ref %" PRIu64 " points into the file header", ref);
    // Compares only with the offset that the caller passes as the parent.
    if (ref == parentOffset)
        return makeDamagedError(err, src, "group at offset %" PRIu64 " refers to itself", ref);
    const uint64_t size = bytes_.size;
    // Ensures that the 8-byte child count fits. In a 100-byte file, ref 92 passes and ref 93
    // fails. open() has already ensured the size is at least the header size, so size - 8 does not
    // wrap.
    if (ref > size - 8)
        return makeDamagedError(err, src, "group at offset %" PRIu64 " lies past the end of the file (%" PRIu64 " bytes)",
                                ref, size);
    const uint64_t n = loadU64(bytes_.data + ref);
    if (n == 0)
        return makeDamagedError(err, src, "group at offset %" PRIu64 " has no children", ref);
    // Division avoids overflowing n * 8. In a 100-byte file a group at 40 may claim at most (100 -
    // 40 - 8) / 8 = 6 children.
    if (n > (size - ref - 8) / 8)
        return makeDamagedError(err, src, "group at offset %" PRIu64 " claims %" PRIu64 " children, more than the file holds",
                                ref, n);
    out.offset = ref;
    out.count = n;
    // refs points at the raw child refs inside the file's bytes; nothing is copied.
    out.refs = bytes_.data + ref + 8;
    return err;
}

bool OgawaContainer::readData(uint64_t ref, OgawaData& out, ErrorChain& err) const
{
    static const char* const src = "OgawaContainer::data";
    out = OgawaData();
    if (!isOgawaDataRef(ref))
        return !makeDamagedError(err, src, "a group (ref %" PRIu64 ") stands where a data block is expected", ref);
    // Masking with ~OGAWA_EMPTY_DATA leaves the offset, and an offset of 0 is the empty data
    // block, which succeeds with an empty out.
    const uint64_t at = ref & ~OGAWA_EMPTY_DATA;
    if (at == 0) return true;
    if (at < OGAWA_HEADER_SIZE)
        return !makeDamagedError(err, src, "data ref %" PRIu64 " points into the file header", at);
    const uint64_t size = bytes_.size;
    if (at > size - 8)
        return !makeDamagedError(err, src, "data block at offset %" PRIu64 " lies past the end of the file (%" PRIu64 " bytes)",
                                at, size);
    const uint64_t n = loadU64(bytes_.data + at);
    // at <= size - 8 holds here, so size - at - 8 does not wrap.
    if (n > size - at - 8)
        return !makeDamagedError(err, src, "data block at offset %" PRIu64 " claims %" PRIu64 " bytes, past the end of the file (%" PRIu64 " bytes)",
                                at, n, size);
    out.offset = at;
    out.size = n;
    // A zero-size block gets a null pointer, which takeKey treats as an empty sample.
    out.bytes = n ? bytes_.data + at + 8 : nullptr;
    return true;
}

} // namespace ZkUtils
