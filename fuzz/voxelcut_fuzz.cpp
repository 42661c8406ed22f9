// Fuzz target over the object-info and sets blob parsers and the mesh, hair
// and particle voxel subdividers. Blobs come straight from the input; voxels
// are built from it channel by channel (ids, dependencies, flags, level
// numbers, sizes and contents all chosen by the input), cut at a small limit,
// and every piece is built and checked: no channel with elements and no data,
// and every triangle index of a piece within its vertices. Any crash or
// sanitizer report is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meshfile/cutting/hair_particle_subdivider.h"
#include "meshfile/cutting/mesh_subdivider.h"
#include "meshfile/format/meshsets.h"
#include "meshfile/format/objectinfo.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const uint16_t kIds[] = {0,  1,  4,  5,  6,  7,  9,  13,  14,    15,    16,    17,    19,    21,   30,
                         31, 32, 35, 47, 48, 1000, 1001, 2000, 2001, 30000, 30001, 30065, 30129, 30193,
                         30257, 30641, 30002, 30066, 30642};
const uint32_t kLayouts[] = {CHF_PER_VERTEX,   CHF_FACE_INDICES, CHF_WHOLE,         CHF_PER_FACE,
                             CHF_PER_STRAND,   CHF_STRAND_COUNTS, CHF_PER_PARTICLE, 0};
const int kElementSizes[] = {0, 1, 4, 12, 64};

void buildVoxel(FuzzedDataProvider& in, MeshVoxel& voxel) {
  const int n = in.ConsumeIntegralInRange(0, 12);
  voxel.channels = n > 0 ? new MeshChannel[size_t(n)] : nullptr;
  voxel.numChannels = n;
  for (int i = 0; i < n; ++i) {
    const uint16_t id = in.ConsumeBool() ? in.PickValueInArray(kIds) : in.ConsumeIntegral<uint16_t>();
    const uint16_t dep = in.ConsumeBool() ? in.PickValueInArray(kIds) : 0;
    uint32_t flags = in.PickValueInArray(kLayouts);
    if (in.ConsumeBool()) flags |= in.PickValueInArray(kLayouts);
    flags |= uint32_t(in.ConsumeIntegralInRange(0, 63) & (in.ConsumeBool() ? 3 : 63)) << 26;
    const int elementSize = in.ConsumeBool() ? in.PickValueInArray(kElementSizes) : in.ConsumeIntegralInRange(0, 40);
    const int count = in.ConsumeIntegralInRange(-2, 48);  // a damaged header may hold a negative count
    MeshChannel& ch = voxel.channels[i];
    const bool withData = count >= 0 && (!in.ConsumeBool() || in.ConsumeBool());
    ch.init(elementSize, count, id, dep, flags, withData);
    if (!withData) continue;
    const size_t bytes = size_t(elementSize) * size_t(count);
    uint8_t* d = static_cast<uint8_t*>(ch.data);
    if (elementSize % 4 == 0) {
      // Small integers or small floats, so that indices and boxes are often valid.
      const bool asFloat = in.ConsumeBool();
      for (size_t w = 0; w + 4 <= bytes; w += 4) {
        int32_t v = in.ConsumeIntegralInRange(-2, 30);
        if (asFloat) {
          float f = v == -2 && in.ConsumeBool() ? NAN : float(v) * 0.5f;
          std::memcpy(d + w, &f, 4);
        } else {
          std::memcpy(d + w, &v, 4);
        }
      }
    } else {
      for (size_t b = 0; b < bytes; ++b) d[b] = in.ConsumeIntegral<uint8_t>();
    }
  }
}

void checkPiece(const MeshVoxel* v, uint32_t kind) {
  require(v != nullptr);
  for (int i = 0; i < v->numChannels; ++i) {
    const MeshChannel& ch = v->channels[i];
    require(ch.numElements >= 0 && ch.elementSize >= 0);
    require(ch.data != nullptr || int64_t(ch.elementSize) * ch.numElements == 0);
  }
  if (kind != VF_MESH) return;
  // Every face channel indexes within each per-vertex channel cut with it.
  for (int i = 0; i < v->numChannels; ++i) {
    const MeshChannel& fc = v->channels[i];
    const uint32_t other = CHF_WHOLE | CHF_PER_FACE | CHF_PER_VERTEX;
    if (!(fc.flags & CHF_FACE_INDICES) || (fc.flags & other) || fc.elementSize != 12) continue;
    const int* idx = static_cast<const int*>(fc.data);
    for (int j = 0; j < v->numChannels; ++j) {
      const MeshChannel& vc = v->channels[j];
      if (!(vc.flags & CHF_PER_VERTEX) || vc.depId != fc.id || (vc.flags & (CHF_WHOLE | CHF_PER_FACE | CHF_FACE_INDICES)))
        continue;
      for (int64_t e = 0; e < int64_t(fc.numElements) * 3; ++e) require(idx[e] >= 0 && idx[e] < vc.numElements);
    }
  }
}

void cut(ZkUtils::SubdividerBase& s, uint32_t kind) {
  for (int p = 0; p < s.getNumVoxels(); ++p) {
    ZkUtils::StaticBox box;
    s.getVoxelBBox(box, p);
    require(!(box.pmin.x > box.pmax.x));
    MeshVoxel* v = s.getVoxel(p, nullptr);
    checkPiece(v, kind);
    s.releaseVoxel(v, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      const std::vector<uint8_t> blob = in.ConsumeRemainingBytes<uint8_t>();
      ObjectInfoList list;
      if (!list.parse(blob.empty() ? nullptr : blob.data(), int(blob.size())).isError()) {
        // A blob that parses serialises to the same entries.
        int n = 0;
        list.serialize(nullptr, &n);
        std::vector<uint8_t> again(static_cast<size_t>(n));
        list.serialize(again.data(), &n);
        ObjectInfoList back;
        require(!back.parse(again.data(), int(again.size())).isError());
        require(back.getNumObjects() == list.getNumObjects());
      }
      return 0;
    }
    case 1: {
      const std::vector<uint8_t> blob = in.ConsumeRemainingBytes<uint8_t>();
      ZkUtils::DefaultMeshSetsData sets;
      if (!sets.parse(blob.empty() ? nullptr : blob.data(), int(blob.size())).isError()) {
        int n = 0;
        sets.serialize(nullptr, &n);
        std::vector<uint8_t> again(static_cast<size_t>(n));
        sets.serialize(again.data(), &n);
        ZkUtils::DefaultMeshSetsData back;
        require(!back.parse(again.data(), int(again.size())).isError());
        for (int type = 0; type < 2; ++type) require(back.getNumSets(type) == sets.getNumSets(type));
      }
      return 0;
    }
    default: {
      const int limit = in.ConsumeIntegralInRange(0, 6);
      MeshVoxel voxel;
      buildVoxel(in, voxel);
      ZkUtils::VoxelSubdivider mesh;
      mesh.subdivide(&voxel, limit);
      cut(mesh, VF_MESH);
      ZkUtils::HairVoxelSubdivider hair;
      hair.subdivide(&voxel, limit);
      cut(hair, VF_HAIR);
      ZkUtils::ParticleVoxelSubdivider particles;
      particles.subdivide(&voxel, limit);
      cut(particles, VF_PARTICLES);
      return 0;
    }
  }
}
