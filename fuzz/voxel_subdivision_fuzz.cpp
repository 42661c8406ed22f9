// Fuzz target over MeshVoxel::subdivide fed with damaged voxels. A small grid
// mesh is written as a voxel with the channels the subdivision reads (faces
// with hidden diagonals, map channels on the geometry's triangles or their
// own, velocities, creases, corners, n-gon starts, a whole-value channel),
// then the input damages it channel by channel: element sizes, counts, ids,
// dependencies, flags, missing data, index values and copies (a channel's data always
// holds its element size times its count, as the voxel guarantees). The
// settings come from the input too. A refused voxel must be left exactly as
// it was; a subdivided one must hold consistent channels: faces, face info
// and normals that fit the vertices, map triangles within their map
// vertices, velocities one per vertex (whole-value channels are kept as they
// were, damaged or not). Any crash, sanitizer report or broken
// check is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/threads/threads.h"
#include "meshfile/voxels/meshvoxel.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

struct Channel {
    int id, depId;
    uint32_t flags;
    int elementSize, count;
    std::vector<int32_t> words; // elementSize * count bytes, as 32-bit words and a tail
    bool withData = true;
};

void setInts(Channel& c, const std::vector<int>& values) {
    c.words.assign(values.begin(), values.end());
}

void setFloats(Channel& c, const std::vector<float>& values) {
    c.words.resize(values.size());
    if (!values.empty()) std::memcpy(c.words.data(), values.data(), values.size() * 4);
}

// Grid of nx x ny vertices, (nx-1) x (ny-1) quads split along a hidden diagonal.
std::vector<Channel> gridVoxel(FuzzedDataProvider& in) {
    const int nx = in.ConsumeIntegralInRange(2, 5), ny = in.ConsumeIntegralInRange(2, 5);
    std::vector<float> positions;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) positions.insert(positions.end(), {float(i), float(j), float((i * j) % 3)});
    std::vector<int> faces, info;
    int quad = 0;
    for (int j = 0; j + 1 < ny; ++j)
        for (int i = 0; i + 1 < nx; ++i, ++quad) {
            const int a = j * nx + i, b = a + 1, c = a + nx + 1, d = a + nx;
            faces.insert(faces.end(), {a, b, c, a, c, d});
            info.insert(info.end(), {0, 3, quad, 0, 6, quad});
        }
    const int nv = nx * ny, nt = int(faces.size() / 3);
    std::vector<Channel> out;
    Channel c{CH_VERTICES, CH_FACES, CHF_PER_VERTEX, 12, nv, {}, true};
    setFloats(c, positions);
    out.push_back(c);
    c = Channel{CH_FACES, CH_VERTICES, CHF_FACE_INDICES, 12, nt, {}, true};
    setInts(c, faces);
    out.push_back(c);
    if (in.ConsumeBool()) {
        c = Channel{CH_FACE_INFO, CH_VERTICES, CHF_PER_FACE, 12, nt, {}, true};
        setInts(c, info);
        out.push_back(c);
    }
    const int maps = in.ConsumeIntegralInRange(0, 3);
    for (int k = 0; k < maps; ++k) {
        const bool own = in.ConsumeBool();
        c = Channel{CH_MAP_VERTICES + k, own ? CH_MAP_FACES + k : CH_FACES, CHF_PER_VERTEX, 12, nv + (own ? 2 : 0), {}, true};
        std::vector<float> uv;
        for (int v = 0; v < c.count; ++v) uv.insert(uv.end(), {float(v % nx), float(v / nx), 0.0f});
        setFloats(c, uv);
        out.push_back(c);
        if (own) {
            // A seam: the first quad on map vertices of its own.
            std::vector<int> mapFaces = faces;
            for (int i = 0; i < 6; ++i)
                if (mapFaces[size_t(i)] == 0) mapFaces[size_t(i)] = nv;
            c = Channel{CH_MAP_FACES + k, CH_VERTICES, CHF_FACE_INDICES, 12, nt, {}, true};
            setInts(c, mapFaces);
            out.push_back(c);
        }
    }
    if (in.ConsumeBool()) {
        c = Channel{CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, 12, nv, {}, true};
        setFloats(c, std::vector<float>(size_t(3 * nv), 0.5f));
        out.push_back(c);
    }
    if (in.ConsumeBool()) {
        c = Channel{CH_CREASE_EDGES, 0, 0, 4, 4, {}, true};
        setInts(c, {0, 1, 1, 2});
        out.push_back(c);
        c = Channel{CH_CREASE_WEIGHTS, 0, 0, 4, 2, {}, true};
        setFloats(c, {2.0f, 1.0f});
        out.push_back(c);
    }
    if (in.ConsumeBool()) {
        c = Channel{CH_CORNER_VERTICES, 0, 0, 4, 1, {}, true};
        setInts(c, {nv - 1});
        out.push_back(c);
        c = Channel{CH_CORNER_WEIGHTS, 0, 0, 4, 1, {}, true};
        setFloats(c, {3.0f});
        out.push_back(c);
    }
    if (in.ConsumeBool()) {
        c = Channel{CH_NGON_STARTS, 0, 0, 4, 1, {}, true};
        setInts(c, {2});
        out.push_back(c);
    }
    c = Channel{CH_OBJECT_ID, 0, CHF_WHOLE, 4, 1, {}, true};
    setInts(c, {7});
    out.push_back(c);
    return out;
}

