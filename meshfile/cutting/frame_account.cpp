// The account of what a cutting write read and wrote. See frame_account.h.
#include "meshfile/cutting/frame_account.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/streams/stream.h"
#include "meshfile/cutting/voxel_check.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/voxels/channel_ids.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

namespace {

const char* const kSource = "ZkUtils::accountWrittenFile";

// The three kinds whose voxels a write cuts into pieces; compareAccounts skips their voxel counts,
// since a cut changes how many voxels there are.
bool isCutKind(uint32_t kind) { return kind == VF_MESH || kind == VF_HAIR || kind == VF_PARTICLES; }

// Whether a cut keeps the channel's element total: one element per triangle
// (of its level), per strand, per particle, or per point of the strands.
bool keptInNumber(const MeshChannel& ch, const MeshChannel* all, int n)
{
    // A whole-voxel channel is copied into every piece, so its total grows with the number of
    // pieces and is never compared.
    if (ch.flags & CHF_WHOLE) return false;
    if (ch.flags & (CHF_FACE_INDICES | CHF_PER_FACE | CHF_STRAND_COUNTS | CHF_PER_STRAND | CHF_PER_PARTICLE))
        return true;
    // A per-vertex channel keeps its total only when it hangs off a strand-count channel that is
    // not whole-voxel (the points of the strands); otherwise, as with mesh vertices that pieces
    // share and renumber, only its presence is checked.
    if (!(ch.flags & CHF_PER_VERTEX)) return false;
    for (int i = 0; i < n; ++i)
        if (all[i].id == ch.depId && (all[i].flags & CHF_STRAND_COUNTS) && !(all[i].flags & CHF_WHOLE)) return true;
    return false;
}

std::string elementsName(int id)
{
    if (id == CH_FACES) return "triangles";
    if (id == CH_HAIR_VERTICES) return "hair points";
    if (id == CH_HAIR_STRANDS) return "strands";
    if (id == CH_PARTICLE_POSITIONS) return "particles";
    int slot = 0, level = 0;
    if (levelChannelSlot(id, slot, level) && slot == 1) return "triangles of level " + std::to_string(level);
    return "elements";
}

std::string count(int64_t n, const char* one, const char* many)
{
    // count(1, "frame", "frames") gives "1 frame"; count(3, ...) gives "3 frames".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads exactly `bytes`; false when they cannot be read, with the system's
// reason (when the read failed with one) in cause.
bool readAll(PStream& s, void* to, int64_t bytes, ErrorChain& cause)
{
    // PStream::read takes an int length, so a negative count or one above INT32_MAX fails at once,
    // leaving cause empty.
    if (bytes < 0 || bytes > INT32_MAX) return false;
    int got = 0;
    const int rc = s.read(to, int(bytes), &got);
    // Only a positive rc carries a system reason. A negative rc, or a short read where got is
    // below bytes, also returns false, but with no reason attached.
    if (rc > 0) makeSystemError(cause, rc);
    return rc == 0 && got == int(bytes);
}

// Assembles four bytes with the lowest first: bytes 01 00 00 00 give 1.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

uint32_t accountKind(uint32_t flags)
{
    switch (cutKindOf(flags)) {
    case CutKind::Mesh: return VF_MESH;
    case CutKind::Hair: return VF_HAIR;
    case CutKind::Particles: return VF_PARTICLES;
    case CutKind::None: break;
    }
    // A voxel that is not cut is filed under VF_PREVIEW when it has that flag. Otherwise its raw
    // flags minus VF_HIDDEN are the key, so hidden and shown voxels of the same flags fall under
    // one kind.
    return (flags & VF_PREVIEW) ? uint32_t(VF_PREVIEW) : flags & ~uint32_t(VF_HIDDEN);
}

std::string accountKindName(uint32_t kind)
{
    switch (kind) {
    case VF_MESH: return "mesh voxels";
    case VF_HAIR: return "hair voxels";
    case VF_PARTICLES: return "particle voxels";
    case VF_PREVIEW: return "the preview";
    default: return "voxels of kind " + std::to_string(kind);
    }
}

// Counts the voxel whatever it holds, including a cut voxel that accountChannels then skips as
// empty.
void accountVoxel(FrameAccount& account, uint32_t flags) { ++account.voxels[accountKind(flags)]; }

void accountChannels(FrameAccount& account, uint32_t flags, const MeshChannel* channels, int n)
{
    const uint32_t kind = accountKind(flags);
    const bool cut = isCutKind(kind);
    if (cut) {
        // A voxel that holds no element (nor, as an instance, the reference
        // to the voxel whose elements it shows) is written as nothing.
        bool any = false;
        // An instance voxel keeps only its whole-voxel CH_VOXEL_REFERENCE channel, so that channel
        // alone is enough to mark the voxel as present.
        for (int i = 0; i < n && !any; ++i)
            any = channels[i].numElements > 0 &&
                  (!(channels[i].flags & CHF_WHOLE) || channels[i].id == CH_VOXEL_REFERENCE);
        if (!any) return;
    }
    for (int i = 0; i < n; ++i) {
        const MeshChannel& ch = channels[i];
        if (ch.numElements <= 0) continue;
        // Point-cloud levels only set a flag. compareAccounts handles them through
        // pointLevelsLeftOut and not through a tally.
        if (isPointLevelChannel(ch.id, ch.flags)) {
            account.pointLevels = true;
            continue;
        }
        // operator[] creates the tally on first use. Elements add up over all voxels of one kind
        // in the frame.
        FrameAccount::Tally& t = account.channels[{kind, int(ch.id)}];
        t.elements += ch.numElements;
        // Once set, counted stays set: one voxel whose channel keeps its total makes the id
        // compared for the whole frame. For kinds that are not cut, every id is counted.
        t.counted = t.counted || !cut || keptInNumber(ch, channels, n);
    }
}

bool accountWrittenFile(const char* path, std::vector<FrameAccount>& frames, ErrorChain& why, int64_t* fileBytes)
{
    frames.clear();
    PFileStream stream;
    // Any nonzero rc is a failure. The system reason is attached only when rc is positive.
    if (const int rc = stream.openFile(path, PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0)) {
        ErrorChain cause;
        if (rc > 0) makeSystemError(cause, rc);
        addError(why, cause, kSource, -1, "cannot open \"%s\"", path);
        return false;
    }
    const int64_t fileSize = stream.size();
    VoxelTableList tables;
    ErrorChain cause;
    if (!readMeshFileTables(&stream, tables, &cause)) {
        addError(why, cause, kSource, -1, "the voxel tables of \"%s\" cannot be read", path);
        return false;
    }
    std::vector<uint8_t> headers;
    std::vector<MeshChannel> channels;
    // One account for each frame table, in table order; voxel i of frame f is counted into
    // frames[f].
    frames.resize(size_t(tables.frames.count));
    for (int f = 0; f < tables.frames.count; ++f) {
        const VoxelTable& t = *tables.frames[f];
        for (int i = 0; i < t.count; ++i) {
            const VoxelTableEntry& e = t.data[i];
            accountVoxel(frames[size_t(f)], e.flags);
            uint8_t head[4];
            // Each voxel's block begins at its table offset with a 4-byte channel count, followed
            // by the fixed-size channel headers.
            if (stream.seek(int64_t(e.offset)) != 0 || !readAll(stream, head, 4, cause)) {
                addError(why, cause, kSource, -1, "the block of voxel %d of frame %d of \"%s\" cannot be read", i, f,
                         path);
                return false;
            }
            const int64_t n = get32(head);
            // The claimed headers must fit in the bytes after the count. For example, a block at
            // offset 1000 in a 2000-byte file leaves 996 bytes, so any n whose headers need more
            // is rejected before headers is resized. n comes from 32 bits, so the product cannot
            // overflow int64.
            if (n * MESH_FILE_CHANNEL_HEADER_SIZE > fileSize - int64_t(e.offset) - 4) {
                makeError(why, kSource, -1, "the block of voxel %d of frame %d of \"%s\" claims %" PRId64 " channels",
                          i, f, path, n);
                return false;
            }
            headers.resize(size_t(n) * MESH_FILE_CHANNEL_HEADER_SIZE);
            if (!readAll(stream, headers.data(), n * MESH_FILE_CHANNEL_HEADER_SIZE, cause)) {
                addError(why, cause, kSource, -1, "the block of voxel %d of frame %d of \"%s\" cannot be read", i, f,
                         path);
                return false;
            }
            // Only the header fields are filled in and data stays null: no channel payload is read
            // or inflated.
            channels.assign(size_t(n), MeshChannel());
            for (int64_t c = 0; c < n; ++c) {
                const StoredChannelHeader h =
                    readChannelHeader(headers.data() + size_t(c) * MESH_FILE_CHANNEL_HEADER_SIZE);
                MeshChannel& ch = channels[size_t(c)];
                ch.elementSize = int(h.elementSize);
                ch.numElements = int(h.numElements);
                ch.id = h.id;
                ch.depId = h.depId;
                ch.flags = h.flags;
                ch.data = nullptr;
            }
            accountChannels(frames[size_t(f)], e.flags, channels.data(), int(n));
        }
    }
    // *fileBytes is written only when every block was read.
    if (fileBytes) *fileBytes = fileSize;
    return true;
}

AccountDifferences compareAccounts(const std::vector<FrameAccount>& read, const std::vector<FrameAccount>& written,
                                   bool pointLevelsRebuilt, const std::function<std::string(int)>& frameName)
{
    AccountDifferences d;
    // A frame count mismatch is reported once; after it, only the frames both accounts share are
    // compared.
    if (written.size() != read.size())
        d.lost.push_back("the output holds " + count(int64_t(written.size()), "frame", "frames") + " of the " +
                         std::to_string(read.size()) + " read");
    const size_t frames = std::min(read.size(), written.size());
    for (size_t f = 0; f < frames; ++f) {
        const FrameAccount& r = read[f];
        const FrameAccount& w = written[f];
        const std::string at = frameName(int(f)) + ": ";
        // Point levels count as left out only when they were read, the write does not build its
        // own, and the written frame has none.
        if (r.pointLevels && !pointLevelsRebuilt && !w.pointLevels) d.pointLevelsLeftOut = true;
        // Voxels of the kinds written as they are, one for one.
        std::map<uint32_t, std::pair<int64_t, int64_t>> kinds;
        for (const auto& k : r.voxels) kinds[k.first].first = k.second;
        for (const auto& k : w.voxels) kinds[k.first].second = k.second;
        for (const auto& k : kinds) {
            if (isCutKind(k.first) || k.second.first == k.second.second) continue;
            const std::string name = k.first == VF_PREVIEW ? "preview voxels" : accountKindName(k.first);
            // For example, 5 preview voxels read and 3 written give "2 of the 5 preview voxels"; 7
            // written give "7 preview voxels written for 5 read".
            if (k.second.second < k.second.first)
                d.lost.push_back(at + std::to_string(k.second.first - k.second.second) + " of the " +
                                 std::to_string(k.second.first) + " " + name);
            else
                d.lost.push_back(at + std::to_string(k.second.second) + " " + name + " written for " +
                                 std::to_string(k.second.first) + " read");
        }
        // Walks both sorted (kind, id) maps together. On equal keys both inRead and inWritten are
        // true and both iterators move on; otherwise only the smaller key's side moves on.
        auto it = r.channels.begin();
        auto jt = w.channels.begin();
        while (it != r.channels.end() || jt != w.channels.end()) {
            const bool inRead = it != r.channels.end() && (jt == w.channels.end() || it->first <= jt->first);
            const bool inWritten = jt != w.channels.end() && (it == r.channels.end() || jt->first <= it->first);
            const std::pair<uint32_t, int> key = inRead ? it->first : jt->first;
            const std::string of = " (channel " + std::to_string(key.second) + ") of " + accountKindName(key.first);
            if (inRead && !inWritten) {
                // Ids the format does not define that appear only in the read account are
                // collected apart rather than reported as lost.
                if (!isDefinedChannelId(key.second))
                    d.undefinedLeftOut.insert(key.second);
                else
                    d.lost.push_back(at + "the " + std::to_string(it->second.elements) + " " +
                                     elementsName(key.second) + of);
            } else if (!inRead) {
                d.lost.push_back(at + std::to_string(jt->second.elements) + " " + elementsName(key.second) + of +
                                 " written, none read");
            } else if ((it->second.counted || jt->second.counted) && it->second.elements != jt->second.elements) {
                const int64_t a = it->second.elements, b = jt->second.elements;
                // For a = 10 and b = 7 the message reads "3 of the 10 ..."; for b = 12 it reads
                // "12 written for the 10 ...".
                d.lost.push_back(at + (b < a ? std::to_string(a - b) + " of the " + std::to_string(a)
                                             : std::to_string(b) + " written for the " + std::to_string(a)) +
                                 " " + elementsName(key.second) + of);
            }
            if (inRead) ++it;
            if (inWritten) ++jt;
        }
    }
    return d;
}

} // namespace ZkUtils
