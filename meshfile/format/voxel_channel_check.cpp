// One check of a voxel's channels against each other. See voxel_channel_check.h.
#include "meshfile/format/voxel_channel_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "meshfile/format/objectinfo.h"
#include "meshfile/voxels/channel_ids.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

namespace {

// The source name that every error of this check carries, passed to both addErrorV and makeError.
const char* const kSource = "ZkUtils::checkVoxelChannels";

// Level channel slots (id = CH_LEVEL_BASE + 64 * slot + level).
enum { SLOT_VERTICES = 0, SLOT_FACES = 1, SLOT_NORMALS = 2, SLOT_NORMAL_FACES = 3, SLOT_FACE_INFO = 4,
       SLOT_MAP_FACES = 10 };

// Inverse of the split that describeChannel makes: slot 1 at level 2 gives CH_LEVEL_BASE + 66, and
// 66 % 64 = 2 gives the level while 66 / 64 = 1 gives the slot.
int levelId(int slot, int level) { return CH_LEVEL_BASE + 64 * slot + level; }

// Half-open range [first, first + count): inRange(id, CH_MAP_VERTICES, 1000) holds for
// CH_MAP_VERTICES through CH_MAP_VERTICES + 999.
bool inRange(int id, int first, int count) { return id >= first && id < first + count; }

// The role the format gives an id: the layout flag it carries and, where
// fixed, the channel it depends on (0: any).
enum Role { ROLE_NONE, ROLE_PER_VERTEX, ROLE_FACES, ROLE_PER_FACE, ROLE_STRANDS, ROLE_PER_STRAND,
            ROLE_PER_PARTICLE, ROLE_MAP_VALUES };

// Level ids are sorted by their slot first, then the fixed ids, then the two map ranges. depId
// stays 0 where the followed channel may vary, and checkLayout then accepts any depId. ROLE_NONE
// means checkLayout checks no role flags for the id.
Role roleOf(int id, int* depId)
{
    *depId = 0;
    int slot = 0, level = 0;
    // Each slot of a level channel carries the same role at every level. A vertex or normal slot
    // follows the triangle slot of its own level. Every slot not named here, map triangles
    // included, holds face indices.
    if (levelChannelSlot(id, slot, level)) {
        switch (slot) {
        case SLOT_VERTICES: *depId = levelId(SLOT_FACES, level); return ROLE_PER_VERTEX;
        case SLOT_NORMALS: *depId = levelId(SLOT_NORMAL_FACES, level); return ROLE_PER_VERTEX;
        case SLOT_FACE_INFO: return ROLE_PER_FACE;
        default: return ROLE_FACES;
        }
    }
    switch (id) {
    case CH_VERTICES: *depId = CH_FACES; return ROLE_PER_VERTEX;
    case CH_VELOCITIES: *depId = CH_FACES; return ROLE_PER_VERTEX;
    case CH_HAIR_VERTICES: case CH_HAIR_WIDTHS: case CH_HAIR_VELOCITIES: *depId = CH_HAIR_STRANDS; return ROLE_PER_VERTEX;
    case CH_NORMALS: return ROLE_PER_VERTEX;  // on channel 5, or on channel 1 when channel 1 indexes them
    case CH_FACES: case CH_NORMAL_FACES: return ROLE_FACES;
    case CH_FACE_INFO: return ROLE_PER_FACE;
    case CH_HAIR_STRANDS: return ROLE_STRANDS;
    case CH_HAIR_MATERIAL_IDS: return ROLE_PER_STRAND;
    case CH_PARTICLE_POSITIONS: case CH_PARTICLE_WIDTHS: case CH_PARTICLE_VELOCITIES: case CH_PARTICLE_MATERIAL_IDS:
        return ROLE_PER_PARTICLE;
    default: break;
    }
    // The map values and the map triangles each take a run of 1000 ids.
    if (inRange(id, CH_MAP_VERTICES, 1000)) return ROLE_MAP_VALUES;
    if (inRange(id, CH_MAP_FACES, 1000)) return ROLE_FACES;
    return ROLE_NONE;
}

// Whether any of the n int32 values lies at or above limit, compared
// unsigned (a negative index counts as past any list). The pass keeps no
// branch per value: with GCC and Clang it runs on four-lane vectors, which
// the plain SSE2 target turns into a compare and an OR per four values (a
// scalar maximum is a dependent chain and costs several times that).
bool anyAtOrAbove(const int* v, int64_t n, uint32_t limit)
{
    // k is shared by the vector loop and the scalar tail. Without GCC or Clang the tail alone
    // covers all n values.
    int64_t k = 0;
    uint32_t any = 0;
#if defined(__GNUC__) || defined(__clang__)
    typedef uint32_t Lanes __attribute__((vector_size(16)));
    const Lanes lim = {limit, limit, limit, limit};
    Lanes a = {0, 0, 0, 0}, b = a;
    // Eight values per round go into two independent accumulators, so the two ORs do not wait on
    // each other. memcpy reads lanes from v without assuming 16-byte alignment. A lane compare
    // gives all ones where it holds, so any set bit marks a hit.
    for (; k + 8 <= n; k += 8) {
        Lanes x, y;
        std::memcpy(&x, v + k, sizeof x);
        std::memcpy(&y, v + k + 4, sizeof y);
        a |= Lanes(x >= lim);
        b |= Lanes(y >= lim);
    }
    a |= b;
    // Folds the four lanes into one word; it is non-zero when any lane ever met the limit.
    any = a[0] | a[1] | a[2] | a[3];
#endif
    // Covers the n % 8 values the vector loop left, or every value without it. The cast makes -1
    // into 0xFFFFFFFF, which is at or above any limit.
    for (; k < n; ++k) any |= uint32_t(uint32_t(v[k]) >= limit);
    return any != 0;
}

bool isWhole(const MeshChannel& ch) { return (ch.flags & CHF_WHOLE) != 0; }
// Whole-voxel data never counts as per vertex, whatever other layout flags it carries.
bool isPerVertex(const MeshChannel& ch) { return (ch.flags & CHF_PER_VERTEX) && !isWhole(ch); }
// The preview's strand counts carry the face-index flag where those of a
// hair voxel carry CHF_STRAND_COUNTS: both are strand counts.
bool isPreviewStrands(const MeshChannel& ch)
{
    return ch.id == CH_HAIR_STRANDS && (ch.flags & CHF_FACE_INDICES) && !(ch.flags & CHF_STRAND_COUNTS);
}
bool isFaces(const MeshChannel& ch)
{
    // Hair strands are excluded because their preview form also carries CHF_FACE_INDICES.
    // isStrands handles that form instead.
    return (ch.flags & CHF_FACE_INDICES) && !(ch.flags & (CHF_WHOLE | CHF_PER_FACE)) && ch.id != CH_HAIR_STRANDS;
}
bool isStrands(const MeshChannel& ch)
{
    return ((ch.flags & CHF_STRAND_COUNTS) || isPreviewStrands(ch)) && !isWhole(ch);
}

class Checker {
public:
    // byId_ keeps only defined ids, sorted by (id, array index), so duplicates sit side by side in
    // array order. followers_ is filled in byId_ order and then sorted by depId. A negative
    // numChannels reserves nothing, and the loop does not run.
    Checker(const MeshVoxel& v, const VoxelEntryFacts& e) : voxel_(v), entry_(e)
    {
        byId_.reserve(size_t(v.numChannels > 0 ? v.numChannels : 0));
        for (int i = 0; i < v.numChannels; ++i)
            if (isDefinedChannelId(v.channels[i].id)) byId_.push_back({int(v.channels[i].id), i});
        std::sort(byId_.begin(), byId_.end());
        for (const auto& e : byId_)
            if (isPerVertex(v.channels[e.second])) followers_.push_back({int(v.channels[e.second].depId), e.second});
        std::sort(followers_.begin(), followers_.end());
    }

