// Hair and particle voxel subdividers. See hair_particle_subdivider.h.
#include "meshfile/hair_particle_subdivider.h"

#include <cmath>
#include <cstring>

#include "foundation/progress.h"
#include "meshfile/subdivider_util.h"

namespace ZkUtils {
namespace {

// Axis-aligned bounds that start inverted (lo above hi), so the first add sets both corners; a box
// that never receives a point stays inverted.
struct Box {
  float lo[3] = {1e20f, 1e20f, 1e20f};
  float hi[3] = {-1e20f, -1e20f, -1e20f};
  void add(const float* p) {
    for (int a = 0; a < 3; ++a) {
      if (p[a] < lo[a]) lo[a] = p[a];
      if (p[a] > hi[a]) hi[a] = p[a];
    }
  }
  // Widens every side by w; callers pass the largest width times the motion scale.
  void pad(float w) {
    for (int a = 0; a < 3; ++a) {
      lo[a] -= w;
      hi[a] += w;
    }
  }
};

// Usable as per-element data of n elements of `size` bytes.
bool holds(const MeshChannel* ch, int elementSize, int64_t n) {
  // Allows null data only when no elements are wanted, so an empty channel still qualifies for n
  // == 0.
  return ch && ch->elementSize == elementSize && ch->numElements >= n && (ch->data || n == 0);
}

// Adds point i (and its motion) to the box.
void addMoving(Box& box, const float* p, const float* vel, bool hasMotion, bool keysDiffer, const TransformKey& k0,
               const TransformKey& k1) {
  // Without motion the box takes the point and, with a velocity, the point displaced by it; with
  // motion the point goes through key0 and the displaced point (or the plain point, only when the
  // keys differ) through key1.
  if (!hasMotion) {
    box.add(p);
    if (vel) {
      const float q[3] = {p[0] + vel[0], p[1] + vel[1], p[2] + vel[2]};
      box.add(q);
    }
    return;
  }
  float t[3];
  subdiv::transformPoint(k0, p, t);
  box.add(t);
  if (vel) {
    const float q[3] = {p[0] + vel[0], p[1] + vel[1], p[2] + vel[2]};
    subdiv::transformPoint(k1, q, t);
    box.add(t);
  } else if (keysDiffer) {
    subdiv::transformPoint(k1, p, t);
    box.add(t);
  }
}

// The copy keeps the source's size, ids, dependency and flags, minus CHF_OWNS_DATA.
MeshChannel copyHeader(const MeshChannel& s, int numElements) {
  MeshChannel d;
  d.init(s.elementSize, numElements, s.id, s.depId, s.flags & ~uint32_t(CHF_OWNS_DATA), true);
  return d;
}

// Copies a whole-voxel channel; false when it has no data to copy.
bool copyWhole(const MeshChannel& s, MeshChannel& d) {
  // The byte count is computed in 64 bits so that size times count cannot overflow int; a
  // zero-byte channel copies its header only.
  const int64_t bytes = int64_t(s.elementSize) * s.numElements;
  if (s.elementSize < 0 || s.numElements < 0 || (bytes > 0 && !s.data)) return false;
  d = copyHeader(s, s.numElements);
  if (bytes > 0) std::memcpy(d.data, s.data, size_t(bytes));
  return true;
}

// Element j of d = element order[j] of s, for j < n.
void gather(const MeshChannel& s, MeshChannel& d, const int* order, int n) {
  // Every order[j] must lie below s.numElements; the callers check the channel's count before
  // gathering.
  d = copyHeader(s, n);
  const size_t es = size_t(s.elementSize);
  const uint8_t* from = static_cast<const uint8_t*>(s.data);
  uint8_t* to = static_cast<uint8_t*>(d.data);
  if (es == 0) return;
  for (int j = 0; j < n; ++j) std::memcpy(to + j * es, from + size_t(order[j]) * es, es);
}

// Channels are assigned into the array that allocChannels gives the voxel, in the order they were
// built.
void storeChannels(MeshVoxel& out, const std::vector<MeshChannel>& built) {
  MeshChannel* arr = subdiv::allocChannels(out, int(built.size()));
  for (size_t i = 0; i < built.size(); ++i) arr[i] = built[i];
}

}  // namespace

// The longest basis column of either key, e.g. unit columns in k0 and a column of length 2 in k1
// give 2; widths padded by it stay covered after the transform. A NaN first column starts at 0,
// and later NaNs never win the comparison.
float motionScale(const TransformKey& k0, const TransformKey& k1) {
  const Vector* cols[6] = {&k0.m.a, &k1.m.a, &k0.m.b, &k1.m.b, &k0.m.c, &k1.m.c};
  float best = 0.0f;
  for (int i = 0; i < 6; ++i) {
    const Vector& c = *cols[i];
    const float len = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    if (i == 0)
      best = std::isnan(len) ? 0.0f : len;
    else if (len > best)
      best = len;
  }
  return best;
}

// ------------------------------------------------------- HairVoxelSubdivider

HairVoxelSubdivider::HairVoxelSubdivider(ProgressCallback* progress_) : SubdividerBase(progress_) {}

uint32_t HairVoxelSubdivider::getVoxelFlags(int) { return VF_HAIR; }

// Swapping with empty vectors releases their storage, which clear() would keep.
void HairVoxelSubdivider::freeOrder() {
  std::vector<int>().swap(strandOrder);
  std::vector<int>().swap(firstPoint);
}

// Resets every member so a second call starts over; scale follows readMotion because it reads
// hasMotion and both keys. A null strands pointer afterwards means no pieces and tells
// buildSubVoxel to build nothing.
void HairVoxelSubdivider::subdivide(MeshVoxel* src, int maxSegments_) {
  source = src;
  maxSegments = maxSegments_;
  pieces.setCount(0);  // a second call starts over
  processed = 0;
  strandOrder.clear();
  firstPoint.clear();
  points = strands = widths = velocities = nullptr;
  if (!src) return;
  points = src->getChannel(CH_HAIR_VERTICES);
  strands = src->getChannel(CH_HAIR_STRANDS);
  widths = src->getChannel(CH_HAIR_WIDTHS);
  velocities = src->getChannel(CH_HAIR_VELOCITIES);
  readMotion(src);
  scale = hasMotion ? motionScale(key0, key1) : 1.0f;
  if (!strands) return;
  const int n = strands->numElements < 0 ? 0 : strands->numElements;
  if (progress) progress->setTotal(n);
  // Strand counts must be whole and stay within the points.
  if (!points || !holds(strands, 4, n) || points->elementSize != 12) {
    strands = nullptr;
    return;
  }
  const int* counts = static_cast<const int*>(strands->data);
  firstPoint.resize(size_t(n));
  // firstPoint is the prefix sum of the counts: counts {3,0,2} give {0,3,3} and sum 5, which fails
  // when the point channel holds fewer than 5; a negative count also stops the loop.
  int64_t sum = 0;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    firstPoint[size_t(i)] = int(sum);
    sum += counts[i];
    ok = counts[i] >= 0 && sum <= points->numElements;
  }
  if (!ok || (sum > 0 && !points->data)) {
    strands = nullptr;
    firstPoint.clear();
    return;
  }
  // Widths or velocities shorter than the points are dropped: the pad becomes 0, or motion is
  // taken from the keys alone.
  if (!holds(widths, 4, sum)) widths = nullptr;
  if (!holds(velocities, 12, sum)) velocities = nullptr;
  strandOrder.resize(size_t(n));
  for (int i = 0; i < n; ++i) strandOrder[size_t(i)] = i;
  if (n > 0) split(0, n - 1, 0);
}

