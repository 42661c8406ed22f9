// The one Embree device that every scene of the host's tracers is made on,
// kept for the life of the process.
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
// Embree keeps its error codes per device and per thread, so a scene's build
// is still checked on the thread that committed it.
#pragma once

#include <embree3/rtcore.h>

namespace renderhost {

// The device, made on the first call; memory running out while it is made
// throws std::bad_alloc (and the next call tries again). Scenes made on it
// must not release it.
RTCDevice hostEmbreeDevice();

// Builds the scene on this thread. A build that failed (memory ran out)
// leaves a scene that hits nothing, so it throws instead (std::bad_alloc
// when memory ran out) and sets scene to null without releasing it:
// releasing a scene whose build failed makes the thread pool allocate where a
// failure cannot be reported and ends the process. What stays is the scene's
// small shell (Embree frees a failed build's memory itself), once per failed
// build, and a failed build ends the render.
void commitEmbreeScene(RTCDevice device, RTCScene& scene);

} // namespace renderhost