    ErrorChain run();

private:
    ErrorChain emptyUnderBox(const char* what);
    // The first channel of an id, in array order; null when none.
    const MeshChannel* find(int id) const
    {
        // The probe index -1 sorts before every real array index, so lower_bound lands on the
        // lowest index of that id.
        auto it = std::lower_bound(byId_.begin(), byId_.end(), std::make_pair(id, -1));
        return it != byId_.end() && it->first == id ? &voxel_.channels[it->second] : nullptr;
    }
    int countOf(int id) const
    {
        const MeshChannel* ch = find(id);
        return ch ? ch->numElements : 0;
    }
    // The per-vertex channels that follow channel id, as a range of followers_.
    std::pair<size_t, size_t> followersOf(int id) const
    {
        const auto first = std::lower_bound(followers_.begin(), followers_.end(), std::make_pair(id, -1));
        // The range runs from the first pair of depId id up to the first pair of depId id + 1.
        const auto last = std::lower_bound(first, followers_.end(), std::make_pair(id + 1, -1));
        return {size_t(first - followers_.begin()), size_t(last - followers_.begin())};
    }
    bool fail(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);
    std::string name(int id) const { return describeChannel(id); }

    bool checkLayout(const MeshChannel& ch);
    bool checkFaces(const MeshChannel& faces);
    bool checkStrands(const MeshChannel& strands);
    bool checkCounts(const MeshChannel& ch);
    bool checkReferences(const MeshChannel& ch);
    bool checkPairs();
    bool checkKindGeometry();
    bool checkObjectInfos(const MeshChannel& ch);
    // The triangles that a channel of level `level` follows: 4^level for
    // each triangle of channel 1; false, with the error, without channel 1.
    bool levelTriangles(const MeshChannel& ch, int level, int64_t& out);
    // "4^2 for each of the 72 triangles of channel 1 triangles".
    std::string perTriangle(int level) const;

