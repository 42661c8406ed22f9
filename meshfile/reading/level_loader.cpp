// Loading a voxel's multiresolution levels: a fixed level in place of the
// base mesh, or one mesh refined per base triangle as far as the view needs.
//
// Level l (1 <= l < L) of a voxel is stored in the channels 30000 + 64*s + l
// (s: 0 vertices, 1 triangles, 2 normals, 3 normal triangles, 4 face info,
// 10 + k map triangles of map k); level 0 is the ordinary channels, and
// channel 30000 holds a metric (mean edge length) per base vertex. The levels
// nest: the vertices of level l + 1 begin with those of level l, and triangle
// f of level l splits into triangles 4f .. 4f + 3 of level l + 1, three of
// them holding one corner of f each and the centre one only new vertices.
//
// View mode: each base vertex gets a level metric / (distance * k), k the
// tangent of the view's angle per pixel times the error scale; triangles are
// split breadth first while a corner asks for a deeper level, a split
// handing its corners' levels down (a midpoint takes half the sum of its
// edge's ends). Vertex positions blend between neighbouring levels so that a
// change of distance does not pop, and a vertex finer than its level sits on
// the midpoint of the coarser edge it splits (its two visits come from the
// two corner children whose first corners are that edge's ends), so that
// neighbours of different depth meet without cracks.
//
// What the file does not hold as expected falls back to a whole level: a
// level channel that is missing or of the wrong size, or a level whose
// triangles do not nest (levels written in plain order), loads the deepest
// level the view needs (at most the finest one present) as it is stored.
// Corner levels are kept in hundredths, 10 bits each, and capped at 10.23; a
// vertex whose second visit never comes keeps its own position.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "foundation/core/error.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/voxels/view_params.h"

using ZkUtils::Vector;

