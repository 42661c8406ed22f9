// The one Embree device that every scene of the host's tracers is made on,
// kept for the life of the process, and the checked calls that make, fill
// and build scenes on it.
//
// Embree sets the process-wide limit of its thread pool's workers each time
// a device is made or released: with a device per scene, or a device that
// goes when its last scene goes, the limit lifts for a moment while other
// threads build, and the pool starts workers from inside a build or a
// release, where a thread that cannot be started (the address space running
// out) cannot be reported and ends the process. One device made once keeps
// the limit at one thread for good: a build runs on the thread that commits
// it, and the host's own threads build many scenes side by side.
//
// Embree keeps its error codes per device and per thread, and keeps a
// thread's first error until it is read: each call below reads it right
// after the call, on the thread that made it, so that a failure (a scene or
// geometry that could not be made or attached, a build that ran out of
// memory) is never taken for another call's or lost before the build. A
// failed call throws: std::bad_alloc when memory ran out, otherwise
// std::runtime_error with Embree's reason. A scene that misses a geometry or
// hits nothing is never traced.
#pragma once

#include <embree3/rtcore.h>

namespace renderhost {

// The device, made on the first call; memory running out while it is made
// throws std::bad_alloc, another failure std::runtime_error. Embree is asked
// once in a process: a failure is kept, and every later call, on any thread,
// throws it again at once (Embree's thread pool, started again after a start
// that failed part way, waits for ever on the first). Scenes made on it must
// not release it.
RTCDevice hostEmbreeDevice();

// Whether the device traces packets of 16 rays natively.
bool embreeTracesPackets(RTCDevice device);

// An empty scene with these flags and build quality; the caller releases it.
RTCScene newEmbreeScene(RTCDevice device, RTCSceneFlags flags, RTCBuildQuality quality);

// A user geometry: its primitive count, its time steps, and what its
// callbacks are handed.
struct EmbreeUserGeometry {
    unsigned primitives = 0;
    unsigned timeSteps = 1;
    void* userData = nullptr;
    RTCBoundsFunction bounds = nullptr;
    RTCIntersectFunctionN intersect = nullptr;
};

// Makes the geometry and attaches it to the scene, which holds it from then
// on; a failure leaves the scene without it (and throws).
void attachEmbreeGeometry(RTCDevice device, RTCScene scene, const EmbreeUserGeometry& geometry);

// Builds the scene on this thread. A build that failed (memory ran out)
// leaves a scene that hits nothing, so it throws instead (std::bad_alloc
// when memory ran out) and sets scene to null without releasing it:
// releasing a scene whose build failed makes the thread pool allocate where a
// failure cannot be reported and ends the process. What stays is the scene's
// small shell (Embree frees a failed build's memory itself), once per failed
// build, and a failed build ends the render.
void commitEmbreeScene(RTCDevice device, RTCScene& scene);

// Test seam: from here the Embree calls above are counted on every thread,
// and the one numbered failAt (from 1; 0: none) fails with `error` without
// being made, as if Embree had refused it. Stopping returns the calls counted.
void startFailingEmbreeCall(long failAt, RTCError error);
long stopFailingEmbreeCall();

} // namespace renderhost
