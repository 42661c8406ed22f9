#include "platform/renderhost/embree_device.h"

#include <new>
#include <stdexcept>

namespace renderhost {

namespace {

RTCDevice newDevice() {
    RTCDevice device = rtcNewDevice("threads=1");
    if (device) return device;
    if (rtcGetDeviceError(nullptr) == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    throw std::runtime_error("render host: cannot create an Embree device");
}

} // namespace

RTCDevice hostEmbreeDevice() {
    // Made once, under the initialisation lock of a local static; never
    // released (see the header).
    static const RTCDevice device = newDevice();
    return device;
}

void commitEmbreeScene(RTCDevice device, RTCScene& scene) {
    rtcGetDeviceError(device); // an error this thread left earlier is not this build's
    rtcCommitScene(scene);
    const RTCError built = rtcGetDeviceError(device);
    if (built == RTC_ERROR_NONE) return;
    scene = nullptr; // kept, not released (see the header)
    if (built == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    throw std::runtime_error("render host: the Embree scene cannot be built");
}

} // namespace renderhost
