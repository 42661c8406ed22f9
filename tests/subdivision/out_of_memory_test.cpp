// Memory running out while a voxel is subdivided: each allocation (through
// operator new, and each large block: the refined arrays and the written
// channels) of a subdivision with creases, a corner and two map channels
// (one on the geometry's triangles, one on its own) at level 2 on worker
// threads fails in turn, alone or with every later one. The voxel is then
// either subdivided exactly as without the failure, or the failure reaches
// the caller as memory running out with the voxel as it was: never a refusal
// with its note, never an unrefined voxel. The sanitizer builds see that
// nothing leaks (but inside OpenSubdiv, below) and that no task outlives the
// call.
#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/threads/threads.h"
#include "subdivision/subdivider.h"
#include "tests/failing_allocations.h"
#include "tests/sanitized.h"
#include "tests/subdivision/voxel_fixture.h"

using namespace subdiv_test;

#ifdef ZK_SANITIZED
// OpenSubdiv's refiner is not safe against memory running out inside its own
// code: the level or refinement it was building when an allocation failed
// (in TopologyRefiner's constructor or RefineUniform) is never freed. Only
// allocations made inside that library are let go; a refiner, table or
// array the subdivision itself loses is still a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libosdCPU.so\n"; }
#endif

namespace {

// What a subdivision made of a voxel: each channel's header and bytes.
struct Channels {
    std::vector<std::vector<char>> channels;
    bool operator==(const Channels& o) const { return channels == o.channels; }
};

Channels channelsOf(const MeshVoxel& v) {
    Channels out;
    for (int i = 0; i < v.numChannels; ++i) {
        const MeshChannel& ch = v.channels[i];
        const int head[] = {ch.elementSize, ch.numElements, ch.id, ch.depId, int(ch.flags)};
        std::vector<char> bytes(reinterpret_cast<const char*>(head), reinterpret_cast<const char*>(head + 5));
        if (ch.data) bytes.insert(bytes.end(), static_cast<const char*>(ch.data),
                                  static_cast<const char*>(ch.data) + ch.dataSize());
        out.channels.push_back(std::move(bytes));
    }
    return out;
}

VoxelBuilder creasedVoxelWithMaps() {
    const PolyMesh mesh = torus(4, 3);
    VoxelBuilder b;
    addMesh(b, mesh);
    addMapsAndCreases(b, mesh, 4, 5);
    return b;
}

} // namespace

TEST(SubdivisionOutOfMemory, EveryAllocationEndsInTheSameVoxelOrOutOfMemory) {
    const VoxelBuilder b = creasedVoxelWithMaps();
    VoxelSubdivSettings settings;
    settings.scheme = SUBDIV_CATMULL_CLARK;
    settings.level = 2;
    settings.mapBorderMode = MAP_BORDER_PIN_SEAMS;
    settings.subdivideMapChannels = 1;
    // Its workers are made by the clean runs, before any allocation fails.
    std::unique_ptr<ZkUtils::ThreadManager, void (*)(ZkUtils::ThreadManager*)> threads(createThreadManager(),
                                                                                      deleteThreadManager);
    MeshVoxel clean;
    b.build(clean);
    ErrorChain leftOut;
    ASSERT_FALSE(MeshVoxel::subdivide(clean, settings, threads.get(), &leftOut));
    ASSERT_FALSE(leftOut);
    ASSERT_TRUE(clean.getChannel(CH_MAP_VERTICES) && clean.getChannel(CH_MAP_VERTICES + 1));
    const Channels good = channelsOf(clean);
    long allocations = 0;
    {
        MeshVoxel voxel;
        b.build(voxel);
        failing_allocations::Armed counting(LONG_MAX, false);
        MeshVoxel::subdivide(voxel, settings, threads.get());
        allocations = failing_allocations::counted();
    }
    ASSERT_GT(allocations, 50);
    int thrown = 0;
    for (bool all : {false, true})
        for (long first = 0; first < allocations; ++first) {
            SCOPED_TRACE(std::string(all ? "from allocation " : "allocation ") + std::to_string(first));
            MeshVoxel voxel;
            b.build(voxel);
            const VoxelSnapshot before(voxel);
            ErrorChain err, notes;
            std::exception_ptr failure;
            long failed = 0;
            {
                failing_allocations::Armed failing(first, all);
                try {
                    err = MeshVoxel::subdivide(voxel, settings, threads.get(), &notes);
                } catch (...) {
                    failure = std::current_exception();
                }
                failed = failing_allocations::failed();
            }
            if (failure) {
                ++thrown;
                EXPECT_TRUE(ZkUtils::isOutOfMemory(failure)) << ZkUtils::exceptionText(failure);
                EXPECT_TRUE(VoxelSnapshot(voxel) == before);
                continue;
            }
            EXPECT_FALSE(err) << failed << " failed: " << errorChainToString(err).cStr();
            EXPECT_FALSE(notes) << failed << " failed: " << errorChainToString(notes).cStr();
            EXPECT_TRUE(channelsOf(voxel) == good) << failed << " failed: the voxel is not as subdivided without it";
            if (HasFailure()) return;  // one run tells the fault
        }
    EXPECT_GT(thrown, 0);
}
