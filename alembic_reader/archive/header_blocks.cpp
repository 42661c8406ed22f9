// Time-sampling table, indexed metadata, object and property header blocks.
#include "alembic_reader/archive/header_blocks.h"

#include <cinttypes>
#include <cstring>

namespace ZkUtils {

namespace {

// Cap on the indexed metadata block, checked before parsing; since each entry takes at least its
// one length byte, it also bounds the table to at most 65536 entries beyond entry 0.
constexpr uint64_t kMaxIndexedMetadataBytes = 65536;
// Two 16-byte digests at the end of a non-empty object header block: the properties digest, then
// the children digest.
constexpr uint64_t kDigestTrailerBytes = 32;

// Bounds-checked reader over one block.
struct BlockReader {
    const uint8_t* p;
    uint64_t size;
    uint64_t pos = 0;

    // Written as n <= size - pos rather than pos + n <= size so a huge n cannot wrap. With size 10
    // and pos 7, has(3) is true and has(4) false. This relies on pos never passing size.
    bool has(uint64_t n) const { return n <= size - pos; }
    // Has no bounds check of its own; every caller first confirms the width bytes are there,
    // either with has() or through the loop condition for a single byte.
    uint64_t uint(uint32_t width)
    {
        uint64_t v = 0;
        // Copying width bytes (1, 2 or 4) into the low bytes of a zeroed value gives the field
        // zero-extended.
        std::memcpy(&v, p + pos, width);  // little-endian host
        pos += width;
        return v;
    }
};

// Metadata of a header: entry index of the table, or for index 255 an inline
// text after a length field of width bytes. Null (with what in *problem)
// when it does not fit the block or names no entry.
const ArchiveMetadata* readMetadata(BlockReader& r, uint32_t index, uint32_t width,
                                    const std::vector<const ArchiveMetadata*>& table,
                                    std::deque<ArchiveMetadata>& store, const char** problem)
{
    // Index 255 marks inline text; any other value is a table position, where 0 is the empty
    // metadata. *problem is set before each return so the caller's message matches the path that
    // failed.
    if (index != 0xFF) {
        *problem = "names a metadata entry the table does not have";
        return index < table.size() ? table[index] : nullptr;
    }
    *problem = "has metadata that runs past its block";
    if (!r.has(width)) return nullptr;
    const uint64_t len = r.uint(width);
    if (!r.has(len)) return nullptr;
    // The text is kept in the deque because emplace_back on a deque leaves earlier elements in
    // place, so the returned pointer stays valid as more headers are parsed.
    store.emplace_back(std::string_view(reinterpret_cast<const char*>(r.p + r.pos), size_t(len)));
    r.pos += len;
    return &store.back();
}

} // namespace

// Records are read back to back until the block ends, and an empty block gives no timings. Each
// record is a 4-byte max sample, an 8-byte period, a 4-byte count and then count doubles.
ErrorChain parseTimeSamplings(const OgawaData& block, std::vector<SampleTiming>& out)
{
    static const char* const src = "parseTimeSamplings";
    ErrorChain err;
    out.clear();
    BlockReader r{block.bytes, block.size};
    while (r.pos < r.size) {
        // 16 is the fixed part of a record before its times.
        if (!r.has(16))
            return makeDamagedError(err, src, "time sampling %zu in the block at offset %" PRIu64 " is cut short",
                                    out.size(), block.offset);
        const uint32_t maxSample = uint32_t(r.uint(4));
        const double period = loadF64(r.p + r.pos);
        r.pos += 8;
        const uint32_t count = uint32_t(r.uint(4));
        // A count of 0 is rejected. The product is taken in 64 bits, so even a count of 2^32-1
        // cannot wrap. For example, count 3 needs 24 more bytes.
        if (count == 0 || !r.has(uint64_t(count) * 8))
            return makeDamagedError(err, src, "time sampling %zu in the block at offset %" PRIu64
                                    " stores %u times, which do not fit the block",
                                    out.size(), block.offset, count);
        std::vector<double> times(count);
        std::memcpy(times.data(), r.p + r.pos, size_t(count) * 8);
        r.pos += uint64_t(count) * 8;
        SampleTiming timing;
        // Validation of the values themselves is left to SampleTiming::make; its error is chained
        // with the record's index.
        err = SampleTiming::make(period, std::move(times), maxSample, timing);
        if (err) return addError(err, src, ARCHIVE_ERR_DAMAGED, "time sampling %zu", out.size());
        out.push_back(std::move(timing));
    }
    return err;
}

ErrorChain parseIndexedMetadata(const OgawaData& block, std::deque<ArchiveMetadata>& store,
                                std::vector<const ArchiveMetadata*>& table)
{
    static const char* const src = "parseIndexedMetadata";
    ErrorChain err;
    table.clear();
    // Entry 0, the empty metadata, is added before any check, so the table always has it even when
    // the block is rejected.
    store.emplace_back();
    table.push_back(&store.back());
    if (block.size > kMaxIndexedMetadataBytes)
        return makeDamagedError(err, src, "the indexed metadata block at offset %" PRIu64 " has %" PRIu64
                                " bytes (at most %" PRIu64 ")", block.offset, block.size, kMaxIndexedMetadataBytes);
    BlockReader r{block.bytes, block.size};
    while (r.pos < r.size) {
        // The loop condition guarantees this one length byte exists. A length of 0 gives an empty
        // entry.
        const uint64_t len = r.uint(1);
        if (!r.has(len))
            return makeDamagedError(err, src, "indexed metadata entry %zu runs past its block at offset %" PRIu64,
                                    table.size(), block.offset);
        // Entries in the block get table indices 1, 2, … in stored order.
        store.emplace_back(std::string_view(reinterpret_cast<const char*>(r.p + r.pos), size_t(len)));
        table.push_back(&store.back());
        r.pos += len;
    }
    return err;
}

ErrorChain parseObjectHeaders(const OgawaData& block, const std::vector<const ArchiveMetadata*>& table,
                              std::deque<ArchiveMetadata>& store, std::vector<ObjectHeader>& headers,
                              Digest128& propertiesDigest, Digest128& childrenDigest)
{
    static const char* const src = "parseObjectHeaders";
    ErrorChain err;
    headers.clear();
    propertiesDigest = Digest128();
    childrenDigest = Digest128();
    // An empty block means no headers and all-zero digests. Any other block too short for the
    // trailer is damaged.
    if (block.size < kDigestTrailerBytes) {
        if (block.size == 0) return err;
        return makeDamagedError(err, src, "object header block at offset %" PRIu64 " has %" PRIu64
                                " bytes, too few for its digests", block.offset, block.size);
    }
    const uint64_t body = block.size - kDigestTrailerBytes;
    std::memcpy(propertiesDigest.bytes, block.bytes + body, 16);
    std::memcpy(childrenDigest.bytes, block.bytes + body + 16, 16);
    // The reader is limited to the body, so headers can never read into the digest trailer.
    BlockReader r{block.bytes, body};
    while (r.pos < r.size) {
        const size_t i = headers.size();
        if (!r.has(4))
            return makeDamagedError(err, src, "object header %zu at offset %" PRIu64 " has no room for its name size",
                                    i, block.offset + 8 + r.pos);
        const uint64_t nameLen = r.uint(4);
        // The nameLen + 1 check also makes sure the one-byte metadata index after the name fits.
        // Empty names are rejected.
        if (nameLen == 0 || !r.has(nameLen) || !r.has(nameLen + 1))
            return makeDamagedError(err, src, "object header %zu at offset %" PRIu64
                                    " has a name of %" PRIu64 " bytes that does not fit its block",
                                    i, block.offset + 8 + r.pos - 4, nameLen);
        ObjectHeader h;
        h.name.assign(reinterpret_cast<const char*>(r.p + r.pos), size_t(nameLen));
        r.pos += nameLen;
        const uint32_t index = uint32_t(r.uint(1));
        const char* problem = "";
        if (!(h.metadata = readMetadata(r, index, 4, table, store, &problem)))
            return makeDamagedError(err, src, "object header %zu (%s) %s (index %u of %zu)", i, h.name.c_str(),
                                    problem, index, table.size() - 1);
        headers.push_back(std::move(h));
    }
    return err;
}

ErrorChain parsePropertyHeaders(const OgawaData& block, const std::vector<const ArchiveMetadata*>& table,
                                std::deque<ArchiveMetadata>& store, size_t numTimings,
                                std::vector<PropertyInfo>& headers)
{
    static const char* const src = "parsePropertyHeaders";
    ErrorChain err;
    headers.clear();
    BlockReader r{block.bytes, block.size};
    while (r.pos < r.size) {
        const size_t i = headers.size();
        const uint64_t at = block.offset + 8 + r.pos;
        if (!r.has(4))
            return makeDamagedError(err, src, "property header %zu at offset %" PRIu64 " is cut short", i, at);
        // Bits of info: 0-1 type, 2-3 size hint, 4-7 value type, 0x100 timing index present, 0x200
        // change range present, 0x800 constant, 12-19 extent, 20-27 metadata index.
        const uint32_t info = uint32_t(r.uint(4));
        const uint32_t type = info & 3;
        const uint32_t hint = (info >> 2) & 3;
        if (hint == 3)
            return makeDamagedError(err, src, "property header %zu at offset %" PRIu64 " has an invalid size hint", i, at);
        // Every variable-width field of this header, including the name length and any inline
        // metadata length, uses w bytes.
        const uint32_t w = hint == 0 ? 1 : hint == 1 ? 2 : 4;
        PropertyInfo h;
        // Types 2 and 3 are both arrays; type 3 is also marked scalarLike.
        h.kind = type == 0 ? PropertyKind::Compound : type == 1 ? PropertyKind::Scalar : PropertyKind::Array;
        h.scalarLike = type == 3;
        // Compound properties carry no value type, samples or timing, so they go straight to the
        // name.
        if (type != 0) {
            const uint32_t pod = (info >> 4) & 0xF;
            h.extent = (info >> 12) & 0xFF;
            if (pod >= uint32_t(kPodTypeCount) || h.extent == 0)
                return makeDamagedError(err, src, "property header %zu at offset %" PRIu64
                                        " has value type %u and extent %u", i, at, pod, h.extent);
            h.pod = PodType(pod);
            // numSamples is always present, plus two change fields and one timing field when
            // flagged. For example, w = 2 with both flags set needs 4 fields, which is 8 bytes.
            const uint64_t fields = 1 + ((info & 0x200) ? 2 : 0) + ((info & 0x100) ? 1 : 0);
            if (!r.has(fields * w))
                return makeDamagedError(err, src, "property header %zu at offset %" PRIu64 " is cut short", i, at);
            h.numSamples = r.uint(w);
            if (info & 0x200) {
                h.firstChanged = r.uint(w);
                h.lastChanged = r.uint(w);
            } else if (info & 0x800) {
                h.firstChanged = h.lastChanged = 0;
            } else {
                // With no stored range and no constant flag, changes run from sample 1 to the last
                // one. With 5 samples that is 1 to 4.
                h.firstChanged = 1;
                h.lastChanged = h.numSamples ? h.numSamples - 1 : 0;
            }
            if (info & 0x100) h.timingIndex = uint32_t(r.uint(w));
            // With no samples, any stored range is discarded. Otherwise the range must satisfy
            // first <= last <= numSamples, and first may be 0 only with last 0, which is the
            // unchanging case.
            if (h.numSamples == 0) {
                h.firstChanged = h.lastChanged = 0;
            } else if (h.firstChanged > h.lastChanged || h.lastChanged > h.numSamples ||
                       (h.firstChanged == 0 && h.lastChanged != 0)) {
                return makeDamagedError(err, src, "property header %zu at offset %" PRIu64 " has %" PRIu64
                                        " samples with changes from %" PRIu64 " to %" PRIu64,
                                        i, at, h.numSamples, h.firstChanged, h.lastChanged);
            }
            // This check is only reached for non-compound properties, so a compound needs no
            // timing table entry.
            if (h.timingIndex >= numTimings)
                return makeDamagedError(err, src, "property header %zu at offset %" PRIu64
                                        " names time sampling %u of %zu", i, at, h.timingIndex, numTimings);
        }
        if (!r.has(w))
            return makeDamagedError(err, src, "property header %zu at offset %" PRIu64 " is cut short", i, at);
        const uint64_t nameLen = r.uint(w);
        if (nameLen == 0 || !r.has(nameLen))
            return makeDamagedError(err, src, "property header %zu at offset %" PRIu64
                                    " has a name of %" PRIu64 " bytes that does not fit its block", i, at, nameLen);
        h.name.assign(reinterpret_cast<const char*>(r.p + r.pos), size_t(nameLen));
        r.pos += nameLen;
        // Unlike object headers, the metadata index is taken from the info word, and any inline
        // metadata length has width w.
        const uint32_t index = (info >> 20) & 0xFF;
        const char* problem = "";
        if (!(h.metadata = readMetadata(r, index, w, table, store, &problem)))
            return makeDamagedError(err, src, "property header %zu (%s) %s (index %u of %zu)", i, h.name.c_str(),
                                    problem, index, table.size() - 1);
        headers.push_back(std::move(h));
    }
    return err;
}

} // namespace ZkUtils