namespace {

enum Slot { SLOT_VERTICES = 0, SLOT_FACES = 1, SLOT_NORMALS = 2, SLOT_NORMAL_FACES = 3,
            SLOT_FACE_INFO = 4, SLOT_MAP_FACES = 10 };

int levelId(int slot, int level) { return CH_LEVEL_BASE + 64 * slot + level; }

enum LoadResult { LOADED, MISSING, FAILED };

// A channel read from the block, freed with this object.
struct OwnedChannel {
    MeshChannel ch;
    OwnedChannel() = default;
    OwnedChannel(const OwnedChannel&) = delete;
    OwnedChannel& operator=(const OwnedChannel&) = delete;
    ~OwnedChannel() { ch.freeData(); }
    int count() const { return ch.data ? ch.numElements : 0; }
    template <class T>
    T* as() const { return static_cast<T*>(ch.data); }
    // Hands the data over; this object keeps none.
    void* take()
    {
        void* d = ch.data;
        ch.data = nullptr;
        return d;
    }
};

// Reads channel id with elements of elementSize; MISSING when the block has
// no such channel or its elements have another size.
LoadResult readChannel(VoxelBlockChannels& block, int id, int elementSize, OwnedChannel& out,
                       ErrorChain* error)
{
    const MeshChannel* h = block.find(id);
    if (!h || (h->numElements > 0 && h->elementSize != elementSize)) return MISSING;
    if (!block.read(id, out.ch, error)) return FAILED;
    out.ch.elementSize = elementSize;
    return LOADED;
}

// Gives the voxel's channel id the data (malloc'ed, owned from now on).
void placeChannel(MeshVoxel* v, int id, void* data, int count, int elementSize)
{
    MeshChannel* c = v->getChannel(id);
    if (!c) {
        std::free(data);
        return;
    }
    c->freeData();
    c->elementSize = elementSize;
    c->numElements = count;
    c->data = data;
    c->flags |= CHF_OWNS_DATA;
}

template <class T>
void placeVector(MeshVoxel* v, int id, const std::vector<T>& values)
{
    const size_t bytes = values.size() * sizeof(T);
    void* data = std::malloc(bytes ? bytes : 1);
    if (!data) throw std::bad_alloc();  // memory running out, as for every other allocation here
    if (bytes) std::memcpy(data, values.data(), bytes);
    placeChannel(v, id, data, int(values.size()), int(sizeof(T)));
}

// True when every index of a triangle channel lies below limit.
bool indicesBelow(const OwnedChannel& tris, int limit)
{
    const int* t = tris.as<int>();
    const int64_t n = int64_t(tris.count()) * 3;
    for (int64_t i = 0; i < n; ++i)
        if (t[i] < 0 || t[i] >= limit) return false;
    return true;
}

// The channel a mesh channel c shows at a fixed level l, or -1 when c is not
// handled there.
int fixedLevelSource(int c, int l)
{
    if (c >= CH_MAP_VERTICES && c < CH_MAP_VERTICES + 100) return c;
    if (l == 0) {
        const bool mesh = c == CH_VERTICES || c == CH_FACES || c == CH_NORMALS ||
                          c == CH_NORMAL_FACES || c == CH_FACE_INFO ||
                          (c >= CH_MAP_FACES && c < CH_MAP_FACES + 100);
        return mesh ? c : -1;
    }
    switch (c) {
    case CH_VERTICES: return levelId(SLOT_VERTICES, l);
    case CH_FACES: return levelId(SLOT_FACES, l);
    case CH_NORMALS: return levelId(SLOT_NORMALS, l);
    case CH_NORMAL_FACES: return levelId(SLOT_NORMAL_FACES, l);
    case CH_FACE_INFO: return levelId(SLOT_FACE_INFO, l);
    default: break;
    }
    if (c >= CH_MAP_FACES && c < CH_MAP_FACES + 100) return levelId(SLOT_MAP_FACES + c - CH_MAP_FACES, l);
    return -1;
}

// The voxel's mesh channels as stored for level `level` (or the deepest
// level below it whose vertices and triangles are present: shownLevel, on
// the block's headers). A channel that the level lacks is left empty;
// normals come in pairs or not at all.
bool loadFixedLevel(MeshVoxel* v, VoxelBlockChannels& block, int level, ErrorChain* error)
{
    level = v->shownLevel(level);
    for (int i = 0; i < v->numChannels; ++i) {
        MeshChannel& ch = v->channels[i];
        const int source = fixedLevelSource(ch.id, level);
        if (source < 0 || v->getChannel(ch.id) != &ch) continue;  // first of an id only
        OwnedChannel tmp;
        const LoadResult r = readChannel(block, source, 12, tmp, error);
        if (r == FAILED) return false;
        ch.freeData();
        if (r == MISSING) {
            ch.numElements = 0;
            continue;
        }
        ch.elementSize = 12;
        ch.numElements = tmp.ch.numElements;
        ch.data = tmp.take();
        ch.flags |= CHF_OWNS_DATA;
    }
    MeshChannel* normals = v->getChannel(CH_NORMALS);
    MeshChannel* normalFaces = normals ? v->getChannel(normals->depId) : nullptr;
    if (normals && (!normalFaces || !normals->data || !normalFaces->data)) {
        normals->freeData();
        normals->numElements = 0;
        if (normalFaces) {
            normalFaces->freeData();
            normalFaces->numElements = 0;
        }
    }
    return true;
}

// ------------------------------------------------------------ view mode

struct Level {
    OwnedChannel vertices, triangles, normals, normalTriangles, faceInfo, mapTriangles;
};

struct QueueItem {
    int face;         // -1: depth marker
    uint32_t packed;  // corner levels in hundredths: corner 0 bits 20-29, 1 bits 10-19, 2 bits 0-9
};

constexpr uint32_t kMaxHundredths = 1023;

inline uint32_t pack(const uint32_t h[3]) { return h[0] << 20 | h[1] << 10 | h[2]; }
inline void unpack(uint32_t p, uint32_t h[3])
{
    h[0] = (p >> 20) & 0x3ff;
    h[1] = (p >> 10) & 0x3ff;
    h[2] = p & 0x3ff;
}

// Depth that a corner level (hundredths) needs: its level rounded up.
inline int depthOf(uint32_t h) { return int((h + 99) / 100); }

// Below 0.5 no refinement, from 0.5 to 1 the first level fades in, above 1
// the level itself.
inline float remapLevel(float x)
{
    if (x < 0.5f) return 0.0f;
    if (x < 1.0f) return (x - 0.5f) * 2.0f;
    return x;
}

inline Vector lerp(const Vector& a, const Vector& b, float t)
{
    return Vector{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

enum VisitState : uint8_t { UNSEEN = 0, PENDING = 1, COMPLETE = 2 };

// Output points (vertices or normals) resolved per source index.
struct PointResolver {
    std::vector<uint8_t> state;
    std::vector<int> out;
    std::vector<Vector> points;
    std::vector<int> pendingList;

    void reset(int n)
    {
        state.assign(size_t(n), UNSEEN);
        out.assign(size_t(n), -1);
    }
};

class ViewLevelLoader {
public:
    ViewLevelLoader(MeshVoxel* v, VoxelBlockChannels& b, int levelCount, ErrorChain* e)
        : voxel(v), block(b), L(levelCount), error(e)
    {
    }

    // LOADED: the voxel holds the view's mesh. MISSING: the levels cannot be
    // used as they are; *fallback is the level to load whole. FAILED: a
    // channel cannot be read.
    LoadResult run(ViewParams* view, float errorScale, const bool* levelViewFlag, int* fallback);

private:
    MeshVoxel* voxel;
    VoxelBlockChannels& block;
    const int L;
    ErrorChain* error;
    std::unique_ptr<Level[]> levels;  // 0 .. D are read
    int D = 0;
    bool withNormals = false, withFaceInfo = false, withMaps = false;
    int triangleChannel = CH_FACES, normalChannel = CH_NORMALS, normalFaceChannel = CH_NORMAL_FACES;
    int mapFaceChannel = CH_MAP_FACES;
    std::vector<int> mapIds;
    std::vector<OwnedChannel*> maps;
    int mapCount = 0;

    int vertexCount(int l) const { return levels[l].vertices.count(); }
    int normalCount(int l) const { return levels[l].normals.count(); }
    LoadResult readLevel(int l);
    bool nests(int l) const;
    int ownLevel(const PointResolver& r, int index, bool normals) const;
    void resolve(PointResolver& r, bool normals, int index, int S, float frac, bool blend, int firstOut);
};

LoadResult ViewLevelLoader::readLevel(int l)
{
    Level& lv = levels[l];
    const bool base = l == 0;
    LoadResult r;
    auto id = [&](int baseId, int slot) { return base ? baseId : levelId(slot, l); };
    if ((r = readChannel(block, id(CH_VERTICES, SLOT_VERTICES), 12, lv.vertices, error)) != LOADED ||
        (r = readChannel(block, id(triangleChannel, SLOT_FACES), 12, lv.triangles, error)) != LOADED)
        return r;
    const int tris = lv.triangles.count();
    if (!indicesBelow(lv.triangles, lv.vertices.count())) return MISSING;
    if (withNormals) {
        if ((r = readChannel(block, id(normalChannel, SLOT_NORMALS), 12, lv.normals, error)) != LOADED ||
            (r = readChannel(block, id(normalFaceChannel, SLOT_NORMAL_FACES), 12, lv.normalTriangles,
                             error)) != LOADED)
            return r;
        if (lv.normalTriangles.count() != tris || !indicesBelow(lv.normalTriangles, lv.normals.count()))
            return MISSING;
    }
    if (withFaceInfo) {
        if ((r = readChannel(block, id(CH_FACE_INFO, SLOT_FACE_INFO), 12, lv.faceInfo, error)) != LOADED)
            return r;
        if (lv.faceInfo.count() != tris) return MISSING;
    }
    if (withMaps) {
        // The map triangles of map k live in slot 10 + k of the levels.
        const int slot = SLOT_MAP_FACES + mapFaceChannel - CH_MAP_FACES;
        if (mapFaceChannel < CH_MAP_FACES || mapFaceChannel >= CH_MAP_FACES + 100) return MISSING;
        if ((r = readChannel(block, id(mapFaceChannel, slot), 12, lv.mapTriangles, error)) != LOADED)
            return r;
        if (lv.mapTriangles.count() != tris || !indicesBelow(lv.mapTriangles, mapCount)) return MISSING;
    }
    return LOADED;
}

// Triangle f of level l - 1 splits into 4f .. 4f + 3 of level l: three hold
// one of its corners each, the centre none, and every other corner is new.
bool ViewLevelLoader::nests(int l) const
{
    const Level& parent = levels[l - 1];
    const Level& child = levels[l];
    const int n = parent.triangles.count();
    const int oldVertices = parent.vertices.count();
    if (int64_t(child.triangles.count()) != int64_t(n) * 4 || child.vertices.count() < oldVertices)
        return false;
    const int* pt = parent.triangles.as<int>();
    const int* ct = child.triangles.as<int>();
    for (int f = 0; f < n; ++f) {
        const int* p = pt + 3 * int64_t(f);
        int seen = 0;  // bit j: corner j of f has its child
        int centres = 0;
        for (int k = 0; k < 4; ++k) {
            const int* c = ct + 3 * (int64_t(f) * 4 + k);
            int held = -1;
            for (int j = 0; j < 3; ++j) {
                int which = -1;
                for (int q = 0; q < 3; ++q)
                    if (c[j] == p[q]) which = q;
                if (which >= 0) {
                    if (held >= 0) return false;
                    held = which;
                } else if (c[j] < oldVertices) {
                    return false;
                }
            }
            if (held < 0)
                ++centres;
            else if (seen & (1 << held))
                return false;
            else
                seen |= 1 << held;
        }
        if (centres != 1 || seen != 7) return false;
    }
    return true;
}

// The lowest loaded level that has the point: where it is first defined.
int ViewLevelLoader::ownLevel(const PointResolver&, int index, bool normals) const
{
    for (int l = 0; l <= D; ++l)
        if (index < (normals ? normalCount(l) : vertexCount(l))) return l;
    return D;
}

void ViewLevelLoader::resolve(PointResolver& r, bool normals, int index, int S, float frac,
                              bool blend, int firstOut)
{
    auto exists = [&](int l, int i) { return i < (normals ? normalCount(l) : vertexCount(l)); };
    auto at = [&](int l, int i) -> const Vector& {
        const Level& lv = levels[l];
        return (normals ? lv.normals.as<Vector>() : lv.vertices.as<Vector>())[i];
    };
    uint8_t& state = r.state[size_t(index)];
    int& out = r.out[size_t(index)];
    switch (state) {
    case UNSEEN:
        out = int(r.points.size());
        if (exists(S, index)) {
            Vector p = at(S, index);
            if (blend && exists(S + 1, index)) p = lerp(p, at(S + 1, index), frac);
            r.points.push_back(p);
            state = COMPLETE;
        } else if (firstOut >= 0) {
            const Vector& f = r.points[size_t(firstOut)];
            r.points.push_back(Vector{f.x * 0.5f, f.y * 0.5f, f.z * 0.5f});
            state = PENDING;
            r.pendingList.push_back(index);
        } else {
            // The first corner itself is finer than its level: no edge to sit on.
            r.points.push_back(at(ownLevel(r, index, normals), index));
            state = COMPLETE;
        }
        break;
    case PENDING:
        if (firstOut >= 0 && firstOut != out) {
            const Vector f = r.points[size_t(firstOut)];
            Vector& p = r.points[size_t(out)];
            p = Vector{p.x + f.x * 0.5f, p.y + f.y * 0.5f, p.z + f.z * 0.5f};
            state = COMPLETE;
            if (blend && exists(S + 1, index)) p = lerp(p, at(S + 1, index), frac);
        }
        break;
    default:
        break;
    }
}

LoadResult ViewLevelLoader::run(ViewParams* view, float errorScale, const bool* levelViewFlag,
                                int* fallback)
{
    *fallback = L - 1;
    float fieldOfView = 0.0f, imageSize = 0.0f;
    Vector camera{0.0f, 0.0f, 0.0f};
    view->getLevelView(&fieldOfView, &imageSize, &camera, levelViewFlag);

    // 1. Level 0 with its extras (normals, face info, maps), and the metric.
    const MeshChannel* base = voxel->getChannel(CH_VERTICES);
    triangleChannel = base->depId;
    const MeshChannel* nrm = block.find(CH_NORMALS);
    withNormals = nrm && block.find(nrm->depId);
    if (withNormals) normalFaceChannel = nrm->depId;
    withFaceInfo = block.find(CH_FACE_INFO) != nullptr;
    std::vector<OwnedChannel> mapStore(100);
    mapCount = INT_MAX;
    LoadResult r;
    for (int i = 0; i < voxel->numChannels; ++i) {
        const MeshChannel& ch = voxel->channels[i];
        if (ch.id < CH_MAP_VERTICES || ch.id >= CH_MAP_VERTICES + 100) continue;
        if (voxel->getChannel(ch.id) != &ch) continue;
        OwnedChannel& mc = mapStore[size_t(ch.id - CH_MAP_VERTICES)];
        if ((r = readChannel(block, ch.id, 12, mc, error)) != LOADED) return r;
        mapIds.push_back(ch.id);
        maps.push_back(&mc);
        mapCount = std::min(mapCount, mc.count());
        mapFaceChannel = ch.depId;
    }
    withMaps = !maps.empty();
    if (!withMaps) mapCount = 0;
    levels.reset(new Level[size_t(L)]);
    if ((r = readLevel(0)) != LOADED) return r;
    OwnedChannel metric;
    if ((r = readChannel(block, CH_LEVEL_BASE, 4, metric, error)) != LOADED) return r;
    const int baseVertices = vertexCount(0);
    if (metric.count() < baseVertices) return MISSING;

    // 2./3. Corner levels of the base triangles, and the depth they need.
    //       A distance or scale of 0, or one that is not a number, asks for
    //       the finest level.
    const double k = std::tan(double(fieldOfView) / double(imageSize)) * double(errorScale);
    const bool kUsable = std::isfinite(k) && k > 0.0;
    const Vector* pos = levels[0].vertices.as<Vector>();
    const float* m = metric.as<float>();
    std::vector<uint32_t> vertexLevel(static_cast<size_t>(baseVertices));
    for (int v = 0; v < baseVertices; ++v) {
        const double dx = double(pos[v].x) - camera.x, dy = double(pos[v].y) - camera.y,
                     dz = double(pos[v].z) - camera.z;
        const double denom = std::sqrt(dx * dx + dy * dy + dz * dz) * k;
        double level = kUsable && denom > 0.0 ? double(m[v]) / denom : double(L);
        if (!(level < double(L))) level = L;  // also a metric that is not a number
        if (!(level > 0.0)) level = 0.0;
        const double h = level * 100.0;
        vertexLevel[size_t(v)] = h >= kMaxHundredths ? kMaxHundredths : uint32_t(h);
    }
    const int baseTriangles = levels[0].triangles.count();
    const int* bt = levels[0].triangles.as<int>();
    std::deque<QueueItem> queue;
    D = 0;
    for (int f = 0; f < baseTriangles; ++f) {
        uint32_t h[3];
        for (int j = 0; j < 3; ++j) {
            h[j] = vertexLevel[size_t(bt[3 * int64_t(f) + j])];
            D = std::max(D, depthOf(h[j]));
        }
        queue.push_back(QueueItem{f, pack(h)});
    }
    queue.push_back(QueueItem{-1, 0});
    D = std::min(D, L - 1);
    *fallback = D;

    // 5. Levels 1 .. D, nested.
    for (int l = 1; l <= D; ++l) {
        if ((r = readLevel(l)) != LOADED) return r;
        if (!nests(l)) return MISSING;
    }

    // 6. Breadth-first traversal.
    PointResolver vertices, normals;
    int maxVertices = 0, maxNormals = 0;
    for (int l = 0; l <= D; ++l) {
        maxVertices = std::max(maxVertices, vertexCount(l));
        maxNormals = std::max(maxNormals, normalCount(l));
    }
    vertices.reset(maxVertices);
    normals.reset(maxNormals);
    std::vector<int> mapOut(withMaps ? size_t(mapCount) : 0, -1);
    std::vector<int> outTriangles, outNormalTriangles, outMapTriangles;
    std::vector<FaceInfo> outFaceInfo;
    std::vector<std::vector<Vector>> outMaps(maps.size());

    int d = 0;
    while (!queue.empty()) {
        const QueueItem item = queue.front();
        queue.pop_front();
        if (queue.empty()) break;
        if (item.face < 0) {
            ++d;
            queue.push_back(QueueItem{-1, 0});
            continue;
        }
        const int f = item.face;
        const Level& lv = levels[d];
        const int* tri = lv.triangles.as<int>() + 3 * int64_t(f);
        uint32_t h[3];
        unpack(item.packed, h);
        float x[3];
        float target = 0.0f;
        for (int j = 0; j < 3; ++j) {
            x[j] = remapLevel(float(h[j]) * 0.01f);
            target = std::max(target, std::ceil(x[j]));
        }

        // Corners in ascending vertex order; the first is the lowest index.
        int order[3] = {0, 1, 2};
        std::sort(order, order + 3, [&](int a, int b) { return tri[a] < tri[b]; });
        int firstVertex = -1, firstNormal = -1;
        const int* ntri = withNormals ? lv.normalTriangles.as<int>() + 3 * int64_t(f) : nullptr;
        for (int o = 0; o < 3; ++o) {
            const int j = order[o];
            const int whole = int(x[j]);
            const int S = std::min(std::min(whole, L - 1), D);
            const float frac = x[j] - float(whole);
            const bool blend = frac > 0.001f && S < L - 1 && S + 1 <= D;
            resolve(vertices, false, tri[j], S, frac, blend, firstVertex);
            if (o == 0) firstVertex = vertices.out[size_t(tri[j])];
            if (ntri) {
                resolve(normals, true, ntri[j], S, frac, blend, firstNormal);
                if (o == 0) firstNormal = normals.out[size_t(ntri[j])];
            }
        }

        if (d == L - 1 || d >= D || float(d) >= target) {
            for (int j = 0; j < 3; ++j) outTriangles.push_back(vertices.out[size_t(tri[j])]);
            if (withFaceInfo) outFaceInfo.push_back(lv.faceInfo.as<FaceInfo>()[f]);
            if (ntri)
                for (int j = 0; j < 3; ++j) outNormalTriangles.push_back(normals.out[size_t(ntri[j])]);
            if (withMaps) {
                const int* mt = lv.mapTriangles.as<int>() + 3 * int64_t(f);
                for (int j = 0; j < 3; ++j) {
                    int& o = mapOut[size_t(mt[j])];
                    if (o < 0) {
                        o = int(outMaps[0].size());
                        for (size_t c = 0; c < maps.size(); ++c)
                            outMaps[c].push_back(maps[c]->as<Vector>()[mt[j]]);
                    }
                    outMapTriangles.push_back(o);
                }
            }
            continue;
        }

        // Split: the corner children in child order, then the centre.
        const Level& next = levels[d + 1];
        int newVertex[6];
        uint32_t gain[6];
        int numNew = 0;
        auto gainOf = [&](int v) -> uint32_t& {
            for (int i = 0; i < numNew; ++i)
                if (newVertex[i] == v) return gain[i];
            newVertex[numNew] = v;
            gain[numNew] = 0;
            return gain[numNew++];
        };
        int holder[4];
        for (int c = 0; c < 4; ++c) {
            const int* ct = next.triangles.as<int>() + 3 * (int64_t(f) * 4 + c);
            holder[c] = -1;
            for (int j = 0; j < 3; ++j)
                for (int q = 0; q < 3; ++q)
                    if (ct[j] == tri[q]) holder[c] = q;
            if (holder[c] < 0) continue;
            for (int j = 0; j < 3; ++j)
                if (ct[j] != tri[holder[c]]) gainOf(ct[j]) += h[holder[c]] / 2;
        }
        auto push = [&](int c) {
            const int* ct = next.triangles.as<int>() + 3 * (int64_t(f) * 4 + c);
            uint32_t ch[3];
            for (int j = 0; j < 3; ++j) {
                int q = -1;
                for (int p = 0; p < 3; ++p)
                    if (ct[j] == tri[p]) q = p;
                const uint32_t v = q >= 0 ? h[q] : gainOf(ct[j]);
                ch[j] = std::min(v, kMaxHundredths);
            }
            queue.push_back(QueueItem{f * 4 + c, pack(ch)});
        };
        for (int c = 0; c < 4; ++c)
            if (holder[c] >= 0) push(c);
        for (int c = 0; c < 4; ++c)
            if (holder[c] < 0) push(c);
    }

    // A point whose second visit never came keeps its own position.
    for (int v : vertices.pendingList)
        if (vertices.state[size_t(v)] == PENDING)
            vertices.points[size_t(vertices.out[size_t(v)])] =
                levels[ownLevel(vertices, v, false)].vertices.as<Vector>()[v];
    for (int v : normals.pendingList)
        if (normals.state[size_t(v)] == PENDING)
            normals.points[size_t(normals.out[size_t(v)])] =
                levels[ownLevel(normals, v, true)].normals.as<Vector>()[v];

    // 7. Output into the voxel's channels.
    placeVector(voxel, CH_VERTICES, vertices.points);
    auto placeTriangles = [&](int id, const std::vector<int>& t) {
        const size_t bytes = t.size() * sizeof(int);
        void* data = std::malloc(bytes ? bytes : 1);
        if (!data) throw std::bad_alloc();
        if (bytes) std::memcpy(data, t.data(), bytes);
        placeChannel(voxel, id, data, int(t.size() / 3), 12);
    };
    placeTriangles(triangleChannel, outTriangles);
    if (withNormals) {
        placeVector(voxel, normalChannel, normals.points);
        placeTriangles(normalFaceChannel, outNormalTriangles);
    }
    if (withFaceInfo) placeVector(voxel, CH_FACE_INFO, outFaceInfo);
    if (withMaps) {
        placeTriangles(mapFaceChannel, outMapTriangles);
        for (size_t c = 0; c < maps.size(); ++c) placeVector(voxel, mapIds[c], outMaps[c]);
    }
    return LOADED;
}

} // namespace

int MeshVoxel::shownLevel(int asked) const
{
    const MeshChannel* base = getChannel(CH_VERTICES);
    int level = std::min(std::max(asked, 0), (base ? levelOfFlags(base->flags) : 0) - 1);
    auto usable = [&](int id) {
        const MeshChannel* h = getChannel(id);
        return h && (h->numElements == 0 || h->elementSize == 12);
    };
    while (level > 0 && !(usable(levelId(SLOT_VERTICES, level)) && usable(levelId(SLOT_FACES, level)))) --level;
    return std::max(level, 0);
}

bool MeshVoxel::readLevelsForView(const int* levelLoading, VoxelBlockChannels& block,
                                  const float* levelErrorScale, const bool* levelViewFlag,
                                  ErrorChain* error)
{
    const MeshChannel* base = getChannel(CH_VERTICES);
    const int L = base ? levelOfFlags(base->flags) : 0;
    if (L < 2) return true;
    int level = 0;
    if (view) {
        ViewLevelLoader loader(this, block, L, error);
        const LoadResult r =
            loader.run(view, levelErrorScale ? *levelErrorScale : 1.0f, levelViewFlag, &level);
        if (r == LOADED) return true;
        if (r == FAILED) return false;
    } else {
        level = std::min(levelLoading ? std::max(*levelLoading, 0) : 0, L - 1);
    }
    return loadFixedLevel(this, block, level, error);
}
