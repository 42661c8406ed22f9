// Mesh voxel subdivider: recursive middle-of-longest-axis split of the
// triangles and the on-request building of each piece. See mesh_subdivider.h.
#include "meshfile/cutting/mesh_subdivider.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/threads/progress.h"
#include "meshfile/cutting/subdivider_util.h"
#include "meshfile/voxels/channel_ids.h"

namespace ZkUtils {

// ------------------------------------------------------------ SubdividerBase

SubdividerBase::SubdividerBase(ProgressCallback* progress_) : progress(progress_) {}

// Releases the piece list when the subdivider is destroyed.
SubdividerBase::~SubdividerBase() { pieces.freeMem(); }

// Counts the pieces that the last call to subdivide produced. A refused voxel leaves 0 pieces,
// because startOver cleared the list and no piece was added.
int SubdividerBase::getNumVoxels() { return pieces.count; }

// An index outside the piece list gives the empty box instead of failing. The same reference is
// returned, so callers can use the result straight away in an expression.
StaticBox& SubdividerBase::getVoxelBBox(StaticBox& out, int index) {
  if (index >= 0 && index < pieces.count)
    out = pieces.data[index].box;
  else
    out = subdiv::emptyBox();
  return out;
}

// The piece's voxel is built again on every request: buildSubVoxel first frees whatever channels
// it held. Progress is reported as the piece index. The returned voxel stays owned by the piece,
// and releaseVoxel frees its channels.
MeshVoxel* SubdividerBase::getVoxel(int index, uint64_t* memUsage) {
  if (index < 0 || index >= pieces.count) return nullptr;
  SubVoxel& p = pieces.data[index];
  buildSubVoxel(p);
  if (progress) progress->setProgress(index);
  if (memUsage) *memUsage = p.voxel.getMemUsage();
  return &p.voxel;
}

// Memory is measured before the channels are freed, so freedMem reports what the release gave
// back. The piece itself stays in the list, so a later getVoxel with the same index builds it
// again.
void SubdividerBase::releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) {
  if (!voxel) return;
  if (freedMem) *freedMem = voxel->getMemUsage();
  voxel->freeChannels();
}

// An empty range, zero elements or an inverted box (any lo above hi, as a box with no points has)
// adds no piece. processed counts the elements placed, against the total set in subdivide, and
// placed counts what the piece holds. For triangles both are last - first + 1.
void SubdividerBase::addPiece(int first, int last, const StaticBox& box, int elements, int64_t holds) {
  if (first > last || elements <= 0) return;
  if (box.pmin.x > box.pmax.x || box.pmin.y > box.pmax.y || box.pmin.z > box.pmax.z) return;
  pieces.setCount(pieces.count + 1);
  SubVoxel& p = pieces.data[pieces.count - 1];
  p.first = first;
  p.last = last;
  p.box = box;
  processed += elements;
  placed += holds;
  if (progress) progress->setProgress(processed);
}

// Called at the start of every subdivide, so no piece, count or error from an earlier voxel
// survives into the next one.
void SubdividerBase::startOver() {
  for (int i = 0; i < pieces.count; ++i) pieces.data[i].voxel.freeChannels();
  pieces.setCount(0);
  processed = 0;
  placed = 0;
  error_.release();
}

// Each call clears the previous error first, so error_ holds only the latest reason. The
// subdivider's name() and -1 are passed along with the formatted message.
void SubdividerBase::fail(const char* fmt, ...) {
  error_.release();
  va_list args;
  va_start(args, fmt);
  addErrorV(error_, name(), -1, fmt, args);
  va_end(args);
}

// Checks the ids in the order given and stops at the first one that has more than one channel.
// With {CH_FACES, CH_VERTICES}, two face channels are therefore reported before two vertex
// channels.
bool SubdividerBase::failOnRepeatedIds(const char* what, std::initializer_list<int> ids) {
  for (int id : ids) {
    int seen = 0;
    for (int i = 0; i < source->numChannels; ++i) seen += int(source->channels[i].id) == id;
    if (seen > 1) {
      fail("the %s cannot be cut (channel %d appears %d times)", what, id, seen);
      return true;
    }
  }
  return false;
}

// A reference channel that is missing or has no elements lets the voxel through. Any element makes
// the whole voxel refuse, with the referenced number in the message.
bool SubdividerBase::failOnInstance() {
  const MeshChannel* ref = source->getChannel(CH_VOXEL_REFERENCE);
  if (!ref || ref->numElements <= 0) return false;
  int target = -1;
  source->getVoxelReference(target);
  fail("the voxel is an instance of voxel %d (channel %d): its pieces are written under new numbers, so they "
       "could not keep the link to the geometry it shows",
       target, int(CH_VOXEL_REFERENCE));
  return true;
}

// Motion counts only when both the time-0 and the time-1 transforms can be read. keysDiffer is
// computed only in that case, and pieceBox reads both flags.
void SubdividerBase::readMotion(MeshVoxel* src) {
  hasMotion = src->getTransform(key0, 0.0f) && src->getTransform(key1, 1.0f);
  keysDiffer = hasMotion && subdiv::keysDiffer(key0, key1);
}

// ----------------------------------------------------------- VoxelSubdivider

namespace {

// Map face ids form a band of 100 ids starting at CH_MAP_FACES.
bool isMapFaceId(int id) { return id >= CH_MAP_FACES && id < CH_MAP_FACES + 100; }
// Each map gets a run of 64 ids, one per level. For example, map 1 level 2 gives 30640 + 64 + 2.
int levelMapFaceId(int map, int level) { return 30640 + 64 * map + level; }

}  // namespace

VoxelSubdivider::VoxelSubdivider(ProgressCallback* progress_) : SubdividerBase(progress_) {}

// Every piece is reported as a mesh, whatever its index.
uint32_t VoxelSubdivider::getVoxelFlags(int) { return VF_MESH; }

// Swapping with empty vectors releases their capacity, which clear would keep. After this call
// buildSubVoxel sees an empty faceOrder and leaves each requested voxel empty.
void VoxelSubdivider::freeOrder() {
  std::vector<int>().swap(faceOrder);
  std::vector<int>().swap(remap);
  std::vector<int>().swap(touched);
}

// The channel must hold three ints per element, have data, and hold at least `entries` elements.
// Only the first entries * 3 ints are checked. Casting to unsigned catches negative indices with
// the same compare: -1 becomes 4294967295, which is never below limit.
bool VoxelSubdivider::checkIndices(const MeshChannel& ch, int64_t entries, int numVertices) const {
  if (ch.elementSize != 12 || !ch.data || ch.numElements < entries || numVertices < 0) return false;
  const uint32_t limit = uint32_t(numVertices);
  const int* idx = static_cast<const int*>(ch.data);
  for (int64_t i = 0; i < entries * 3; ++i)
    if (uint32_t(idx[i]) >= limit) return false;
  return true;
}

