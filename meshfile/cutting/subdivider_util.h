// Small helpers shared by the mesh, hair and particle voxel subdividers:
// the split limits, the split box and the axis rule, single-precision
// transforms of points and the piece channel array.
#pragma once

#include <cmath>
#include <vector>

#include "foundation/core/vecmath.h"
#include "meshfile/format/voxel_channel_check.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {
namespace subdiv {

// A range deeper than this many splits becomes a piece whatever its size.
constexpr int kMaxDepth = 50;
// Highest level number whose 4^level sub-elements per triangle are cut:
// the highest a voxel can hold.
constexpr int kMaxLevel = kHighestMeshLevel;

inline StaticBox emptyBox() {
  StaticBox b;
  b.pmin = Vector{1e20f, 1e20f, 1e20f};
  b.pmax = Vector{-1e20f, -1e20f, -1e20f};
  return b;
}

inline StaticBox toStaticBox(const float* lo, const float* hi) {
  StaticBox b;
  b.pmin = Vector{lo[0], lo[1], lo[2]};
  b.pmax = Vector{hi[0], hi[1], hi[2]};
  return b;
}

// The smaller / larger of a and b; a on ties and when b is not a number.
inline float lower(float a, float b) { return b < a ? b : a; }
inline float higher(float a, float b) { return b > a ? b : a; }

// Box gathered while splitting: empty until a point is added; a coordinate
// that is not a number leaves it as it is. Written out per axis so that a
// local box stays in registers.
struct Box {
  float lo[3] = {1e20f, 1e20f, 1e20f};
  float hi[3] = {-1e20f, -1e20f, -1e20f};
  void add(const float* p) {
    lo[0] = lower(lo[0], p[0]), lo[1] = lower(lo[1], p[1]), lo[2] = lower(lo[2], p[2]);
    hi[0] = higher(hi[0], p[0]), hi[1] = higher(hi[1], p[1]), hi[2] = higher(hi[2], p[2]);
  }
  void merge(const Box& o) {
    lo[0] = lower(lo[0], o.lo[0]), lo[1] = lower(lo[1], o.lo[1]), lo[2] = lower(lo[2], o.lo[2]);
    hi[0] = higher(hi[0], o.hi[0]), hi[1] = higher(hi[1], o.hi[1]), hi[2] = higher(hi[2], o.hi[2]);
  }
  void pad(float w) {
    for (int a = 0; a < 3; ++a) {
      lo[a] -= w;
      hi[a] += w;
    }
  }
};

// y when its extent is strictly greater than x's, else x; then z when its
// extent is strictly greater than the one taken.
inline int splitAxis(float dx, float dy, float dz) {
  int axis = std::fabs(dy) > std::fabs(dx) ? 1 : 0;
  const float taken = axis == 1 ? std::fabs(dy) : std::fabs(dx);
  if (std::fabs(dz) > taken) axis = 2;
  return axis;
}

// p maps to m.a * p.x + m.b * p.y + m.c * p.z + offs, in single precision.
inline void transformPoint(const TransformKey& k, const float* p, float* out) {
  out[0] = k.m.a.x * p[0] + k.m.b.x * p[1] + k.m.c.x * p[2] + float(k.offs[0]);
  out[1] = k.m.a.y * p[0] + k.m.b.y * p[1] + k.m.c.y * p[2] + float(k.offs[1]);
  out[2] = k.m.a.z * p[0] + k.m.b.z * p[1] + k.m.c.z * p[2] + float(k.offs[2]);
}

inline bool keysDiffer(const TransformKey& a, const TransformKey& b) {
  const Vector* va[3] = {&a.m.a, &a.m.b, &a.m.c};
  const Vector* vb[3] = {&b.m.a, &b.m.b, &b.m.c};
  for (int i = 0; i < 3; ++i)
    if (va[i]->x != vb[i]->x || va[i]->y != vb[i]->y || va[i]->z != vb[i]->z) return true;
  for (int i = 0; i < 3; ++i)
    if (a.offs[i] != b.offs[i]) return true;
  return false;
}

// Holds at least n elements that can be read.
inline bool readable(const MeshChannel& ch, int64_t n) {
  return ch.elementSize >= 0 && ch.numElements >= n && (ch.data || ch.elementSize == 0 || n == 0);
}

// Holds the data its size says (a channel copied whole into every piece).
inline bool holdsItsData(const MeshChannel& ch) {
  return ch.elementSize >= 0 && ch.numElements >= 0 && (int64_t(ch.elementSize) * ch.numElements == 0 || ch.data);
}

// A channel that belongs to the voxel as a whole, copied into every piece:
// flagged whole-voxel data or a sets blob, or a single value by its id (the
// frame offset, channel 50) without flags of another layout.
inline bool carriedWhole(const MeshChannel& ch) {
  const uint32_t layouts = CHF_PER_VERTEX | CHF_FACE_INDICES | CHF_WHOLE | CHF_PER_FACE | CHF_SETS |
                           CHF_POINT_LEVEL_DATA | CHF_POINT_LEVEL_TABLE | CHF_PER_STRAND | CHF_STRAND_COUNTS |
                           CHF_PER_PARTICLE;
  if (ch.flags & (CHF_WHOLE | CHF_SETS)) return true;
  return (ch.id == CH_FRAME_OFFSET || ch.id == 50) && !(ch.flags & layouts);
}

// Whether a channel the cut does not carry may be left out of the pieces:
// it holds no element, its id is one the format does not define, or it is a
// point-cloud level (built for the pieces by the point-cloud step, if at
// all). Any other channel the cut cannot carry refuses the voxel.
bool mayBeLeftOut(const MeshChannel& ch);

// Gives a reset voxel an array of n empty channels and returns it.
MeshChannel* allocChannels(MeshVoxel& voxel, int n);

// The channels made for a piece before its voxel takes them (take: the
// voxel's copy keeps the data). Whatever is not taken is freed with the
// list, so memory running out part-way through a piece leaves nothing
// behind.
struct PieceChannels {
  std::vector<MeshChannel> list;

  PieceChannels() = default;
  PieceChannels(const PieceChannels&) = delete;
  PieceChannels& operator=(const PieceChannels&) = delete;
  ~PieceChannels() {
    for (MeshChannel& c : list) c.freeData();
  }
  MeshChannel take(size_t i) {
    MeshChannel c = list[i];
    list[i].data = nullptr;
    return c;
  }
};

}  // namespace subdiv
}  // namespace ZkUtils
