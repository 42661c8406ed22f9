// Cutting a mesh voxel into pieces of at most a given number of triangles.
//
// The triangles are split recursively at the middle of the longest axis of
// their bounding box (a triangle goes right when its smallest coordinate on
// the axis is at or above the middle) until a range holds at most the limit,
// holds one triangle, or lies more than 50 splits deep. Only a permutation of
// the triangle indices is reordered while splitting; a piece's voxel is built
// when it is asked for (getVoxel) and freed when it is given back, so memory
// stays at the source plus the piece being written.
//
// A piece holds its triangles with their vertices renumbered in source order,
// every per-face, per-vertex, level and whole-voxel channel cut to match, and
// a box widened for velocities and transform motion. Crease edges and corners
// (CH_CREASE_EDGES/WEIGHTS, CH_CORNER_VERTICES/WEIGHTS: vertex pairs or
// vertices of channel 0 with one sharpness each) go with the pieces that
// hold their vertices, renumbered, with their sharpness; a piece that holds
// none has no such channels. Sets blobs and the single values of the frame
// offset and channel 50 go whole into every piece. A channel that cannot be
// cut consistently (an unknown layout, data shorter than its count says,
// indices outside the vertices they index, crease or corner channels whose
// counts do not pair, a crease edge between vertices no triangle joins, a
// corner on a vertex no triangle uses) refuses the voxel with the reason
// (error()) when it holds elements of an id the format defines
// (channel_ids.h); it is left out
// of the pieces when it is empty, when its id is one the format does not
// define, or when it holds a point-cloud level (the point-cloud step builds
// those for the pieces). A voxel whose triangles cannot be placed (an index outside channel 0, no
// usable channel 0) gives no pieces and says why (error()); so does one whose
// triangles the pieces would not carry whole: channel 1 must be cut as the
// triangles (flagged as face indices of level 0) with channel 0 as their
// vertices (flagged per vertex, depending on channel 1), and neither id may
// appear twice. The same holds for the triangles of each multiresolution
// level L (CH_LEVEL_BASE + 64 + L, flagged with level L, 4^L to each
// triangle, with the vertices that depend on them).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/cutting/subdivider_util.h"

namespace ZkUtils {
class ProgressCallback;
}

// One piece of a cut voxel: an inclusive range of the subdivider's element
// order, its box and its voxel (built on request). Copying a piece (when the
// piece table grows) copies the range and box only.
struct SubVoxel {
  int first = 0;
  int last = -1;
  ZkUtils::StaticBox box;
  MeshVoxel voxel;

  SubVoxel() = default;
  SubVoxel(const SubVoxel& other) : first(other.first), last(other.last), box(other.box) {}
  SubVoxel& operator=(const SubVoxel& other) {
    first = other.first;
    last = other.last;
    box = other.box;
    return *this;
  }
};

namespace ZkUtils {

// What the three voxel subdividers share: the piece table and the
// MeshInterface slots that present it.
class SubdividerBase : public MeshInterface {
 public:
  explicit SubdividerBase(ProgressCallback* progress);
  ~SubdividerBase() override;
  SubdividerBase(const SubdividerBase&) = delete;
  SubdividerBase& operator=(const SubdividerBase&) = delete;

  int getNumVoxels() override;
  StaticBox& getVoxelBBox(StaticBox& out, int index) override;
  MeshVoxel* getVoxel(int index, uint64_t* memUsage) override;
  void releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) override;

  const SubVoxel& piece(int index) const { return pieces.data[index]; }
  // Why the last subdivide could not place every element of its voxel in a
  // piece (indices or counts past the points they name, channels missing or
  // too short for the elements); no error when it placed them all, and none
  // for a voxel without elements.
  const ErrorChain& error() const { return error_; }
  // The elements the pieces of the last subdivide hold between them:
  // triangles, hair points or particles (elementsToPlace, voxel_check.h,
  // counts those of the voxel). A range whose box holds no point that is a
  // number (a transform that is not) makes no piece, and its elements none.
  int64_t placedElements() const { return placed; }
  // The callback that subdivide and getVoxel report to (null: none).
  void setProgressCallback(ProgressCallback* callback) { progress = callback; }

 protected:
  virtual void buildSubVoxel(SubVoxel& piece) = 0;
  // Appends the piece {first, last, box} unless the range or box is empty,
  // and reports the progress (elements: of the progress's total); holds:
  // the piece's share of placedElements.
  void addPiece(int first, int last, const StaticBox& box, int elements, int64_t holds);
  // Drops the pieces of an earlier subdivide (and any data they still hold).
  void startOver();
  void readMotion(MeshVoxel* source);
  // Records why the voxel cannot be cut (error()), under the subdivider's name.
  void fail(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);
  // Fails, naming it, when a channel id of `ids` appears more than once in
  // the source: which of them the pieces should carry is unknown. `what`
  // names the elements ("triangles"). True when it failed.
  bool failOnRepeatedIds(const char* what, std::initializer_list<int> ids);
  // Fails, naming it, when the source is an instance (it holds a reference
  // to the voxel whose geometry it shows, channel CH_VOXEL_REFERENCE): the
  // pieces are written under new numbers, so none could keep the link, and
  // what it shows would be lost. True when it failed.
  bool failOnInstance();
  virtual const char* name() const = 0;

