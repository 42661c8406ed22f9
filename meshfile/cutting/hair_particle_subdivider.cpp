// Hair and particle voxel subdividers. See hair_particle_subdivider.h.
#include "meshfile/cutting/hair_particle_subdivider.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/threads/progress.h"
#include "meshfile/cutting/subdivider_util.h"

namespace ZkUtils {
namespace {

using subdiv::Box;
using subdiv::readable;

// Usable as per-element data of n elements of `size` bytes.
bool holds(const MeshChannel* ch, int elementSize, int64_t n) {
  return ch && ch->elementSize == elementSize && readable(*ch, n);
}

// Adds point i (and its motion) to the box.
void addMoving(Box& box, const float* p, const float* vel, bool hasMotion, bool keysDiffer, const TransformKey& k0,
               const TransformKey& k1) {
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

// Recursive halving of order[first..last], the same for strands and
// particles. measure(first, last, box) gives the range's split box and its
// size; a range that holds at most `limit`, holds one element or lies deeper
// than the depth limit goes to makePiece(first, last, box). Otherwise the
// elements whose coordinate(e, axis) is at or above the middle of the box's
// longest axis move to the end (a coordinate that is not a number stays
// left); the left part recurses, the right part continues in the loop.
template <class Measure, class Coordinate, class MakePiece>
void splitOrder(int* order, int first, int last, int depth, int64_t limit, const Measure& measure,
                const Coordinate& coordinate, const MakePiece& makePiece) {
  for (; first <= last; ++depth) {
    Box box;
    const int64_t size = measure(first, last, box);
    if (first >= last || size <= limit || depth > subdiv::kMaxDepth) {
      makePiece(first, last, box);
      return;
    }
    const int axis = subdiv::splitAxis(box.hi[0] - box.lo[0], box.hi[1] - box.lo[1], box.hi[2] - box.lo[2]);
    const float mid = (box.lo[axis] + box.hi[axis]) * 0.5f;
    int i = first, k = last;
    while (i <= k) {
      const int e = order[i];
      if (coordinate(e, axis) >= mid) {
        order[i] = order[k];
        order[k] = e;
        --k;
      } else {
        ++i;
      }
    }
    splitOrder(order, first, i - 1, depth + 1, limit, measure, coordinate, makePiece);
    first = k + 1;
  }
}

// The box of a piece: its points under the voxel's motion (addMoving), padded
// at the end by their largest width times the motion's scale.
struct PointBounds {
  const float* points;
  const float* velocities;  // or null
  const float* widths;      // or null
  bool hasMotion;
  bool keysDiffer;
  const TransformKey& key0;
  const TransformKey& key1;
  Box box;
  float w = 0.0f;

  PointBounds(const float* points_, const MeshChannel* velocities_, const MeshChannel* widths_, bool hasMotion_,
              bool keysDiffer_, const TransformKey& key0_, const TransformKey& key1_)
      : points(points_),
        velocities(velocities_ ? static_cast<const float*>(velocities_->data) : nullptr),
        widths(widths_ ? static_cast<const float*>(widths_->data) : nullptr),
        hasMotion(hasMotion_),
        keysDiffer(keysDiffer_),
        key0(key0_),
        key1(key1_) {}

  void add(size_t i) {
    addMoving(box, points + 3 * i, velocities ? velocities + 3 * i : nullptr, hasMotion, keysDiffer, key0, key1);
    if (widths && widths[i] > w) w = widths[i];
  }
  StaticBox padded(float scale) {
    box.pad(w * scale);
    return subdiv::toStaticBox(box.lo, box.hi);
  }
};

MeshChannel copyHeader(const MeshChannel& s, int numElements) {
  MeshChannel d;
  d.init(s.elementSize, numElements, s.id, s.depId, s.flags & ~uint32_t(CHF_OWNS_DATA), true);
  return d;
}

// Copies a whole-voxel channel; false when it has no data to copy.
bool copyWhole(const MeshChannel& s, MeshChannel& d) {
  const int64_t bytes = int64_t(s.elementSize) * s.numElements;
  if (s.elementSize < 0 || s.numElements < 0 || (bytes > 0 && !s.data)) return false;
  d = copyHeader(s, s.numElements);
  if (bytes > 0) std::memcpy(d.data, s.data, size_t(bytes));
  return true;
}

// Element j of d = element order[j] of s, for j < n.
void gather(const MeshChannel& s, MeshChannel& d, const int* order, int n) {
  d = copyHeader(s, n);
  const size_t es = size_t(s.elementSize);
  const uint8_t* from = static_cast<const uint8_t*>(s.data);
  uint8_t* to = static_cast<uint8_t*>(d.data);
  if (es == 0) return;
  for (int j = 0; j < n; ++j) std::memcpy(to + j * es, from + size_t(order[j]) * es, es);
}

// Gives a piece's voxel the source's channels in source order: a whole-voxel
// channel copied, any other as cut(source channel, piece channel) makes it;
// a channel that cannot be copied or cut (cut returns false) is left out.
template <class Cut>
void buildChannels(const MeshVoxel& source, MeshVoxel& out, const Cut& cut) {
  subdiv::PieceChannels built;
  built.list.reserve(size_t(source.numChannels));
  for (int i = 0; i < source.numChannels; ++i) {
    const MeshChannel& s = source.channels[i];
    MeshChannel& d = built.list.emplace_back();
    if (!(subdiv::carriedWhole(s) ? copyWhole(s, d) : cut(s, d))) {
      d.freeData();
      built.list.pop_back();
    }
  }
  MeshChannel* arr = subdiv::allocChannels(out, int(built.list.size()));
  for (size_t i = 0; i < built.list.size(); ++i) arr[i] = built.take(i);
}

}  // namespace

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

namespace {

// How a channel of a hair voxel goes into the pieces: copied whole, one
// element per strand, the strand counts themselves, the points of the
// strands (per vertex, depending on the counts), or left out.
enum class HairRole { Whole, PerStrand, Counts, PerPoint, Omit };

HairRole hairRole(const MeshChannel& s, const MeshChannel& strands) {
  if (subdiv::carriedWhole(s)) return HairRole::Whole;
  if (s.flags & CHF_PER_STRAND) return HairRole::PerStrand;
  if (&s == &strands) return HairRole::Counts;
  if ((s.flags & CHF_PER_VERTEX) && s.depId == strands.id) return HairRole::PerPoint;
  return HairRole::Omit;
}

}  // namespace

HairVoxelSubdivider::HairVoxelSubdivider(ProgressCallback* progress_) : SubdividerBase(progress_) {}

uint32_t HairVoxelSubdivider::getVoxelFlags(int) { return VF_HAIR; }

void HairVoxelSubdivider::freeOrder() {
  std::vector<int>().swap(strandOrder);
  std::vector<int>().swap(firstPoint);
}

void HairVoxelSubdivider::subdivide(MeshVoxel* src, int maxSegments_) {
  source = src;
  maxSegments = maxSegments_;
  startOver();
  strandOrder.clear();
  firstPoint.clear();
  points = strands = widths = velocities = nullptr;
  if (!src || failOnInstance()) return;
  points = src->getChannel(CH_HAIR_VERTICES);
  strands = src->getChannel(CH_HAIR_STRANDS);
  widths = src->getChannel(CH_HAIR_WIDTHS);
  velocities = src->getChannel(CH_HAIR_VELOCITIES);
  readMotion(src);
  scale = hasMotion ? motionScale(key0, key1) : 1.0f;
  if (!strands) return;
  const int n = strands->numElements < 0 ? 0 : strands->numElements;
  if (progress) progress->setTotal(n);
  // Strand counts must be whole and cover the points; strands that cannot be
  // placed, or points the pieces would not carry, give no pieces and the
  // reason.
  if (failOnRepeatedIds("strands", {CH_HAIR_STRANDS, CH_HAIR_VERTICES})) {
    strands = nullptr;
    return;
  }
  if (n == 0) {
    strands = nullptr;
    return;
  }
  if (!points || !holds(strands, 4, n) || points->elementSize != 12) {
    fail("the %d strands cannot be read (%s)", n,
         !points ? "channel 14 is missing" : points->elementSize != 12 ? "channel 14 has elements of another size"
                                                                      : "channel 15 has no counts that can be read");
    strands = nullptr;
    return;
  }
  const HairRole pointRole = hairRole(*points, *strands);
  if (pointRole != HairRole::PerPoint || hairRole(*strands, *strands) == HairRole::Whole) {
    char why[96];
    if (hairRole(*strands, *strands) == HairRole::Whole)
      std::snprintf(why, sizeof why, "channel %d is flagged as whole-voxel data", CH_HAIR_STRANDS);
    else if (pointRole == HairRole::Whole)
      std::snprintf(why, sizeof why, "channel %d is flagged as whole-voxel data", CH_HAIR_VERTICES);
    else if (pointRole == HairRole::PerStrand)
      std::snprintf(why, sizeof why, "channel %d is flagged per strand", CH_HAIR_VERTICES);
    else if (!(points->flags & CHF_PER_VERTEX))
      std::snprintf(why, sizeof why, "channel %d is not flagged per vertex", CH_HAIR_VERTICES);
    else
      std::snprintf(why, sizeof why, "channel %d depends on channel %d, not on channel %d", CH_HAIR_VERTICES,
                    int(points->depId), CH_HAIR_STRANDS);
    fail("the %d strands cannot be cut (%s)", n, why);
    strands = nullptr;
    return;
  }
  const int* counts = static_cast<const int*>(strands->data);
  firstPoint.resize(size_t(n));
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    firstPoint[size_t(i)] = int(sum);
    sum += counts[i];
    if (counts[i] < 0 || sum > points->numElements) {
      if (counts[i] < 0)
        fail("strand %d has %d points", i, counts[i]);
      else
        fail("strand %d runs past the %d points (to point %" PRId64 ")", i, points->numElements, sum - 1);
      strands = nullptr;
      firstPoint.clear();
      return;
    }
  }
  if (sum < points->numElements) {
    fail("the %d strands cover %" PRId64 " of the %d points", n, sum, points->numElements);
    strands = nullptr;
    firstPoint.clear();
    return;
  }
  if (sum > 0 && !points->data) {
    fail("the %d strands have no points that can be read (channel 14 has no data)", n);
    strands = nullptr;
    firstPoint.clear();
    return;
  }
  // Every other channel of an id the format defines must go into the pieces
  // whole, per strand or per point of the strands.
  for (int i = 0; i < src->numChannels; ++i) {
    const MeshChannel& ch = src->channels[i];
    if (subdiv::mayBeLeftOut(ch)) continue;
    const HairRole role = hairRole(ch, *strands);
    const char* why = nullptr;
    char text[96];
    if (role == HairRole::Whole) {
      if (!subdiv::holdsItsData(ch)) why = "has no data";
    } else if (role == HairRole::PerStrand) {
      if (!readable(ch, n)) std::snprintf(text, sizeof text, "holds %d elements, not one for each of them", ch.numElements), why = text;
    } else if (role == HairRole::PerPoint) {
      if (!readable(ch, sum))
        std::snprintf(text, sizeof text, "holds %d elements, not one for each of the %" PRId64 " points",
                      ch.numElements, sum), why = text;
    } else if (role == HairRole::Omit) {
      if (ch.flags & CHF_PER_VERTEX)
        std::snprintf(text, sizeof text, "depends on channel %d, not on channel %d", int(ch.depId), CH_HAIR_STRANDS);
      else
        std::snprintf(text, sizeof text, "has flags 0x%x, of no layout the cut carries",
                    unsigned(ch.flags & ~uint32_t(CHF_OWNS_DATA | CHF_COMPRESSED)));
      why = text;
    }
    if (!why) continue;
    fail("the %d strands cannot be cut (channel %d %s)", n, int(ch.id), why);
    strands = nullptr;
    firstPoint.clear();
    return;
  }
  if (!holds(widths, 4, sum)) widths = nullptr;
  if (!holds(velocities, 12, sum)) velocities = nullptr;
  strandOrder.resize(size_t(n));
  for (int i = 0; i < n; ++i) strandOrder[size_t(i)] = i;
  if (n > 0) split(0, n - 1, 0);
}

void HairVoxelSubdivider::split(int first, int last, int depth) {
  const float* pts = static_cast<const float*>(points->data);
  const int* counts = static_cast<const int*>(strands->data);
  const int* order = strandOrder.data();
  // A strand is placed by its first point; one without points has none and
  // stays left.
  auto firstPointOf = [&](int s) { return counts[s] > 0 ? pts + 3 * size_t(firstPoint[size_t(s)]) : nullptr; };
  auto measure = [&](int first_, int last_, Box& box) {
    int64_t segments = 0;
    for (int k = first_; k <= last_; ++k)
      if (const float* p = firstPointOf(order[k])) {
        box.add(p);
        segments += counts[order[k]] - 1;
      }
    return segments;
  };
  auto coordinate = [&](int s, int axis) {
    const float* p = firstPointOf(s);
    return p ? p[axis] : NAN;
  };
  // The piece box holds every point of the range's strands.
  auto makePiece = [&](int first_, int last_, const Box&) {
    PointBounds b(pts, velocities, widths, hasMotion, keysDiffer, key0, key1);
    int64_t held = 0;
    for (int k = first_; k <= last_; ++k) {
      const size_t p0 = size_t(firstPoint[size_t(order[k])]);
      for (size_t p = p0; p < p0 + size_t(counts[order[k]]); ++p) b.add(p);
      held += counts[order[k]];
    }
    addPiece(first_, last_, b.padded(scale), last_ - first_ + 1, held);
  };
  splitOrder(strandOrder.data(), first, last, depth, maxSegments, measure, coordinate, makePiece);
}

void HairVoxelSubdivider::buildSubVoxel(SubVoxel& p) {
  MeshVoxel& out = p.voxel;
  out.freeChannels();
  if (!source || !strands || p.first > p.last || size_t(p.last) >= strandOrder.size()) return;
  const int S = p.last - p.first + 1;
  const int n = strands->numElements;
  const int* order = strandOrder.data() + p.first;
  const int* counts = static_cast<const int*>(strands->data);
  int64_t T = 0;
  for (int j = 0; j < S; ++j) T += counts[order[j]];
  const int64_t totalPoints = n > 0 ? int64_t(firstPoint[size_t(n - 1)]) + counts[n - 1] : 0;

  buildChannels(*source, out, [&](const MeshChannel& s, MeshChannel& d) {
    switch (hairRole(s, *strands)) {
    case HairRole::PerStrand:
      if (!readable(s, n)) return false;
      gather(s, d, order, S);
      return true;
    case HairRole::Counts:
      gather(s, d, order, S);
      return true;
    case HairRole::PerPoint: {
      // The points of the piece's strands, one strand after the other.
      if (!readable(s, totalPoints)) return false;
      d = copyHeader(s, int(T));
      const size_t es = size_t(s.elementSize);
      const uint8_t* from = static_cast<const uint8_t*>(s.data);
      uint8_t* to = static_cast<uint8_t*>(d.data);
      for (int j = 0; j < S; ++j) {
        const size_t run = size_t(counts[order[j]]) * es;
        if (run > 0) std::memcpy(to, from + size_t(firstPoint[size_t(order[j])]) * es, run);
        to += run;
      }
      return true;
    }
    case HairRole::Whole:  // copied by buildChannels
    case HairRole::Omit:
      break;
    }
    return false;  // a layout this subdivider cannot cut
  });
}

// --------------------------------------------------- ParticleVoxelSubdivider

namespace {

// A channel of a particle voxel that goes into the pieces one element per
// particle (a whole-voxel channel is copied instead).
bool carriedPerParticle(const MeshChannel& s) { return !subdiv::carriedWhole(s) && (s.flags & CHF_PER_PARTICLE); }

}  // namespace

ParticleVoxelSubdivider::ParticleVoxelSubdivider(ProgressCallback* progress_) : SubdividerBase(progress_) {}

uint32_t ParticleVoxelSubdivider::getVoxelFlags(int) { return VF_PARTICLES; }

void ParticleVoxelSubdivider::freeOrder() { std::vector<int>().swap(particleOrder); }

void ParticleVoxelSubdivider::subdivide(MeshVoxel* src, int maxParticles_) {
  source = src;
  maxParticles = maxParticles_;
  startOver();
  usable = false;
  particleOrder.clear();
  positions = widths = velocities = nullptr;
  if (!src || failOnInstance()) return;
  positions = src->getChannel(CH_PARTICLE_POSITIONS);
  widths = src->getChannel(CH_PARTICLE_WIDTHS);
  velocities = src->getChannel(CH_PARTICLE_VELOCITIES);
  readMotion(src);
  scale = hasMotion ? motionScale(key0, key1) : 1.0f;
  if (!positions) return;
  const int n = positions->numElements < 0 ? 0 : positions->numElements;
  if (progress) progress->setTotal(n);
  // Positions and widths are both needed, and the positions must be cut per
  // particle (else no pieces, and the reason); widths shorter than the
  // positions pad by 0 rather than being read past their end.
  if (failOnRepeatedIds("particles", {CH_PARTICLE_POSITIONS})) return;
  if (n == 0) return;
  if (!widths || !holds(positions, 12, n)) {
    fail("the %d particles cannot be read (%s)", n,
         !widths ? "channel 31 of their widths is missing" : "channel 30 has no positions that can be read");
    return;
  }
  if (!carriedPerParticle(*positions)) {
    fail("the %d particles cannot be cut (channel %d is %s)", n, CH_PARTICLE_POSITIONS,
         (positions->flags & CHF_WHOLE) ? "flagged as whole-voxel data" : "not flagged per particle");
    return;
  }
  // Every other channel of an id the format defines must go into the pieces
  // whole or per particle.
  for (int i = 0; i < src->numChannels; ++i) {
    const MeshChannel& ch = src->channels[i];
    if (subdiv::mayBeLeftOut(ch)) continue;
    char why[96] = "";
    if (subdiv::carriedWhole(ch)) {
      if (!subdiv::holdsItsData(ch)) std::snprintf(why, sizeof why, "has no data");
    } else if (!carriedPerParticle(ch)) {
      std::snprintf(why, sizeof why, "has flags 0x%x, of no layout the cut carries",
                    unsigned(ch.flags & ~uint32_t(CHF_OWNS_DATA | CHF_COMPRESSED)));
    } else if (!readable(ch, n)) {
      std::snprintf(why, sizeof why, "holds %d elements, not one for each of them", ch.numElements);
    }
    if (!*why) continue;
    fail("the %d particles cannot be cut (channel %d %s)", n, int(ch.id), why);
    return;
  }
  if (!holds(widths, 4, n)) widths = nullptr;
  if (!holds(velocities, 12, n)) velocities = nullptr;
  usable = true;
  particleOrder.resize(size_t(n));
  for (int i = 0; i < n; ++i) particleOrder[size_t(i)] = i;
  if (n > 0) split(0, n - 1, 0);
}

void ParticleVoxelSubdivider::split(int first, int last, int depth) {
  const float* pos = static_cast<const float*>(positions->data);
  const int* order = particleOrder.data();
  auto measure = [&](int first_, int last_, Box& box) {
    for (int k = first_; k <= last_; ++k) box.add(pos + 3 * size_t(order[k]));
    return int64_t(last_) - first_ + 1;
  };
  auto coordinate = [&](int q, int axis) { return pos[3 * size_t(q) + axis]; };
  // The piece box holds every particle of the range (without motion: the
  // split box, widened by the moved positions).
  auto makePiece = [&](int first_, int last_, const Box&) {
    PointBounds b(pos, velocities, widths, hasMotion, keysDiffer, key0, key1);
    for (int k = first_; k <= last_; ++k) b.add(size_t(order[k]));
    addPiece(first_, last_, b.padded(scale), last_ - first_ + 1, last_ - first_ + 1);
  };
  splitOrder(particleOrder.data(), first, last, depth, maxParticles, measure, coordinate, makePiece);
}

void ParticleVoxelSubdivider::buildSubVoxel(SubVoxel& p) {
  MeshVoxel& out = p.voxel;
  out.freeChannels();
  if (!source || !usable || p.first > p.last || size_t(p.last) >= particleOrder.size()) return;
  const int P = p.last - p.first + 1;
  const int n = positions->numElements;
  const int* order = particleOrder.data() + p.first;
  buildChannels(*source, out, [&](const MeshChannel& s, MeshChannel& d) {
    if (!carriedPerParticle(s) || !readable(s, n)) return false;  // no layout to cut, or too short
    gather(s, d, order, P);
    return true;
  });
}

}  // namespace ZkUtils
