// Cutting mesh voxels: the pieces together hold exactly the source's
// triangles with all their per-face, per-vertex, map and level data; each
// piece respects the limit and its box holds its geometry; a channel of an id
// the format defines that cannot be cut refuses the voxel, one of another id
// is left out rather than carried without data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/meshfile/cut_test_util.h"
#include "foundation/threads/recording_progress.h"
#include "meshfile/cutting/mesh_subdivider.h"

using ZkUtils::VoxelSubdivider;
using cuttest::channelCount;
using cuttest::channelData;
using cuttest::VoxelBuilder;

namespace {

constexpr int kLevelFaces = CH_LEVEL_BASE + 64 + 1;      // 30065
constexpr int kLevelVertices = CH_LEVEL_BASE + 1;        // 30001
constexpr int kLevelFaceInfo = CH_LEVEL_BASE + 256 + 1;  // 30257
constexpr int kLevelMapFaces = CH_LEVEL_BASE + 640 + 1;  // 30641: map 0, level 1

// A wavy n x n grid of 2n^2 triangles with velocities, corner normals, face
// infos, a map channel numbered backwards, one multiresolution level (its own
// vertices, face infos and map faces), the level metric and an object id.
void makeGrid(MeshVoxel& voxel, int n) {
  const int side = n + 1;
  const int V = side * side;
  std::vector<float> pos, vel, map;
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      pos.insert(pos.end(), {float(i), float(j), 0.3f * std::sin(0.7f * i) * std::cos(0.4f * j)});
      vel.insert(vel.end(), {0.01f * i, -0.02f * j, 0.5f});
    }
  for (int v = V - 1; v >= 0; --v) map.insert(map.end(), {float(v % side) / n, float(v / side) / n, 0});
  std::vector<int> faces, mapFaces, normalFaces, levelFaces, levelMapFaces, info, levelInfo;
  std::vector<float> normals, levelVerts, metric;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int a = j * side + i, b = a + 1, c = a + side, d = c + 1;
      const int tris[2][3] = {{a, b, d}, {a, d, c}};
      for (const auto& t : tris) {
        const int f = int(faces.size()) / 3;
        faces.insert(faces.end(), {t[0], t[1], t[2]});
        mapFaces.insert(mapFaces.end(), {V - 1 - t[0], V - 1 - t[1], V - 1 - t[2]});
        for (int k = 0; k < 3; ++k) {
          normalFaces.push_back(3 * f + k);
          normals.insert(normals.end(), {0.1f * k, 0.2f, float(f)});
        }
        info.insert(info.end(), {0, 7, f});
        // Level 1: corners and edge midpoints, four sub-triangles.
        const int base = int(levelVerts.size()) / 3;
        float p[6][3];
        for (int k = 0; k < 3; ++k)
          for (int e = 0; e < 3; ++e) p[k][e] = pos[3 * size_t(t[k]) + e];
        for (int k = 0; k < 3; ++k)
          for (int e = 0; e < 3; ++e) p[3 + k][e] = 0.5f * (p[k][e] + p[(k + 1) % 3][e]) + 0.01f * e;
        for (auto& q : p) levelVerts.insert(levelVerts.end(), {q[0], q[1], q[2]});
        const int sub[4][3] = {{0, 3, 5}, {3, 1, 4}, {5, 4, 2}, {3, 4, 5}};
        for (int s = 0; s < 4; ++s) {
          for (int k = 0; k < 3; ++k) {
            levelFaces.push_back(base + sub[s][k]);
            levelMapFaces.push_back(V - 1 - t[(k + s) % 3]);
          }
          levelInfo.insert(levelInfo.end(), {0, s, 4 * f + s});
        }
      }
    }
  for (int v = 0; v < V; ++v) metric.push_back(0.5f * v);
  VoxelBuilder()
      .add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX | (2u << 26), pos, 3)
      .add(CH_FACES, 0, CHF_FACE_INDICES, faces, 3)
      .add(CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX, normals, 3)
      .add(CH_NORMAL_FACES, 0, CHF_FACE_INDICES, normalFaces, 3)
      .add(CH_FACE_INFO, 0, CHF_PER_FACE, info, 3)
      .add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, vel, 3)
      .add(CH_OBJECT_ID, 0, CHF_WHOLE, std::vector<int>{42})
      .add(CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, map, 3)
      .add(CH_MAP_FACES, 0, CHF_FACE_INDICES, mapFaces, 3)
      .add(CH_LEVEL_BASE, 0, 0, metric)
      .add(kLevelVertices, kLevelFaces, CHF_PER_VERTEX, levelVerts, 3)
      .add(kLevelFaces, 0, CHF_FACE_INDICES | (1u << 26), levelFaces, 3)
      .add(kLevelFaceInfo, 0, CHF_PER_FACE | (1u << 26), levelInfo, 3)
      .add(kLevelMapFaces, 0, CHF_FACE_INDICES | (1u << 26), levelMapFaces, 3)
      .buildInto(voxel);
}

