#include "platform/renderhost/embree_device.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace renderhost {

namespace {

// Embree's reason for this thread's first error since its last call began
// (a fixed buffer: Embree hands it over where memory may have run out).
thread_local char threadReason[160];

void keepReason(void*, RTCError, const char* reason) {
    if (threadReason[0] || !reason) return;
    std::strncpy(threadReason, reason, sizeof threadReason - 1);
    threadReason[sizeof threadReason - 1] = '\0';
}

const char* errorName(RTCError code) {
    switch (code) {
    case RTC_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case RTC_ERROR_INVALID_OPERATION: return "invalid operation";
    case RTC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case RTC_ERROR_UNSUPPORTED_CPU: return "unsupported CPU";
    case RTC_ERROR_CANCELLED: return "cancelled";
    default: return "unknown error";
    }
}

[[noreturn]] void throwFailure(RTCError code) {
    if (code == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    throw std::runtime_error(std::string("render host: Embree failed: ") +
                             (threadReason[0] ? threadReason : errorName(code)));
}

RTCDevice newDevice() {
    RTCDevice device = rtcNewDevice("threads=1");
    if (!device) {
        if (rtcGetDeviceError(nullptr) == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
        throw std::runtime_error("render host: cannot create an Embree device");
    }
    rtcSetDeviceErrorFunction(device, keepReason, nullptr);
    return device;
}

// The test seam: calls counted while `seamOn`, and the number that fails.
std::atomic<bool> seamOn{false};
std::atomic<long> seamCalls{0};
std::atomic<long> seamFailAt{0};
std::atomic<int> seamError{RTC_ERROR_NONE};

// The error the seam gives this call instead of making it; none mostly.
RTCError seamFailure() {
    if (!seamOn.load(std::memory_order_relaxed)) return RTC_ERROR_NONE;
    const long n = seamCalls.fetch_add(1) + 1;
    return n == seamFailAt.load() ? RTCError(seamError.load()) : RTC_ERROR_NONE;
}

// Makes one Embree call on this thread and returns the error it left
// (RTC_ERROR_NONE when it did what it was asked); *made tells whether the
// call was made at all (the seam may fail it instead).
template <class Call>
RTCError attempt(RTCDevice device, Call&& call, bool* made = nullptr) {
    threadReason[0] = '\0';
    const RTCError injected = seamFailure();
    if (made) *made = injected == RTC_ERROR_NONE;
    if (injected != RTC_ERROR_NONE) return injected;
    rtcGetDeviceError(device); // an error this thread left earlier is not this call's
    call();
    return rtcGetDeviceError(device);
}

// Makes the call; a failure throws.
template <class Call>
void checked(RTCDevice device, Call&& call) {
    if (const RTCError e = attempt(device, call)) throwFailure(e);
}

struct SceneReleaser {
    void operator()(RTCScene scene) const { rtcReleaseScene(scene); }
};
struct GeometryReleaser {
    void operator()(RTCGeometry geometry) const { rtcReleaseGeometry(geometry); }
};

} // namespace

RTCDevice hostEmbreeDevice() {
    // Asked for once, under the initialisation lock of a local static: the
    // device, never released, or why it could not be made, kept. Embree is
    // never asked again: a start after one that failed part way waits for
    // ever on the first (see the header).
    struct Made {
        RTCDevice device = nullptr;
        std::exception_ptr failure;
    };
    static const Made made = [] {
        Made m;
        try {
            m.device = newDevice();
        } catch (...) {
            m.failure = std::current_exception();
        }
        return m;
    }();
    if (made.failure) std::rethrow_exception(made.failure);
    return made.device;
}

bool embreeTracesPackets(RTCDevice device) {
    ssize_t supported = 0;
    checked(device, [&] { supported = rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY16_SUPPORTED); });
    return supported != 0;
}

RTCScene newEmbreeScene(RTCDevice device, RTCSceneFlags flags, RTCBuildQuality quality) {
    RTCScene made = nullptr;
    checked(device, [&] { made = rtcNewScene(device); });
    if (!made) throwFailure(RTC_ERROR_UNKNOWN);
    // Not built yet: released as any scene when it cannot be readied.
    std::unique_ptr<RTCSceneTy, SceneReleaser> scene(made);
    checked(device, [&] { rtcSetSceneFlags(made, flags); });
    checked(device, [&] { rtcSetSceneBuildQuality(made, quality); });
    return scene.release();
}

void attachEmbreeGeometry(RTCDevice device, RTCScene scene, const EmbreeUserGeometry& g) {
    RTCGeometry made = nullptr;
    checked(device, [&] { made = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER); });
    if (!made) throwFailure(RTC_ERROR_UNKNOWN);
    // Ours until attached, the scene's after.
    const std::unique_ptr<RTCGeometryTy, GeometryReleaser> geometry(made);
    checked(device, [&] { rtcSetGeometryUserPrimitiveCount(made, g.primitives); });
    checked(device, [&] { rtcSetGeometryTimeStepCount(made, g.timeSteps); });
    checked(device, [&] { rtcSetGeometryUserData(made, g.userData); });
    checked(device, [&] { rtcSetGeometryBoundsFunction(made, g.bounds, nullptr); });
    checked(device, [&] { rtcSetGeometryIntersectFunction(made, g.intersect); });
    checked(device, [&] { rtcCommitGeometry(made); });
    unsigned id = RTC_INVALID_GEOMETRY_ID;
    checked(device, [&] { id = rtcAttachGeometry(scene, made); });
    if (id == RTC_INVALID_GEOMETRY_ID) throwFailure(RTC_ERROR_UNKNOWN);
}

void commitEmbreeScene(RTCDevice device, RTCScene& scene) {
    bool made = false;
    const RTCError built = attempt(device, [&] { rtcCommitScene(scene); }, &made);
    if (built == RTC_ERROR_NONE) return;
    // Kept, not released (see the header); a commit the seam failed was
    // never made, and its scene goes as any other.
    if (made) scene = nullptr;
    throwFailure(built);
}

void startFailingEmbreeCall(long failAt, RTCError error) {
    seamCalls = 0;
    seamFailAt = failAt;
    seamError = int(error);
    seamOn = true;
}

long stopFailingEmbreeCall() {
    seamOn = false;
    seamFailAt = 0;
    return seamCalls.exchange(0);
}

} // namespace renderhost