// The left half recurses and the right half continues the loop with depth raised, so both halves
// count depth alike. The split box holds only each strand's first point, and segments sums count -
// 1 over non-empty strands.
void HairVoxelSubdivider::split(int first, int last, int depth) {
  const float* pts = static_cast<const float*>(points->data);
  const int* counts = static_cast<const int*>(strands->data);
  int* order = strandOrder.data();
  for (;;) {
    if (first > last) return;
    Box box;
    int64_t segments = 0;
    for (int k = first; k <= last; ++k) {
      const int s = order[k];
      if (counts[s] > 0) {
        box.add(pts + 3 * size_t(firstPoint[size_t(s)]));
        segments += counts[s] - 1;
      }
    }
    // A range ends as a piece when it holds one strand, fits maxSegments, or passes kMaxDepth; the
    // last case ends ranges whose roots all share a coordinate and never separate.
    if (first >= last || segments <= maxSegments || depth > subdiv::kMaxDepth) {
      // The piece box: every point of the range's strands, with motion.
      const float* vel = velocities ? static_cast<const float*>(velocities->data) : nullptr;
      const float* wid = widths ? static_cast<const float*>(widths->data) : nullptr;
      Box pb;
      float w = 0.0f;
      for (int k = first; k <= last; ++k) {
        const int s = order[k];
        const size_t p0 = size_t(firstPoint[size_t(s)]);
        for (size_t p = p0; p < p0 + size_t(counts[s]); ++p) {
          addMoving(pb, pts + 3 * p, vel ? vel + 3 * p : nullptr, hasMotion, keysDiffer, key0, key1);
          if (wid && wid[p] > w) w = wid[p];
        }
      }
      pb.pad(w * scale);
      // The piece's count is its number of strands.
      addPiece(first, last, subdiv::toStaticBox(pb.lo, pb.hi), last - first + 1);
      return;
    }
    const int axis = subdiv::splitAxis(box.hi[0] - box.lo[0], box.hi[1] - box.lo[1], box.hi[2] - box.lo[2]);
    const float mid = (box.lo[axis] + box.hi[axis]) * 0.5f;
    // Strands whose first point lies at or above mid go to the right end, and empty strands stay
    // left. At exit i == k + 1, so the halves [first, i-1] and [k+1, last] cover the range; an
    // empty half returns at once.
    int i = first, k = last;
    while (i <= k) {
      const int s = order[i];
      const bool right = counts[s] > 0 && pts[3 * size_t(firstPoint[size_t(s)]) + axis] >= mid;
      if (right) {
        order[i] = order[k];
        order[k] = s;
        --k;
      } else {
        ++i;
      }
    }
    split(first, i - 1, depth + 1);
    first = k + 1;
    ++depth;
  }
}

