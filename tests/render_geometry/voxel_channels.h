// Voxels built channel by channel for the render-geometry tests.
#pragma once

#include "meshfile/pointclouds/pointcloud_accel.h"
#include "meshfile/voxels/meshvoxel.h"

#include <cstring>
#include <vector>

namespace testvoxel {

struct ChannelSpec {
    int id;
    int elementSize;
    int count;
    std::vector<unsigned char> bytes;
};

class VoxelChannels {
public:
    template <class T>
    VoxelChannels& add(int id, const std::vector<T>& values, int perElement = 1) {
        ChannelSpec c{id, int(sizeof(T)) * perElement, int(values.size()) / perElement, {}};
        c.bytes.resize(values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(c.bytes.data(), values.data(), c.bytes.size());
        specs_.push_back(std::move(c));
        return *this;
    }
    // The channels get the layout flags and dependency their ids have in a
    // written file (as a reader checks them), not none.
    VoxelChannels& asStored() {
        stored_ = true;
        return *this;
    }
    // Replaces the voxel's channels by copies of these (owned by the voxel).
    void into(MeshVoxel& v) const {
        v.freeChannels();
        v.channels = new MeshChannel[specs_.size()];
        for (size_t i = 0; i < specs_.size(); ++i) {
            const ChannelSpec& s = specs_[i];
            uint32_t flags = 0;
            int depId = 0;
            if (stored_) storedLayout(s.id, flags, depId);
            v.channels[i].init(s.elementSize, s.count, uint16_t(s.id), uint16_t(depId), flags, true);
            if (!s.bytes.empty()) std::memcpy(v.channels[i].data, s.bytes.data(), s.bytes.size());
        }
        v.numChannels = int(specs_.size());
    }

private:
    static void storedLayout(int id, uint32_t& flags, int& depId) {
        switch (id) {
        case CH_VERTICES: flags = CHF_PER_VERTEX, depId = CH_FACES; break;
        case CH_FACES: flags = CHF_FACE_INDICES; break;
        case CH_HAIR_VERTICES: case CH_HAIR_WIDTHS: flags = CHF_PER_VERTEX, depId = CH_HAIR_STRANDS; break;
        case CH_HAIR_STRANDS: flags = CHF_STRAND_COUNTS; break;
        case CH_PARTICLE_POSITIONS: case CH_PARTICLE_WIDTHS: flags = CHF_PER_PARTICLE; break;
        default: flags = CHF_WHOLE; break;
        }
    }

    std::vector<ChannelSpec> specs_;
    bool stored_ = false;
};

// A point-cloud voxel read at level 0, whose level holds `disks`, with the
// channels of `more` after it.
inline void pointLevelVoxel(MeshVoxel& v, const std::vector<PointDisk>& disks, VoxelChannels more = {}) {
    more.add<PointDisk>(CH_POINT_LEVEL_DISKS, disks);
    more.into(v);
    v.useLevel = true;
    v.chosenLevel = 0;
    v.pointLevelState = new PointLevelState;
}

} // namespace testvoxel
