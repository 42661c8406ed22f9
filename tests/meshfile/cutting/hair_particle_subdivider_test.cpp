// Cutting hair and particle voxels: strands stay whole with their widths,
// velocities and per-strand data, particles keep theirs, every element lands
// in exactly one piece, pieces respect the limit and boxes hold the elements
// with their widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/meshfile/cut_test_util.h"
#include "meshfile/cutting/hair_particle_subdivider.h"

using ZkUtils::HairVoxelSubdivider;
using ZkUtils::ParticleVoxelSubdivider;
using cuttest::channelCount;
using cuttest::channelData;
using cuttest::VoxelBuilder;

namespace {

using Record = std::vector<double>;

// Strands of 1 to 6 points scattered over a 20 x 20 area.
struct HairSource {
  // Three floats per point for `points` and `velocities`, one per point for `widths`; `counts` and
  // `materials` hold one per strand.
  std::vector<float> points, widths, velocities;
  std::vector<int> counts, materials;
  explicit HairSource(int strands) {
    // A fixed seed gives the same strands on every run; `rnd` drops the low 8 bits and gives
    // values from 0 to 0.9999.
    unsigned seed = 7;
    auto rnd = [&] {
      seed = seed * 1103515245u + 12345u;
      return float((seed >> 8) % 10000) / 10000.0f;
    };
    for (int s = 0; s < strands; ++s) {
      // Point counts cycle from 1 to 6, so 300 strands make 50 cycles of 21 points: 1050 points.
      const int n = 1 + s % 6;
      counts.push_back(n);
      // A distinct material per strand makes every strand's record unique, so the sorted
      // comparison catches a strand split, lost or doubled.
      materials.push_back(100 + s);
      const float x = 20 * rnd(), y = 20 * rnd();
      for (int k = 0; k < n; ++k) {
        // Each strand starts at its random x, y at height 0 and steps 0.3 in x and 0.5 in z per
        // point.
        points.insert(points.end(), {x + 0.3f * k, y, 0.5f * k});
        // E.g. strand 8, point 2: 0.05 + 0.02 + 0.008 = 0.078.
        widths.push_back(0.05f + 0.01f * k + 0.001f * float(s % 7));  // per point and per strand
        // Every point moves 0.2 in y, so the boxes must also hold the moved points.
        velocities.insert(velocities.end(), {0, 0.2f, 0});
      }
    }
  }
};

// Per strand: its material, then per point position, width and velocity.
std::vector<Record> strands(const MeshVoxel& v) {
  const int* counts = channelData<int>(v, CH_HAIR_STRANDS);
  const int* mat = channelData<int>(v, CH_HAIR_MATERIAL_IDS);
  const float* p = channelData<float>(v, CH_HAIR_VERTICES);
  const float* w = channelData<float>(v, CH_HAIR_WIDTHS);
  const float* vel = channelData<float>(v, CH_HAIR_VELOCITIES);
  // With too few velocities the records leave them out rather than read past the channel's end.
  if (channelCount(v, CH_HAIR_VELOCITIES) < channelCount(v, CH_HAIR_VERTICES)) vel = nullptr;  // unusable
  std::vector<Record> out;
  // `first` is the strand's first point; it moves on by each strand's count, so strand `s` covers
  // points `first` to `first + counts[s] - 1`.
  int first = 0;
  for (int s = 0; s < channelCount(v, CH_HAIR_STRANDS); ++s) {
    Record r = {double(mat[s])};
    for (int k = first; k < first + counts[s]; ++k) {
      r.insert(r.end(), {p[3 * k], p[3 * k + 1], p[3 * k + 2]});
      if (w) r.push_back(w[k]);
      if (vel) r.insert(r.end(), {vel[3 * k], vel[3 * k + 1], vel[3 * k + 2]});
    }
    first += counts[s];
    out.push_back(r);
  }
  // The counts must cover exactly the points of the voxel.
  EXPECT_EQ(first, channelCount(v, CH_HAIR_VERTICES));
  return out;
}

// True when the point, widened by `pad` on every side, lies in the box on all three axes, with the
// bounds included.
bool holds(const ZkUtils::StaticBox& b, const float* p, float pad) {
  return p[0] - pad >= b.pmin.x && p[0] + pad <= b.pmax.x && p[1] - pad >= b.pmin.y && p[1] + pad <= b.pmax.y &&
         p[2] - pad >= b.pmin.z && p[2] + pad <= b.pmax.z;
}

}  // namespace

