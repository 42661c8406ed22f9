// A small reader of proxy-mesh files for the end-to-end tests, written from
// the file layout alone and sharing no code with the library's writer or
// reader: header, per-frame voxel tables, voxel blocks with every channel
// inflated and its checksum checked, and the object-info blob.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zkparse {

struct Channel {
    // Sizes are checked to be non-negative once the header is read, so their product is a valid
    // byte count for `bytes`.
    int32_t elementSize = 0, numElements = 0;
    uint16_t id = 0, depId = 0;
    uint32_t flags = 0;
    std::vector<unsigned char> bytes;  // inflated

    // Reinterprets the inflated bytes with no size check; the caller must know the element type
    // matches `elementSize`.
    template <class T>
    const T* as() const { return reinterpret_cast<const T*>(bytes.data()); }
};

struct Voxel {
    float box[6] = {};
    uint32_t flags = 0;
    std::vector<Channel> channels;

    // Returns the first channel with this id, or nullptr if none; duplicate ids after the first
    // are never reached.
    const Channel* find(int id) const
    {
        for (const Channel& c : channels)
            if (c.id == id) return &c;
        return nullptr;
    }
};

struct File {
    uint32_t version = 0;
    std::vector<std::vector<Voxel>> frames;
};

struct ObjectEntry {
    int32_t id = 0;
    std::string name;
    int32_t numVertices = 0, numFaces = 0, previewFaceBegin = 0, previewFaceEnd = 0, voxelBegin = 0, voxelEnd = 0;
};

struct ObjectInfos {
    int32_t totalVertices = 0, totalFaces = 0, previewVertices = 0, previewFaces = 0, numVoxels = 0;
    std::vector<ObjectEntry> objects;
};

class Reader {
public:
    explicit Reader(const std::vector<unsigned char>& b) : b_(b) {}
    // Throws unless [pos, pos+n) lies inside the buffer; comparing `n` with `size - pos` after
    // checking `pos` keeps a huge `n` from wrapping around.
    void need(uint64_t pos, uint64_t n) const
    {
        if (pos > b_.size() || n > b_.size() - pos) throw std::runtime_error("read past the end of the file");
    }
    uint32_t u32(uint64_t pos) const
    {
        need(pos, 4);
        // All integers are little-endian: bytes 01 00 00 00 read as 1.
        return uint32_t(b_[pos]) | uint32_t(b_[pos + 1]) << 8 | uint32_t(b_[pos + 2]) << 16 | uint32_t(b_[pos + 3]) << 24;
    }
    uint16_t u16(uint64_t pos) const
    {
        need(pos, 2);
        return uint16_t(b_[pos] | b_[pos + 1] << 8);
    }
    // Low word first, so an offset of 0x1_00000010 is stored as 10 00 00 00 01 00 00 00.
    uint64_t u64(uint64_t pos) const { return uint64_t(u32(pos)) | uint64_t(u32(pos + 4)) << 32; }
    float f32(uint64_t pos) const
    {
        const uint32_t v = u32(pos);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    const unsigned char* at(uint64_t pos) const { return b_.data() + pos; }
    uint64_t size() const { return b_.size(); }

private:
    // Only a reference is held, so the byte vector must outlive the Reader.
    const std::vector<unsigned char>& b_;
};

// A block holds a u32 channel count, then one 16-byte header per channel, then each channel's u32
// packed length and zlib data, then one u32 checksum per channel, in that order.
inline Voxel readBlock(const Reader& r, uint64_t pos)
{
    Voxel v;
    const uint32_t n = r.u32(pos);
    r.need(pos + 4, uint64_t(n) * 16);
    uint64_t p = pos + 4;
    for (uint32_t i = 0; i < n; ++i, p += 16) {
        Channel c;
        c.elementSize = int32_t(r.u32(p));
        c.numElements = int32_t(r.u32(p + 4));
        c.id = r.u16(p + 8);
        c.depId = r.u16(p + 10);
        c.flags = r.u32(p + 12);
        if (c.elementSize < 0 || c.numElements < 0) throw std::runtime_error("negative channel size");
        v.channels.push_back(std::move(c));
    }
    for (Channel& c : v.channels) {
        const uint32_t packed = r.u32(p);
        r.need(p + 4, packed);
        const uint64_t size = uint64_t(c.elementSize) * uint64_t(c.numElements);
        c.bytes.resize(size_t(size));
        uLongf out = uLongf(size);
        // `uncompress` gets this one-byte buffer when a channel is empty, so it never receives the
        // data pointer of an empty vector.
        std::vector<unsigned char> scratch(1);
        const int rc = uncompress(size ? c.bytes.data() : scratch.data(), &out, r.at(p + 4), packed);
        // A stream that inflates to fewer or more bytes than `elementSize * numElements` is
        // rejected, not truncated or padded.
        if (rc != Z_OK || out != size)
            throw std::runtime_error("channel " + std::to_string(c.id) + " does not inflate to its size");
        p += 4 + packed;
    }
    for (const Channel& c : v.channels) {
        // The checksum adds the five header fields, then the bytes as 4-byte words, then any tail
        // bytes one by one: 6 bytes give one word plus 2 single bytes.
        uint32_t sum = uint32_t(c.id) + c.depId + c.flags + uint32_t(c.elementSize) + uint32_t(c.numElements);
        const size_t words = c.bytes.size() / 4;
        for (size_t i = 0; i < words; ++i) {
            uint32_t w;
            std::memcpy(&w, c.bytes.data() + 4 * i, 4);
            sum += w;
        }
        for (size_t i = words * 4; i < c.bytes.size(); ++i) sum += c.bytes[i];
        const uint32_t stored = r.u32(p);
        // A stored 0 is also accepted for an empty channel.
        if (stored != sum && !(stored == 0 && c.bytes.empty()))
            throw std::runtime_error("checksum of channel " + std::to_string(c.id) + " does not match");
        p += 4;
    }
    return v;
}

// Reads the whole file into memory in 64 KB chunks before parsing, so every later offset is
// checked against the real file size.
inline File parseFile(const std::string& path)
{
    std::vector<unsigned char> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    } else {
        throw std::runtime_error("cannot open " + path);
    }
    Reader r(bytes);
    File file;
    // The 19-byte header is a 7-byte magic (the text and its terminating zero), a u32 version at 7
    // and a u64 offset of the first frame table at 11.
    r.need(0, 19);
    if (std::memcmp(bytes.data(), "zkmesh", 7) != 0) throw std::runtime_error("bad magic");
    file.version = r.u32(7);
    uint64_t p = r.u64(11);
    // Frame tables follow one another: each is a u32 count and `count` 36-byte entries (u64 block
    // offset, six box floats, u32 flags). A count of 0, or fewer than 4 bytes left, ends the list.
    while (p + 4 <= r.size()) {
        const uint32_t count = r.u32(p);
        if (count == 0) break;
        r.need(p + 4, uint64_t(count) * 36);
        std::vector<Voxel> frame;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t e = p + 4 + uint64_t(i) * 36;
            Voxel v = readBlock(r, r.u64(e));
            for (int k = 0; k < 6; ++k) v.box[k] = r.f32(e + 8 + 4 * uint64_t(k));
            v.flags = r.u32(e + 32);
            frame.push_back(std::move(v));
        }
        file.frames.push_back(std::move(frame));
        // With count 2 the next table starts 4 + 72 = 76 bytes on.
        p += 4 + uint64_t(count) * 36;
    }
    return file;
}

