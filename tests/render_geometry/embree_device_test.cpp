// The host's one Embree device is asked for once in a process: when it cannot
// be made (memory running out at any allocation inside Embree while the
// device and its thread pool start), the failure is kept and every later
// request, on any thread, gets the same failure at once. Embree is never
// asked again: a start after a failed one can spin for ever on the first.
//
// Each failure is tried in a process of its own that has not asked for the
// device yet (the failure stays for the life of the process): a death test
// gives a fresh process, which forks one child for each allocation failed.
#include "platform/renderhost/embree_device.h"
#include "tests/failing_allocations.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// How a request for the device ended: "" when it gave a device, else what it
// threw.
std::string request(RTCDevice& device) {
    try {
        device = renderhost::hostEmbreeDevice();
        return "";
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The exit codes of a child that asks for the device twice.
enum Asked {
    kFailureKept = 0,    // the first request failed, the second got the same failure
    kNothingFailed = 1,  // the allocation failed lies past the request's own
    kMadeAnyway = 2,     // Embree got over the failed allocation; one device both times
    kAnswersDiffer = 3,  // the second request did not get what the first got
    kTwoDevices = 4,
};

// In a child that has not asked for the device: allocation `k` (from 0)
// fails while the device is asked for on this thread; then it is asked for
// again on another thread, which must get the same answer at once (the
// alarm ends a request that waits for ever).
[[noreturn]] void askTwice(long k) {
    alarm(10);
    RTCDevice first = nullptr, second = nullptr;
    std::string firstAnswer;
    bool failed = false;
    {
        failing_allocations::Armed failing(k, false);
        firstAnswer = request(first);
        failed = failing_allocations::failed() > 0;
    }
    std::string secondAnswer;
    std::thread other([&] { secondAnswer = request(second); });
    other.join();
    if (secondAnswer != firstAnswer) {
        std::fprintf(stderr, "allocation %ld failed: the first request got \"%s\", the second \"%s\"\n", k,
                     firstAnswer.c_str(), secondAnswer.c_str());
        _exit(kAnswersDiffer);
    }
    if (!firstAnswer.empty()) _exit(kFailureKept);
    if (first != second) {
        std::fprintf(stderr, "allocation %ld failed: the requests got two devices\n", k);
        _exit(kTwoDevices);
    }
    _exit(failed ? kMadeAnyway : kNothingFailed);
}

// Fails each allocation of the first request in turn, each in a child of
// its own, until one past the last; every child that breaks the promise is
// said on stderr. Exit 0 when every child kept its failure (or got over it)
// and some failure was kept.
void failEachAllocationOfTheFirstRequest() {
    int kept = 0, broken = 0;
    for (long k = 0; k < 100000; ++k) {
        std::fflush(nullptr);  // nothing buffered is written again by a child
        const pid_t child = fork();
        if (child < 0) exit(20);
        if (child == 0) askTwice(k);
        int status = 0;
        if (waitpid(child, &status, 0) != child) exit(21);
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "allocation %ld failed: the requests ended by signal %d%s\n", k, WTERMSIG(status),
                         WTERMSIG(status) == SIGALRM ? " (one waited for ever)" : "");
            ++broken;
            continue;
        }
        const int code = WEXITSTATUS(status);
        if (code == kNothingFailed) exit(broken > 0 ? 22 : kept > 0 ? 0 : 23);
        if (code == kFailureKept) ++kept;
        else if (code != kMadeAnyway) ++broken;
    }
    exit(24);
}

TEST(EmbreeDeviceDeathTest, AFailedStartIsKeptForEveryLaterRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failEachAllocationOfTheFirstRequest(), testing::ExitedWithCode(0), "");
}

} // namespace