using Record = std::vector<double>;

void put3(Record& r, const float* p) { r.insert(r.end(), {p[0], p[1], p[2]}); }

// Every triangle of a voxel as plain values: its corners, velocities,
// normals, face info, map coordinates, and per sub-triangle of level 1 the
// corners, face info and map coordinates; then the level metric per corner.
std::vector<Record> deindex(const MeshVoxel& v) {
  const float* pos = channelData<float>(v, CH_VERTICES);
  const float* vel = channelData<float>(v, CH_VELOCITIES);
  const float* nrm = channelData<float>(v, CH_NORMALS);
  const float* map = channelData<float>(v, CH_MAP_VERTICES);
  const float* lv = channelData<float>(v, kLevelVertices);
  const float* metric = channelData<float>(v, CH_LEVEL_BASE);
  const int* faces = channelData<int>(v, CH_FACES);
  const int* nf = channelData<int>(v, CH_NORMAL_FACES);
  const int* mf = channelData<int>(v, CH_MAP_FACES);
  const int* info = channelData<int>(v, CH_FACE_INFO);
  const int* lf = channelData<int>(v, kLevelFaces);
  const int* linfo = channelData<int>(v, kLevelFaceInfo);
  const int* lmf = channelData<int>(v, kLevelMapFaces);
  std::vector<Record> out;
  const int F = channelCount(v, CH_FACES);
  for (int f = 0; f < F; ++f) {
    Record r;
    for (int k = 0; k < 3; ++k) {
      const int vi = faces[3 * f + k];
      put3(r, pos + 3 * vi);
      put3(r, vel + 3 * vi);
      put3(r, nrm + 3 * nf[3 * f + k]);
      put3(r, map + 3 * mf[3 * f + k]);
      r.push_back(metric[vi]);
      r.push_back(info[3 * f + k]);
    }
    for (int s = 0; s < 4; ++s)
      for (int k = 0; k < 3; ++k) {
        put3(r, lv + 3 * lf[3 * (4 * f + s) + k]);
        put3(r, map + 3 * lmf[3 * (4 * f + s) + k]);
        r.push_back(linfo[3 * (4 * f + s) + k]);
      }
    out.push_back(r);
  }
  return out;
}

bool boxHolds(const ZkUtils::StaticBox& b, const float* p) {
  return p[0] >= b.pmin.x && p[0] <= b.pmax.x && p[1] >= b.pmin.y && p[1] <= b.pmax.y && p[2] >= b.pmin.z &&
         p[2] <= b.pmax.z;
}

// Whether a split of the piece's triangles by the middle of the longest axis
// of their box (base and level vertices) would put some on each side; a piece
// over the limit must be one that cannot be split that way (it then stays
// whole down to the depth limit).
bool separable(const MeshVoxel& v) {
  float lo[3] = {1e20f, 1e20f, 1e20f}, hi[3] = {-1e20f, -1e20f, -1e20f};
  auto take = [&](const float* p, int n) {
    for (int i = 0; i < n; ++i)
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], p[3 * i + a]);
        hi[a] = std::max(hi[a], p[3 * i + a]);
      }
  };
  const float* pos = channelData<float>(v, CH_VERTICES);
  take(pos, channelCount(v, CH_VERTICES));
  take(channelData<float>(v, kLevelVertices), channelCount(v, kLevelVertices));
  int axis = hi[1] - lo[1] > hi[0] - lo[0] ? 1 : 0;
  if (hi[2] - lo[2] > hi[axis] - lo[axis]) axis = 2;
  const float mid = (lo[axis] + hi[axis]) * 0.5f;
  const int* faces = channelData<int>(v, CH_FACES);
  int right = 0;
  const int F = channelCount(v, CH_FACES);
  for (int f = 0; f < F; ++f) {
    float m = pos[3 * faces[3 * f] + axis];
    for (int k = 1; k < 3; ++k) m = std::min(m, pos[3 * faces[3 * f + k] + axis]);
    right += m >= mid;
  }
  return right > 0 && right < F;
}

}  // namespace

