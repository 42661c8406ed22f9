// What each frame of a mesh source holds, summed over its voxels, for tests
// that compare a written proxy-mesh file with the source it was written from.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/cutting/voxelizer.h"

namespace frame_summary {

struct FrameSummary {
    int64_t triangles = 0, strands = 0, particles = 0;
    int meshVoxels = 0;
    ZkUtils::StaticBox box;            // of the points the voxels hold
    std::vector<std::string> objects;  // of the preview's mesh, hair and particle lists
};

// The box of the points a voxel holds (vertices, hair points or particle
// positions), through its transform when it has one.
inline ZkUtils::StaticBox pointBox(const MeshVoxel& v, uint32_t flags)
{
    ZkUtils::StaticBox box;
    const int id = flags & VF_HAIR ? CH_HAIR_VERTICES : flags & VF_PARTICLES ? CH_PARTICLE_POSITIONS : CH_VERTICES;
    const MeshChannel* ch = v.getChannel(id);
    if (!ch || !ch->data) return box;
    TransformKey x;
    const bool moved = v.getTransform(x, 0.0f);
    const ZkUtils::Vector* p = static_cast<const ZkUtils::Vector*>(ch->data);
    for (int i = 0; i < ch->numElements; ++i) {
        ZkUtils::Vector q = p[i];
        if (moved) {
            const ZkUtils::Vector r = x.m * q;
            q = ZkUtils::Vector{float(r.x + x.offs[0]), float(r.y + x.offs[1]), float(r.z + x.offs[2])};
        }
        box.expand(q);
    }
    return box;
}

// The given frames of an opened source; every frame when `frames` is empty.
// The preview voxel gives the object infos and is not counted; a voxel that
// cannot be loaded fails the test.
inline std::vector<FrameSummary> summarize(ZkUtils::MeshInterface& source, std::vector<int> frames = {})
{
    if (frames.empty())
        for (int f = 0; f < source.getNumFrames(); ++f) frames.push_back(f);
    std::vector<FrameSummary> out;
    for (int frame : frames) {
        source.setCurrentFrame(float(frame));
        FrameSummary s;
        for (int i = 0; i < source.getNumVoxels(); ++i) {
            const uint32_t flags = source.getVoxelFlags(i);
            if (flags & VF_PREVIEW) continue;
            MeshVoxel* v = source.getVoxel(i, nullptr);
            EXPECT_NE(v, nullptr) << "frame " << frame << " voxel " << i;
            if (!v) continue;
            auto count = [&](int id) {
                const MeshChannel* ch = v->getChannel(id);
                return ch ? int64_t(ch->numElements) : 0;
            };
            if (flags & VF_HAIR) {
                s.strands += count(CH_HAIR_STRANDS);
            } else if (flags & VF_PARTICLES) {
                s.particles += count(CH_PARTICLE_POSITIONS);
            } else if (flags & VF_MESH) {
                s.triangles += count(CH_FACES);
                ++s.meshVoxels;
            }
            s.box.expand(pointBox(*v, flags));
            source.releaseVoxel(v, nullptr);
        }
        ZkUtils::StaticBox previewBox;
        MeshVoxel* preview = nullptr;
        findPreviewVoxel(&source, previewBox, &preview);
        if (preview) {
            for (int id : {CH_OBJECT_INFOS, CH_HAIR_OBJECT_INFOS, CH_PARTICLE_OBJECT_INFOS}) {
                ObjectInfoList list;
                if (!readObjectInfosFromChannel(preview, &list, id)) continue;
                for (int k = 0; k < list.getNumObjects(); ++k) s.objects.push_back(list.get(k).name.cStr());
            }
            source.releaseVoxel(preview, nullptr);
        }
        out.push_back(s);
    }
    return out;
}

// want (the source's frame) and got (the written frame) hold the same
// primitives and objects, and boxes equal to a relative 1e-4.
inline void expectSameFrame(const FrameSummary& want, const FrameSummary& got)
{
    EXPECT_EQ(got.triangles, want.triangles);
    EXPECT_EQ(got.strands, want.strands);
    EXPECT_EQ(got.particles, want.particles);
    EXPECT_EQ(got.objects, want.objects);
    const float g[6] = {got.box.pmin.x, got.box.pmin.y, got.box.pmin.z, got.box.pmax.x, got.box.pmax.y, got.box.pmax.z};
    const float w[6] = {want.box.pmin.x, want.box.pmin.y, want.box.pmin.z,
                        want.box.pmax.x, want.box.pmax.y, want.box.pmax.z};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(g[k], w[k], 1e-4f * (1.0f + std::fabs(w[k]))) << "box coordinate " << k;
}

} // namespace frame_summary