// The steps run in a fixed order: reset, instance check, motion, repeated ids, readability, index
// check and box, plan, layout checks, then split. Any failure leaves no pieces and numFaces at 0,
// with the reason in the error.
void VoxelSubdivider::subdivide(MeshVoxel* src, int maxFaces_) {
  source = src;
  maxFaces = maxFaces_;
  startOver();
  numFaces = 0;
  vertices = src ? src->getChannel(CH_VERTICES) : nullptr;
  faces = src ? src->getChannel(CH_FACES) : nullptr;
  velocities = src ? src->getChannel(CH_VELOCITIES) : nullptr;
  faceOrder.clear();
  // A null source leaves the subdivider empty and sets no error. An instance reference refuses
  // before anything else is read.
  if (!src || failOnInstance()) return;
  readMotion(src);
  // Without a face channel there are no base triangles. The level check with n = 0 still refuses
  // any level triangle channel that holds elements.
  if (!faces) {
    failOnLevelLayout(0);
    return;
  }
  // A negative element count is treated as no triangles.
  const int n = faces->numElements < 0 ? 0 : faces->numElements;
  faceOrder.resize(size_t(n));
  for (int i = 0; i < n; ++i) faceOrder[size_t(i)] = i;
  // The progress total is the triangle count, and addPiece advances processed by the triangles
  // each piece takes.
  if (progress) progress->setTotal(n);
  // Triangles that cannot be placed (a second channel 0 or 1, an index
  // outside channel 0, no channel 0 to place them by) give no pieces, and
  // the reason.
  if (failOnRepeatedIds("triangles", {CH_FACES, CH_VERTICES})) return;
  // No triangles means no pieces. Level triangles that hold elements are still reported, since
  // nothing could cut them.
  if (n == 0) {
    failOnLevelLayout(0);
    return;
  }
  // A vertex channel with 0 elements and no data passes here. Any index then falls outside it, so
  // checkFacesAndBox fails and failOnIndices names the triangle.
  if (!vertices || vertices->elementSize != 12 || vertices->numElements < 0 ||
      (vertices->numElements > 0 && !vertices->data)) {
    fail("the %d triangles have no vertices that can be read (channel %d %s)", n, CH_VERTICES,
         !vertices ? "is missing" : vertices->elementSize != 12 ? "has elements of another size" : "has no data");
    return;
  }
  if (faces->elementSize != 12 || !faces->data) {
    fail("the %d triangles cannot be read (channel %d %s)", n, CH_FACES,
         faces->elementSize != 12 ? "has elements of another size" : "has no data");
    return;
  }
  Box box;
  // The root box covers only the vertices that the triangles use, not the whole vertex channel.
  if (!checkFacesAndBox(n, box)) {
    failOnIndices(n);
    return;
  }
  numFaces = n;
  // Velocities must be three floats for every vertex. Otherwise pieceBox ignores them, and the
  // voxel is still cut.
  if (velocities && (velocities->elementSize != 12 || !velocities->data ||
                     velocities->numElements < vertices->numElements))
    velocities = nullptr;  // too short to widen the boxes with
  // plan reads numFaces to size its index checks, so numFaces must already be set (above).
  plan();
  // Checks run in this order and the first failure wins, so its reason is the one reported.
  // numFaces goes back to 0 so that no later step treats the voxel as cut.
  if (failOnLayout(n) || failOnLevelLayout(n) || failOnChannelsLeftOut(n) || failOnSharpnessLeftOut(n)) {
    numFaces = 0;
    return;
  }
  // Level vertices widen the root box before splitting. partition then adds them to each side's
  // box as the triangles are sorted.
  if (!levelFaces.empty())
    for (int f = 0; f < n; ++f) addLevels(box, f);
  split(0, n - 1, 0, box);
}

// Checks every vertex index of the n triangles against channel 0 and gathers
// the box of the vertices they use, in one pass.
bool VoxelSubdivider::checkFacesAndBox(int n, Box& box) const {
  const uint32_t limit = uint32_t(vertices->numElements);
  const int* tri = static_cast<const int*>(faces->data);
  const float* v = static_cast<const float*>(vertices->data);
  Box b;  // a local, so that it stays in registers
  // The count is taken in 64 bits, because n * 3 can pass the int range when n is above about 715
  // million.
  for (int64_t e = 0; e < int64_t(n) * 3; ++e) {
    const uint32_t idx = uint32_t(tri[e]);
    if (idx >= limit) return false;
    b.add(v + 3 * size_t(idx));
  }
  box = b;
  return true;
}

// Runs only after checkFacesAndBox has failed, to find the first bad entry for the message. Entry
// e belongs to triangle e / 3; for example, entry 7 is triangle 2.
void VoxelSubdivider::failOnIndices(int n) {
  const int* tri = static_cast<const int*>(faces->data);
  for (int64_t e = 0; e < int64_t(n) * 3; ++e)
    if (uint32_t(tri[e]) >= uint32_t(vertices->numElements)) {
      fail("triangle %d has vertex index %d, outside the %d vertices", int(e / 3), tri[e], vertices->numElements);
      return;
    }
}

// The triangles pass when plan made a group for the face channel at shift 0 that has the vertex
// channel among its dependents. Pointer differences give the two channels' indices in the source
// array.
bool VoxelSubdivider::failOnLayout(int n) {
  const int fi = int(faces - source->channels), vi = int(vertices - source->channels);
  for (const FaceGroup& g : groups)
    if (g.channel == fi && g.shift == 0 && std::find(g.dependents.begin(), g.dependents.end(), vi) != g.dependents.end())
      return false;
  // The first reason, in the order the plan decides; the last one stands
  // for any other way the pair fails to make a group.
  const uint32_t whole = CHF_WHOLE | CHF_PER_FACE;
  // snprintf cuts a longer reason to the buffer, so the message is shortened rather than
  // overrunning it.
  char why[96];
  if (faces->flags & whole)
    std::snprintf(why, sizeof why, "channel %d is flagged as whole-voxel or per-face data", CH_FACES);
  else if (!(faces->flags & CHF_FACE_INDICES))
    std::snprintf(why, sizeof why, "channel %d is not flagged as face indices", CH_FACES);
  else if (levelOfFlags(faces->flags) != 0)
    std::snprintf(why, sizeof why, "channel %d claims level %d in its flags", CH_FACES, levelOfFlags(faces->flags));
  else if (vertices->flags & whole)
    std::snprintf(why, sizeof why, "channel %d is flagged as whole-voxel or per-face data", CH_VERTICES);
  else if (!(vertices->flags & CHF_PER_VERTEX))
    std::snprintf(why, sizeof why, "channel %d is not flagged per vertex", CH_VERTICES);
  else if (vertices->depId != CH_FACES)
    std::snprintf(why, sizeof why, "channel %d depends on channel %d, not on channel %d", CH_VERTICES,
                  int(vertices->depId), CH_FACES);
  else
    std::snprintf(why, sizeof why, "channels %d and %d do not make triangles and their vertices", CH_FACES,
                  CH_VERTICES);
  fail("the %d triangles cannot be cut (%s)", n, why);
  return true;
}