TEST(MeshSubdivider, PiecesHoldExactlyTheSourceTrianglesWithinTheLimit) {
  MeshVoxel source;
  makeGrid(source, 12);  // 288 triangles
  std::vector<Record> expected = deindex(source);
  std::sort(expected.begin(), expected.end());
  const std::vector<int> sourceIds = [&] {
    std::vector<int> ids;
    for (int i = 0; i < source.numChannels; ++i) ids.push_back(source.channels[i].id);
    return ids;
  }();

  struct Case {
    int limit;
    int minPieces;
    int maxPieces;
  };
  for (const Case& c : {Case{1, 50, 288}, Case{7, 30, 288}, Case{100, 3, 20}, Case{288, 1, 1}, Case{287, 2, 8},
                        Case{1000000, 1, 1}}) {
    SCOPED_TRACE(c.limit);
    VoxelSubdivider cut;
    cut.subdivide(&source, c.limit);
    const int pieces = cut.getNumVoxels();
    EXPECT_GE(pieces, c.minPieces);
    EXPECT_LE(pieces, c.maxPieces);
    std::vector<Record> got;
    for (int p = 0; p < pieces; ++p) {
      EXPECT_EQ(cut.getVoxelFlags(p), uint32_t(VF_MESH));
      MeshVoxel* v = cut.getVoxel(p, nullptr);
      ASSERT_NE(v, nullptr);
      std::vector<int> ids;
      for (int i = 0; i < v->numChannels; ++i) {
        ids.push_back(v->channels[i].id);
        EXPECT_TRUE(v->channels[i].data != nullptr || v->channels[i].numElements == 0);
      }
      EXPECT_EQ(ids, sourceIds);
      const int F = channelCount(*v, CH_FACES);
      EXPECT_TRUE(F <= c.limit || F == 1 || !separable(*v)) << F;
      EXPECT_EQ(channelCount(*v, kLevelFaces), 4 * F);
      EXPECT_EQ(channelCount(*v, kLevelFaceInfo), 4 * F);
      EXPECT_EQ(*channelData<int>(*v, CH_OBJECT_ID), 42);
      // Vertices are renumbered in source order: the metric (half the
      // source index) rises.
      const float* metric = channelData<float>(*v, CH_LEVEL_BASE);
      const int K = channelCount(*v, CH_VERTICES);
      EXPECT_EQ(channelCount(*v, CH_LEVEL_BASE), K);
      for (int k = 1; k < K; ++k) EXPECT_LT(metric[k - 1], metric[k]);
      // The box holds every vertex, moved or not, and the level vertices.
      ZkUtils::StaticBox box;
      cut.getVoxelBBox(box, p);
      const float* pos = channelData<float>(*v, CH_VERTICES);
      const float* vel = channelData<float>(*v, CH_VELOCITIES);
      for (int k = 0; k < K; ++k) {
        const float moved[3] = {pos[3 * k] + vel[3 * k], pos[3 * k + 1] + vel[3 * k + 1], pos[3 * k + 2] + vel[3 * k + 2]};
        EXPECT_TRUE(boxHolds(box, pos + 3 * k));
        EXPECT_TRUE(boxHolds(box, moved));
      }
      const float* lv = channelData<float>(*v, kLevelVertices);
      for (int k = 0; k < channelCount(*v, kLevelVertices); ++k) EXPECT_TRUE(boxHolds(box, lv + 3 * k));
      std::vector<Record> part = deindex(*v);
      got.insert(got.end(), part.begin(), part.end());
      cut.releaseVoxel(v, nullptr);
      EXPECT_EQ(v->numChannels, 0);
    }
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == expected) << got.size() << " triangles in pieces, " << expected.size() << " in source";
    cut.freeOrder();
  }
}

