// Sample times and floor, ceil and near lookups of uniform, cyclic and
// acyclic timings, and the checks on stored records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alembic_reader/archive/sample_timing.h"
#include "alembic_reader/ogawa/ogawa_container.h"

using namespace ZkUtils;

namespace {

// SampleTiming::make returns an error chain that tests false on success, so a record the test
// means to be valid but which is refused shows up as a failed expectation; the timing is returned
// either way, and the checks that follow then fail visibly instead of the test stopping.
SampleTiming make(double period, std::vector<double> times)
{
    SampleTiming t;
    EXPECT_FALSE(SampleTiming::make(period, std::move(times), 0, t));
    return t;
}

// One query: time t against a property with n samples, and the indices that floorSample,
// ceilSample and nearSample are expected to return.
struct Lookup {
    double t;
    uint64_t n;
    uint64_t floor, ceil, near;
};

void check(const SampleTiming& timing, const std::vector<Lookup>& cases)
{
    for (const Lookup& c : cases) {
        SCOPED_TRACE(testing::Message() << "t=" << c.t << " n=" << c.n);
        EXPECT_EQ(timing.floorSample(c.t, c.n).index, c.floor);
        EXPECT_EQ(timing.ceilSample(c.t, c.n).index, c.ceil);
        EXPECT_EQ(timing.nearSample(c.t, c.n).index, c.near);
        // The floor's reported time is compared only when there are samples; at n = 0 the expected
        // index 0 names no sample.
        if (c.n) {
            EXPECT_EQ(timing.floorSample(c.t, c.n).time, timing.sampleTime(c.floor));
        }
    }
}

TEST(SampleTiming, Uniform)
{
    // Period 0.5 from 2.0 puts sample i at 2.0 + 0.5 i, so sample 3 is at 3.5; 6.4 lies between
    // sample 8 (6.0) and sample 9 (6.5) and is nearer 9.
    const SampleTiming t = make(0.5, {2.0});
    EXPECT_EQ(t.kind(), SampleTimingKind::Uniform);
    EXPECT_EQ(t.sampleTime(0), 2.0);
    EXPECT_EQ(t.sampleTime(3), 3.5);
    check(t, {
                 {1.0, 10, 0, 0, 0},     // before the first sample
                 {2.0, 10, 0, 0, 0},
                 {2.2, 10, 0, 1, 0},
                 {2.25, 10, 0, 1, 0},    // a tie goes to floor
                 {2.3, 10, 0, 1, 1},
                 {2.5 - 5e-6, 10, 1, 1, 1},  // within the tolerance of sample 1
                 {2.5 + 5e-6, 10, 1, 1, 1},
                 {6.4, 10, 8, 9, 9},
                 {100.0, 10, 9, 9, 9},   // after the last
                 {3.0, 1, 0, 0, 0},      // one sample
                 {3.0, 0, 0, 0, 0},      // no samples
                 {std::nan(""), 10, 0, 0, 0},
             });
}

TEST(SampleTiming, CyclicAsTheCubeArchiveAsserts)
{
    // Three times per cycle of period 3 put sample i at times[i % 3] + 3 (i / 3): sample 4 at 2 +
    // 3 = 5, sample 6 at 1 + 6 = 7; 4.5 sits midway between sample 3 (4.0) and sample 4 (5.0), and
    // the tie goes to the floor.
    const SampleTiming t = make(3.0, {1.0, 2.0, 3.0});
    EXPECT_EQ(t.kind(), SampleTimingKind::Cyclic);
    EXPECT_EQ(t.sampleTime(4), 5.0);
    EXPECT_EQ(t.sampleTime(6), 7.0);
    check(t, {
                 {1.1, 3, 0, 1, 0},
                 {3.1, 3, 2, 2, 2},
                 {4.5, 9, 3, 4, 3},
                 {6.0, 9, 5, 5, 5},
                 {6.0 - 1e-6, 9, 5, 5, 5},
                 {6.5, 9, 5, 6, 5},
                 {20.0, 9, 8, 8, 8},
             });
}

TEST(SampleTiming, Acyclic)
{
    // 1.9 lies between sample 2 (0.5) and sample 3 (2.0) and is nearer 3; with n = 3 every lookup
    // is clamped to index 2.
    const SampleTiming t = make(SampleTiming::kAcyclicPeriod, {0.0, 0.1, 0.5, 2.0, 2.1});
    EXPECT_EQ(t.kind(), SampleTimingKind::Acyclic);
    EXPECT_EQ(t.sampleTime(2), 0.5);
    EXPECT_EQ(t.sampleTime(99), 2.1);  // past the stored times: the last
    check(t, {
                 {0.05, 5, 0, 1, 0},
                 {0.5, 5, 2, 2, 2},
                 {0.5 + 1e-6, 5, 2, 2, 2},
                 {1.9, 5, 2, 3, 3},
                 {2.05, 5, 3, 4, 3},
                 {1.0, 3, 2, 2, 2},  // the property has fewer samples than the timing
             });
}

TEST(SampleTiming, RecordsThatCannotBeTimingsAreRejected)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double period;
        std::vector<double> times;
    } bad[] = {
        {1.0, {}},
        {0.0, {0.0}},
        {-1.0, {0.0}},
        {std::nan(""), {0.0}},
        {inf, {0.0}},
        {SampleTiming::kAcyclicPeriod * 2, {0.0}},
        {1.0, {inf}},
        {1.0, {0.0, std::nan("")}},
        {1.0, {0.0, 0.0}},
        {SampleTiming::kAcyclicPeriod, {1.0, 0.5}},
        {1.0, {0.0, 0.5, 1.5}},  // a cycle wider than its period
    };
    // Each record must be refused with ARCHIVE_ERR_DAMAGED as the first code in the chain; the
    // last record's times span 1.5 against a period of 1.0.
    for (const auto& b : bad) {
        SampleTiming t;
        const ErrorChain err = SampleTiming::make(b.period, b.times, 0, t);
        EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED) << b.period << " " << b.times.size();
    }
}

} // namespace