bool VoxelSubdivider::failOnLevelLayout(int n) {
  const MeshChannel* chs = source->channels;
  const int nc = source->numChannels;
  for (int i = 0; i < nc; ++i) {
    const MeshChannel& lf = chs[i];
    // Only ids from CH_LEVEL_BASE + 65 to CH_LEVEL_BASE + 127 are level triangle channels here.
    // For example, CH_LEVEL_BASE + 66 gives level 2.
    const int level = int(lf.id) - (CH_LEVEL_BASE + 64);
    if (level < 1 || level >= 64) continue;
    // Level triangles subdivide base triangles: without any, they have
    // nothing to be cut by.
    if (n == 0) {
      if (lf.numElements == 0) continue;
      fail("the %d triangles of level %d cannot be cut (there are no triangles of level 0)", lf.numElements, level);
      return true;
    }
    // The last group built from this channel decides. It must use the level's shift and hold
    // exactly n << shift entries: with 10 base triangles at level 2, that is 160.
    bool carried = false;
    for (const FaceGroup& g : groups)
      if (g.channel == i) carried = g.shift == 2 * level && (int64_t(n) << g.shift) == int64_t(lf.numElements);
    if (carried) continue;
    // The first reason, in the order the plan decides; the last one stands
    // for any other way the channel fails to make a group.
    int seen = 0, dependents = 0;
    // Counts the copies of this id and the per-vertex channels that depend on it; both feed the
    // choice of reason below.
    for (int j = 0; j < nc; ++j) {
      seen += chs[j].id == lf.id;
      dependents += (chs[j].flags & CHF_PER_VERTEX) && chs[j].depId == lf.id;
    }
    char why[112];
    if (seen > 1)
      std::snprintf(why, sizeof why, "channel %d appears %d times", int(lf.id), seen);
    else if ((lf.flags & (CHF_WHOLE | CHF_PER_FACE)) || !(lf.flags & CHF_FACE_INDICES))
      std::snprintf(why, sizeof why, "channel %d is not flagged as face indices", int(lf.id));
    else if (levelOfFlags(lf.flags) != level)
      std::snprintf(why, sizeof why, "channel %d claims level %d in its flags", int(lf.id), levelOfFlags(lf.flags));
    else if (level > subdiv::kMaxLevel)
      std::snprintf(why, sizeof why, "levels above %d are not cut", subdiv::kMaxLevel);
    else if (int64_t(lf.numElements) != (int64_t(n) << (2 * level)))
      std::snprintf(why, sizeof why, "channel %d holds %d, not %d for each of the %d base triangles", int(lf.id),
                    lf.numElements, 1 << (2 * level), n);
    else if (dependents == 0)
      std::snprintf(why, sizeof why, "no vertex channel depends on channel %d", int(lf.id));
    else
      std::snprintf(why, sizeof why, "channel %d and the vertices that depend on it do not make triangles and their "
                    "vertices", int(lf.id));
    fail("the %d triangles of level %d cannot be cut (%s)", lf.numElements, level, why);
    return true;
  }
  return false;
}