// Splits go at the middle of the longest axis; a triangle whose smallest
// coordinate is exactly the middle goes right; x wins ties.
TEST(MeshSubdivider, SplitRuleAndDepthLimit) {
  struct Case {
    const char* what;
    std::vector<float> pos;  // triangles of three corners each
    int limit;
    std::vector<int> piecesSizes;
  };
  // Two triangles side by side along x (extent 4), equal extent in y: split on
  // x at 2.0; the second triangle starts exactly at 2.0 and goes right.
  const std::vector<float> pair = {0, 0, 0, 1, 0, 0, 0, 4, 0, /**/ 2, 0, 0, 4, 0, 0, 2, 4, 0};
  std::vector<float> same;
  for (int i = 0; i < 20; ++i) same.insert(same.end(), {1, 1, 1, 2, 1, 1, 1, 2, 1});
  // Point triangles at x = 0 and x = 4^-k, k = 0 .. 59: each split peels off
  // the largest one, one level deeper each time, until the depth limit: the
  // splits at depths 0 .. 50 give 51 single pieces, and what is left below
  // 4^-50 (x = 0 and k = 51 .. 59) stays one piece of 10.
  std::vector<float> deep = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 60; ++k) {
    const float x = std::ldexp(1.0f, -2 * k);
    deep.insert(deep.end(), {x, 0, 0, x, 0, 0, x, 0, 0});
  }
  std::vector<int> deepSizes(52, 1);
  deepSizes[0] = 10;  // the deepest piece comes first
  for (const Case& c : {Case{"two triangles, limit 1", pair, 1, {1, 1}},
                        Case{"two triangles, limit 2", pair, 2, {2}},
                        Case{"twenty coincident triangles never separate", same, 3, {20}},
                        Case{"splits stop below depth 50", deep, 1, deepSizes}}) {
    SCOPED_TRACE(c.what);
    MeshVoxel source;
    std::vector<int> faces;
    for (size_t i = 0; i < c.pos.size() / 3; ++i) faces.push_back(int(i));
    VoxelBuilder()
        .add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, c.pos, 3)
        .add(CH_FACES, 0, CHF_FACE_INDICES, faces, 3)
        .buildInto(source);
    VoxelSubdivider cut;
    cut.subdivide(&source, c.limit);
    std::vector<int> sizes;
    for (int p = 0; p < cut.getNumVoxels(); ++p) sizes.push_back(cut.piece(p).last - cut.piece(p).first + 1);
    EXPECT_EQ(sizes, c.piecesSizes);
    if (c.pos == pair && c.limit == 1) {
      MeshVoxel* right = cut.getVoxel(1, nullptr);
      EXPECT_EQ(channelData<float>(*right, CH_VERTICES)[0], 2.0f);
      cut.releaseVoxel(right, nullptr);
    }
  }
}

