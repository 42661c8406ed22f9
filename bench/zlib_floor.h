// The zlib floor of a written proxy-mesh file: zlib alone, on one thread, on
// the inflated bytes of every channel the file holds, either through
// compress() for each channel or through one deflate state reset between
// channels (the same bytes without making and freeing the state each time).
// Benchmarks of the writers set their time against it.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/mudbox_exporter/zkmesh_parser.h"

namespace zlib_floor {

struct Channels {
    std::vector<std::vector<unsigned char>> bytes;  // inflated, one entry per channel
    uint64_t total = 0;                              // sum of their sizes
    size_t frames = 0, voxels = 0;
};

// The channels of every voxel of every frame of the file; throws
// std::runtime_error when the file cannot be parsed.
inline Channels readChannels(const std::string& path)
{
    Channels c;
    const zkparse::File file = zkparse::parseFile(path);
    c.frames = file.frames.size();
    for (const auto& frame : file.frames)
        for (const zkparse::Voxel& v : frame) {
            ++c.voxels;
            for (const zkparse::Channel& ch : v.channels) {
                c.bytes.push_back(ch.bytes);
                c.total += ch.bytes.size();
            }
        }
    return c;
}

// Seconds that compress() takes over every channel once.
inline double compressAllOnce(const Channels& c)
{
    static const unsigned char empty = 0;
    std::vector<unsigned char> out;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::vector<unsigned char>& b : c.bytes) {
        uLongf n = compressBound(uLong(b.size()));
        if (out.size() < n) out.resize(n);
        compress(out.data(), &n, b.empty() ? &empty : b.data(), uLong(b.size()));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds that one deflate state at compress()'s level, made once and reset
// before each channel, takes over every channel once.
inline double deflateAllOnceReused(const Channels& c)
{
    static const unsigned char empty = 0;
    std::vector<unsigned char> out;
    const auto t0 = std::chrono::steady_clock::now();
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
    for (const std::vector<unsigned char>& b : c.bytes) {
        const uLong n = compressBound(uLong(b.size()));
        if (out.size() < n) out.resize(n);
        if (deflateReset(&z) != Z_OK) std::abort();
        z.next_in = const_cast<Bytef*>(b.empty() ? &empty : b.data());
        z.avail_in = uInt(b.size());
        z.next_out = out.data();
        z.avail_out = uInt(n);
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    }
    deflateEnd(&z);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The channels compressed once by compress(), as the writers store them.
inline std::vector<std::vector<unsigned char>> compressAll(const Channels& c)
{
    static const unsigned char empty = 0;
    std::vector<std::vector<unsigned char>> packed;
    for (const std::vector<unsigned char>& b : c.bytes) {
        uLongf n = compressBound(uLong(b.size()));
        std::vector<unsigned char> out(n);
        if (compress(out.data(), &n, b.empty() ? &empty : b.data(), uLong(b.size())) != Z_OK) std::abort();
        out.resize(n);
        packed.push_back(std::move(out));
    }
    return packed;
}

// Seconds that uncompress() takes over every channel once, from the streams
// compressAll made of them.
inline double inflateAllOnce(const Channels& c, const std::vector<std::vector<unsigned char>>& packed)
{
    std::vector<unsigned char> out(1);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < packed.size(); ++i) {
        const std::vector<unsigned char>& b = c.bytes[i];
        if (out.size() < b.size() + 1) out.resize(b.size() + 1);
        uLongf n = uLongf(out.size());
        if (uncompress(out.data(), &n, packed[i].data(), uLong(packed[i].size())) != Z_OK || n != b.size())
            std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace zlib_floor