// Any channel that plan left out and that may not be left out refuses the whole voxel. Crease and
// corner channels that findPair accepted are skipped, because fillSharpness carries them. The
// reasons follow plan's own order of tests.
bool VoxelSubdivider::failOnChannelsLeftOut(int n) {
  const MeshChannel* chs = source->channels;
  const int nc = source->numChannels;
  for (int i = 0; i < nc; ++i) {
    const MeshChannel& ch = chs[i];
    if (roles[size_t(i)] != OMIT || subdiv::mayBeLeftOut(ch)) continue;
    if (i == creaseChannels[0] || i == creaseChannels[1] || i == cornerChannels[0] || i == cornerChannels[1]) continue;
    // The first reason, in the order the plan decides.
    char why[128];
    // The level is taken from bits 26 to 29 of the flags. A per-face channel at level L holds 4^L
    // elements per triangle.
    const int level = int((ch.flags >> 26) & 0xf);
    int seen = 0, dependents = 0;
    for (int j = 0; j < nc; ++j) {
      seen += chs[j].id == ch.id;
      dependents += j != i && (chs[j].flags & CHF_PER_VERTEX) && chs[j].depId == ch.id;
    }
    // Picks the last group whose face channel has the id this channel depends on, if there is one.
    const FaceGroup* indexedBy = nullptr;
    for (const FaceGroup& g : groups)
      if (chs[g.channel].id == ch.depId) indexedBy = &g;
    // Crease edges pair with crease weights and corners with corner weights. Every other id gets
    // -1.
    const int pair = ch.id == CH_CREASE_EDGES ? CH_CREASE_WEIGHTS : ch.id == CH_CREASE_WEIGHTS ? CH_CREASE_EDGES
                     : ch.id == CH_CORNER_VERTICES ? CH_CORNER_WEIGHTS : ch.id == CH_CORNER_WEIGHTS ? CH_CORNER_VERTICES
                     : -1;
    if (ch.elementSize < 0 || ch.numElements < 0)
      std::snprintf(why, sizeof why, "has a size below 0");
    else if (seen > 1)
      std::snprintf(why, sizeof why, "appears %d times", seen);
    else if (subdiv::carriedWhole(ch))
      std::snprintf(why, sizeof why, "has no data");
    else if (pair >= 0)
      std::snprintf(why, sizeof why, "does not make pairs with channel %d (%d and %d elements)", pair,
                    ch.numElements, source->getChannel(pair) ? source->getChannel(pair)->numElements : 0);
    else if (ch.flags & CHF_PER_FACE)
      std::snprintf(why, sizeof why, "holds %d elements, not %lld for the %d triangles", ch.numElements,
                    (long long)(int64_t(n) << (2 * level)), n);
    else if ((ch.flags & CHF_FACE_INDICES) && ch.id >= levelMapFaceId(0, 1) && ch.id <= CH_LEVEL_LAST) {
      // The map number and level come from the distance to the first level-map id. For example,
      // levelMapFaceId(1, 2) lies 66 past levelMapFaceId(0, 0), which gives map 1 and level 2.
      const int map = (ch.id - levelMapFaceId(0, 0)) / 64;
      std::snprintf(why, sizeof why, "does not index the map vertices of channel %d as level %d map triangles",
                    CH_MAP_VERTICES + map, (ch.id - levelMapFaceId(0, 0)) % 64);
    } else if (ch.flags & CHF_FACE_INDICES) {
      if (int(ch.flags >> 26) > subdiv::kMaxLevel)
        std::snprintf(why, sizeof why, "is of level %d: levels above %d are not cut", int(ch.flags >> 26),
                      subdiv::kMaxLevel);
      else if (int64_t(ch.numElements) < (int64_t(n) << (2 * level)))
        std::snprintf(why, sizeof why, "holds %d entries, not %lld for the %d triangles", ch.numElements,
                      (long long)(int64_t(n) << (2 * level)), n);
      else if (dependents == 0)
        std::snprintf(why, sizeof why, "indexes no vertex channel (none depends on it)");
      else
        std::snprintf(why, sizeof why, "has an index outside the vertices that depend on it");
    } else if (ch.flags & CHF_PER_VERTEX) {
      // Looks for the face-index channel, other than this one, whose id this vertex channel
      // depends on.
      const MeshChannel* fc = nullptr;
      for (int j = 0; j < nc && !fc; ++j)
        if (j != i && chs[j].id == ch.depId && (chs[j].flags & CHF_FACE_INDICES)) fc = &chs[j];
      if (!subdiv::readable(ch, ch.numElements))
        std::snprintf(why, sizeof why, "has no data");
      else if (!indexedBy && fc) {
        // The face channel is the one at fault: name it.
        fail("the %d triangles cannot be cut (channel %d has an index outside the %d vertices of channel %d)", n,
             int(fc->id), ch.numElements, int(ch.id));
        return true;
      } else if (!indexedBy)
        std::snprintf(why, sizeof why, "depends on channel %d, which is not face indices the cut carries",
                      int(ch.depId));
      else
        std::snprintf(why, sizeof why, "holds %d elements, fewer than the %d vertices channel %d indexes",
                      ch.numElements, indexedBy->numVertices, int(ch.depId));
    } else
      std::snprintf(why, sizeof why, "has flags 0x%x, of no layout the cut carries",
                    unsigned(ch.flags & ~uint32_t(CHF_OWNS_DATA | CHF_COMPRESSED)));
    fail("the %d triangles cannot be cut (channel %d %s)", n, int(ch.id), why);
    return true;
  }
  return false;
}

