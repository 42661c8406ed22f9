// Helpers for the voxel cutting tests: building voxels channel by channel.
#pragma once

#include <cstring>
#include <vector>

#include "meshfile/voxels/meshvoxel.h"

namespace cuttest {

// Collects channels and hands them to a voxel (which then owns them).
class VoxelBuilder {
 public:
  template <class T>
  VoxelBuilder& add(int id, int depId, uint32_t flags, const std::vector<T>& values, int perElement = 1) {
    const int elementSize = int(sizeof(T)) * perElement;
    const int count = int(values.size()) / perElement;
    MeshChannel ch;
    ch.init(elementSize, count, uint16_t(id), uint16_t(depId), flags, true);
    if (!values.empty()) std::memcpy(ch.data, values.data(), values.size() * sizeof(T));
    channels_.push_back(ch);
    return *this;
  }
  // A channel header with no data at all.
  VoxelBuilder& addHeader(int id, int depId, uint32_t flags, int elementSize, int count) {
    MeshChannel ch;
    ch.init(elementSize, count, uint16_t(id), uint16_t(depId), flags, false);
    channels_.push_back(ch);
    return *this;
  }
  void buildInto(MeshVoxel& voxel) {
    voxel.freeChannels();
    voxel.channels = new MeshChannel[channels_.size()];
    voxel.numChannels = int(channels_.size());
    for (size_t i = 0; i < channels_.size(); ++i) voxel.channels[i] = channels_[i];
    channels_.clear();
  }

 private:
  std::vector<MeshChannel> channels_;
};

template <class T>
const T* channelData(const MeshVoxel& v, int id) {
  const MeshChannel* ch = v.getChannel(id);
  return ch ? static_cast<const T*>(ch->data) : nullptr;
}

inline int channelCount(const MeshVoxel& v, int id) {
  const MeshChannel* ch = v.getChannel(id);
  return ch ? ch->numElements : -1;
}

// A 64-byte transform key: matrix columns a, b, c and an offset.
inline TransformKey makeKey(float s, float ox, float oy, float oz) {
  TransformKey k;
  k.m = Matrix({s, 0, 0}, {0, s, 0}, {0, 0, s});
  k.offs[0] = ox;
  k.offs[1] = oy;
  k.offs[2] = oz;
  return k;
}

}  // namespace cuttest