// A channel of an id the format defines that cannot be cut refuses the
// voxel, saying why, as faces that index outside their vertices do; a
// channel of an id it does not define, an empty one or a point-cloud level
// is left out of the pieces; whole values (a sets blob, a frame offset
// without flags) go into every piece.
TEST(MeshSubdivider, ChannelsThatCannotBeCutRefuseTheVoxelUnlessUndefined) {
  // Two triangles near the origin and one far off in x: limit 2 gives
  // pieces of 2 and 1 triangles.
  const std::vector<float> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 5, 5, 5, 6, 5, 5, 5, 6, 5};
  const std::vector<int> faces = {0, 1, 2, 1, 3, 2, 4, 5, 6};
  struct Case {
    const char* what;
    void (*extra)(VoxelBuilder&);
    std::vector<int> faces;
    bool pieces;
    std::vector<int> keptIds;
    const char* error = nullptr;  // why there are no pieces
  };
  const Case cases[] = {
      {"velocities shorter than the vertices", [](VoxelBuilder& b) {
         b.add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, std::vector<float>{1, 1, 1, 1, 1, 1}, 3);
       }, faces, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (channel 7 holds 2 elements, fewer than the 7 "
       "vertices channel 1 indexes)"},
      {"per-vertex channel without data", [](VoxelBuilder& b) {
         b.addHeader(CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX, 12, 7);
         b.add(CH_NORMAL_FACES, 0, CHF_FACE_INDICES, std::vector<int>{0, 1, 2, 1, 3, 2, 4, 5, 6}, 3);
       }, faces, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (channel 4 has no data)"},
      {"crease weights without their edges", [](VoxelBuilder& b) {
         b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>{1, 2});
       }, faces, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (channel 41 does not make pairs with channel 40 "
       "(2 and 0 elements))"},
      {"a crease edge between vertices no triangle joins", [](VoxelBuilder& b) {
         b.add(CH_CREASE_EDGES, 0, 0, std::vector<int>{0, 1, 2, 4});
         b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>{1, 2});
       }, faces, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (crease edge 1 of channel 40 joins vertices 2 and "
       "4, which no triangle joins: no piece would carry it)"},
      {"a corner on a vertex no triangle uses", [](VoxelBuilder& b) {
         b.add(CH_CORNER_VERTICES, 0, 0, std::vector<int>{6});
         b.add(CH_CORNER_WEIGHTS, 0, 0, std::vector<float>{1});
       }, {0, 1, 2, 1, 3, 2, 4, 5, 5}, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (corner 0 of channel 42 names vertex 6, which no "
       "triangle uses: no piece would carry it)"},
      {"crease edges and corners go with the pieces that hold their vertices", [](VoxelBuilder& b) {
         b.add(CH_CREASE_EDGES, 0, 0, std::vector<int>{1, 0, 5, 6});
         b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>{1, 2});
         b.add(CH_CORNER_VERTICES, 0, 0, std::vector<int>{3, 4});
         b.add(CH_CORNER_WEIGHTS, 0, 0, std::vector<float>{1, 2});
       }, faces, true, {CH_VERTICES, CH_FACES, CH_CREASE_EDGES, CH_CREASE_WEIGHTS, CH_CORNER_VERTICES, CH_CORNER_WEIGHTS}},
      {"a crease edge listed twice, once reversed", [](VoxelBuilder& b) {
         b.add(CH_CREASE_EDGES, 0, 0, std::vector<int>{1, 0, 5, 6, 0, 1});
         b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>{1, 2, 3});
       }, faces, true, {CH_VERTICES, CH_FACES, CH_CREASE_EDGES, CH_CREASE_WEIGHTS}},
      {"face info shorter than the faces", [](VoxelBuilder& b) {
         b.add(CH_FACE_INFO, 0, CHF_PER_FACE, std::vector<int>{0, 0, 0}, 3);
       }, faces, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (channel 6 holds 1 elements, not 3 for the 3 "
       "triangles)"},
      {"map faces beyond the map vertices", [](VoxelBuilder& b) {
         b.add(CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, std::vector<float>{0, 0, 0, 1, 1, 1}, 3);
         b.add(CH_MAP_FACES, 0, CHF_FACE_INDICES, std::vector<int>{0, 1, 0, 1, 0, 2, 0, 0, 0}, 3);
       }, faces, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (channel 2000 has an index outside the 2 "
       "vertices of channel 1000)"},
      {"n-gon starts, which index polygons the voxel no longer has", [](VoxelBuilder& b) {
         b.add(CH_NGON_STARTS, 0, 0, std::vector<int>{0});
       }, faces, false, {},
       "[ZkUtils::VoxelSubdivider] the 3 triangles cannot be cut (channel 44 has flags 0x0, of no layout the cut "
       "carries)"},
      {"a channel of an id the format does not define is left out", [](VoxelBuilder& b) {
         b.add(99, 0, 0, std::vector<float>{1, 2});
       }, faces, true, {CH_VERTICES, CH_FACES}},
      {"an empty channel is left out", [](VoxelBuilder& b) {
         b.addHeader(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, 12, 0);
       }, faces, true, {CH_VERTICES, CH_FACES}},
      {"point-cloud levels are left to the point-cloud step", [](VoxelBuilder& b) {
         b.add(CH_POINT_LEVELS, 0, CHF_POINT_LEVEL_TABLE, std::vector<float>{1, 2, 3, 4, 5, 6, 7});
       }, faces, true, {CH_VERTICES, CH_FACES}},
      {"whole values go into every piece", [](VoxelBuilder& b) {
         b.add(CH_USER_ATTRIBUTES, 0, CHF_WHOLE, std::vector<char>{'a', 0});
         b.add(CH_SETS_DATA, 0, CHF_SETS, std::vector<char>{'s', 0});
         b.add(CH_FRAME_OFFSET, 0, 0, std::vector<float>{2.5f});
       }, faces, true, {CH_VERTICES, CH_FACES, CH_USER_ATTRIBUTES, CH_SETS_DATA, CH_FRAME_OFFSET}},
      {"a vertex index past the vertices", nullptr, {0, 1, 2, 1, 3, 7, 4, 5, 6}, false, {},
       "[ZkUtils::VoxelSubdivider] triangle 1 has vertex index 7, outside the 7 vertices"},
      {"a negative vertex index", nullptr, {0, 1, 2, 1, -1, 2, 4, 5, 6}, false, {},
       "[ZkUtils::VoxelSubdivider] triangle 1 has vertex index -1, outside the 7 vertices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshVoxel source;
    VoxelBuilder b;
    b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, pos, 3).add(CH_FACES, 0, CHF_FACE_INDICES, c.faces, 3);
    if (c.extra) c.extra(b);
    b.buildInto(source);
    VoxelSubdivider cut;
    cut.subdivide(&source, 2);
    if (!c.pieces) {
      EXPECT_EQ(cut.getNumVoxels(), 0);
      EXPECT_STREQ(errorChainToString(cut.error()).cStr(), c.error);
      continue;
    }
    EXPECT_FALSE(cut.error());
    ASSERT_EQ(cut.getNumVoxels(), 2);
    EXPECT_EQ(cut.piece(0).last - cut.piece(0).first + 1, 2);
    for (int p = 0; p < 2; ++p) {
      MeshVoxel* v = cut.getVoxel(p, nullptr);
      std::vector<int> ids;
      for (int i = 0; i < v->numChannels; ++i) {
        ids.push_back(v->channels[i].id);
        EXPECT_TRUE(v->channels[i].data || v->channels[i].numElements == 0);
      }
      EXPECT_EQ(ids, c.keptIds);
      cut.releaseVoxel(v, nullptr);
    }
  }
}

// With transform keys the box holds the vertices under key 0, and under key 1
// when the keys differ (or when velocities move them).
TEST(MeshSubdivider, MotionWidensTheBox) {
  const std::vector<float> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  struct Case {
    TransformKey k0, k1;
    bool velocities;
    float minX, maxX, maxZ;
  };
  const Case cases[] = {
      {cuttest::makeKey(2, 10, 0, 0), cuttest::makeKey(2, 10, 0, 0), false, 10, 12, 0},
      {cuttest::makeKey(1, 0, 0, 0), cuttest::makeKey(1, 5, 0, 0), false, 0, 6, 0},
      {cuttest::makeKey(1, 0, 0, 0), cuttest::makeKey(1, 0, 0, 0), true, 0, 1, 3},
  };
  for (const Case& c : cases) {
    MeshVoxel source;
    VoxelBuilder b;
    b.add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, pos, 3)
        .add(CH_FACES, 0, CHF_FACE_INDICES, std::vector<int>{0, 1, 2}, 3)
        .add(CH_TRANSFORMS, 0, CHF_WHOLE, std::vector<TransformKey>{c.k0, c.k1});
    if (c.velocities) b.add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, std::vector<float>{0, 0, 3, 0, 0, 3, 0, 0, 3}, 3);
    b.buildInto(source);
    VoxelSubdivider cut;
    cut.subdivide(&source, 10);
    ASSERT_EQ(cut.getNumVoxels(), 1);
    ZkUtils::StaticBox box;
    cut.getVoxelBBox(box, 0);
    EXPECT_EQ(box.pmin.x, c.minX);
    EXPECT_EQ(box.pmax.x, c.maxX);
    EXPECT_EQ(box.pmax.z, c.maxZ);
    MeshVoxel* v = cut.getVoxel(0, nullptr);
    EXPECT_EQ(channelCount(*v, CH_TRANSFORMS), 2);
    cut.releaseVoxel(v, nullptr);
  }
}