// Decides for each source channel how it is carried into the pieces.
void VoxelSubdivider::plan() {
  // Three passes run in turn. First come whole-voxel and per-face roles, then face groups among
  // what is left, then crease and corner pairs. Each later pass takes only channels that are still
  // OMIT, so no channel gets two roles.
  const int nc = source->numChannels;
  MeshChannel* chs = source->channels;
  roles.assign(size_t(nc), OMIT);
  perFaceMultiplier.assign(size_t(nc), 0);
  groups.clear();

  // Levels whose vertices widen the split boxes: 1 .. c - 1, up to the first
  // level that is missing or unusable.
  const int c = int(vertices->flags >> 26);
  levelFaces.clear();
  levelVertices.clear();
  // The loop stops at the first missing or bad level, so levelFaces[L - 1] always holds level L.
  // addLevels relies on this for its shifts.
  for (int L = 1; L < c && L <= subdiv::kMaxLevel; ++L) {
    MeshChannel* lf = source->getChannel(CH_LEVEL_BASE + 64 + L);
    MeshChannel* lv = source->getChannel(CH_LEVEL_BASE + L);
    // Level L holds numFaces << 2L triangles: four per base triangle at level 1, sixteen at level
    // 2.
    if (!lf || !lv || !lv->data || lv->elementSize != 12 ||
        !checkIndices(*lf, int64_t(numFaces) << (2 * L), lv->numElements))
      break;
    levelFaces.push_back(static_cast<const int*>(lf->data));
    levelVertices.push_back(static_cast<const float*>(lv->data));
  }

  for (int i = 0; i < nc; ++i) {
    const MeshChannel& ch = chs[i];
    const int64_t bytes = int64_t(ch.elementSize) * ch.numElements;
    // Negative sizes get no role, and failOnChannelsLeftOut then reports them.
    if (ch.elementSize < 0 || ch.numElements < 0) continue;
    if (subdiv::carriedWhole(ch)) {
      // A whole-voxel channel is copied into every piece when it has data or has no bytes at all.
      if (ch.data || bytes == 0) roles[size_t(i)] = WHOLE;
    } else if (ch.flags & CHF_PER_FACE) {
      // m is 4^L. For example, at L = 1 each triangle owns 4 consecutive elements. More elements
      // than numFaces * m are allowed, and only the first numFaces * m are ever copied.
      const int L = int((ch.flags >> 26) & 0xf);
      const int64_t m = int64_t(1) << (2 * L);
      if ((ch.data || bytes == 0) && int64_t(ch.numElements) >= int64_t(numFaces) * m) {
        roles[size_t(i)] = PER_FACE;
        perFaceMultiplier[size_t(i)] = int(m);
      }
    }
  }

  std::vector<uint16_t> faceIds;
  for (int i = 0; i < nc; ++i) {
    const MeshChannel& fc = chs[i];
    // Face-index channels flagged whole-voxel or per-face, or already given a role, are not used
    // as groups.
    if (!(fc.flags & CHF_FACE_INDICES) || (fc.flags & (CHF_WHOLE | CHF_PER_FACE)) || roles[size_t(i)] != OMIT) continue;
    // Only the first face channel of an id is cut; its dependents could not
    // be told apart from those of a second one.
    if (std::find(faceIds.begin(), faceIds.end(), fc.id) != faceIds.end()) continue;
    faceIds.push_back(fc.id);
    const int level = int(fc.flags >> 26);
    if (level > subdiv::kMaxLevel) continue;
    FaceGroup g;
    g.channel = i;
    g.shift = 2 * level;
    // Dependents are the per-vertex channels of this id that are still unassigned. For the main
    // faces the first vertex channel sets numVertices; otherwise the last dependent does.
    int last = -1, primary = -1;
    for (int j = 0; j < nc; ++j)
      if (j != i && (chs[j].flags & CHF_PER_VERTEX) && chs[j].depId == fc.id && roles[size_t(j)] == OMIT) {
        g.dependents.push_back(j);
        last = j;
        if (fc.id == CH_FACES && chs[j].id == CH_VERTICES && primary < 0) primary = j;
      }
    if (last < 0) continue;  // nothing indexed by it: left out
    g.numVertices = chs[primary >= 0 ? primary : last].numElements;
    if (g.numVertices < 0) continue;
    // Channel 1 against channel 0 was checked when the voxel was taken, one
    // entry per triangle (not when its flags claim a level).
    const bool checked = &fc == faces && g.shift == 0 && g.numVertices == vertices->numElements;
    // Face channels other than the main one, and the main one when its count differs, are checked
    // here against numVertices.
    if (!checked && !checkIndices(fc, int64_t(numFaces) << g.shift, g.numVertices)) continue;
    // Dependents too short to be indexed by every vertex are left out.
    std::vector<int> kept;
    for (int j : g.dependents)
      if (subdiv::readable(chs[j], g.numVertices)) kept.push_back(j);
    if (kept.empty()) continue;  // indexes nothing that can be cut
    g.dependents.swap(kept);
    // Roles are set only once the group has passed every check, so a rejected group leaves its
    // channels OMIT for the next passes.
    roles[size_t(i)] = FACE_INDICES;
    for (int j : g.dependents) roles[size_t(j)] = PER_VERTEX;
    // For each level, only the first unassigned channel with that map's level id is looked at. The
    // break ends the search whether or not its indices pass.
    if (isMapFaceId(fc.id)) {
      const int k = fc.id - CH_MAP_FACES;
      // Every level's map triangles index the one map-vertex channel,
      // whatever number of levels channel 0 claims.
      for (int L = 1; L <= subdiv::kMaxLevel; ++L) {
        for (int j = 0; j < nc; ++j) {
          if (chs[j].id != levelMapFaceId(k, L) || roles[size_t(j)] != OMIT) continue;
          if (checkIndices(chs[j], int64_t(numFaces) << (2 * L), g.numVertices)) {
            g.levelMaps.push_back(j);
            g.levelMapShift.push_back(2 * L);
            roles[size_t(j)] = LEVEL_MAP_FACES;
          }
          break;
        }
      }
    }
    // The first unassigned CH_LEVEL_BASE channel that can be read for every vertex is copied along
    // with the vertices, using the same remap.
    if (fc.id == CH_FACES)
      for (int j = 0; j < nc; ++j)
        if (chs[j].id == CH_LEVEL_BASE && roles[size_t(j)] == OMIT && subdiv::readable(chs[j], g.numVertices)) {
          g.metric = j;
          roles[size_t(j)] = LEVEL_METRIC;
          break;
        }
    groups.push_back(std::move(g));
  }

  // Crease edges and corners: vertices of channel 0 with one sharpness each.
  auto findPair = [&](int indexId, int weightId, int perWeight, int* out) {
    out[0] = out[1] = -1;
    const MeshChannel* idx = nullptr;
    const MeshChannel* w = nullptr;
    int a = -1, b = -1;
    for (int i = 0; i < nc; ++i) {
      if (chs[i].id == indexId && a < 0) a = i, idx = &chs[i];
      if (chs[i].id == weightId && b < 0) b = i, w = &chs[i];
    }
    if (!idx || !w || roles[size_t(a)] != OMIT || roles[size_t(b)] != OMIT) return;
    if (idx->elementSize != 4 || w->elementSize != 4 || w->numElements < 0 ||
        int64_t(idx->numElements) != int64_t(w->numElements) * perWeight ||
        !subdiv::readable(*idx, idx->numElements) || !subdiv::readable(*w, w->numElements))
      return;
    out[0] = a;
    out[1] = b;
  };
  findPair(CH_CREASE_EDGES, CH_CREASE_WEIGHTS, 2, creaseChannels);
  findPair(CH_CORNER_VERTICES, CH_CORNER_WEIGHTS, 1, cornerChannels);
}

bool VoxelSubdivider::failOnSharpnessLeftOut(int n) {
  // Only accepted crease or corner pairs are checked. Each entry must lie on the triangles,
  // because fillSharpness keeps an entry in a piece only when the piece holds all of its vertices.
  if (creaseChannels[0] < 0 && cornerChannels[0] < 0) return false;
  const MeshChannel* chs = source->channels;
  const int* tri = static_cast<const int*>(faces->data);  // indices checked against channel 0
  const int numVertices = vertices->numElements;
  auto outside = [&](int v) { return v < 0 || v >= numVertices; };

  if (cornerChannels[0] >= 0) {
    const MeshChannel& corners = chs[cornerChannels[0]];
    const int* c = static_cast<const int*>(corners.data);
    // Marks every vertex that some triangle names. A corner that is unmarked, or out of range,
    // refuses the voxel.
    std::vector<uint8_t> used(size_t(numVertices), 0);
    for (int64_t e = 0; e < int64_t(n) * 3; ++e) used[size_t(tri[e])] = 1;
    for (int k = 0; k < corners.numElements; ++k)
      if (outside(c[k]) || !used[size_t(c[k])]) {
        fail("the %d triangles cannot be cut (corner %d of channel %d names vertex %d, %s: no piece would carry it)",
             n, k, int(corners.id), c[k], outside(c[k]) ? "outside the vertices" : "which no triangle uses");
        return true;
      }
  }

  if (creaseChannels[0] >= 0) {
    const MeshChannel& creases = chs[creaseChannels[0]];
    const int* c = static_cast<const int*>(creases.data);
    const int count = creases.numElements / 2;
    // The key does not depend on edge direction: the smaller vertex goes in the high 32 bits. For
    // example, (5, 3) and (3, 5) both give (3 << 32) | 5.
    auto key = [](int a, int b) {
      return a < b ? (uint64_t(uint32_t(a)) << 32) | uint32_t(b) : (uint64_t(uint32_t(b)) << 32) | uint32_t(a);
    };
    // The edges as sorted keys, and which vertices any edge names, so that
    // most triangles are passed over by three lookups.
    std::vector<std::pair<uint64_t, int>> edges;
    // Vertices that no crease names let most triangle edges skip the binary search.
    std::vector<uint8_t> named(size_t(numVertices), 0);
    for (int k = 0; k < count; ++k) {
      const int a = c[2 * k], b = c[2 * k + 1];
      if (outside(a) || outside(b)) {
        fail("the %d triangles cannot be cut (crease edge %d of channel %d joins vertices %d and %d, outside the "
             "vertices: no piece would carry it)",
             n, k, int(creases.id), a, b);
        return true;
      }
      edges.push_back({key(a, b), k});
      named[size_t(a)] = named[size_t(b)] = 1;
    }
    // Sorting brings equal edges together for lower_bound. Searching with -1 finds the first of a
    // run, since every k is at least 0.
    std::sort(edges.begin(), edges.end());
    std::vector<uint8_t> joined(size_t(count), 0);
    for (int64_t f = 0; f < n; ++f) {
      const int* t = tri + 3 * f;
      for (int e = 0; e < 3; ++e) {
        const int a = t[e], b = t[(e + 1) % 3];
        if (!named[size_t(a)] || !named[size_t(b)]) continue;
        auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(key(a, b), -1));
        // A run of equal edges is marked whole, once.
        if (it == edges.end() || it->first != key(a, b) || joined[size_t(it->second)]) continue;
        // Every copy of a repeated edge is marked, so each copy counts as joined.
        for (; it != edges.end() && it->first == key(a, b); ++it) joined[size_t(it->second)] = 1;
      }
    }
    for (int k = 0; k < count; ++k)
      if (!joined[size_t(k)]) {
        fail("the %d triangles cannot be cut (crease edge %d of channel %d joins vertices %d and %d, which no "
             "triangle joins: no piece would carry it)",
             n, k, int(creases.id), c[2 * k], c[2 * k + 1]);
        return true;
      }
  }
  return false;
}

