// Writing small Ogawa archives from an archive description, for the tests.
#include "tests/alembic_reader/ogawa_builder.h"

#include <cstring>
#include <map>
#include <algorithm>

#include "alembic_reader/archive/murmur3.h"

using namespace ZkUtils;

namespace abctest {

namespace {

// Appends the low `width` bytes of v, least significant first; put(out, 0x0102, 2) appends 02 01,
// and higher bytes are dropped.
void put(std::vector<uint8_t>& out, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void putBytes(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// The payload is the 16-byte murmur3 x64_128 digest (seed 0) followed by the values. Equal values
// give equal payloads, which sampleData relies on to share blocks.
std::vector<uint8_t> keyed(const std::vector<uint8_t>& values)
{
    uint64_t h[2];
    murmur3x64_128(values.data(), values.size(), 0, h);
    std::vector<uint8_t> out(16);
    std::memcpy(out.data(), h, 16);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

// Writes objects and properties depth-first, so every block a group refers to is written before
// the group. It also collects the shared metadata table and remembers sample payloads already
// written.
class ArchiveLayout {
public:
    explicit ArchiveLayout(OgawaWriter& w) : w_(w) {}

    // Metadata index for text (0 empty, 255 inline).
    uint32_t metadataIndex(const std::string& text, bool forceInline)
    {
        // Index 0 means no metadata and 255 means inline. Known texts return their position plus
        // 1, and the table stops at 254 entries so indices stay in 1..254; longer texts fall back
        // to inline.
        if (text.empty()) return 0;
        if (forceInline || text.size() > 255) return 255;
        for (size_t i = 0; i < table_.size(); ++i)
            if (table_[i] == text) return uint32_t(i + 1);
        if (table_.size() >= 254) return 255;
        table_.push_back(text);
        return uint32_t(table_.size());
    }

    // Each entry is a length byte then the text; metadataIndex keeps table entries at 255 bytes or
    // fewer, so the byte holds it.
    std::vector<uint8_t> tableBytes() const
    {
        std::vector<uint8_t> out;
        for (const std::string& t : table_) {
            out.push_back(uint8_t(t.size()));
            putBytes(out, t);
        }
        return out;
    }

    // Writes a property's groups; appends its header record to headers.
    uint64_t property(const PropertySpec& p, std::vector<uint8_t>& headers)
    {
        uint64_t ref = 0;
        uint64_t n = 0, first = 0, last = 0;
        if (p.kind == PropertyKind::Compound) {
            ref = compound(p.children);
        } else {
            const auto& s = p.samples;
            n = s.size();
            // `first` is the first sample differing from sample 0, `last` the last sample
            // differing from its predecessor. For samples A,A,B,B,C that gives first 2 and last 4;
            // all-equal samples leave both 0.
            for (size_t i = 1; i < s.size(); ++i)
                if (s[i].values != s[0].values) {
                    first = i;
                    break;
                }
            for (size_t i = s.size(); i-- > 1;)
                if (s[i].values != s[i - 1].values) {
                    last = i;
                    break;
                }
            std::vector<uint64_t> refs;
            if (n) {
                // Sample 0 is always written, and for changing samples so is first..last;
                // A,A,B,B,C writes slots 0, 2, 3, 4.
                std::vector<size_t> slots{0};
                if (!(first == 0 && last == 0))
                    for (uint64_t i = first; i <= last; ++i) slots.push_back(size_t(i));
                for (size_t i : slots) {
                    // An array property writes a dims ref after each sample ref, so the refs
                    // alternate data, dims.
                    refs.push_back(sampleData(s[i].values, p.kind == PropertyKind::Array));
                    if (p.kind == PropertyKind::Array) refs.push_back(dims(p, s[i]));
                }
            }
            ref = w_.group(refs);
            // The spec's overrides replace the counts only in the header, after the groups are
            // written, so a header can disagree with what is stored.
            n = p.numSamples.value_or(n);
            first = p.firstChanged.value_or(first);
            last = p.lastChanged.value_or(last);
        }
        header(p, n, first, last, headers);
        return ref;
    }

    uint64_t compound(const std::vector<PropertySpec>& props)
    {
        if (props.empty()) return 0;
        std::vector<uint64_t> refs;
        std::vector<uint8_t> headers;
        for (const PropertySpec& p : props) refs.push_back(property(p, headers));
        // The headers block comes after every property's ref, in spec order.
        refs.push_back(w_.data(headers));
        return w_.group(refs);
    }

    uint64_t object(const ObjectSpec& o)
    {
        // The object group holds the property compound, then each child object, then the headers
        // block.
        std::vector<uint64_t> refs{compound(o.properties)};
        std::vector<uint8_t> headers;
        for (const ObjectSpec& c : o.children) {
            refs.push_back(object(c));
            // A child header is a 4-byte name length, the name, a metadata index byte, and, for
            // index 255, a 4-byte length and the text.
            put(headers, c.name.size(), 4);
            putBytes(headers, c.name);
            const uint32_t md = metadataIndex(c.metadata, c.inlineMetadata);
            headers.push_back(uint8_t(md));
            if (md == 255) {
                put(headers, c.metadata.size(), 4);
                putBytes(headers, c.metadata);
            }
        }
        // Digests: of the property names, and of the child headers.
        std::string names;
        for (const PropertySpec& p : o.properties) names += p.name + ";";
        uint64_t h[2];
        murmur3x64_128(names.data(), names.size(), 0, h);
        // The trailer holds the digest of the property names joined with ';', then the digest of
        // the child headers (zero without children), computed before the trailer is appended.
        std::vector<uint8_t> trailer(32, 0);
        std::memcpy(trailer.data(), h, 16);
        if (!o.children.empty()) {
            murmur3x64_128(headers.data(), headers.size(), 0, h);
            std::memcpy(trailer.data() + 16, h, 16);
        }
        headers.insert(headers.end(), trailer.begin(), trailer.end());
        refs.push_back(w_.data(headers));
        return w_.group(refs);
    }

private:
    uint64_t sampleData(const std::vector<uint8_t>& values, bool array)
    {
        // An empty array sample writes no block; an empty scalar sample still stores its 16-byte
        // digest.
        if (values.empty() && array) return OGAWA_EMPTY_DATA;
        const std::vector<uint8_t> payload = keyed(values);
        auto it = written_.find(payload);
        if (it != written_.end()) return it->second;
        const uint64_t ref = w_.data(payload);
        written_[payload] = ref;
        return ref;
    }

    uint64_t dims(const PropertySpec& p, const SampleSpec& s)
    {
        // Text pods without dims count their zero terminators, 1 byte wide for String and 4
        // otherwise, divided by extent: stringBytes({"ab","c"}) gives dims {2}. Other pods store
        // bytes/(podBytes*extent) only when storeDims is set.
        std::vector<uint64_t> d = s.dims;
        if (d.empty() && isTextPod(p.pod)) {
            const unsigned w = p.pod == PodType::String ? 1 : 4;
            uint64_t texts = 0;
            for (size_t i = 0; i + w <= s.values.size(); i += w) {
                uint32_t unit = 0;
                std::memcpy(&unit, s.values.data() + i, w);
                texts += unit == 0;
            }
            d.push_back(texts / p.extent);
        } else if (d.empty() && s.storeDims) {
            d.push_back(s.values.size() / (podBytes(p.pod) * p.extent));
        }
        if (d.empty()) return OGAWA_EMPTY_DATA;
        std::vector<uint8_t> bytes;
        for (uint64_t v : d) put(bytes, v, 8);
        return w_.data(bytes);
    }

    void header(const PropertySpec& p, uint64_t n, uint64_t first, uint64_t last, std::vector<uint8_t>& out)
    {
        const bool sampled = p.kind != PropertyKind::Compound;
        const uint32_t md = metadataIndex(p.metadata, p.inlineMetadata);
        uint64_t largest = p.name.size();
        if (md == 255) largest = std::max<uint64_t>(largest, p.metadata.size());
        if (sampled) largest = std::max<uint64_t>({largest, n, first, last, p.timingIndex});
        // The hint sets the width of the header numbers: 1 byte up to 255, 2 bytes up to 65535,
        // else 4; a 300-character name needs 2. A spec hint of 0 or more overrides it.
        uint32_t hint = largest <= 255 ? 0 : largest <= 65535 ? 1 : 2;
        if (p.hint >= 0) hint = uint32_t(p.hint);
        const unsigned w = hint == 0 ? 1 : hint == 1 ? 2 : 4;
        // Hint sits at bit 2 and metadata index at bit 20. Sampled properties add kind in the low
        // bits (1 scalar, 2 array, 3 scalar-like), pod at bit 4 and extent at bit 12. 0x100 marks
        // a timing index, 0x800 marks constant, and 0x200 means explicit first/last when the
        // change range is not first 1 to last n-1.
        uint32_t info = hint << 2 | md << 20;
        const bool constant = first == 0 && last == 0;
        const bool implied = first == 1 && last + 1 == n;
        if (sampled) {
            info |= p.kind == PropertyKind::Scalar ? 1 : (p.scalarLike ? 3 : 2);
            info |= uint32_t(p.pod) << 4 | p.extent << 12;
            if (p.timingIndex) info |= 0x100;
            if (constant) info |= 0x800;
            else if (!implied) info |= 0x200;
        }
        // The spec's extra bits are ORed in last, so they can set any bit.
        info |= p.extraInfoBits;
        put(out, info, 4);
        if (sampled) {
            // The header holds the count, then first and last if 0x200, then the timing index if
            // 0x100, then the name and any inline metadata.
            put(out, n, w);
            if (info & 0x200) {
                put(out, first, w);
                put(out, last, w);
            }
            if (info & 0x100) put(out, p.timingIndex, w);
        }
        put(out, p.name.size(), w);
        putBytes(out, p.name);
        if (md == 255) {
            put(out, p.metadata.size(), w);
            putBytes(out, p.metadata);
        }
    }

    OgawaWriter& w_;
    std::vector<std::string> table_;
    std::map<std::vector<uint8_t>, uint64_t> written_;
};

} // namespace

// The first 16 bytes are reserved for the header that finish fills in.
OgawaWriter::OgawaWriter() : bytes_(16, 0) {}

uint64_t OgawaWriter::data(const std::vector<uint8_t>& bytes)
{
    // A block is an 8-byte length then the bytes. Its ref is the offset ORed with
    // OGAWA_EMPTY_DATA; offsets are at least 16, so a written block's ref never equals
    // OGAWA_EMPTY_DATA.
    if (bytes.empty()) return OGAWA_EMPTY_DATA;
    const uint64_t at = bytes_.size();
    put(bytes_, bytes.size(), 8);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return at | OGAWA_EMPTY_DATA;
}

uint64_t OgawaWriter::group(const std::vector<uint64_t>& refs)
{
    // A group is an 8-byte count then 8-byte refs; its ref is the bare offset.
    if (refs.empty()) return OGAWA_EMPTY_GROUP;
    const uint64_t at = bytes_.size();
    put(bytes_, refs.size(), 8);
    for (uint64_t r : refs) put(bytes_, r, 8);
    return at;
}

// Works on a copy, so the writer keeps its bytes. It writes the magic text, the frozen byte, the
// version high byte first, and the root offset low byte first in bytes 8–15.
std::vector<uint8_t> OgawaWriter::finish(uint64_t root, uint8_t frozen, uint16_t version)
{
    std::vector<uint8_t> out = bytes_;
    std::memcpy(out.data(), "Ogawa", 5);
    out[5] = frozen;
    out[6] = uint8_t(version >> 8);
    out[7] = uint8_t(version);
    for (int i = 0; i < 8; ++i) out[size_t(8 + i)] = uint8_t(root >> (8 * i));
    return out;
}

std::vector<uint8_t> buildArchive(const ArchiveSpec& spec)
{
    OgawaWriter w;
    ArchiveLayout layout(w);
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &spec.formatVersion, 4);
    const uint64_t formatRef = w.data(v);
    std::memcpy(v.data(), &spec.writerVersion, 4);
    const uint64_t writerRef = w.data(v);
    // The top object is written before the table bytes are taken, so metadataIndex has seen every
    // header's metadata by then.
    const uint64_t top = layout.object(spec.top);
    const uint64_t metadata = w.data(std::vector<uint8_t>(spec.metadata.begin(), spec.metadata.end()));
    std::vector<uint8_t> timings;
    // Each timing is maxSample in 4 bytes, the period's bits in 8, the time count in 4, and each
    // time in 8.
    for (const TimingSpec& t : spec.timings) {
        put(timings, t.maxSample, 4);
        uint64_t bits;
        std::memcpy(&bits, &t.period, 8);
        put(timings, bits, 8);
        put(timings, t.times.size(), 4);
        for (double d : t.times) {
            std::memcpy(&bits, &d, 8);
            put(timings, bits, 8);
        }
    }
    const uint64_t timingRef = w.data(timings);
    const uint64_t tableRef = w.data(layout.tableBytes());
    // The root group holds format, writer, top object, metadata, timings and metadata table, in
    // that order.
    const uint64_t root = w.group({formatRef, writerRef, top, metadata, timingRef, tableRef});
    return w.finish(root);
}

// Each text is followed by a zero byte: {"ab"} gives 'a','b',0.
std::vector<uint8_t> stringBytes(const std::vector<std::string>& texts)
{
    std::vector<uint8_t> out;
    for (const std::string& t : texts) {
        putBytes(out, t);
        out.push_back(0);
    }
    return out;
}

// Each character becomes 4 bytes, low byte first, with a zero unit after each text.
std::vector<uint8_t> wideStringBytes(const std::vector<std::u32string>& texts)
{
    std::vector<uint8_t> out;
    for (const std::u32string& t : texts) {
        for (char32_t c : t) put(out, uint32_t(c), 4);
        put(out, 0, 4);
    }
    return out;
}

namespace {

// Each sample gets empty dims and storeDims false, so dims come only from the text rule in dims().
PropertySpec sampledProperty(const std::string& name, PropertyKind kind, PodType pod, uint32_t extent,
                             std::vector<std::vector<uint8_t>> samples)
{
    PropertySpec p;
    p.name = name;
    p.kind = kind;
    p.pod = pod;
    p.extent = extent;
    for (auto& s : samples) p.samples.push_back(SampleSpec{std::move(s), {}, false});
    return p;
}

} // namespace

PropertySpec scalarProperty(const std::string& name, PodType pod, uint32_t extent,
                            std::vector<std::vector<uint8_t>> samples)
{
    return sampledProperty(name, PropertyKind::Scalar, pod, extent, std::move(samples));
}

PropertySpec arrayProperty(const std::string& name, PodType pod, uint32_t extent,
                           std::vector<std::vector<uint8_t>> samples)
{
    return sampledProperty(name, PropertyKind::Array, pod, extent, std::move(samples));
}

// Marked by isInstance=1 metadata, with one String scalar sample naming the source.
ObjectSpec instanceObject(const std::string& name, const std::string& source)
{
    ObjectSpec o;
    o.name = name;
    o.metadata = "isInstance=1";
    o.properties.push_back(scalarProperty(".instanceSource", PodType::String, 1, {stringBytes({source})}));
    return o;
}

} // namespace abctest
