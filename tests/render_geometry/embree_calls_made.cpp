// The wrapped Embree calls (see embree_calls_made.h): each counts itself and
// makes the real call.
#include "embree_calls_made.h"

#include <embree3/rtcore.h>

#include <atomic>

namespace {

// One total shared by every wrapped call on all threads; relaxed ordering is enough because only
// the total is read.
std::atomic<long> calls{0};
// Read by the build-quality wrapper on every call, from any thread.
std::atomic<bool> refuseQuality{false};

void count() { calls.fetch_add(1, std::memory_order_relaxed); }

} // namespace

namespace embree_calls {

long made() { return calls.load(); }
// Calls already running on other threads can still add to the total after the reset.
void resetMade() { calls = 0; }
void refuseSceneBuildQuality(bool on) { refuseQuality = on; }

} // namespace embree_calls

extern "C" {

// With the linker's --wrap, each __real_ name resolves to Embree's own function, and the program's
// calls reach the matching __wrap_ definition below.
ssize_t __real_rtcGetDeviceProperty(RTCDevice, RTCDeviceProperty);
RTCScene __real_rtcNewScene(RTCDevice);
void __real_rtcSetSceneFlags(RTCScene, RTCSceneFlags);
void __real_rtcSetSceneBuildQuality(RTCScene, RTCBuildQuality);
RTCGeometry __real_rtcNewGeometry(RTCDevice, RTCGeometryType);
void __real_rtcSetGeometryUserPrimitiveCount(RTCGeometry, unsigned);
void __real_rtcSetGeometryTimeStepCount(RTCGeometry, unsigned);
void __real_rtcSetGeometryUserData(RTCGeometry, void*);
void __real_rtcSetGeometryBoundsFunction(RTCGeometry, RTCBoundsFunction, void*);
void __real_rtcSetGeometryIntersectFunction(RTCGeometry, RTCIntersectFunctionN);
void __real_rtcCommitGeometry(RTCGeometry);
unsigned __real_rtcAttachGeometry(RTCScene, RTCGeometry);
void __real_rtcCommitScene(RTCScene);

// Every wrapper counts first, then forwards its arguments and any result unchanged.
ssize_t __wrap_rtcGetDeviceProperty(RTCDevice d, RTCDeviceProperty p) {
    count();
    return __real_rtcGetDeviceProperty(d, p);
}
RTCScene __wrap_rtcNewScene(RTCDevice d) {
    count();
    return __real_rtcNewScene(d);
}
void __wrap_rtcSetSceneFlags(RTCScene s, RTCSceneFlags f) {
    count();
    __real_rtcSetSceneFlags(s, f);
}
void __wrap_rtcSetSceneBuildQuality(RTCScene s, RTCBuildQuality q) {
    count();
    // While refusing is on, the requested quality is replaced with RTC_BUILD_QUALITY_REFIT before
    // Embree sees it.
    __real_rtcSetSceneBuildQuality(s, refuseQuality ? RTC_BUILD_QUALITY_REFIT : q);
}
RTCGeometry __wrap_rtcNewGeometry(RTCDevice d, RTCGeometryType t) {
    count();
    return __real_rtcNewGeometry(d, t);
}
void __wrap_rtcSetGeometryUserPrimitiveCount(RTCGeometry g, unsigned n) {
    count();
    __real_rtcSetGeometryUserPrimitiveCount(g, n);
}
void __wrap_rtcSetGeometryTimeStepCount(RTCGeometry g, unsigned n) {
    count();
    __real_rtcSetGeometryTimeStepCount(g, n);
}
void __wrap_rtcSetGeometryUserData(RTCGeometry g, void* p) {
    count();
    __real_rtcSetGeometryUserData(g, p);
}
void __wrap_rtcSetGeometryBoundsFunction(RTCGeometry g, RTCBoundsFunction f, void* p) {
    count();
    __real_rtcSetGeometryBoundsFunction(g, f, p);
}
void __wrap_rtcSetGeometryIntersectFunction(RTCGeometry g, RTCIntersectFunctionN f) {
    count();
    __real_rtcSetGeometryIntersectFunction(g, f);
}
void __wrap_rtcCommitGeometry(RTCGeometry g) {
    count();
    __real_rtcCommitGeometry(g);
}
unsigned __wrap_rtcAttachGeometry(RTCScene s, RTCGeometry g) {
    count();
    return __real_rtcAttachGeometry(s, g);
}
void __wrap_rtcCommitScene(RTCScene s) {
    count();
    __real_rtcCommitScene(s);
}

} // extern "C"