// The level vertices of triangle f (levels 1, 2, ... that take part).
void VoxelSubdivider::addLevels(Box& box, int f) const {
  // Triangle f owns 4^(L+1) triangles at level L + 1, starting at f << shift, each with three
  // indices. For example, at level 1, triangle 5 owns level triangles 20 to 23, which are ints 60
  // to 71.
  for (size_t L = 0; L < levelFaces.size(); ++L) {
    const int shift = 2 * int(L + 1);
    const float* lvd = levelVertices[L];
    const int* lt = levelFaces[L] + 3 * (size_t(f) << shift);
    for (int k = 0; k < 3 << shift; ++k) box.add(lvd + 3 * size_t(lt[k]));
  }
}

namespace {

// Four floats handled at once (GCC and Clang vector extension); the box code
// below uses the low three lanes for x, y and z.
typedef float Float4 __attribute__((vector_size(16)));

// The fourth lane is 0 and is never read back into a box.
inline Float4 load3(const float* p) { return Float4{p[0], p[1], p[2], 0.0f}; }
// Per lane as subdiv::lower and subdiv::higher.
inline Float4 lower4(Float4 a, Float4 b) { return b < a ? b : a; }
inline Float4 higher4(Float4 a, Float4 b) { return b > a ? b : a; }

// Copies the three used lanes into a box and merges it into the side's box.
void mergeInto(subdiv::Box& box, Float4 lo, Float4 hi) {
  subdiv::Box b;
  for (int a = 0; a < 3; ++a) b.lo[a] = lo[a], b.hi[a] = hi[a];
  box.merge(b);
}

}  // namespace

// Moves the triangles of [first, last] whose three corners lie at or above
// mid on the axis to the end of the range (scanning up from first, swapping
// with the end) and returns the first index of that right part. The boxes of
// both parts are gathered on the way: each triangle's own box, then one merge
// into its side's box, which gives the same values as taking the corners one
// by one (the first of equal values is kept either way) in fewer steps. The
// level vertices are taken in only withLevels, so that the common loop calls
// nothing and keeps both boxes in registers.
template <bool withLevels>
int VoxelSubdivider::partition(int first, int last, int axis, float mid, Box& leftOut, Box& rightOut) {
  const float* v = static_cast<const float*>(vertices->data);
  const int* tri = static_cast<const int*>(faces->data);
  int* order = faceOrder.data();
  int i = first, k = last;
  // Each side starts from ±1e20, so a side that gets no triangle keeps lo above hi.
  const Float4 emptyLo = {1e20f, 1e20f, 1e20f, 1e20f}, emptyHi = -emptyLo;
  Float4 leftLo = emptyLo, leftHi = emptyHi, rightLo = emptyLo, rightHi = emptyHi;
  // Throughout the loop, [first, i) holds left triangles and (k, last] holds right ones; the loop
  // ends when the two meet.
  while (i <= k) {
    const int f = order[i];
    const int* t = tri + 3 * size_t(f);
    const float* pa = v + 3 * size_t(t[0]);
    const float* pb = v + 3 * size_t(t[1]);
    const float* pc = v + 3 * size_t(t[2]);
    const Float4 a = load3(pa), b = load3(pb), c = load3(pc);
    const Float4 lo = lower4(lower4(lower4(emptyLo, a), b), c);
    const Float4 hi = higher4(higher4(higher4(emptyHi, a), b), c);
    // The next triangle is the one after i or the one swapped in from k:
    // fetch the triangles a little further on at the end that moves.
    if ((pa[axis] >= mid) & (pb[axis] >= mid) & (pc[axis] >= mid)) {
      rightLo = lower4(rightLo, lo);
      rightHi = higher4(rightHi, hi);
      if (withLevels) addLevels(rightOut, f);
      // Swaps with the end and leaves i unchanged, so the triangle swapped in is tested next.
      order[i] = order[k];
      order[k] = f;
      --k;
      if (k - i > 16) __builtin_prefetch(tri + 3 * size_t(order[k - 16]));
    } else {
      leftLo = lower4(leftLo, lo);
      leftHi = higher4(leftHi, hi);
      if (withLevels) addLevels(leftOut, f);
      ++i;
      if (k - i > 16) __builtin_prefetch(tri + 3 * size_t(order[i + 16]));
    }
  }
  mergeInto(leftOut, leftLo, leftHi);
  mergeInto(rightOut, rightLo, rightHi);
  // i is the first right index: i == first means everything went right, and i > last means
  // everything went left.
  return i;
}