TEST(HairSubdivider, StrandsStayWholeAndAreAllKept) {
  const HairSource src(300);
  struct Case {
    const char* what;
    bool widths;
    bool shortVelocities;
    int limit;
  };
  // The limit is in segments (points less strands); limit 0 still gives each piece one strand.
  for (const Case& c : {Case{"limit 0", true, false, 0}, Case{"limit 40", true, false, 40},
                        Case{"limit 400", true, false, 400}, Case{"no widths", false, false, 40},
                        Case{"velocities shorter than the points", true, true, 40}}) {
    SCOPED_TRACE(c.what);
    MeshVoxel source;
    VoxelBuilder b;
    b.add(CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHF_PER_VERTEX, src.points, 3)
        .add(CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS, src.counts)
        .add(CH_HAIR_MATERIAL_IDS, 0, CHF_PER_STRAND, src.materials)
        .add(CH_HAIR_OBJECT_ID, 0, CHF_WHOLE, std::vector<int>{5});
    if (c.widths) b.add(CH_HAIR_WIDTHS, CH_HAIR_STRANDS, CHF_PER_VERTEX, src.widths);
    std::vector<float> vel = src.velocities;
    // Dropping one velocity leaves 1049 for the 1050 points.
    if (c.shortVelocities) vel.resize(vel.size() - 3);
    b.add(CH_HAIR_VELOCITIES, CH_HAIR_STRANDS, CHF_PER_VERTEX, vel, 3);
    b.buildInto(source);
    // Built before cutting, from the voxel as given; in the short-velocities case no pieces are
    // compared with it.
    std::vector<Record> expected = strands(source);  // short velocities are not part of it
    std::sort(expected.begin(), expected.end());

    HairVoxelSubdivider cut;
    cut.subdivide(&source, c.limit);
    // E.g. 1049 elements for 1050 points; the voxel is refused whole, so no pieces exist.
    if (c.shortVelocities) {  // a channel the format defines that cannot be cut refuses the voxel
      EXPECT_EQ(cut.getNumVoxels(), 0);
      EXPECT_NE(std::string(errorChainToString(cut.error()).cStr())
                    .find("the 300 strands cannot be cut (channel 17 holds " + std::to_string(vel.size() / 3) +
                          " elements, not one for each of the " + std::to_string(vel.size() / 3 + 1) + " points)"),
                std::string::npos)
          << errorChainToString(cut.error()).cStr();
      continue;
    }
    ASSERT_GT(cut.getNumVoxels(), 0);
    std::vector<Record> got;
    for (int p = 0; p < cut.getNumVoxels(); ++p) {
      EXPECT_EQ(cut.getVoxelFlags(p), uint32_t(VF_HAIR));
      MeshVoxel* v = cut.getVoxel(p, nullptr);
      for (int i = 0; i < v->numChannels; ++i) EXPECT_NE(v->channels[i].data, nullptr);
      EXPECT_EQ(v->getChannel(CH_HAIR_WIDTHS) != nullptr, c.widths);
      EXPECT_EQ(v->getChannel(CH_HAIR_VELOCITIES) != nullptr, !c.shortVelocities);
      // The object id, a channel of the whole voxel, is copied into every piece.
      EXPECT_EQ(*channelData<int>(*v, CH_HAIR_OBJECT_ID), 5);
      const int S = channelCount(*v, CH_HAIR_STRANDS);
      // `piece(p)` gives the inclusive range of source strands, so its length is the piece's
      // strand count.
      EXPECT_EQ(S, cut.piece(p).last - cut.piece(p).first + 1);
      EXPECT_EQ(channelCount(*v, CH_HAIR_MATERIAL_IDS), S);
      const int points = channelCount(*v, CH_HAIR_VERTICES);
      // Only a piece of a single strand may go over the limit, e.g. a 6-point strand has 5
      // segments even with limit 0.
      EXPECT_TRUE(points - S <= c.limit || S == 1) << points - S << " segments";
      ZkUtils::StaticBox box;
      cut.getVoxelBBox(box, p);
      const float* pts = channelData<float>(*v, CH_HAIR_VERTICES);
      const float* w = channelData<float>(*v, CH_HAIR_WIDTHS);
      const float* pv = channelData<float>(*v, CH_HAIR_VELOCITIES);
      for (int k = 0; k < points; ++k) {
        // Each point widened by its own width must fit the box, and so must the point moved by its
        // velocity, unwidened.
        EXPECT_TRUE(holds(box, pts + 3 * k, w ? w[k] : 0));
        if (pv) {
          const float moved[3] = {pts[3 * k] + pv[3 * k], pts[3 * k + 1] + pv[3 * k + 1], pts[3 * k + 2] + pv[3 * k + 2]};
          EXPECT_TRUE(holds(box, moved, 0));
        }
      }
      std::vector<Record> part = strands(*v);
      got.insert(got.end(), part.begin(), part.end());
      cut.releaseVoxel(v, nullptr);
    }
    std::sort(got.begin(), got.end());
    // Sorted records equal: each strand lands in exactly one piece with its points, widths,
    // velocities and material unchanged.
    EXPECT_TRUE(got == expected);
    cut.freeOrder();
  }
}