TEST(MeshSubdivider, VoxelWithoutFacesGivesNoPieces) {
  MeshVoxel source;
  VoxelBuilder().add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, std::vector<float>{0, 0, 0}, 3).buildInto(source);
  VoxelSubdivider cut;
  cut.subdivide(&source, 10);
  EXPECT_EQ(cut.getNumVoxels(), 0);
  EXPECT_EQ(cut.getVoxel(0, nullptr), nullptr);
  EXPECT_FALSE(cut.error());  // nothing to place is no error
}

// Progress counts triangles placed while splitting, then the piece being
// built; hair counts strands.
TEST(MeshSubdivider, ReportsProgress) {
  MeshVoxel source;
  makeGrid(source, 4);  // 32 triangles
  ZkUtils::RecordingProgress progress;
  VoxelSubdivider cut(&progress);
  cut.subdivide(&source, 5);
  EXPECT_EQ(progress.totals, std::vector<int>{32});
  ASSERT_EQ(progress.positions.size(), size_t(cut.getNumVoxels()));
  int placed = 0;
  for (int p = 0; p < cut.getNumVoxels(); ++p) {
    placed += cut.piece(p).last - cut.piece(p).first + 1;
    EXPECT_EQ(progress.positions[size_t(p)], placed);
  }
  EXPECT_EQ(placed, 32);
  progress.positions.clear();
  cut.releaseVoxel(cut.getVoxel(2, nullptr), nullptr);
  EXPECT_EQ(progress.positions, std::vector<int>{2});
}