// Frees the old channels first, so an unusable source leaves an empty voxel. T is the piece's
// point count, and totalPoints equals the sum checked in subdivide.
void HairVoxelSubdivider::buildSubVoxel(SubVoxel& p) {
  MeshVoxel& out = p.voxel;
  out.freeChannels();
  if (!source || !strands || p.first > p.last) return;
  const int S = p.last - p.first + 1;
  const int n = strands->numElements;
  const int* order = strandOrder.data() + p.first;
  const int* counts = static_cast<const int*>(strands->data);
  int64_t T = 0;
  for (int j = 0; j < S; ++j) T += counts[order[j]];
  const int64_t totalPoints = n > 0 ? int64_t(firstPoint[size_t(n - 1)]) + counts[n - 1] : 0;

  std::vector<MeshChannel> built;
  for (int i = 0; i < source->numChannels; ++i) {
    const MeshChannel& s = source->channels[i];
    MeshChannel d;
    // Whole-voxel channels are copied unchanged; per-strand channels and the strand counts
    // themselves are reordered to the piece's strand order; other layouts are left out.
    if (s.flags & CHF_WHOLE) {
      if (!copyWhole(s, d)) continue;
    } else if (s.flags & CHF_PER_STRAND) {
      if (s.elementSize < 0 || s.numElements < n || (!s.data && s.elementSize > 0)) continue;
      gather(s, d, order, S);
    } else if (&s == strands) {
      gather(s, d, order, S);
    } else if ((s.flags & CHF_PER_VERTEX) && s.depId == strands->id) {
      if (s.elementSize < 0 || s.numElements < totalPoints || (!s.data && s.elementSize > 0)) continue;
      d = copyHeader(s, int(T));
      const size_t es = size_t(s.elementSize);
      const uint8_t* from = static_cast<const uint8_t*>(s.data);
      uint8_t* to = static_cast<uint8_t*>(d.data);
      for (int j = 0; j < S; ++j) {
        const size_t run = size_t(counts[order[j]]) * es;
        if (run > 0) std::memcpy(to, from + size_t(firstPoint[size_t(order[j])]) * es, run);
        to += run;
      }
    } else {
      continue;  // a layout this subdivider cannot cut
    }
    built.push_back(d);
  }
  storeChannels(out, built);
}

// --------------------------------------------------- ParticleVoxelSubdivider

ParticleVoxelSubdivider::ParticleVoxelSubdivider(ProgressCallback* progress_) : SubdividerBase(progress_) {}

// Every piece is flagged as particles whatever its index.
uint32_t ParticleVoxelSubdivider::getVoxelFlags(int) { return VF_PARTICLES; }

void ParticleVoxelSubdivider::freeOrder() { std::vector<int>().swap(particleOrder); }