// Only the left part recurses; the right part continues the loop, so the stack grows only with
// left splits. A range becomes a piece when it holds one triangle, holds at most maxFaces, or lies
// past kMaxDepth.
void VoxelSubdivider::split(int first, int last, int depth, Box box) {
  for (;;) {
    if (first >= last || last - first + 1 <= maxFaces || depth > subdiv::kMaxDepth) {
      StaticBox pb;
      pieceBox(first, last, box, pb);
      addPiece(first, last, pb, last - first + 1, last - first + 1);
      return;
    }
    const int axis = subdiv::splitAxis(box.hi[0] - box.lo[0], box.hi[1] - box.lo[1], box.hi[2] - box.lo[2]);
    // Splits at the middle of the longest axis of the current box, which is the gathered box of
    // the range's triangles, not the parent's half.
    const float mid = (box.lo[axis] + box.hi[axis]) * 0.5f;
    // Partition in place; the boxes of both sides are gathered on the way.
    Box left, right;
    const int i = levelFaces.empty() ? partition<false>(first, last, axis, mid, left, right)
                                     : partition<true>(first, last, axis, mid, left, right);
    // If every triangle went right, the loop repeats the same range one level deeper with its
    // tighter box. The depth limit then stops a range that never splits.
    const int k = i - 1;
    if (k >= first) split(first, k, depth + 1, left);
    first = i;
    box = right;
    ++depth;
    if (first > last) return;
  }
}

// Without motion, the box is the split box (level vertices included) widened by each corner moved
// by its velocity. With motion, this branch starts empty and takes only the triangle corners under
// key0, plus either the moved corners or the plain corners under key1.
void VoxelSubdivider::pieceBox(int first, int last, const Box& splitBox, StaticBox& out) const {
  const float* v = static_cast<const float*>(vertices->data);
  const float* vel = velocities ? static_cast<const float*>(velocities->data) : nullptr;
  const int* tri = static_cast<const int*>(faces->data);
  Box box;
  if (!hasMotion) {
    box = splitBox;
    if (vel)
      for (int k = first; k <= last; ++k) {
        const int* t = tri + 3 * size_t(faceOrder[size_t(k)]);
        for (int j = 0; j < 3; ++j) {
          const size_t o = 3 * size_t(t[j]);
          const float p[3] = {v[o] + vel[o], v[o + 1] + vel[o + 1], v[o + 2] + vel[o + 2]};
          box.add(p);
        }
      }
  } else {
    for (int k = first; k <= last; ++k) {
      const int* t = tri + 3 * size_t(faceOrder[size_t(k)]);
      for (int j = 0; j < 3; ++j) {
        const size_t o = 3 * size_t(t[j]);
        float p[3];
        subdiv::transformPoint(key0, v + o, p);
        box.add(p);
        if (vel) {
          const float q[3] = {v[o] + vel[o], v[o + 1] + vel[o + 1], v[o + 2] + vel[o + 2]};
          subdiv::transformPoint(key1, q, p);
          box.add(p);
        } else if (keysDiffer) {
          subdiv::transformPoint(key1, v + o, p);
          box.add(p);
        }
      }
    }
  }
  out = subdiv::toStaticBox(box.lo, box.hi);
}

// Writes the remapped triangles of one face channel (and its level map face
// channels) and the vertices they use; `touched` lists the used vertices in
// ascending order, remap holds their new indices.
void VoxelSubdivider::fillGroup(const FaceGroup& g, const SubVoxel& p, MeshChannel* out) {
  // F is the piece's triangle count, and order lists its source triangles in split order.
  const int F = p.last - p.first + 1;
  const MeshChannel* chs = source->channels;
  const int* order = faceOrder.data() + p.first;

  // Mark the vertices used by the piece's triangles and level map triangles.
  touched.clear();
  // In remap, -1 means untouched and -2 means already listed for this piece, so each vertex enters
  // touched once.
  auto mark = [&](const MeshChannel& ch, int shift) {
    const int* idx = static_cast<const int*>(ch.data);
    const int sub = 1 << shift;
    for (int j = 0; j < F; ++j) {
      const int* t = idx + 3 * (size_t(order[j]) << shift);
      for (int e = 0; e < 3 * sub; ++e) {
        const int vtx = t[e];
        if (remap[size_t(vtx)] == -1) {
          remap[size_t(vtx)] = -2;
          touched.push_back(vtx);
        }
      }
    }
  };
  mark(chs[g.channel], g.shift);
  for (size_t m = 0; m < g.levelMaps.size(); ++m) mark(chs[g.levelMaps[m]], g.levelMapShift[m]);
  // New indices follow the source order of the used vertices.
  std::sort(touched.begin(), touched.end());
  const int K = int(touched.size());
  for (int j = 0; j < K; ++j) remap[size_t(touched[size_t(j)])] = j;

  // Writes F << shift triangles for the piece: 3 * 2^shift indices per base triangle, each
  // rewritten through remap.
  auto fillFaces = [&](int srcIndex, int shift) {
    const MeshChannel& s = chs[srcIndex];
    MeshChannel& d = out[srcIndex];
    const int64_t entries = int64_t(F) << shift;
    d.init(s.elementSize, int(entries), s.id, s.depId, s.flags & ~uint32_t(CHF_OWNS_DATA), true);
    const int* idx = static_cast<const int*>(s.data);
    int* dst = static_cast<int*>(d.data);
    const int sub = 1 << shift;
    for (int j = 0; j < F; ++j) {
      const int* t = idx + 3 * (size_t(order[j]) << shift);
      for (int e = 0; e < 3 * sub; ++e) *dst++ = remap[size_t(t[e])];
    }
  };
  fillFaces(g.channel, g.shift);
  for (size_t m = 0; m < g.levelMaps.size(); ++m) fillFaces(g.levelMaps[m], g.levelMapShift[m]);

  // Each dependent gets K elements, copied from the touched source vertices in order.
  auto fillVertices = [&](int srcIndex) {
    const MeshChannel& s = chs[srcIndex];
    MeshChannel& d = out[srcIndex];
    d.init(s.elementSize, K, s.id, s.depId, s.flags & ~uint32_t(CHF_OWNS_DATA), true);
    const size_t es = size_t(s.elementSize);
    const uint8_t* from = static_cast<const uint8_t*>(s.data);
    uint8_t* to = static_cast<uint8_t*>(d.data);
    // Elements of size 0 need no copying; the channel still gets K elements.
    if (es == 0) return;
    for (int j = 0; j < K; ++j) std::memcpy(to + j * es, from + size_t(touched[size_t(j)]) * es, es);
  };
  for (int j : g.dependents) fillVertices(j);
  if (g.metric >= 0) fillVertices(g.metric);
  // Sharpness is filled only with the main triangles, while remap still holds this piece's indices
  // and before they are reset below.
  if (&chs[g.channel] == faces) fillSharpness(out);

  // Only the touched entries go back to -1, so a piece costs its own size.
  for (int vtx : touched) remap[size_t(vtx)] = -1;
}