// A second subdivide starts over with the new source; a piece asked for after
// the order was freed comes back without channels instead of reading it.
TEST(MeshSubdivider, SecondCutAndPiecesAfterFreeOrder) {
  MeshVoxel big, small;
  makeGrid(big, 6);    // 72 triangles
  makeGrid(small, 2);  // 8 triangles
  VoxelSubdivider cut;
  cut.subdivide(&big, 10);
  ASSERT_GT(cut.getNumVoxels(), 4);
  MeshVoxel* held = cut.getVoxel(0, nullptr);  // built and never given back
  EXPECT_GT(held->numChannels, 0);
  cut.subdivide(&small, 100);
  ASSERT_EQ(cut.getNumVoxels(), 1);
  EXPECT_EQ(held->numChannels, 0);
  MeshVoxel* v = cut.getVoxel(0, nullptr);
  EXPECT_EQ(channelCount(*v, CH_FACES), 8);
  cut.releaseVoxel(v, nullptr);
  cut.freeOrder();
  v = cut.getVoxel(0, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->numChannels, 0);
}

namespace {

struct RefPiece {
  std::vector<int> faces;  // source triangles in piece order
  float lo[3], hi[3];
};

// The cut as its rule reads, with every box gathered afresh from its range:
// base and level-1 corners, a split at the middle of the longest axis, a
// triangle going right (swapped with the end) when its smallest coordinate
// on the axis is at or above the middle, the left part first; a piece box
// widened by the moved corners.
void referenceSplit(const MeshVoxel& v, std::vector<int>& order, int first, int last, int depth, int limit,
                    std::vector<RefPiece>& out) {
  const float* pos = channelData<float>(v, CH_VERTICES);
  const int* faces = channelData<int>(v, CH_FACES);
  const float* vel = channelData<float>(v, CH_VELOCITIES);
  const float* lv = channelData<float>(v, kLevelVertices);
  const int* lf = channelData<int>(v, kLevelFaces);
  for (;; ++depth) {
    float lo[3] = {1e20f, 1e20f, 1e20f}, hi[3] = {-1e20f, -1e20f, -1e20f};
    auto take = [&](const float* p) {
      for (int a = 0; a < 3; ++a) {
        if (p[a] < lo[a]) lo[a] = p[a];
        if (p[a] > hi[a]) hi[a] = p[a];
      }
    };
    for (int k = first; k <= last; ++k)
      for (int c = 0; c < 3; ++c) take(pos + 3 * faces[3 * order[k] + c]);
    if (lf)
      for (int k = first; k <= last; ++k)
        for (int c = 0; c < 12; ++c) take(lv + 3 * lf[12 * order[k] + c]);
    if (first >= last || last - first + 1 <= limit || depth > 50) {
      if (first > last) return;
      RefPiece piece;
      for (int k = first; k <= last; ++k) {
        piece.faces.push_back(order[k]);
        for (int c = 0; c < 3 && vel; ++c) {
          const int vi = faces[3 * order[k] + c];
          const float moved[3] = {pos[3 * vi] + vel[3 * vi], pos[3 * vi + 1] + vel[3 * vi + 1], pos[3 * vi + 2] + vel[3 * vi + 2]};
          take(moved);
        }
      }
      std::copy(lo, lo + 3, piece.lo);
      std::copy(hi, hi + 3, piece.hi);
      out.push_back(piece);
      return;
    }
    int axis = std::fabs(hi[1] - lo[1]) > std::fabs(hi[0] - lo[0]) ? 1 : 0;
    if (std::fabs(hi[2] - lo[2]) > std::fabs(hi[axis] - lo[axis])) axis = 2;
    const float mid = (lo[axis] + hi[axis]) * 0.5f;
    int i = first, k = last;
    while (i <= k) {
      const int* t = faces + 3 * order[i];
      const float smallest = std::min({pos[3 * t[0] + axis], pos[3 * t[1] + axis], pos[3 * t[2] + axis]});
      if (smallest >= mid)
        std::swap(order[i], order[k--]);
      else
        ++i;
    }
    referenceSplit(v, order, first, i - 1, depth + 1, limit, out);
    first = k + 1;
  }
}

// A soup of triangles between random vertices, with velocities; face info
// word 2 is the triangle's index, as in makeGrid.
void makeSoup(MeshVoxel& voxel, int numVertices, int numFaces) {
  unsigned seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 100000;
  };
  std::vector<float> pos, vel;
  for (int i = 0; i < numVertices; ++i) {
    pos.insert(pos.end(), {0.0001f * rnd(), 0.0002f * rnd(), 0.00005f * rnd()});
    vel.insert(vel.end(), {0.00001f * rnd(), 0, -0.00001f * rnd()});
  }
  std::vector<int> faces, info;
  for (int f = 0; f < numFaces; ++f) {
    faces.insert(faces.end(), {int(rnd() % numVertices), int(rnd() % numVertices), int(rnd() % numVertices)});
    info.insert(info.end(), {0, 0, f});
  }
  VoxelBuilder()
      .add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX, pos, 3)
      .add(CH_FACES, 0, CHF_FACE_INDICES, faces, 3)
      .add(CH_FACE_INFO, 0, CHF_PER_FACE, info, 3)
      .add(CH_VELOCITIES, CH_FACES, CHF_PER_VERTEX, vel, 3)
      .buildInto(voxel);
}

}  // namespace

