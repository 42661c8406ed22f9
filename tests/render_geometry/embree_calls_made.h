// What Embree itself receives from this test program. The suite is linked
// with every Embree call that makes, fills or builds a scene wrapped (the
// linker's --wrap, suite.cmake), so that the calls really made can be
// counted apart from the ones the host's checks count, and a call can be
// handed a setting Embree refuses.
#pragma once

namespace embree_calls {

// The calls that make, fill or build a scene made since the last reset, on
// every thread.
long made();
void resetMade();

// While on, every scene's build quality is set to one Embree refuses
// (RTC_BUILD_QUALITY_REFIT, which only geometries take).
void refuseSceneBuildQuality(bool on);

} // namespace embree_calls