// An entry is kept only when the piece holds all of its vertices (two for a crease, one for a
// corner). Its indices go through remap, and its 4 weight bytes are copied as they are. A pair
// with nothing kept gives the piece neither channel.
void VoxelSubdivider::fillSharpness(MeshChannel* out) const {
  const MeshChannel* chs = source->channels;
  auto held = [&](int v) { return v >= 0 && size_t(v) < remap.size() && remap[size_t(v)] >= 0; };
  for (const int* pair : {creaseChannels, cornerChannels}) {
    if (pair[0] < 0) continue;
    const MeshChannel& idx = chs[pair[0]];
    const MeshChannel& w = chs[pair[1]];
    const int per = pair == creaseChannels ? 2 : 1;
    const int* v = static_cast<const int*>(idx.data);
    const uint8_t* weights = static_cast<const uint8_t*>(w.data);
    std::vector<int> keptIndices;
    std::vector<uint8_t> keptWeights;
    for (int k = 0; k < w.numElements; ++k) {
      bool all = true;
      for (int e = 0; e < per; ++e) all = all && held(v[size_t(k) * per + e]);
      if (!all) continue;
      for (int e = 0; e < per; ++e) keptIndices.push_back(remap[size_t(v[size_t(k) * per + e])]);
      keptWeights.insert(keptWeights.end(), weights + size_t(k) * 4, weights + size_t(k) * 4 + 4);
    }
    if (keptIndices.empty()) continue;
    MeshChannel& di = out[pair[0]];
    MeshChannel& dw = out[pair[1]];
    di.init(4, int(keptIndices.size()), idx.id, idx.depId, idx.flags & ~uint32_t(CHF_OWNS_DATA), true);
    std::memcpy(di.data, keptIndices.data(), keptIndices.size() * 4);
    dw.init(4, int(keptWeights.size() / 4), w.id, w.depId, w.flags & ~uint32_t(CHF_OWNS_DATA), true);
    std::memcpy(dw.data, keptWeights.data(), keptWeights.size());
  }
}

void VoxelSubdivider::buildSubVoxel(SubVoxel& p) {
  MeshVoxel& out = p.voxel;
  // The early return below therefore leaves an empty voxel, not the old channels.
  out.freeChannels();  // a piece asked for twice is rebuilt, not leaked
  if (!source || p.first > p.last || size_t(p.last) >= faceOrder.size()) return;  // none, or after freeOrder
  const int nc = source->numChannels;
  const MeshChannel* chs = source->channels;
  const int F = p.last - p.first + 1;

  // Build every channel in a scratch array indexed like the source, then
  // keep the ones that were filled, in source order.
  subdiv::PieceChannels built;
  // The scratch list has one slot per source channel, so every role can write to the source index
  // of its channel.
  built.list.resize(static_cast<size_t>(nc));
  std::vector<uint8_t> filled(size_t(nc), 0);
  for (int i = 0; i < nc; ++i) {
    const MeshChannel& s = chs[i];
    MeshChannel& d = built.list[size_t(i)];
    const uint32_t flags = s.flags & ~uint32_t(CHF_OWNS_DATA);
    // Whole-voxel channels are copied byte for byte into every piece.
    if (roles[size_t(i)] == WHOLE) {
      d.init(s.elementSize, s.numElements, s.id, s.depId, flags, true);
      const int64_t bytes = int64_t(s.elementSize) * s.numElements;
      if (bytes > 0) std::memcpy(d.data, s.data, size_t(bytes));
      filled[size_t(i)] = 1;
    } else if (roles[size_t(i)] == PER_FACE) {
      // Copies m elements per triangle, in the piece's triangle order. For example, m = 4 with
      // 4-byte elements copies 16-byte runs.
      const int m = perFaceMultiplier[size_t(i)];
      d.init(s.elementSize, int(int64_t(F) * m), s.id, s.depId, flags, true);
      const size_t run = size_t(m) * size_t(s.elementSize);
      const uint8_t* from = static_cast<const uint8_t*>(s.data);
      uint8_t* to = static_cast<uint8_t*>(d.data);
      if (run > 0)
        for (int j = 0; j < F; ++j) std::memcpy(to + j * run, from + size_t(faceOrder[size_t(p.first + j)]) * run, run);
      filled[size_t(i)] = 1;
    }
  }
  if (!groups.empty()) {
    // remap is grown to the largest group's vertex count, with -1 in new entries. fillGroup resets
    // only what it touched, so every group finds it all -1.
    int need = 0;
    for (const FaceGroup& g : groups) need = std::max(need, g.numVertices);
    if (int(remap.size()) < need) remap.resize(size_t(need), -1);
    for (const FaceGroup& g : groups) {
      fillGroup(g, p, built.list.data());
      filled[size_t(g.channel)] = 1;
      for (int j : g.dependents) filled[size_t(j)] = 1;
      for (int j : g.levelMaps) filled[size_t(j)] = 1;
      if (g.metric >= 0) filled[size_t(g.metric)] = 1;
    }
    // Crease and corner channels count only if fillSharpness gave them data in this piece.
    for (int j : {creaseChannels[0], creaseChannels[1], cornerChannels[0], cornerChannels[1]})
      if (j >= 0 && built.list[size_t(j)].data) filled[size_t(j)] = 1;
  }
  // Only filled channels are moved into the voxel, in source order. Left-out channels never appear
  // in a piece.
  int count = 0;
  for (int i = 0; i < nc; ++i) count += filled[size_t(i)];
  MeshChannel* arr = subdiv::allocChannels(out, count);
  int w = 0;
  for (int i = 0; i < nc; ++i)
    if (filled[size_t(i)]) arr[w++] = built.take(size_t(i));
}

}  // namespace ZkUtils

namespace ZkUtils {
namespace subdiv {

bool mayBeLeftOut(const MeshChannel& ch) {
  // A channel may be left out when it is empty, has an id the format does not define, or is a
  // point-level channel.
  return ch.numElements == 0 || !isDefinedChannelId(ch.id) || isPointLevelChannel(ch.id, ch.flags);
}

MeshChannel* allocChannels(MeshVoxel& voxel, int n) {
  // A count of 0 or less gives no array and 0 channels. The voxel's earlier channels are not freed
  // here; buildSubVoxel frees them first.
  voxel.channels = n > 0 ? new MeshChannel[size_t(n)] : nullptr;
  voxel.numChannels = n > 0 ? n : 0;
  voxel.sorted = 0;
  return voxel.channels;
}

}  // namespace subdiv
}  // namespace ZkUtils
