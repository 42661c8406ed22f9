// Decoding sample payloads: the key, the element count from the dimensions or
// the payload size, and the texts of string samples.
#include "alembic_reader/archive/sample_view.h"

#include <cinttypes>

#include "alembic_reader/archive/archive_state.h"
#include "alembic_reader/archive/murmur3.h"

namespace ZkUtils {

namespace {

// The length of the MurmurHash3 key that starts every non-empty payload.
constexpr uint64_t kKeySize = 16;

// Splits the payload off its key. Fails for a payload of 1 to 15 bytes.
bool takeKey(const OgawaData& data, const char* src, const uint8_t*& values, uint64_t& size, Digest128& key,
             ErrorChain& err)
{
    // An empty block stands for an empty sample: no values, zero size and an all-zero key. A block
    // of 1 to 15 bytes returns false with the error recorded in err.
    values = nullptr;
    size = 0;
    key = Digest128();
    if (data.size == 0) return true;
    if (data.size < kKeySize)
        return !makeDamagedError(err, src, "sample at offset %" PRIu64 " has %" PRIu64 " bytes, too few for its key",
                                data.offset, data.size);
    std::memcpy(key.bytes, data.bytes, kKeySize);
    size = data.size - kKeySize;
    // A payload that is only a key leaves values null, not pointing just past the key.
    values = size ? data.bytes + kKeySize : nullptr;
    return true;
}

// Terminated texts of unit size w (1 or 4) in size bytes, counted up to limit.
uint64_t countTexts(const uint8_t* p, uint64_t size, uint32_t w, uint64_t limit)
{
    uint64_t n = 0;
    // Steps over whole w-byte units, so a trailing partial unit is never read, and counts the zero
    // units. For example, bytes "ab\0c\0" with w 1 give 2. The loop stops once limit texts have
    // been counted.
    for (uint64_t at = 0; at + w <= size && n < limit; at += w) {
        uint32_t unit = 0;
        std::memcpy(&unit, p + at, w);
        if (unit == 0) ++n;
    }
    return n;
}

} // namespace

// Clears the view first, so on failure it holds no stale values. A fixed-size scalar must hold
// exactly podBytes * extent value bytes (float32_t x 3 needs 12), and an empty block is rejected
// because a scalar always has a key. A text scalar needs at least one byte per text, for its
// terminator.
bool SampleDecoder::scalar(const OgawaData& data, PodType pod, uint32_t extent,
                           const std::shared_ptr<const void>& owner, SampleView& out, ErrorChain& err)
{
    static const char* const src = "ScalarProperty::readSample";
    out.clear();
    if (!takeKey(data, src, out.bytes_, out.byteSize_, out.key_, err)) return false;
    out.dims_.clear();
    if (!isTextPod(pod)) {
        const uint64_t want = uint64_t(podBytes(pod)) * extent;
        if (out.byteSize_ != want || data.size == 0)
            return !makeDamagedError(err, src, "scalar sample at offset %" PRIu64 " holds %" PRIu64
                                    " value bytes; %s x %u needs %" PRIu64,
                                    data.offset, out.byteSize_, podTypeName(pod), extent, want);
    } else if (out.byteSize_ < extent) {
        return !makeDamagedError(err, src, "text sample at offset %" PRIu64 " is too short for %u texts",
                                data.offset, extent);
    }
    if (out.owner_ != owner) out.owner_ = owner;  // a view read into again keeps its count
    out.pod_ = pod;
    out.extent_ = extent;
    // A scalar is always one element, and its dimensions stay empty (rank 0).
    out.elementCount_ = 1;
    return true;
}

// Takes the element count from the dimensions block when it has one; otherwise it counts the
// payload's elements and records them as a single dimension.
bool SampleDecoder::array(const OgawaData& data, const OgawaData& dims, PodType pod, uint32_t extent,
                          const std::shared_ptr<const void>& owner, SampleView& out, ErrorChain& err)
{
    static const char* const src = "ArrayProperty::readSample";
    out.clear();
    if (!takeKey(data, src, out.bytes_, out.byteSize_, out.key_, err)) return false;
    const uint64_t payload = out.byteSize_;
    const bool text = isTextPod(pod);
    const uint64_t elemBytes = uint64_t(podBytes(pod)) * extent;
    // Each dimension is one 8-byte value.
    if (dims.size % 8 != 0)
        return !makeDamagedError(err, src, "dimensions block at offset %" PRIu64 " has %" PRIu64
                                " bytes, not a whole number of extents", dims.offset, dims.size);

    uint64_t elements = 0;
    if (dims.size == 0) {
        if (text) {
            // Without dimensions, every terminated text counts, and integer division drops a
            // partial element: 7 texts with extent 2 give 3 elements.
            elements = countTexts(out.bytes_, payload, pod == PodType::String ? 1 : 4, UINT64_MAX) / extent;
        } else {
            if (payload % elemBytes != 0)
                return !makeDamagedError(err, src, "array sample at offset %" PRIu64 " holds %" PRIu64
                                        " bytes, not a whole number of %s x %u elements",
                                        data.offset, payload, podTypeName(pod), extent);
            elements = payload / elemBytes;
        }
        out.dims_.assign(1, elements);
    } else {
        const uint64_t rank = dims.size / 8;
        out.dims_.resize(size_t(rank));
        elements = 1;
        for (uint64_t r = 0; r < rank; ++r) {
            const uint64_t d = loadU64(dims.bytes + 8 * r);
            out.dims_[size_t(r)] = d;
            // The check comes before the multiply so that the product cannot wrap. A zero
            // dimension makes the count 0 and skips the check for the rest.
            if (d != 0 && elements > UINT64_MAX / d)
                return !makeDamagedError(err, src, "dimensions at offset %" PRIu64 " overflow", dims.offset);
            elements *= d;
        }
        // Every value needs at least one unit of the payload.
        const uint64_t unit = text ? (pod == PodType::String ? 1 : 4) : elemBytes;
        const uint64_t perElement = text ? uint64_t(extent) * unit : unit;
        // Comparing against payload / perElement avoids overflowing a product. Fixed-size types
        // must fill the payload exactly: float32_t x 3 with dimensions {2, 5} needs 10 * 12 = 120
        // bytes. Texts need only one terminator unit per value.
        const bool fits = elements <= payload / perElement;
        if (!fits || (!text && elements * elemBytes != payload))
            return !makeDamagedError(err, src, "array sample at offset %" PRIu64 " holds %" PRIu64
                                    " bytes but its dimensions give %" PRIu64 " elements of %s x %u",
                                    data.offset, payload, elements, podTypeName(pod), extent);
    }
    if (out.owner_ != owner) out.owner_ = owner;  // a view read into again keeps its count
    out.pod_ = pod;
    out.extent_ = extent;
    out.elementCount_ = elements;
    return true;
}

// Leaves owner, pod and extent as they are; clear() on the dimensions keeps their capacity.
void SampleView::clear()
{
    bytes_ = nullptr;
    byteSize_ = 0;
    elementCount_ = 0;
    dims_.clear();
    key_ = Digest128();
}

bool SampleView::keyMatches() const
{
    // Only an empty sample, with no key stored, is taken as matching without hashing.
    if (byteSize_ == 0 && key_.isZero()) return true;
    uint64_t h[2];
    // Seed 0, as the writer used it; the two words are copied as they lie in memory for the byte
    // comparison.
    murmur3x64_128(bytes_, size_t(byteSize_), 0, h);
    uint8_t computed[16];
    std::memcpy(computed, h, 16);
    return std::memcmp(computed, key_.bytes, 16) == 0;
}

ErrorChain SampleView::readStrings(std::vector<std::string>& out) const
{
    ErrorChain err;
    out.clear();
    if (pod_ != PodType::String)
        return makeError(err, "SampleView::readStrings", ARCHIVE_ERR_ARGUMENT, "the sample holds %s values, not strings",
                         podTypeName(pod_));
    const uint64_t want = valueCount();
    out.reserve(size_t(want));  // at most one per payload byte: checked when the view was made
    uint64_t start = 0;
    // Each zero byte ends one text that starts after the previous zero. Bytes "ab\0\0c\0" with 3
    // wanted give "ab", "" and "c"; the scan stops once enough texts are found, and later bytes
    // are ignored.
    for (uint64_t at = 0; at < byteSize_ && out.size() < want; ++at) {
        if (bytes_[at] != 0) continue;
        out.emplace_back(reinterpret_cast<const char*>(bytes_ + start), size_t(at - start));
        start = at + 1;
    }
    // On a shortfall the partial list is dropped, so out is either complete or empty.
    if (out.size() < want) {
        const uint64_t got = out.size();
        out.clear();
        return makeDamagedError(err, "SampleView::readStrings", "string sample declares %" PRIu64
                                " texts but holds %" PRIu64, want, got);
    }
    return err;
}

ErrorChain SampleView::readWideStrings(std::vector<std::u32string>& out) const
{
    ErrorChain err;
    out.clear();
    if (pod_ != PodType::WString)
        return makeError(err, "SampleView::readWideStrings", ARCHIVE_ERR_ARGUMENT,
                         "the sample holds %s values, not wide strings", podTypeName(pod_));
    const uint64_t want = valueCount();
    out.reserve(size_t(want));
    std::u32string text;
    // Reads 4-byte units in host order, and a trailing partial unit is never read. text is copied
    // into out and then cleared, so its buffer is reused for the next text.
    for (uint64_t at = 0; at + 4 <= byteSize_ && out.size() < want; at += 4) {
        uint32_t unit;
        std::memcpy(&unit, bytes_ + at, 4);
        if (unit != 0) {
            text.push_back(char32_t(unit));
            continue;
        }
        out.push_back(text);
        text.clear();
    }
    if (out.size() < want) {
        const uint64_t got = out.size();
        out.clear();
        return makeDamagedError(err, "SampleView::readWideStrings", "wide-string sample declares %" PRIu64
                                " texts but holds %" PRIu64, want, got);
    }
    return err;
}

} // namespace ZkUtils