const int kIds[] = {0, 1, 4, 5, 6, 7, 9, 40, 41, 42, 43, 44, 1000, 1001, 1002, 1099, 1100, 2000, 2001, 2999, 3000};
const int kElementSizes[] = {0, 4, 8, 12, 16};

void damage(FuzzedDataProvider& in, std::vector<Channel>& channels) {
    const int rounds = in.ConsumeIntegralInRange(0, 4);
    for (int r = 0; r < rounds && !channels.empty(); ++r) {
        Channel& c = channels[in.ConsumeIntegralInRange<size_t>(0, channels.size() - 1)];
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: c.elementSize = in.PickValueInArray(kElementSizes); break;
        case 1: c.count = in.ConsumeIntegralInRange(-2, c.count + 3); break;
        case 2: c.id = in.PickValueInArray(kIds); break;
        case 3: c.depId = in.ConsumeBool() ? in.PickValueInArray(kIds) : in.ConsumeIntegral<uint16_t>(); break;
        case 4: c.withData = false; break;
        case 5:
            if (!c.words.empty())
                c.words[in.ConsumeIntegralInRange<size_t>(0, c.words.size() - 1)] = in.ConsumeIntegralInRange(-3, 40);
            break;
        case 6: c.flags ^= CHF_WHOLE; break;
        default: channels.push_back(channels[in.ConsumeIntegralInRange<size_t>(0, channels.size() - 1)]); break;
        }
    }
}

void build(const std::vector<Channel>& channels, MeshVoxel& voxel) {
    voxel.channels = new MeshChannel[channels.size()];
    voxel.numChannels = int(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        const Channel& c = channels[i];
        MeshChannel& ch = voxel.channels[i];
        const bool alloc = c.withData && c.count >= 0;
        ch.init(c.elementSize, c.count, uint16_t(c.id), uint16_t(c.depId), c.flags, alloc);
        if (!alloc) continue;
        // The data holds exactly elementSize * count bytes: the words, then zeros.
        const size_t bytes = size_t(ch.dataSize());
        std::memset(ch.data, 0, bytes);
        std::memcpy(ch.data, c.words.data(), std::min(bytes, c.words.size() * 4));
    }
}

