// When the samples of a property lie in time.
//
// One record of the archive's time-sampling table:
//   uniform   one stored time t0: sample i at t0 + period * i;
//   cyclic    N stored times of one cycle: sample i at
//             times[i mod N] + period * floor(i / N);
//   acyclic   one stored time per sample (period is the ACYCLIC marker);
//             indices past the stored times take the last stored time.
// maxSample is the largest sample count any property of this timing wrote
// (informational).
//
// Lookups take a time t and the property's sample count n and answer a sample
// index in [0, n - 1] (0 when n is 0) with its time; a time within 1e-5 of a
// sample counts as on it:
//   floorSample  the last sample at or before t;
//   ceilSample   the first sample at or after t;
//   nearSample   the nearer of the two (ties go to floor).
//
// A SampleTiming is a plain immutable value; every call is safe from any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/core/error.h"

namespace ZkUtils {

enum class SampleTimingKind { Uniform, Cyclic, Acyclic };

// A sample index and its time.
struct SampleAtTime {
    uint64_t index = 0;
    double time = 0.0;
};

class SampleTiming {
public:
    // Time per cycle that marks an acyclic record (DBL_MAX / 32).
    static const double kAcyclicPeriod;
    static constexpr double kTimeEpsilon = 1e-5;

    // The default timing: uniform, period 1, starting at 0.
    SampleTiming() = default;

    // Checks and takes one record: at least one time, all finite and strictly
    // increasing; for uniform and cyclic records a finite period above 0 and
    // below the acyclic marker, and for cyclic ones a spread of the cycle's
    // times no larger than the period.
    [[nodiscard]] static ErrorChain make(double period, std::vector<double> times, uint32_t maxSample,
                                         SampleTiming& out);

    SampleTimingKind kind() const { return kind_; }
    double period() const { return period_; }
    const std::vector<double>& storedTimes() const { return times_; }
    uint32_t maxSample() const { return maxSample_; }

    // Time of sample index.
    double sampleTime(uint64_t index) const;
    SampleAtTime floorSample(double t, uint64_t numSamples) const;
    SampleAtTime ceilSample(double t, uint64_t numSamples) const;
    SampleAtTime nearSample(double t, uint64_t numSamples) const;

private:
    SampleTimingKind kind_ = SampleTimingKind::Uniform;
    double period_ = 1.0;
    std::vector<double> times_{0.0};
    uint32_t maxSample_ = 0;
};

} // namespace ZkUtils