TEST(HairSubdivider, BadStrandCountsGiveNoPieces) {
  const struct {
    std::vector<int> counts;
    const char* error;
  } cases[] = {
      {{2, -1, 2}, "[ZkUtils::HairVoxelSubdivider] strand 1 has -1 points"},
      {{2, 2, 5}, "[ZkUtils::HairVoxelSubdivider] strand 2 runs past the 6 points (to point 8)"},
      {{2, 2, 1}, "[ZkUtils::HairVoxelSubdivider] the 3 strands cover 5 of the 6 points"},
  };
  for (const auto& c : cases) {
    const std::vector<int>& counts = c.counts;
    MeshVoxel source;
    VoxelBuilder()
        .add(CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHF_PER_VERTEX, std::vector<float>(18, 1.0f), 3)
        .add(CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS, counts)
        .buildInto(source);
    HairVoxelSubdivider cut;
    cut.subdivide(&source, 1);
    EXPECT_EQ(cut.getNumVoxels(), 0);
    EXPECT_STREQ(errorChainToString(cut.error()).cStr(), c.error);
  }
}

TEST(ParticleSubdivider, ParticlesAreKeptWithTheirData) {
  const int n = 1000;
  std::vector<float> pos, widths;
  std::vector<int> mats;
  for (int i = 0; i < n; ++i) {
    // A 10 x 10 x 10 grid: particle 357 sits at (7, 5, 3).
    pos.insert(pos.end(), {float(i % 10), float((i / 10) % 10), float(i / 100)});
    // Widths run from 0.5 to 1.25 in steps of 0.125, cycling every 7 particles.
    widths.push_back(0.5f + 0.125f * float(i % 7));  // each particle keeps its own
    // The material id equals the particle's index, so each particle in a piece can be traced back
    // to its source.
    mats.push_back(i);
  }
  struct Case {
    int limit;
    bool motion;
    float scale;
  };
  // Keys with columns of length 2 double the width's padding.
  for (const Case& c : {Case{64, false, 1.0f}, Case{1, false, 1.0f}, Case{100000, false, 1.0f}, Case{64, true, 2.0f}}) {
    SCOPED_TRACE(c.limit);
    MeshVoxel source;
    VoxelBuilder b;
    b.add(CH_PARTICLE_POSITIONS, 0, CHF_PER_PARTICLE, pos, 3)
        .add(CH_PARTICLE_WIDTHS, 0, CHF_PER_PARTICLE, widths)
        .add(CH_PARTICLE_MATERIAL_IDS, 0, CHF_PER_PARTICLE, mats);
    if (c.motion)
      b.add(CH_TRANSFORMS, 0, CHF_WHOLE, std::vector<TransformKey>{cuttest::makeKey(2, 0, 0, 0), cuttest::makeKey(2, 0, 0, 0)});
    b.buildInto(source);
    ParticleVoxelSubdivider cut;
    cut.subdivide(&source, c.limit);
    std::vector<int> seen;
    for (int p = 0; p < cut.getNumVoxels(); ++p) {
      EXPECT_EQ(cut.getVoxelFlags(p), uint32_t(VF_PARTICLES));
      MeshVoxel* v = cut.getVoxel(p, nullptr);
      const int P = channelCount(*v, CH_PARTICLE_POSITIONS);
      EXPECT_TRUE(P <= c.limit || P == 1);
      EXPECT_EQ(channelCount(*v, CH_PARTICLE_WIDTHS), P);
      const float* pp = channelData<float>(*v, CH_PARTICLE_POSITIONS);
      const float* w = channelData<float>(*v, CH_PARTICLE_WIDTHS);
      const int* m = channelData<int>(*v, CH_PARTICLE_MATERIAL_IDS);
      ZkUtils::StaticBox box;
      cut.getVoxelBBox(box, p);
      float lo = 1e20f, hi = -1e20f, widest = 0;
      for (int k = 0; k < P; ++k) {
        seen.push_back(m[k]);
        EXPECT_EQ(pp[3 * k], pos[3 * size_t(m[k])]);
        EXPECT_EQ(pp[3 * k + 2], pos[3 * size_t(m[k]) + 2]);
        EXPECT_EQ(w[k], widths[size_t(m[k])]);
        float t[3] = {pp[3 * k], pp[3 * k + 1], pp[3 * k + 2]};
        // With motion the test expects positions doubled and widths padded twice over, matching
        // `c.scale` of 2.
        if (c.motion)
          for (float& x : t) x *= 2;
        EXPECT_TRUE(holds(box, t, w[k] * c.scale));
        lo = std::min(lo, t[0]);
        hi = std::max(hi, t[0]);
        widest = std::max(widest, w[k]);
      }
      // Padded by exactly the piece's largest width times the motion's scale.
      EXPECT_FLOAT_EQ(box.pmin.x, lo - widest * c.scale);
      EXPECT_FLOAT_EQ(box.pmax.x, hi + widest * c.scale);
      cut.releaseVoxel(v, nullptr);
    }
    std::sort(seen.begin(), seen.end());
    // The sorted ids must be exactly 0 to 999: every particle appears once in all the pieces.
    ASSERT_EQ(int(seen.size()), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[size_t(i)], i);
  }
}

