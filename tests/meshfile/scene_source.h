// A scene source for the voxelizer and reader tests: two meshes with map
// channels and a level, hair, particles and a preview with object infos,
// over two frames, built on request as the host adapter builds its voxels.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "grid_meshes.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/cutting/voxelizer.h"

namespace {

// Source voxels in order; the preview (3) sits between the hair and the particles.
const int kMeshA = 0, kMeshB = 1, kHair = 2, kParticles = 4;
const int kFacesA = 2 * 10 * 8, kFacesB = 2 * 6 * 6;
const int kStrands = 30, kHairPoints = 5, kParticleCount = 500;

std::vector<uint8_t> objectInfoBlob(const std::vector<std::pair<const char*, std::array<int, 2>>>& objects,
                                    int previewFaces)
{
    ObjectInfoList list;
    list.setPreviewFaceCount(previewFaces);
    int id = 1;
    for (const auto& o : objects) {
        ObjectInfo info(id++, o.first);
        info.setPreviewFaceRange(o.second[0], o.second[1]);
        list.add(info);
    }
    int size = 0;
    list.serialize(nullptr, &size);
    std::vector<uint8_t> blob(static_cast<size_t>(size));
    list.serialize(blob.data(), &size);
    return blob;
}

// A source that builds its voxels on request for the current frame, as the
// host adapter does; everything moves by 20 along x from frame to frame.
class SceneSource : public ZkUtils::MeshInterface {
public:
    int frames = 2;
    int frame = 0;
    int setFrameCalls = 0;
    int outstanding = 0;
    std::vector<uint8_t> meshInfos = objectInfoBlob({{"meshA", {0, 4}}, {"meshB", {4, 8}}}, 8);
    std::vector<uint8_t> hairInfos = objectInfoBlob({{"hairA", {0, 0}}}, 0);
    std::vector<uint8_t> particleInfos = objectInfoBlob({{"dust", {0, 0}}}, 0);

    SceneSource()
    {
        for (auto& s : slots_) s.reset(new MeshVoxel);
    }

    static grid::GridSpec specA(int frame)
    {
        grid::GridSpec s;
        s.nx = 10;
        s.ny = 8;
        s.cell = 0.5f;
        s.x0 = 20.0f * float(frame);
        s.wavy = true;
        s.normals = true;
        s.faceInfo = true;
        s.maps = {0, 2};
        s.level = true;
        return s;
    }
    static grid::GridSpec specB(int frame)
    {
        grid::GridSpec s;
        s.nx = 6;
        s.ny = 6;
        s.x0 = 8.0f + 20.0f * float(frame);
        s.y0 = 1.0f;
        s.z0 = -1.0f;
        s.maps = {0};
        s.velocities = true;
        return s;
    }

    void build(MeshVoxel& v, int index) const
    {
        const float shift = 20.0f * float(frame);
        switch (index) {
        case kMeshA: grid::buildGrid(v, specA(frame)); break;
        case kMeshB: grid::buildGrid(v, specB(frame)); break;
        case kHair: grid::buildHair(v, kStrands, kHairPoints, shift); break;
        case kParticles: grid::buildParticles(v, kParticleCount, shift); break;
        default: {
            grid::GridSpec s;
            s.nx = 2;
            s.ny = 2;
            s.x0 = shift;
            s.z0 = 5.0f;
            grid::buildGrid(v, s);
            const std::vector<uint8_t>* blobs[3] = {&meshInfos, &hairInfos, &particleInfos};
            const int ids[3] = {CH_OBJECT_INFOS, CH_HAIR_OBJECT_INFOS, CH_PARTICLE_OBJECT_INFOS};
            MeshChannel* all = new MeshChannel[size_t(v.numChannels + 3)];
            for (int i = 0; i < v.numChannels; ++i) all[i] = v.channels[i];
            for (int k = 0; k < 3; ++k) {
                MeshChannel& ch = all[v.numChannels + k];
                ch.init(int(blobs[k]->size()), 1, uint16_t(ids[k]), 0, CHF_WHOLE, true);
                std::memcpy(ch.data, blobs[k]->data(), blobs[k]->size());
            }
            delete[] v.channels;
            v.channels = all;
            v.numChannels += 3;
        }
        }
    }

    int getNumFrames() override { return frames; }
    void setCurrentFrame(float f) override
    {
        frame = int(f);
        ++setFrameCalls;
    }
    int getNumVoxels() override { return 5; }
    uint32_t getVoxelFlags(int i) override
    {
        static const uint32_t kinds[5] = {VF_MESH, VF_MESH, VF_HAIR, VF_PREVIEW, VF_PARTICLES};
        return kinds[i];
    }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int i) override
    {
        MeshVoxel v;
        build(v, i);
        out = grid::boxOf(v, i == kHair ? CH_HAIR_VERTICES : i == kParticles ? CH_PARTICLE_POSITIONS : CH_VERTICES);
        return out;
    }
    MeshVoxel* getVoxel(int i, uint64_t*) override
    {
        MeshVoxel* v = slots_[size_t(i)].get();
        v->freeChannels();
        build(*v, i);
        ++outstanding;
        return v;
    }
    void releaseVoxel(MeshVoxel* v, uint64_t*) override
    {
        v->freeChannels();
        --outstanding;
    }

private:
    std::array<std::unique_ptr<MeshVoxel>, 5> slots_;
};

// Writes the scene as a proxy-mesh file at path, cut by params: the
// failure's text, empty when the file was written.
inline std::string writeSceneFile(const std::string& path, const SubdivideParams& params)
{
    SceneSource scene;
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &scene, path.c_str(), &params, nullptr, 0, 0, 0.0f);
    return result.isError() ? std::string(errorChainToString(result).cStr()) : std::string();
}

} // namespace
