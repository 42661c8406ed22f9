// Sweeps of what memory running out does to one step: the step is run again
// and again with the next allocation failing each time, until a run in which
// none failed. Allocations fail through the test-only operator new
// (tests/failing_allocations.h) or as the names a folder listing copies with
// strdup (tests/foundation/files/failing_name_copies.h).
#pragma once

#include "tests/failing_allocations.h"
#include "tests/foundation/files/failing_name_copies.h"

#include <gtest/gtest.h>

#include <new>

namespace failing_sweep {

// One kind of allocation that fails: `arm(k)` fails the k-th one counted
// from the call on, until disarm; failed() counts those failed.
struct Kind {
    const char* name;
    void (*arm)(long);
    void (*disarm)();
    long (*failed)();
};

inline const Kind kOperatorNew{"operator new", [](long k) { failing_allocations::arm(k, false); },
                               failing_allocations::disarm, failing_allocations::failed};
inline const Kind kNameCopy{"name copy", failing_name_copies::arm, failing_name_copies::disarm,
                            failing_name_copies::failed};

// The failures the running test has had so far.
inline int failuresSoFar()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result()->total_part_count() : 0;
}

// Runs `step` with allocation k of `kind` failing, for k = 0, 1, ... up to
// the first run in which none failed; after each run, with nothing armed,
// `check(threw)` is told whether it threw std::bad_alloc. A run that fails
// (its check or the step) ends the sweep: what one run left behind (a file left open) would
// otherwise change every later run, and could keep the sweep from ending.
// Returns the number of runs that threw.
template <class Step, class Check>
long sweep(const Kind& kind, Step&& step, Check&& check)
{
    long threw = 0;
    for (long k = 0; k < 100000; ++k) {
        const int failures = failuresSoFar();
        bool thrown = false;
        kind.arm(k);
        try {
            step();
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        kind.disarm();
        check(thrown);
        threw += thrown ? 1 : 0;
        if (kind.failed() == 0 || failuresSoFar() > failures) break;
    }
    return threw;
}

} // namespace failing_sweep
