// The host's Embree calls fail loudly: a failure at any call that makes,
// fills or builds a scene (a voxel's tracer, the scene of voxels) ends the
// build with std::bad_alloc when memory ran out or with Embree's reason
// otherwise, never with a scene that lacks a geometry. Most failures come
// from the host's test seam, which fails the n-th call instead of making it;
// that every call Embree receives is one the seam counts, and that a call
// Embree itself refuses ends the build with Embree's own reason, show the
// calls really made (embree_calls_made.h).
#include "embree_calls_made.h"
#include "primitive_kinds.h"

#include "platform/renderhost/embree_device.h"
#include "platform/renderhost/embree_tracer.h"
#include "platform/renderhost/voxel_geometry.h"
#include "platform/renderhost/voxel_scene.h"
#include "render_geometry/voxels/voxel_render_geometry.h"
#include "tests/render_geometry/voxel_channels.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using namespace rgtest;

// A square of two triangles, moving along x when `velocity` is set.
void square(MeshVoxel& v, bool velocity) {
    testvoxel::VoxelChannels c;
    c.add<Vector>(CH_VERTICES, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    c.add<int>(CH_FACES, {0, 1, 2, 0, 2, 3}, 3);
    if (velocity) c.add<Vector>(CH_VELOCITIES, std::vector<Vector>(4, Vector(1, 0, 0)));
    c.into(v);
}

// What a build threw: "" when it did not, "out of memory", or the message.
std::string failureOf(const std::function<void()>& build) {
    try {
        build();
        return "";
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(EmbreeCalls, AFailureAtAnyCallEndsTheBuild) {
    // A tracer over still and moving triangles (a geometry of each).
    StaticTriangleKind still;
    MovingTriangleKind moving(0.0f, 1.0f);
    renderhost::SceneRegistry registry;
    const Vector p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    registry.addTopLevel(still.make(p, 0.0f, registry.reserveIds(1)));
    registry.addTopLevel(moving.make(p, 0.0f, registry.reserveIds(1)));
    const renderhost::Shutter shutter{0.0f, 1.0f};
    // A scene over a moving voxel, acquired outside the counted calls.
    renderhost::VoxelGeometryFactory factory(renderhost::TracerKind::Embree);
    MeshVoxel placed;
    square(placed, true);
    setGeometryFactory(&placed, &factory);
    acquireRenderGeometry(&placed, nullptr, RENDER_MOVING, 0.0f, 1.0f);
    const renderhost::VoxelGeometryCounts* counts = renderhost::voxelGeometryCounts(placed.renderData->geometry);
    ASSERT_NE(nullptr, counts);
    const ZkUtils::StaticBox bounds = counts->bounds;

    struct Build {
        const char* what;
        std::function<void()> run;
    };
    const Build builds[] = {
        {"a tracer", [&] { renderhost::EmbreeTracer tracer(registry, shutter); }},
        {"a scene of voxels",
         [&] { renderhost::VoxelScene scene({{&placed, bounds}}, shutter, renderhost::TracerKind::Embree); }},
        {"a voxel's geometry",
         [&] {
             MeshVoxel v;
             square(v, true);
             setGeometryFactory(&v, &factory);
             struct Release {
                 MeshVoxel& v;
                 ~Release() { releaseRenderGeometry(&v); }
             } release{v};
             acquireRenderGeometry(&v, nullptr, RENDER_MOVING, 0.0f, 1.0f);
         }},
    };
    struct Failure {
        RTCError error;
        const char* message;
    };
    const Failure failures[] = {{RTC_ERROR_OUT_OF_MEMORY, "out of memory"},
                                {RTC_ERROR_INVALID_OPERATION, "render host: Embree failed: invalid operation"}};
    for (const Build& b : builds) {
        renderhost::startFailingEmbreeCall(0, RTC_ERROR_NONE);
        embree_calls::resetMade();
        ASSERT_EQ("", failureOf(b.run)) << b.what;
        const long calls = renderhost::stopFailingEmbreeCall();
        // Every call made is checked: none escapes the seam's count.
        EXPECT_EQ(embree_calls::made(), calls) << b.what;
        // The scene, its flags and quality, a geometry and its settings,
        // the attachment and the commit, at least.
        EXPECT_GE(calls, 12) << b.what;
        for (long n = 1; n <= calls; ++n)
            for (const Failure& f : failures) {
                renderhost::startFailingEmbreeCall(n, f.error);
                const std::string why = failureOf(b.run);
                EXPECT_EQ(n, renderhost::stopFailingEmbreeCall()) << b.what << ": the build went on after call " << n;
                EXPECT_EQ(f.message, why) << b.what << ", call " << n << " of " << calls;
            }
        // A failed build leaves nothing behind for the next.
        EXPECT_EQ("", failureOf(b.run)) << b.what;
    }
    releaseRenderGeometry(&placed);
}

// Settings Embree itself refuses: the call is made, Embree's error is read
// after it, and the build ends with Embree's own reason; the next build on
// the thread is not blamed for it.
TEST(EmbreeCalls, ACallEmbreeRefusesEndsTheBuildWithEmbreesReason) {
    const RTCDevice device = renderhost::hostEmbreeDevice();
    struct SceneReleaser {
        RTCScene scene;
        ~SceneReleaser() {
            if (scene) rtcReleaseScene(scene);
        }
    };
    const struct {
        const char* what;
        std::function<void()> run;
        const char* message;
    } refusals[] = {
        {"a scene built for refitting, which only geometries take",
         [&] { SceneReleaser s{renderhost::newEmbreeScene(device, RTC_SCENE_FLAG_ROBUST, RTC_BUILD_QUALITY_REFIT)}; },
         "render host: Embree failed: invalid build quality"},
        {"a geometry with more time steps than Embree takes",
         [&] {
             SceneReleaser s{renderhost::newEmbreeScene(device, RTC_SCENE_FLAG_ROBUST, RTC_BUILD_QUALITY_HIGH)};
             renderhost::EmbreeUserGeometry geometry;
             geometry.primitives = 1;
             geometry.timeSteps = RTC_MAX_TIME_STEP_COUNT + 1;
             renderhost::attachEmbreeGeometry(device, s.scene, geometry);
         },
         "render host: Embree failed: number of time steps is out of range"},
    };
    StaticTriangleKind still;
    renderhost::SceneRegistry registry;
    const Vector p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    registry.addTopLevel(still.make(p, 0.0f, registry.reserveIds(1)));
    for (const auto& r : refusals) {
        EXPECT_EQ(r.message, failureOf(r.run)) << r.what;
        EXPECT_EQ("", failureOf([&] { renderhost::EmbreeTracer tracer(registry, renderhost::Shutter{0.0f, 1.0f}); }))
            << "after " << r.what;
    }
}

} // namespace
