// Cutting hair and particle voxels into pieces, the way VoxelSubdivider cuts
// meshes: recursive splits at the middle of the longest box axis until a
// piece holds at most the limit (hair: segments, particles: particles), holds
// one element or lies more than 50 splits deep.
//
// Hair strands are placed by their first point and always kept whole (a
// strand without points counts no segments and goes left); a piece box holds
// every point of its strands (and of their motion), widened by the largest
// width times the motion's scale. A hair voxel without usable
// widths pads by 0. Channels that cannot be cut consistently (short data, an
// unknown layout) refuse the voxel with the reason when they hold elements of
// an id the format defines, and are left out of the pieces otherwise (as
// mesh_subdivider.h says). Strand counts that are negative,
// run past the points or cover fewer points than channel 14 holds, and
// particles without positions or widths that can be read, give no pieces and
// say why (error()); so do elements the pieces would not carry whole: hair
// points must be flagged per vertex and depend on the strand counts (neither
// flagged whole-voxel or per strand), particle positions must be flagged per
// particle, and none of channels 14, 15 and 30 may appear twice.
#pragma once

#include <cstdint>
#include <vector>

#include "meshfile/cutting/mesh_subdivider.h"

namespace ZkUtils {

class HairVoxelSubdivider : public SubdividerBase {
 public:
  explicit HairVoxelSubdivider(ProgressCallback* progress = nullptr);

  uint32_t getVoxelFlags(int index) override;

  void subdivide(MeshVoxel* source, int maxSegments);
  // Frees the strand order and the first-point table.
  void freeOrder();

 protected:
  void buildSubVoxel(SubVoxel& piece) override;

 private:
  const char* name() const override { return "ZkUtils::HairVoxelSubdivider"; }
  void split(int first, int last, int depth);

  MeshChannel* points = nullptr;
  MeshChannel* strands = nullptr;
  MeshChannel* widths = nullptr;      // null when missing or too short
  MeshChannel* velocities = nullptr;  // null when missing or too short
  int maxSegments = 0;
  float scale = 1.0f;
  std::vector<int> strandOrder;
  std::vector<int> firstPoint;
};

class ParticleVoxelSubdivider : public SubdividerBase {
 public:
  explicit ParticleVoxelSubdivider(ProgressCallback* progress = nullptr);

  uint32_t getVoxelFlags(int index) override;

  void subdivide(MeshVoxel* source, int maxParticles);
  // Frees the particle order.
  void freeOrder();

 protected:
  void buildSubVoxel(SubVoxel& piece) override;

 private:
  const char* name() const override { return "ZkUtils::ParticleVoxelSubdivider"; }
  void split(int first, int last, int depth);

  MeshChannel* positions = nullptr;
  MeshChannel* widths = nullptr;
  MeshChannel* velocities = nullptr;  // null when missing or too short
  bool usable = false;
  int maxParticles = 0;
  float scale = 1.0f;
  std::vector<int> particleOrder;
};

// Largest length of the six matrix columns of the two keys (key0 column 0,
// key1 column 0, key0 column 1, ...); a first length that is not a number
// counts as 0.
float motionScale(const TransformKey& key0, const TransformKey& key1);

}  // namespace ZkUtils