  Table<SubVoxel> pieces;  // grows by doubling: most voxels give one piece
  ProgressCallback* progress = nullptr;
  bool hasMotion = false;
  TransformKey key0;
  TransformKey key1;
  bool keysDiffer = false;
  MeshVoxel* source = nullptr;
  int processed = 0;
  int64_t placed = 0;
  ErrorChain error_;
};

class VoxelSubdivider : public SubdividerBase {
 public:
  explicit VoxelSubdivider(ProgressCallback* progress = nullptr);

  uint32_t getVoxelFlags(int index) override;

  // Cuts `source` (borrowed; it must outlive the pieces) into pieces of at
  // most maxFaces triangles.
  void subdivide(MeshVoxel* source, int maxFaces);
  // Frees the triangle order and the remap table once the pieces are written.
  void freeOrder();

 protected:
  void buildSubVoxel(SubVoxel& piece) override;

 private:
  using Box = subdiv::Box;
  // A face channel with the per-vertex channels that it indexes.
  struct FaceGroup {
    int channel = -1;               // index of the face channel in the source
    int shift = 0;                  // 2 x level: 4^level entries per triangle
    int numVertices = 0;            // size of the index space
    std::vector<int> dependents;    // per-vertex channels cut with it
    std::vector<int> levelMaps;     // level map face channels of a map face channel
    std::vector<int> levelMapShift;
    int metric = -1;                // the level metric channel (with channel 1)
  };
  enum Role : uint8_t { OMIT, WHOLE, PER_FACE, FACE_INDICES, PER_VERTEX, LEVEL_MAP_FACES, LEVEL_METRIC };

  const char* name() const override { return "ZkUtils::VoxelSubdivider"; }
  void plan();
  // Records which index of the n triangles lies outside channel 0.
  void failOnIndices(int n);
  // Fails, saying why, when the plan does not cut channel 1 as the
  // triangles with channel 0 as their vertices. True when it failed.
  bool failOnLayout(int n);
  // Fails, saying why, when the triangles of a multiresolution level L (a
  // channel CH_LEVEL_BASE + 64 + L) would not all be carried: the plan must
  // cut the channel as face indices of level L, 4^L entries to each of the n
  // triangles, with the vertices that depend on it; with no triangles (n is
  // 0) a level must hold none. True when it failed.
  bool failOnLevelLayout(int n);
  // Fails, saying why, when the plan leaves out a channel that holds
  // elements of an id the format defines (subdiv::mayBeLeftOut). True when
  // it failed.
  bool failOnChannelsLeftOut(int n);
  // Fails, saying why, when a crease edge or corner would go with no piece
  // whatever the cut: a piece carries a crease edge when it holds both its
  // vertices and a corner when it holds its vertex, so an edge must join two
  // vertices that one of the n triangles joins and a corner name a vertex a
  // triangle uses. True when it failed.
  bool failOnSharpnessLeftOut(int n);
  bool checkIndices(const MeshChannel& faces, int64_t entries, int numVertices) const;
  void split(int first, int last, int depth, Box box);
  template <bool withLevels>
  int partition(int first, int last, int axis, float mid, Box& left, Box& right);
  bool checkFacesAndBox(int n, Box& box) const;
  void addLevels(Box& box, int face) const;
  void pieceBox(int first, int last, const Box& splitBox, StaticBox& out) const;
  void fillGroup(const FaceGroup& g, const SubVoxel& piece, MeshChannel* out);
  // The crease edges and corners whose vertices the piece holds (remap of
  // channel 0 set), renumbered.
  void fillSharpness(MeshChannel* out) const;

  MeshChannel* vertices = nullptr;
  MeshChannel* faces = nullptr;
  MeshChannel* velocities = nullptr;
  int maxFaces = 0;
  int numFaces = 0;
  // Levels 1, 2, ... whose vertices take part in the split boxes.
  std::vector<const int*> levelFaces;
  std::vector<const float*> levelVertices;
  std::vector<int> faceOrder;

  // How each source channel is carried into a piece.
  std::vector<Role> roles;
  std::vector<int> perFaceMultiplier;
  std::vector<FaceGroup> groups;
  // Source indices of the crease edge and weight channels, of the corner
  // vertex and weight channels; -1 when not carried.
  int creaseChannels[2] = {-1, -1};
  int cornerChannels[2] = {-1, -1};

  // Vertex remap shared by all pieces: -1 everywhere between pieces; a piece
  // resets only the entries it touched.
  std::vector<int> remap;
  std::vector<int> touched;
};

}  // namespace ZkUtils