// Uses the usable flag in place of nulling positions. A width channel must exist, but one shorter
// than the positions is dropped, so the pad becomes 0.
void ParticleVoxelSubdivider::subdivide(MeshVoxel* src, int maxParticles_) {
  source = src;
  maxParticles = maxParticles_;
  pieces.setCount(0);  // a second call starts over
  processed = 0;
  usable = false;
  particleOrder.clear();
  positions = widths = velocities = nullptr;
  if (!src) return;
  positions = src->getChannel(CH_PARTICLE_POSITIONS);
  widths = src->getChannel(CH_PARTICLE_WIDTHS);
  velocities = src->getChannel(CH_PARTICLE_VELOCITIES);
  readMotion(src);
  scale = hasMotion ? motionScale(key0, key1) : 1.0f;
  if (!positions) return;
  const int n = positions->numElements < 0 ? 0 : positions->numElements;
  if (progress) progress->setTotal(n);
  // Positions and widths are both needed; widths shorter than the positions
  // pad by 0 rather than being read past their end.
  if (!widths || !holds(positions, 12, n)) return;
  if (!holds(widths, 4, n)) widths = nullptr;
  if (!holds(velocities, 12, n)) velocities = nullptr;
  usable = true;
  particleOrder.resize(size_t(n));
  for (int i = 0; i < n; ++i) particleOrder[size_t(i)] = i;
  if (n > 0) split(0, n - 1, 0);
}

// Particles split at the box midpoint on the chosen axis. A range becomes a piece when it holds
// one particle, fits maxParticles, or passes kMaxDepth.
void ParticleVoxelSubdivider::split(int first, int last, int depth) {
  const float* pos = static_cast<const float*>(positions->data);
  int* order = particleOrder.data();
  for (;;) {
    if (first > last) return;
    Box box;
    for (int k = first; k <= last; ++k) box.add(pos + 3 * size_t(order[k]));
    if (first >= last || last - first + 1 <= maxParticles || depth > subdiv::kMaxDepth) {
      const float* vel = velocities ? static_cast<const float*>(velocities->data) : nullptr;
      const float* wid = widths ? static_cast<const float*>(widths->data) : nullptr;
      Box pb;
      // Without motion the piece box starts from the positions' box and only adds
      // velocity-displaced points; with motion it starts empty and takes only transformed points.
      if (!hasMotion) pb = box;
      float w = 0.0f;
      for (int k = first; k <= last; ++k) {
        const size_t q = size_t(order[k]);
        if (hasMotion)
          addMoving(pb, pos + 3 * q, vel ? vel + 3 * q : nullptr, true, keysDiffer, key0, key1);
        else if (vel)
          addMoving(pb, pos + 3 * q, vel + 3 * q, false, false, key0, key1);
        if (wid && wid[q] > w) w = wid[q];
      }
      pb.pad(w * scale);
      addPiece(first, last, subdiv::toStaticBox(pb.lo, pb.hi), last - first + 1);
      return;
    }
    const int axis = subdiv::splitAxis(box.hi[0] - box.lo[0], box.hi[1] - box.lo[1], box.hi[2] - box.lo[2]);
    const float mid = (box.lo[axis] + box.hi[axis]) * 0.5f;
    int i = first, k = last;
    while (i <= k) {
      const int q = order[i];
      // Particles at or above mid move to the right end; a range whose particles share the
      // coordinate ends only at the depth limit.
      if (pos[3 * size_t(q) + axis] >= mid) {
        order[i] = order[k];
        order[k] = q;
        --k;
      } else {
        ++i;
      }
    }
    split(first, i - 1, depth + 1);
    first = k + 1;
    ++depth;
  }
}

// Whole-voxel channels are copied, and per-particle channels with at least n entries are reordered
// to the piece's particles; every other channel is left out.
void ParticleVoxelSubdivider::buildSubVoxel(SubVoxel& p) {
  MeshVoxel& out = p.voxel;
  out.freeChannels();
  if (!source || !usable || p.first > p.last) return;
  const int P = p.last - p.first + 1;
  const int n = positions->numElements;
  const int* order = particleOrder.data() + p.first;
  std::vector<MeshChannel> built;
  for (int i = 0; i < source->numChannels; ++i) {
    const MeshChannel& s = source->channels[i];
    MeshChannel d;
    if (s.flags & CHF_WHOLE) {
      if (!copyWhole(s, d)) continue;
    } else if (s.flags & CHF_PER_PARTICLE) {
      if (s.elementSize < 0 || s.numElements < n || (!s.data && s.elementSize > 0)) continue;
      gather(s, d, order, P);
    } else {
      continue;  // a layout this subdivider cannot cut
    }
    built.push_back(d);
  }
  storeChannels(out, built);
}

}  // namespace ZkUtils