// The pieces come in the order of the rule, each with the triangles of its
// range in order and the box of the rule, bit for bit.
TEST(MeshSubdivider, PiecesFollowTheSplitRuleExactly) {
  MeshVoxel grid, soup;
  makeGrid(grid, 10);     // 200 triangles with a level
  makeSoup(soup, 150, 600);
  struct Case {
    const char* what;
    const MeshVoxel* source;
    int limit;
  };
  for (const Case& c : {Case{"grid, limit 7", &grid, 7}, Case{"grid, limit 40", &grid, 40},
                        Case{"soup, limit 1", &soup, 1}, Case{"soup, limit 9", &soup, 9},
                        Case{"soup, limit 100", &soup, 100}}) {
    SCOPED_TRACE(c.what);
    std::vector<int> order(size_t(channelCount(*c.source, CH_FACES)));
    for (size_t f = 0; f < order.size(); ++f) order[f] = int(f);
    std::vector<RefPiece> want;
    referenceSplit(*c.source, order, 0, int(order.size()) - 1, 0, c.limit, want);
    VoxelSubdivider cut;
    cut.subdivide(const_cast<MeshVoxel*>(c.source), c.limit);
    ASSERT_EQ(cut.getNumVoxels(), int(want.size()));
    for (int p = 0; p < cut.getNumVoxels(); ++p) {
      MeshVoxel* v = cut.getVoxel(p, nullptr);
      const int* info = channelData<int>(*v, CH_FACE_INFO);
      std::vector<int> faces;
      for (int f = 0; f < channelCount(*v, CH_FACES); ++f) faces.push_back(info[3 * f + 2]);
      EXPECT_EQ(faces, want[size_t(p)].faces) << "piece " << p;
      ZkUtils::StaticBox box;
      cut.getVoxelBBox(box, p);
      const float got[6] = {box.pmin.x, box.pmin.y, box.pmin.z, box.pmax.x, box.pmax.y, box.pmax.z};
      const RefPiece& r = want[size_t(p)];
      const float ref[6] = {r.lo[0], r.lo[1], r.lo[2], r.hi[0], r.hi[1], r.hi[2]};
      EXPECT_EQ(std::memcmp(got, ref, sizeof got), 0) << "piece " << p;
      cut.releaseVoxel(v, nullptr);
    }
  }
}

// Channel 1 whose flags claim a level would need four entries per triangle:
// its triangles cannot be carried into pieces, so the voxel gives none and
// says why, and nothing is read past its end.
TEST(MeshSubdivider, FacesClaimingALevelAreNotCut) {
  MeshVoxel source;
  VoxelBuilder()
      .add(CH_VERTICES, CH_FACES, CHF_PER_VERTEX,
           std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5, 6, 5, 5, 5, 6, 5}, 3)
      .add(CH_FACES, 0, CHF_FACE_INDICES | (1u << 26), std::vector<int>{0, 1, 2, 3, 4, 5}, 3)
      .add(CH_OBJECT_ID, 0, CHF_WHOLE, std::vector<int>{9})
      .buildInto(source);
  VoxelSubdivider cut;
  cut.subdivide(&source, 1);
  EXPECT_EQ(cut.getNumVoxels(), 0);
  EXPECT_STREQ(errorChainToString(cut.error()).cStr(),
               "[ZkUtils::VoxelSubdivider] the 2 triangles cannot be cut (channel 1 claims level 1 in its flags)");
}