    const MeshVoxel& voxel_;
    const VoxelEntryFacts& entry_;
    std::vector<std::pair<int, int>> byId_;  // (id, array index) of the defined ids, sorted
    // (depId, array index) of the defined per-vertex channels, sorted: the
    // channels that follow each triangle or strand channel.
    std::vector<std::pair<int, int>> followers_;
    ErrorChain error_;
};

// Appends the message to error_ and returns false, so that a check can end with return fail(...).
bool Checker::fail(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    addErrorV(error_, kSource, -1, fmt, args);
    va_end(args);
    return false;
}

// The shift by 2 * level multiplies by 4^level: 72 triangles at level 2 give 72 << 4 = 1152.
// Without channel 1, out is 0 and only an empty channel passes.
bool Checker::levelTriangles(const MeshChannel& ch, int level, int64_t& out)
{
    const MeshChannel* base = find(CH_FACES);
    out = base ? int64_t(base->numElements) << (2 * level) : 0;
    if (base || ch.numElements == 0) return true;
    return fail("channel %s follows the triangles of channel %d, which the voxel does not hold", name(ch.id).c_str(),
                int(CH_FACES));
}

// Level 0 reads "one for each of the N triangles of channel ...". name() already carries the id
// and its word.
std::string Checker::perTriangle(int level) const
{
    return std::string(level ? "4^" + std::to_string(level) : "one") + " for each of the " +
           std::to_string(countOf(CH_FACES)) + " triangles of channel " + name(CH_FACES);
}

// Checks four things in turn: the level bits against the id, the layout flags of the id's role,
// the 12-byte elements of level positions, and that a per-vertex channel follows a triangle or
// strand channel the voxel holds.
bool Checker::checkLayout(const MeshChannel& ch)
{
    const int id = ch.id;
    const int bits = levelOfFlags(ch.flags);
    int slot = 0, level = 0;
    // On channel 1 the level bits give the number of levels the voxel holds, not the channel's own
    // level.
    if (id == CH_VERTICES) {
        if (bits > kHighestMeshLevel + 1)
            return fail("channel %s gives the voxel %d multiresolution levels, above the %d levels (0 to %d) a voxel "
                        "can hold",
                        name(id).c_str(), bits, kHighestMeshLevel + 1, kHighestMeshLevel);
    } else if (levelChannelSlot(id, slot, level)) {
        if (level > kHighestMeshLevel)
            return fail("channel %s holds level %d, above the highest level a voxel can hold (%d)", name(id).c_str(),
                        level, kHighestMeshLevel);
        // A level channel needs a level below the count that channel 1 gives. Without channel 1
        // that count is 0, so every level channel fails here.
        const MeshChannel* base = find(CH_VERTICES);
        const int levels = base ? levelOfFlags(base->flags) : 0;
        if (level >= levels)
            return fail("channel %s holds level %d, but the flags of channel %d give the voxel %s", name(id).c_str(),
                        level, int(CH_VERTICES),
                        levels >= 2 ? (std::to_string(levels) + " levels (0 to " + std::to_string(levels - 1) + ")").c_str()
                                    : "no level above 0");
        const bool vertexLike = slot == SLOT_VERTICES || slot == SLOT_NORMALS;
        // Vertex and normal slots may carry level bits 0 or their own level. Every other slot must
        // carry exactly its level, so a triangle slot of level 2 needs bits 2.
        if (bits != level && !(vertexLike && bits == 0))
            return fail("channel %s claims level %d in its flags, not the level %d of its id", name(id).c_str(), bits,
                        level);
    } else if (bits != 0) {
        // Any id outside the level range must carry level bits 0.
        return fail("channel %s claims level %d in its flags, not the level 0 of its id", name(id).c_str(), bits);
    }

    int depId = 0;
    switch (roleOf(id, &depId)) {
    case ROLE_PER_VERTEX:
        if (isWhole(ch)) return fail("channel %s is flagged as whole-voxel data", name(id).c_str());
        if (!(ch.flags & CHF_PER_VERTEX)) return fail("channel %s is not flagged per vertex", name(id).c_str());
        // Only roles with a fixed followed channel check depId here. CH_NORMALS, with depId 0, is
        // left to the follower checks.
        if (depId && ch.depId != depId)
            return fail("channel %s depends on channel %d, not on channel %d", name(id).c_str(), int(ch.depId), depId);
        break;
    case ROLE_MAP_VALUES:
        if (isWhole(ch)) return fail("channel %s is flagged as whole-voxel data", name(id).c_str());
        if (!(ch.flags & (CHF_PER_VERTEX | CHF_PER_PARTICLE)))
            return fail("channel %s is flagged neither per vertex nor per particle", name(id).c_str());
        break;
    case ROLE_FACES:  // their element size: checkFaces
        if (!isFaces(ch)) return fail("channel %s is not flagged as face indices alone", name(id).c_str());
        break;
    case ROLE_PER_FACE:
        if (isWhole(ch) || !(ch.flags & CHF_PER_FACE)) return fail("channel %s is not flagged per face", name(id).c_str());
        break;
    case ROLE_STRANDS:
        // The preview form of strand counts passes only when the table entry marks the voxel as
        // the preview.
        if (!isStrands(ch) || (isPreviewStrands(ch) && !(entry_.flags & VF_PREVIEW)))
            return fail("channel %s is not flagged as strand counts", name(id).c_str());
        break;
    case ROLE_PER_STRAND:
        if (isWhole(ch) || !(ch.flags & CHF_PER_STRAND)) return fail("channel %s is not flagged per strand", name(id).c_str());
        break;
    case ROLE_PER_PARTICLE:
        if (isWhole(ch)) return fail("channel %s is flagged as whole-voxel data", name(id).c_str());
        if (!(ch.flags & CHF_PER_PARTICLE)) return fail("channel %s is not flagged per particle", name(id).c_str());
        break;
    case ROLE_NONE: break;
    }
    // Level vertex and normal channels hold positions of 12 bytes each. An empty channel is not
    // held to the size.
    if (levelChannelSlot(id, slot, level) && (slot == SLOT_VERTICES || slot == SLOT_NORMALS) && ch.numElements > 0 &&
        ch.elementSize != 12)
        return fail("channel %s has elements of %d bytes, not the 12 of a position", name(id).c_str(), ch.elementSize);

    // A per-vertex channel follows a triangle or strand channel that holds it.
    if (isPerVertex(ch) && ch.numElements > 0) {
        // Empty per-vertex channels skip this step. A non-empty one fails when its depId names a
        // channel that is absent or that holds neither triangles nor strands.
        const MeshChannel* faces = find(ch.depId);
        if (!faces)
            return fail("channel %s follows channel %d, which the voxel does not hold", name(id).c_str(),
                        int(ch.depId));
        if (!isFaces(*faces) && !isStrands(*faces))
            return fail("channel %s follows channel %s, which holds neither triangles nor strands", name(id).c_str(),
                        name(faces->id).c_str());
    }
    return true;
}

bool Checker::checkFaces(const MeshChannel& faces)
{
    const int id = faces.id;
    // 12 bytes per triangle matches the three int indices per element that the index scan below
    // reads.
    if (faces.numElements > 0 && faces.elementSize != 12)
        return fail("channel %s has elements of %d bytes, not the 12 of a triangle", name(id).c_str(),
                    faces.elementSize);
    int slot = 0, level = 0;
    const bool levelChannel = levelChannelSlot(id, slot, level);
    // Non-level ids count as level 0 for the triangle count and for the messages.
    if (!levelChannel) level = 0;
    // Channel 1 sets the triangle count, so it is not compared with itself. Every other triangle
    // channel must hold levelTriangles of its level: normal triangles and map triangles match
    // channel 1, and level triangles hold 4^level times as many.
    if (id != CH_FACES) {
        int64_t expected = 0;
        if (!levelTriangles(faces, level, expected)) return false;
        if (faces.numElements != expected)
            return fail("channel %s holds %d triangles, not %" PRId64 " (%s)", name(id).c_str(), faces.numElements,
                        expected, perTriangle(level).c_str());
    }

    // The channel its indices count in: the per-vertex channels that follow
    // it (all of one count, the format's own first), or for a level's map
    // triangles the map values of level 0.
    const MeshChannel* indexed = nullptr;
    // Level map triangles index the level-0 map values of the same slot offset: slot
    // SLOT_MAP_FACES + 2 indexes CH_MAP_VERTICES + 2.
    if (levelChannel && slot >= SLOT_MAP_FACES) {
        const int values = CH_MAP_VERTICES + (slot - SLOT_MAP_FACES);
        indexed = find(values);
        if (!indexed && faces.numElements > 0)
            return fail("channel %s indexes channel %d, which the voxel does not hold", name(id).c_str(), values);
    } else {
        // The format's own vertex channel counts as the reference only when it is per vertex and
        // follows this channel. Otherwise the first follower in id order does. Every follower must
        // then match it: 100 vertices with 99 velocities fails.
        int preferred = 0;
        if (id == CH_FACES) preferred = CH_VERTICES;
        else if (id == CH_NORMAL_FACES) preferred = CH_NORMALS;
        else if (levelChannel && slot == SLOT_FACES) preferred = levelId(SLOT_VERTICES, level);
        else if (levelChannel && slot == SLOT_NORMAL_FACES) preferred = levelId(SLOT_NORMALS, level);
        else if (inRange(id, CH_MAP_FACES, 1000)) preferred = CH_MAP_VERTICES + (id - CH_MAP_FACES);
        indexed = preferred ? find(preferred) : nullptr;
        if (indexed && !(isPerVertex(*indexed) && indexed->depId == id)) indexed = nullptr;
        const auto range = followersOf(id);
        for (size_t k = range.first; k < range.second; ++k) {
            const MeshChannel& d = voxel_.channels[followers_[k].second];
            if (!indexed) indexed = &d;
            if (d.numElements != indexed->numElements)
                return fail("channel %s holds %d entries, not the %d of channel %s (both follow channel %s)",
                            name(d.id).c_str(), d.numElements, indexed->numElements, name(indexed->id).c_str(),
                            name(id).c_str());
        }
        if (!indexed && faces.numElements > 0)
            return fail("channel %s holds %d triangles, but no channel of vertices follows it", name(id).c_str(),
                        faces.numElements);
    }
    if (!indexed) return true;
    // Empty triangles with non-empty vertices fail, except for map triangles, level or not, whose
    // values may stand without triangles.
    if (faces.numElements == 0 && indexed->numElements > 0 && !(levelChannel && slot >= SLOT_MAP_FACES) &&
        !inRange(id, CH_MAP_FACES, 1000))
        return fail("channel %s holds no triangles for the %d entries of channel %s", name(id).c_str(),
                    indexed->numElements, name(indexed->id).c_str());
    // Without data only the counts can be checked, so the indices are left alone.
    if (!faces.data) return true;
    // A negative entry count clamps to 0, so every index then counts as out of range.
    const uint32_t limit = uint32_t(std::max(indexed->numElements, 0));
    const int* idx = static_cast<const int*>(faces.data);
    // Computed in 64 bits, so three indices per triangle cannot overflow int.
    const int64_t n = int64_t(faces.numElements) * 3;
    // One pass without branches first; the first index past the limit is
    // looked for only when there is one.
    if (!anyAtOrAbove(idx, n, limit)) return true;
    // The slow pass runs only after a hit and reports the first offending index. k / 3 is its
    // triangle, so index 7 lies in triangle 2.
    for (int64_t k = 0; k < n; ++k)
        if (uint32_t(idx[k]) >= limit)
            return fail("triangle %" PRId64 " of channel %s has index %d, outside the %d entries of channel %s", k / 3,
                        name(id).c_str(), idx[k], indexed->numElements, name(indexed->id).c_str());
    return true;
}

bool Checker::checkStrands(const MeshChannel& strands)
{
    const int id = strands.id;
    // 4 bytes per strand, each being one point count read as an int.
    if (strands.numElements > 0 && strands.elementSize != 4)
        return fail("channel %s has elements of %d bytes, not the 4 of a point count", name(id).c_str(),
                    strands.elementSize);
    // CH_HAIR_VERTICES is the preferred point channel of CH_HAIR_STRANDS, but only when it follows
    // that channel. Otherwise the first follower serves, and all followers must match its count.
    const MeshChannel* points = id == CH_HAIR_STRANDS ? find(CH_HAIR_VERTICES) : nullptr;
    if (points && !(isPerVertex(*points) && points->depId == id)) points = nullptr;
    const auto range = followersOf(id);
    for (size_t k = range.first; k < range.second; ++k) {
        const MeshChannel& d = voxel_.channels[followers_[k].second];
        if (!points) points = &d;
        if (d.numElements != points->numElements)
            return fail("channel %s holds %d entries, not the %d of channel %s (both follow channel %s)",
                        name(d.id).c_str(), d.numElements, points->numElements, name(points->id).c_str(),
                        name(id).c_str());
    }
    if (!points) {
        if (strands.numElements > 0)
            return fail("channel %s holds %d strands, but no channel of points follows it", name(id).c_str(),
                        strands.numElements);
        return true;
    }
    if (strands.numElements == 0 && points->numElements > 0)
        return fail("channel %s holds no strands for the %d points of channel %s", name(id).c_str(),
                    points->numElements, name(points->id).c_str());
    if (!strands.data) return true;
    const int* count = static_cast<const int*>(strands.data);
    int64_t sum = 0;
    // Counts must be non-negative, and their running sum may never pass the point count and must
    // end equal to it. Counts 3 and 4 pass with 7 points; with 6 points they fail at strand 1.
    for (int s = 0; s < strands.numElements; ++s) {
        if (count[s] < 0)
            return fail("strand %d of channel %s has %d points", s, name(id).c_str(), count[s]);
        sum += count[s];
        if (sum > points->numElements)
            return fail("strand %d of channel %s runs past the %d points of channel %s", s, name(id).c_str(),
                        points->numElements, name(points->id).c_str());
    }
    if (sum != points->numElements)
        return fail("the %d strands of channel %s cover %" PRId64 " of the %d points of channel %s",
                    strands.numElements, name(id).c_str(), sum, points->numElements, name(points->id).c_str());
    return true;
}

bool Checker::checkCounts(const MeshChannel& ch)
{
    const int id = ch.id;
    int slot = 0, level = 0;
    // expected stays -1 for ids without a count rule, and those pass.
    int64_t expected = -1;
    int follows = 0;
    const char* per = "";
    // Per-face data that is not face indices holds one entry per triangle of its level, counted as
    // in checkFaces.
    if ((ch.flags & CHF_PER_FACE) && !isWhole(ch) && !(ch.flags & CHF_FACE_INDICES)) {
        if (!levelChannelSlot(id, slot, level)) level = 0;
        if (!levelTriangles(ch, level, expected)) return false;
        if (ch.numElements != expected)
            return fail("channel %s holds %d entries, not %" PRId64 " (%s)", name(id).c_str(), ch.numElements,
                        expected, perTriangle(level).c_str());
        return true;
    }
    if (id == CH_LEVEL_BASE) {
        expected = countOf(CH_VERTICES), follows = CH_VERTICES, per = "one for each vertex";
    } else if (inRange(id, CH_POINT_LEVEL_DISKS, 300)) {
        // The offset within the 300 ids taken mod 100 gives the point level, so offset 205 names
        // point level 5. That level must lie below the number of entries in CH_POINT_LEVELS.
        const int pointLevel = (id - CH_POINT_LEVEL_DISKS) % 100;
        const int levels = countOf(CH_POINT_LEVELS);
        if (pointLevel >= levels)
            return fail("channel %s holds point level %d, but channel %d lists %d point levels", name(id).c_str(),
                        pointLevel, int(CH_POINT_LEVELS), levels);
        // From CH_POINT_LEVEL_NORMALS on, a channel holds one entry per disk of the disk channel
        // of the same point level.
        if (id >= CH_POINT_LEVEL_NORMALS)
            expected = countOf(CH_POINT_LEVEL_DISKS + pointLevel), follows = CH_POINT_LEVEL_DISKS + pointLevel,
            per = "one for each disk";
    } else if ((ch.flags & CHF_PER_STRAND) && !isWhole(ch)) {
        expected = countOf(CH_HAIR_STRANDS), follows = CH_HAIR_STRANDS, per = "one for each strand";
    } else if ((ch.flags & CHF_PER_PARTICLE) && !isWhole(ch) && id != CH_PARTICLE_POSITIONS) {
        expected = countOf(CH_PARTICLE_POSITIONS), follows = CH_PARTICLE_POSITIONS, per = "one for each particle";
    }
    if (expected >= 0 && ch.numElements != expected)
        return fail("channel %s holds %d entries, not %" PRId64 " (%s of channel %s)", name(id).c_str(),
                    ch.numElements, expected, per, name(follows).c_str());
    return true;
}

bool Checker::checkReferences(const MeshChannel& ch)
{
    if (ch.id != CH_VOXEL_REFERENCE && ch.id != CH_INSTANCE_LIST) return true;
    // Both ids hold voxel indices of 4 bytes. An instance-of channel names exactly one voxel.
    if (ch.numElements > 0 && ch.elementSize != 4)
        return fail("channel %s has elements of %d bytes, not the 4 of a voxel index", name(ch.id).c_str(),
                    ch.elementSize);
    if (ch.id == CH_VOXEL_REFERENCE && ch.numElements != 1)
        return fail("channel %s holds %d voxel indices, not one", name(ch.id).c_str(), ch.numElements);
    // A negative frameVoxels means the frame's voxel count is not given, so the range check is
    // skipped.
    if (!ch.data || entry_.frameVoxels < 0) return true;
    const int* v = static_cast<const int*>(ch.data);
    for (int i = 0; i < ch.numElements; ++i) {
        if (v[i] < 0 || v[i] >= entry_.frameVoxels)
            return fail("channel %s names voxel %d, outside the %d voxels of its frame", name(ch.id).c_str(), v[i],
                        entry_.frameVoxels);
        // Only the instance-of channel is kept from naming its own voxel.
        if (ch.id == CH_VOXEL_REFERENCE && v[i] == entry_.index)
            return fail("channel %s names the voxel itself (%d)", name(ch.id).c_str(), v[i]);
    }
    return true;
}

bool Checker::checkPairs()
{
    // Crease edges (two vertices each) and corners (one) with one weight each.
    const struct {
        int indices, weights, perWeight;
    } pairs[2] = {{CH_CREASE_EDGES, CH_CREASE_WEIGHTS, 2}, {CH_CORNER_VERTICES, CH_CORNER_WEIGHTS, 1}};
    for (const auto& p : pairs) {
        const MeshChannel* idx = find(p.indices);
        const MeshChannel* w = find(p.weights);
        // A pair whose two channels are both absent or empty is skipped. A pair with only one
        // channel present fails.
        if ((!idx || idx->numElements == 0) && (!w || w->numElements == 0)) continue;
        if (!idx || !w)
            return fail("channel %s comes without channel %s", name(idx ? p.indices : p.weights).c_str(),
                        name(idx ? p.weights : p.indices).c_str());
        for (const MeshChannel* ch : {idx, w})
            if (ch->numElements > 0 && ch->elementSize != 4)
                return fail("channel %s has elements of %d bytes, not 4", name(ch->id).c_str(), ch->elementSize);
        // An edge names two vertices per weight and a corner names one: 5 crease weights need 10
        // crease-edge entries.
        if (int64_t(idx->numElements) != int64_t(w->numElements) * p.perWeight)
            return fail("channel %s holds %d entries, not %" PRId64 " (%d for each of the %d weights of channel %s)",
                        name(p.indices).c_str(), idx->numElements, int64_t(w->numElements) * p.perWeight,
                        p.perWeight, w->numElements, name(p.weights).c_str());
        if (!idx->data) continue;
        // Every index must name a vertex of channel 1. Without channel 1 the limit is 0, so any
        // index fails.
        const int vertices = countOf(CH_VERTICES);
        const int* v = static_cast<const int*>(idx->data);
        for (int i = 0; i < idx->numElements; ++i)
            if (v[i] < 0 || v[i] >= vertices)
                return fail("entry %d of channel %s names vertex %d, outside the %d of channel %s", i,
                            name(p.indices).c_str(), v[i], vertices, name(CH_VERTICES).c_str());
    }
    return true;
}

// The geometry a voxel of each kind holds: the channels its cut places.
// A voxel that holds another kind's would have it left out of its pieces.
bool Checker::checkKindGeometry()
{
    // The hidden and instance flags are removed so that the kind alone remains for the comparison
    // with each listed kind.
    const uint32_t kind = entry_.flags & ~uint32_t(VF_HIDDEN | VF_INSTANCE);
    const struct {
        uint32_t kind;
        const char* name;
        int ids[2];
    } kinds[3] = {{VF_MESH, "mesh", {CH_VERTICES, CH_FACES}},
                  {VF_HAIR, "hair", {CH_HAIR_VERTICES, CH_HAIR_STRANDS}},
                  {VF_PARTICLES, "particles", {CH_PARTICLE_POSITIONS, -1}}};
    const char* own = nullptr;
    for (const auto& k : kinds)
        if (k.kind == kind) own = k.name;
    if (!own) return true;  // the preview holds every kind
    for (const auto& k : kinds) {
        if (k.kind == kind) continue;
        // A voxel fails when any other kind's geometry channel holds elements.
        for (int id : k.ids)
            if (countOf(id) > 0)
                return fail("its table entry gives it kind %u (%s), but channel %s holds %d elements of %s", kind,
                            own, name(id).c_str(), countOf(id), k.kind == VF_MESH ? "a mesh" : k.name);
    }
    return true;
}

// "voxel 3", "voxels 3 to 7": the voxels [begin, end) as messages name them.
std::string voxelsText(int begin, int end)
{
    // The arithmetic is done in 64 bits so that end - begin and end - 1 cannot overflow. Begin 3
    // and end 8 give "voxels 3 to 7".
    if (int64_t(end) - begin == 1) return "voxel " + std::to_string(begin);
    return "voxels " + std::to_string(begin) + " to " + std::to_string(int64_t(end) - 1);
}

// A preview's object-info list is one blob, and gives each object a run of
// the frame's voxels that runs forwards, lies in the frame and is the
// object's alone (an empty run, begin == end, holds no voxel). A conversion
// writes one blob and takes each voxel's object from these runs.
bool Checker::checkObjectInfos(const MeshChannel& ch)
{
    // More than one element fails, while none, or a missing blob, is left unchecked. elementSize
    // is the byte length of the one blob.
    if (ch.numElements > 1)
        return fail("channel %s holds %d elements, not the one blob of an object-info list", name(ch.id).c_str(),
                    ch.numElements);
    if (!ch.data || ch.numElements != 1 || ch.elementSize <= 0) return true;
    ObjectInfoList list;
    // A blob that does not parse gives readers no list: a conversion could
    // neither carry its objects nor give them the voxels written.
    if (ErrorChain bad = list.parse(static_cast<const uint8_t*>(ch.data), ch.elementSize))
        return fail("channel %s does not parse as an object-info list: %s", name(ch.id).c_str(), bad.newest()->text);
    // An object with no name string prints an empty one.
    auto object = [&](int i) {
        const ObjectInfo& o = list.objects.data[i];
        return "object \"" + std::string(o.name.cStr() ? o.name.cStr() : "") + "\" [id " + std::to_string(o.id) +
               "]";
    };
    std::vector<std::pair<std::pair<int, int>, int>> runs;  // ((begin, end), entry) of the runs that hold voxels
    for (int i = 0; i < list.getNumObjects(); ++i) {
        const ObjectInfo& o = list.objects.data[i];
        if (o.voxelEnd < o.voxelBegin)
            return fail("channel %s gives %s a voxel range that runs backwards (from %d to %d)", name(ch.id).c_str(),
                        object(i).c_str(), o.voxelBegin, o.voxelEnd);
        if (o.voxelEnd == o.voxelBegin) continue;
        if (o.voxelBegin < 0)
            return fail("channel %s gives %s %s, before the first voxel of its frame", name(ch.id).c_str(),
                        object(i).c_str(), voxelsText(o.voxelBegin, o.voxelEnd).c_str());
        if (entry_.frameVoxels >= 0 && o.voxelEnd > entry_.frameVoxels)
            return fail("channel %s gives %s %s, past the %d voxels of its frame", name(ch.id).c_str(),
                        object(i).c_str(), voxelsText(o.voxelBegin, o.voxelEnd).c_str(), entry_.frameVoxels);
        runs.push_back({{o.voxelBegin, o.voxelEnd}, i});
    }
    // In order of their beginnings, a run overlaps an earlier one when it
    // begins before the furthest end so far.
    std::sort(runs.begin(), runs.end());
    // furthest indexes the run with the largest end so far. With runs (0,5), (5,8) and (7,9):
    // (5,8) begins at 5, not below 5, and becomes furthest. (7,9) begins at 7, below 8, so voxel 7
    // is reported.
    size_t furthest = 0;
    for (size_t k = 1; k < runs.size(); ++k) {
        if (runs[k].first.first < runs[furthest].first.second) {
            // The lower entry index is named first, so the message does not depend on which of the
            // two runs sorts first.
            const int a = std::min(runs[furthest].second, runs[k].second);
            const int b = std::max(runs[furthest].second, runs[k].second);
            return fail("channel %s gives %s and %s the same voxel %d", name(ch.id).c_str(), object(a).c_str(),
                        object(b).c_str(), runs[k].first.first);
        }
        if (runs[k].first.second > runs[furthest].first.second) furthest = k;
    }
    return true;
}

// The voxel's failure as one that holds too little under the real box of
// its table entry: `what` follows the voxel's number (" holds no geometry"
// gives "voxel 3 holds no geometry, though its table entry ...").
ErrorChain Checker::emptyUnderBox(const char* what)
{
    // Returns error_ itself, so run can return the result of this call directly.
    const StaticBox& b = entry_.box;
    makeError(error_, kSource, -1, "voxel %d%s, though its table entry gives it the box (%g, %g, %g) - (%g, %g, %g)",
              entry_.index, what, double(b.pmin.x), double(b.pmin.y), double(b.pmin.z), double(b.pmax.x),
              double(b.pmax.y), double(b.pmax.z));
    return error_;
}

ErrorChain Checker::run()
{
    // Stages run in a fixed order, and each stage covers every channel before the next begins, so
    // the first failure of the earliest stage is the one reported. A voxel that passes them all
    // gets back the untouched error_.
    if (ErrorChain e = checkVoxelKind(entry_.flags)) return e;
    // Applies only when both indices are known (non-negative): the preview must be the voxel that
    // the frame names as its preview.
    if ((entry_.flags & VF_PREVIEW) && entry_.index >= 0 && entry_.framePreview >= 0 &&
        entry_.index != entry_.framePreview) {
        makeError(error_, kSource, -1,
                  "its table entry gives it kind 2, the preview, but voxel %d after it is its frame's preview (a "
                  "frame holds one preview, its last voxel of that kind)",
                  entry_.framePreview);
        return error_;
    }

    // A mesh, hair or particle voxel under a real box: writers give a voxel
    // without elements an empty box (or write none), so a block that holds
    // none under a real box lost what it held (a zeroed channel count).
    if ((entry_.flags & (VF_MESH | VF_HAIR | VF_PARTICLES)) && !(entry_.flags & VF_PREVIEW) && !entry_.box.isEmpty()) {
        bool holds = false;
        // Any one of these channels holding elements counts as geometry; an instance reference
        // counts too.
        for (int id : {CH_VERTICES, CH_FACES, CH_POINT_LEVELS, CH_HAIR_VERTICES, CH_HAIR_STRANDS,
                       CH_PARTICLE_POSITIONS, CH_VOXEL_REFERENCE})
            holds = holds || countOf(id) > 0;
        if (!holds) return emptyUnderBox(" holds no geometry");
    }
    // The preview under a real box: every writer's preview holds its object
    // infos or sets data even when its budgets keep no geometry (its box is
    // that of the objects), so a block that holds no channel at all lost
    // what it held.
    if ((entry_.flags & VF_PREVIEW) && !entry_.box.isEmpty() && voxel_.numChannels == 0)
        return emptyUnderBox(", the preview, holds no channels");

    // Kind geometry is checked before duplicates and layout, so a voxel of the wrong kind is
    // reported as such first.
    if (!checkKindGeometry()) return error_;

    // byId_ is sorted, so equal ids sit next to each other. The inner loop counts the run: ids 5,
    // 5, 5 give "appears 3 times".
    for (size_t i = 1; i < byId_.size(); ++i)
        if (byId_[i].first == byId_[i - 1].first) {
            size_t n = 2;
            while (i + 1 < byId_.size() && byId_[i + 1].first == byId_[i].first) ++i, ++n;
            fail("channel %s appears %zu times", name(byId_[i].first).c_str(), n);
            return error_;
        }

    // Layouts come first because the face and strand checks choose their channels by these flags
    // and depIds.
    for (const auto& e : byId_)
        if (!checkLayout(voxel_.channels[e.second])) return error_;
    for (const auto& e : byId_) {
        const MeshChannel& ch = voxel_.channels[e.second];
        if (isFaces(ch) && !checkFaces(ch)) return error_;
        if (isStrands(ch) && !checkStrands(ch)) return error_;
    }
    // Counts and references rely on the triangle and strand counts already checked above.
    for (const auto& e : byId_) {
        const MeshChannel& ch = voxel_.channels[e.second];
        if (!checkCounts(ch) || !checkReferences(ch)) return error_;
    }
    if (!checkPairs()) return error_;
    // Object-info lists are parsed only in the preview voxel.
    if (entry_.flags & VF_PREVIEW)
        for (int id : {CH_OBJECT_INFOS, CH_HAIR_OBJECT_INFOS, CH_PARTICLE_OBJECT_INFOS})
            if (const MeshChannel* ch = find(id))
                if (!checkObjectInfos(*ch)) return error_;
    return error_;
}

} // namespace