struct Snapshot {
    const MeshChannel* array;
    std::vector<MeshChannel> headers;
    std::vector<std::vector<char>> bytes;
    explicit Snapshot(const MeshVoxel& v) : array(v.channels), headers(v.channels, v.channels + v.numChannels) {
        for (const MeshChannel& ch : headers)
            bytes.emplace_back(static_cast<const char*>(ch.data),
                               static_cast<const char*>(ch.data) + (ch.data ? ch.dataSize() : 0));
    }
    bool same(const MeshVoxel& v) const {
        if (v.channels != array || v.numChannels != int(headers.size())) return false;
        for (size_t i = 0; i < headers.size(); ++i) {
            const MeshChannel& a = headers[i];
            const MeshChannel& b = v.channels[i];
            if (a.id != b.id || a.depId != b.depId || a.flags != b.flags || a.elementSize != b.elementSize ||
                a.numElements != b.numElements || a.data != b.data)
                return false;
            if (b.data && !bytes[i].empty() && std::memcmp(b.data, bytes[i].data(), bytes[i].size()) != 0) return false;
        }
        return true;
    }
};

void checkIndices(const MeshChannel* triangles, int numVertices) {
    require(triangles && triangles->elementSize == 12 && triangles->data);
    const int* idx = static_cast<const int*>(triangles->data);
    for (int i = 0; i < 3 * triangles->numElements; ++i) require(idx[i] >= 0 && idx[i] < numVertices);
}

void checkSubdivided(const MeshVoxel& v) {
    const MeshChannel* vertices = v.getChannel(CH_VERTICES);
    const MeshChannel* faces = v.getChannel(CH_FACES);
    require(vertices && faces && vertices->elementSize == 12 && vertices->data);
    const int nv = vertices->numElements, nt = faces->numElements;
    checkIndices(faces, nv);
    const MeshChannel* info = v.getChannel(CH_FACE_INFO);
    const MeshChannel* normals = v.getChannel(CH_NORMALS);
    require(info && info->numElements == nt && normals && normals->numElements == nv);
    if (const MeshChannel* vel = v.getChannel(CH_VELOCITIES)) require(vel->numElements == nv);
    for (int i = 0; i < v.numChannels; ++i) {
        const MeshChannel& ch = v.channels[i];
        if (ch.flags & CHF_WHOLE) continue; // kept as it was
        require(ch.data || ch.dataSize() == 0);
        if (ch.id < CH_MAP_VERTICES || ch.id >= CH_MAP_VERTICES + 100) continue;
        const MeshChannel* mapFaces = v.getChannel(ch.depId);
        require(mapFaces && mapFaces->numElements == nt);
        checkIndices(mapFaces, ch.numElements);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ZkUtils::ThreadManager* threads = createThreadManager();
    FuzzedDataProvider in(data, size);
    std::vector<Channel> channels = gridVoxel(in);
    damage(in, channels);
    VoxelSubdivSettings settings;
    settings.scheme = in.ConsumeIntegralInRange(-1, 3);
    // Levels 1 and 2, and some the subdivision refuses (deeper ones are
    // valid but only slow).
    const int kLevels[] = {1, 2, 1, 2, -1, 0, 16};
    settings.level = in.PickValueInArray(kLevels);
    settings.mapBorderMode = in.ConsumeIntegralInRange(-1, 3);
    settings.sharpBoundary = in.ConsumeBool();
    settings.subdivideMapChannels = in.ConsumeBool();
    const bool sorted = in.ConsumeBool();

    MeshVoxel voxel;
    build(channels, voxel);
    if (sorted) voxel.sortChannels();
    const Snapshot before(voxel);
    ErrorChain err;
    try {
        err = MeshVoxel::subdivide(voxel, settings, threads);
    } catch (const std::bad_alloc&) {
        // Memory running out goes on to the caller, the voxel as it was.
        require(before.same(voxel));
        return 0;
    }
    if (err) {
        require(before.same(voxel));
    } else if (!before.same(voxel)) {
        checkSubdivided(voxel);
    }
    return 0;
}
