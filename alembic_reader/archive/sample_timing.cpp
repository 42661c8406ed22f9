// Sample times of uniform, cyclic and acyclic timings and the floor, ceil and
// near lookups from a time to a sample index.
#include "alembic_reader/archive/sample_timing.h"

#include <cfloat>
#include <cmath>

#include "alembic_reader/ogawa/ogawa_container.h"

namespace ZkUtils {

// make compares the period read from the file with this value exactly, so only a bit-for-bit equal
// period marks an acyclic record.
const double SampleTiming::kAcyclicPeriod = DBL_MAX / 32.0;

namespace {

// An absolute tolerance: 1e-5 is the same at time 0 and at time 1e6.
bool close(double a, double b) { return std::fabs(a - b) <= SampleTiming::kTimeEpsilon; }

} // namespace

// out is written only after every check passes; on failure it keeps what it held.
ErrorChain SampleTiming::make(double period, std::vector<double> times, uint32_t maxSample, SampleTiming& out)
{
    static const char* const src = "SampleTiming::make";
    ErrorChain err;
    if (times.empty()) return makeDamagedError(err, src, "a time sampling stores no times");
    for (size_t i = 0; i < times.size(); ++i) {
        if (!std::isfinite(times[i]))
            return makeDamagedError(err, src, "time %zu of a time sampling is not a finite number", i);
        // Equal neighbours fail too. With times {0, 1, 1}, time 2 is rejected.
        if (i > 0 && !(times[i] > times[i - 1]))
            return makeDamagedError(err, src, "the times of a time sampling do not increase (time %zu)", i);
    }
    SampleTimingKind kind;
    if (period == kAcyclicPeriod) {
        kind = SampleTimingKind::Acyclic;
    } else {
        // The negated comparisons reject a NaN period as well; an infinite one fails the second
        // test.
        if (!(period > 0.0) || !(period < kAcyclicPeriod))
            return makeDamagedError(err, src, "time sampling has an invalid time per cycle %g", period);
        if (times.size() >= 0xFFFFFFFFu)
            return makeDamagedError(err, src, "time sampling has too many times per cycle");
        kind = times.size() == 1 ? SampleTimingKind::Uniform : SampleTimingKind::Cyclic;
        // The spread is last minus first. Times {0, 0.25, 0.5} with period 1 pass; times {0, 1.5}
        // with period 1 fail.
        if (kind == SampleTimingKind::Cyclic && times.back() - times.front() > period)
            return makeDamagedError(err, src, "the times of a cyclic sampling span more than its cycle (%g > %g)",
                                    times.back() - times.front(), period);
    }
    out.kind_ = kind;
    out.period_ = period;
    out.times_ = std::move(times);
    out.maxSample_ = maxSample;
    return err;
}

double SampleTiming::sampleTime(uint64_t index) const
{
    const uint64_t n = times_.size();
    switch (kind_) {
    case SampleTimingKind::Uniform: return times_[0] + period_ * double(index);
    // For times {0, 0.25}, period 1 and index 5: times[1] + 1 * 2 = 2.25.
    case SampleTimingKind::Cyclic: return times_[index % n] + period_ * double(index / n);
    case SampleTimingKind::Acyclic: break;
    }
    // Acyclic indices past the stored times clamp to the last stored time.
    return times_[index < n ? index : n - 1];
}

SampleAtTime SampleTiming::floorSample(double t, uint64_t numSamples) const
{
    if (numSamples < 1) return {0, 0.0};
    const double t0 = sampleTime(0);
    // Covers a t at or before the first sample; there is no sample before it.
    if (!(t > t0)) return {0, t0};  // also for a t that is not a number
    const uint64_t last = numSamples - 1;
    const double tn = sampleTime(last);
    if (t >= tn) return {last, tn};

    uint64_t index = 0;
    if (kind_ == SampleTimingKind::Acyclic) {
        // The bisection narrows to neighbours lo and hi with times_[lo] <= t < times_[hi], then
        // snaps up when t is within epsilon of times_[hi]. For times {0, 1, 2, 3} and t = 1.999996
        // it ends with lo 1 and hi 2, and picks 2.
        uint64_t lo = 0, hi = times_.size() - 1, mid = hi / 2;
        while (lo < mid && mid < hi) {
            if (t == times_[mid]) {
                lo = hi = mid;
                break;
            }
            if (t < times_[mid]) hi = mid;
            else lo = mid;
            mid = (lo + hi) / 2;
        }
        index = close(t, times_[hi]) ? hi : lo;
    } else if (kind_ == SampleTimingKind::Uniform) {
        // t0 < t < tn here, so the quotient lies in (0, last).
        const double r = (t - t0) / period_;
        // Truncation may land one sample off because of rounding, and the next two lines correct
        // that. With t0 0, period 0.5 and t 1.499999, r is about 2.999998, so index is 2; tnext
        // 1.5 is close, so the answer is 3.
        index = r >= double(last) ? last : uint64_t(r);
        const double ti = t0 + period_ * double(index);
        const double tnext = t0 + period_ * double(index + 1);
        if (ti > t && index > 0 && !close(t, ti)) --index;
        else if (index < last && close(t, tnext)) ++index;
    } else {
        const uint64_t n = times_.size();
        double k;
        // k counts whole cycles since t0, and an f within epsilon of 1 moves on to the next cycle.
        // For times {0, 0.25}, period 1 and t 2.1: k = 2, rem = 0.1, and the scan stops at j = 1
        // (2.25). That is later than t, so j becomes 0, giving index 4 at time 2.0.
        const double f = std::modf((t - t0) / period_, &k);
        if (close(f, 1.0)) k += 1.0;
        const double blockTime = k * period_;
        const uint64_t blockIndex = uint64_t(k) * n;  // k <= last / n + 1, so this stays small
        const double rem = t - blockTime;
        uint64_t j = 0;
        while (j < n && times_[j] < rem) ++j;
        if (j == n) j = n - 1;
        const double tj = blockTime + times_[j];
        if (!close(t, tj) && j > 0 && t < tj) --j;
        index = blockIndex + j;
    }
    // The kind formulas ignore numSamples, so the index is clamped to the property's own last
    // sample here.
    if (index > last) index = last;
    return {index, sampleTime(index)};
}

SampleAtTime SampleTiming::ceilSample(double t, uint64_t numSamples) const
{
    if (numSamples < 1) return {0, 0.0};
    const double t0 = sampleTime(0);
    if (!(t > t0)) return {0, t0};
    const uint64_t last = numSamples - 1;
    const double tn = sampleTime(last);
    if (t >= tn) return {last, tn};
    // The answer is the floor when t is within epsilon of it, or otherwise the sample after it;
    // the earlier tests ensure that sample exists.
    const SampleAtTime f = floorSample(t, numSamples);
    if (f.index == last || close(t, f.time)) return f;
    return {f.index + 1, sampleTime(f.index + 1)};
}

SampleAtTime SampleTiming::nearSample(double t, uint64_t numSamples) const
{
    if (numSamples < 1) return {0, 0.0};
    const SampleAtTime f = floorSample(t, numSamples);
    // t == t is false only for NaN, for which floorSample already answered sample 0.
    if (f.index == numSamples - 1 || !(t == t)) return f;
    const double tc = sampleTime(f.index + 1);
    // Using <= sends an exact tie to the floor sample.
    if (std::fabs(t - f.time) <= std::fabs(tc - t)) return f;
    return {f.index + 1, tc};
}

} // namespace ZkUtils