// Six u32 totals and the object count take 24 bytes; each object is then a u32 id, a u32 name
// length, the name bytes and six u32 fields.
inline ObjectInfos parseObjectInfos(const Channel& c)
{
    Reader r(c.bytes);
    ObjectInfos o;
    o.totalVertices = int32_t(r.u32(0));
    o.totalFaces = int32_t(r.u32(4));
    o.previewVertices = int32_t(r.u32(8));
    o.previewFaces = int32_t(r.u32(12));
    o.numVoxels = int32_t(r.u32(16));
    const int32_t n = int32_t(r.u32(20));
    uint64_t p = 24;
    for (int32_t i = 0; i < n; ++i) {
        ObjectEntry e;
        e.id = int32_t(r.u32(p));
        const uint32_t len = r.u32(p + 4);
        r.need(p + 8, len);
        e.name.assign(reinterpret_cast<const char*>(r.at(p + 8)), len);
        p += 8 + len;
        int32_t* fields[6] = {&e.numVertices, &e.numFaces, &e.previewFaceBegin, &e.previewFaceEnd, &e.voxelBegin,
                              &e.voxelEnd};
        for (int k = 0; k < 6; ++k) *fields[k] = int32_t(r.u32(p + 4 * uint64_t(k)));
        p += 24;
        o.objects.push_back(std::move(e));
    }
    return o;
}

// Names in a sets blob: count0 names, count1 names, flag, count2 names.
inline std::vector<std::vector<std::string>> parseSets(const Channel& c)
{
    Reader r(c.bytes);
    std::vector<std::vector<std::string>> lists(3);
    uint64_t p = 0;
    for (int type = 0; type < 3; ++type) {
        if (type == 2) {
            // The third list is read only if a non-zero flag is present; a blob ending after the
            // second list, or a zero flag, leaves it empty.
            if (p + 4 > r.size() || r.u32(p) == 0) break;
            p += 4;
        }
        const uint32_t n = r.u32(p);
        p += 4;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t len = r.u32(p);
            r.need(p + 4, len);
            lists[size_t(type)].emplace_back(reinterpret_cast<const char*>(r.at(p + 4)), len);
            p += 4 + len;
        }
    }
    return lists;
}

}  // namespace zkparse