ErrorChain checkVoxelKind(uint32_t flags)
{
    // After removing the hidden and instance flags, exactly one kind must remain: VF_MESH |
    // VF_HAIR, for example, fails.
    const uint32_t kind = flags & ~uint32_t(VF_HIDDEN | VF_INSTANCE);
    ErrorChain e;
    if (kind != VF_MESH && kind != VF_PREVIEW && kind != VF_HAIR && kind != VF_PARTICLES)
        makeError(e, kSource, -1,
                  "its table entry gives it kind %u, which the format does not define (1 mesh, 2 preview, 4 hair, "
                  "16 particles)",
                  unsigned(kind));
    return e;
}

ErrorChain checkVoxelChannels(const MeshVoxel& voxel, const VoxelEntryFacts& entry)
{
    // Each call builds a fresh Checker, so no state carries over from one voxel to the next.
    return Checker(voxel, entry).run();
}

std::string describeChannel(int id)
{
    // Built once on first use; C++11 makes this initialization of a function-local static
    // thread-safe.
    static const std::map<int, const char*> names = {
        {CH_VERTICES, "vertices"}, {CH_FACES, "triangles"}, {CH_NORMALS, "normals"},
        {CH_NORMAL_FACES, "normal triangles"}, {CH_FACE_INFO, "face info"}, {CH_VELOCITIES, "velocities"},
        {CH_SETS_DATA, "sets data"}, {CH_OBJECT_ID, "object id"}, {CH_POINT_LEVELS, "point levels"},
        {CH_OBJECT_INFOS, "object infos"}, {CH_USER_ATTRIBUTES, "user attributes"},
        {CH_HAIR_VERTICES, "hair points"}, {CH_HAIR_STRANDS, "hair strands"}, {CH_HAIR_WIDTHS, "hair widths"},
        {CH_HAIR_VELOCITIES, "hair velocities"}, {CH_HAIR_MAP, "hair map"}, {CH_HAIR_OBJECT_ID, "hair object id"},
        {CH_HAIR_MATERIAL_IDS, "hair materials"}, {CH_PARTICLE_POSITIONS, "particles"},
        {CH_PARTICLE_WIDTHS, "particle widths"}, {CH_PARTICLE_VELOCITIES, "particle velocities"},
        {CH_PARTICLE_MAP, "particle map"}, {CH_PARTICLE_OBJECT_ID, "particle object id"},
        {CH_PARTICLE_MATERIAL_IDS, "particle materials"}, {CH_HAIR_OBJECT_INFOS, "hair object infos"},
        {CH_PARTICLE_OBJECT_INFOS, "particle object infos"}, {CH_PARAMS_TEXT, "parameters"},
        {CH_CREASE_EDGES, "crease edges"}, {CH_CREASE_WEIGHTS, "crease weights"},
        {CH_CORNER_VERTICES, "corners"}, {CH_CORNER_WEIGHTS, "corner weights"}, {CH_NGON_STARTS, "n-gons"},
        {CH_FRAME_OFFSET, "frame offset"}, {CH_TRANSFORMS, "transforms"}, {CH_VOXEL_REFERENCE, "instance of"},
        {CH_INSTANCE_LIST, "instances"}, {CH_LEVEL_TRIANGLE_COUNTS, "level triangle counts"},
        {CH_LEVEL_BASE, "level metric"}};
    const auto it = names.find(id);
    // Named ids read "<id> <name>". The ranged ids below read "<id> <what> <offset within the
    // range>".
    if (it != names.end()) return std::to_string(id) + " " + it->second;
    auto ranged = [&](int base, const char* what) {
        return std::to_string(id) + " " + what + " " + std::to_string(id - base);
    };
    if (inRange(id, CH_POINT_LEVEL_DISKS, 100)) return ranged(CH_POINT_LEVEL_DISKS, "point disks of level");
    if (inRange(id, CH_POINT_LEVEL_NORMALS, 100)) return ranged(CH_POINT_LEVEL_NORMALS, "point normals of level");
    if (inRange(id, CH_POINT_LEVEL_FACE_INFO, 100)) return ranged(CH_POINT_LEVEL_FACE_INFO, "point face info of level");
    // Each range ends at the base of the next, so these tests depend on the map, map-triangle,
    // point-level-map and level bases rising in that order.
    if (id >= CH_MAP_VERTICES && id < CH_MAP_FACES) return ranged(CH_MAP_VERTICES, "map");
    if (id >= CH_MAP_FACES && id < CH_POINT_LEVEL_MAPS) return ranged(CH_MAP_FACES, "map triangles");
    if (id >= CH_POINT_LEVEL_MAPS && id < CH_LEVEL_BASE) return std::to_string(id) + " point-level maps";
    // CH_LEVEL_BASE itself is named in the map, so this range begins above it. The level and slot
    // reverse levelId: an offset of 66 reads "level 2 slot 1".
    if (id > CH_LEVEL_BASE && id <= CH_LEVEL_LAST) {
        const int rel = id - CH_LEVEL_BASE;
        return std::to_string(id) + " level " + std::to_string(rel % 64) + " slot " + std::to_string(rel / 64);
    }
    // An id outside every name and range is given as its number alone.
    return std::to_string(id);
}

} // namespace ZkUtils