// Particles without widths, or with a channel of an id the format defines
// that cannot be cut per particle, give no pieces and say why; a channel of
// another id is left out.
TEST(ParticleSubdivider, ParticlesThatCannotBeCutWholeGiveNoPieces) {
  // Ten particles at the origin (30 floats), each 0.5 wide.
  const std::vector<float> positions(30, 0.0f), widths(10, 0.5f);
  const struct {
    const char* what;
    void (*extra)(VoxelBuilder&);
    const char* error;  // null: pieces, without the extra channel
  } cases[] = {
      {"no widths", nullptr,
       "[ZkUtils::ParticleVoxelSubdivider] the 10 particles cannot be read (channel 31 of their widths is missing)"},
      {"velocities shorter than the positions",
       [](VoxelBuilder& b) { b.add(CH_PARTICLE_VELOCITIES, 0, CHF_PER_PARTICLE, std::vector<float>(27, 0.0f), 3); },
       "[ZkUtils::ParticleVoxelSubdivider] the 10 particles cannot be cut (channel 32 holds 9 elements, not one for "
       "each of them)"},
      {"material ids of no layout",
       [](VoxelBuilder& b) { b.add(CH_PARTICLE_MATERIAL_IDS, 0, 0, std::vector<int>(10, 1)); },
       "[ZkUtils::ParticleVoxelSubdivider] the 10 particles cannot be cut (channel 35 has flags 0x0, of no layout "
       "the cut carries)"},
      {"a channel of an id the format does not define",
       [](VoxelBuilder& b) { b.add(77, 0, 0, std::vector<int>(10, 1)); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MeshVoxel source;
    VoxelBuilder b;
    b.add(CH_PARTICLE_POSITIONS, 0, CHF_PER_PARTICLE, positions, 3);
    // Widths are added only alongside an extra channel, so the "no widths" case has positions
    // alone.
    if (c.extra) {
      b.add(CH_PARTICLE_WIDTHS, 0, CHF_PER_PARTICLE, widths);
      c.extra(b);
    }
    b.buildInto(source);
    ParticleVoxelSubdivider cut;
    cut.subdivide(&source, 2);
    if (!c.error) {
      EXPECT_FALSE(cut.error());
      ASSERT_GT(cut.getNumVoxels(), 0);
      MeshVoxel* v = cut.getVoxel(0, nullptr);
      // A channel of an id the format leaves undefined is dropped without an error.
      EXPECT_EQ(v->getChannel(77), nullptr);
      cut.releaseVoxel(v, nullptr);
      continue;
    }
    EXPECT_EQ(cut.getNumVoxels(), 0);
    EXPECT_STREQ(errorChainToString(cut.error()).cStr(), c.error);
  }
}

// Strands are placed by their first point: one whose first point lies exactly
// on the middle goes right although its other point lies far left, and its
// piece box still holds that point.
TEST(HairSubdivider, StrandsArePlacedByTheirFirstPoint) {
  const std::vector<float> points = {0, 0, 0, 0, 1, 0,    // strand 0: first point x = 0
                                     1, 0, 0, -5, 0, 0,   // strand 1: first point on the middle
                                     2, 0, 0, 2, 1, 0};   // strand 2: first point x = 2
  MeshVoxel source;
  VoxelBuilder()
      .add(CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHF_PER_VERTEX, points, 3)
      .add(CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS, std::vector<int>{2, 2, 2})
      .add(CH_HAIR_WIDTHS, CH_HAIR_STRANDS, CHF_PER_VERTEX, std::vector<float>(6, 0.25f))
      .add(CH_HAIR_MATERIAL_IDS, 0, CHF_PER_STRAND, std::vector<int>{0, 1, 2})
      .buildInto(source);
  HairVoxelSubdivider cut;
  // Each 2-point strand is one segment, so limit 1 puts every strand in a piece of its own.
  cut.subdivide(&source, 1);  // one segment per piece: three pieces
  ASSERT_EQ(cut.getNumVoxels(), 3);
  for (int p = 0; p < 3; ++p) {
    MeshVoxel* v = cut.getVoxel(p, nullptr);
    ASSERT_EQ(channelCount(*v, CH_HAIR_MATERIAL_IDS), 1);
    // Strand 0 lies left of the middle at x = 1, and strands 1 and 2 go right, so the pieces come
    // in material order 0, 1, 2.
    EXPECT_EQ(*channelData<int>(*v, CH_HAIR_MATERIAL_IDS), p);  // left part first, then the right part's halves
    cut.releaseVoxel(v, nullptr);
  }
  ZkUtils::StaticBox box;
  cut.getVoxelBBox(box, 1);
  // Piece 1 holds strand 1, with points at x = 1 and x = -5, each widened by 0.25: -5.25 to 1.25.
  EXPECT_EQ(box.pmin.x, -5.25f);
  EXPECT_EQ(box.pmax.x, 1.25f);
}
