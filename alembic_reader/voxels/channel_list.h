// ChannelList: the channels a reader collects for one voxel, in the order it
// makes them, until they become a MeshVoxel.
//
// The list owns what its channels own: a build that fails or throws frees
// every channel made so far. A channel that shares another one's data (the
// velocity map channel) does not own it and is not freed twice.
#pragma once

#include <utility>

#include "foundation/core/table.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

struct ChannelList {
    Table<MeshChannel> channels{100};

    ChannelList() = default;
    ChannelList(const ChannelList&) = delete;
    ChannelList& operator=(const ChannelList&) = delete;
    ~ChannelList()
    {
        for (int i = 0; i < channels.count; ++i)
            channels[i].freeData();
    }

    // A new empty channel at the end of the list.
    MeshChannel& add()
    {
        channels.setCount(channels.count + 1);
        channels[channels.count - 1] = MeshChannel();
        return channels[channels.count - 1];
    }
    // Frees and removes the last channel (one a maker declined to fill).
    void dropLast()
    {
        channels[channels.count - 1].freeData();
        --channels.count;
    }
    // Adds the channel maker(out, args...) makes; drops it when the maker
    // declines (returns false). Returns the maker's answer.
    template <class Maker>
    bool addMade(Maker&& maker)
    {
        MeshChannel& out = add();
        if (maker(out)) return true;
        dropLast();
        return false;
    }
    // The last channel of an id, or null.
    const MeshChannel* find(int id) const
    {
        for (int i = channels.count - 1; i >= 0; --i)
            if (channels[i].id == id) return &channels[i];
        return nullptr;
    }
    // A voxel taking the channels over (the list is empty afterwards).
    MeshVoxel* makeVoxel(int index)
    {
        MeshVoxel* voxel = new MeshVoxel;
        voxel->index = index;
        voxel->channels = new MeshChannel[size_t(channels.count)];
        voxel->numChannels = channels.count;
        for (int i = 0; i < channels.count; ++i)
            voxel->channels[i] = channels[i];
        channels.count = 0;
        return voxel;
    }
};

} // namespace ZkUtils
