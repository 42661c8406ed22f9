// Reads of the input that fail (as a read fails when the device does: EIO)
// at every point of a run of zkinfo --load-all, zkconvert and zkrender of a
// proxy-mesh file, each at one and at eight threads. The library preloaded
// into the program (failing_allocations/) makes its N-th read of a regular
// file fail: only that one (a device that recovers), or that one and every
// later one. A run makes few reads (the reader reads ahead in large pieces),
// so every one of them is made to fail, in both ways. Every run ends either
// with exit 0 and the same output as a run without failures (a read that was
// not needed), or with exit 1 and a message that names the reason
// ("Input/output error"), the old output byte for byte and no temporary
// file; never by a signal, never past a time limit.
//
// The input's preview is large enough that its channels are read past the
// read-ahead buffer: zkinfo reads it again for the object lists after every
// voxel has loaded, so the last reads of its run are those.
//
// A failure names the program, the thread count, N and the mode; the run is
// replayed as
//   env -i PATH=/usr/bin:/bin ZELK_NUM_THREADS=1 ZK_FAIL_READ=12
//   ZK_FAIL_READ_MODE=once ZK_FAIL_READ_TRACE=1
//   LD_PRELOAD=.../zk_failing_allocations.so zkinfo --load-all IN
// (ZK_FAIL_READ_TRACE=1 prints the callers of the read made to fail).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/mudbox_exporter/failure_runs.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

namespace {

#ifdef ZK_FAILING_ALLOCATIONS_PATH

using failure_runs::Count;
using failure_runs::Outcome;
using failure_runs::runWith;
using replaced_files::readBytes;
using replaced_files::writeBytes;

class FailingReads : public program_run::ProgramTest {
protected:
    std::vector<std::string> environment(int threads, bool count) const
    {
        return failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, threads, count ? dir + "/count.txt" : "");
    }

    // Sweeps failing reads over a run of argv at `threads` threads; its
    // output is the file `output`, or (empty) what it prints.
    void sweep(const std::string& name, const std::vector<std::string>& argv, const std::string& output, int threads)
    {
        SCOPED_TRACE(name + " at " + std::to_string(threads) + " threads");
        const std::string folder = output.empty() ? dir : output.substr(0, output.find_last_of('/'));
        const std::string log = dir + "/run.log";
        if (!output.empty()) std::remove(output.c_str());
        const Outcome clean = runWith(argv, environment(threads, true), log, std::chrono::seconds(60));
        ASSERT_EQ(clean.status, 0) << clean.output;
        Count count;
        ASSERT_TRUE(failure_runs::readCount(dir + "/count.txt", count)) << "the reads were not counted";
        ASSERT_GT(count.reads, 0);
        const std::string good = output.empty() ? clean.output : readBytes(output);
        ASSERT_FALSE(good.empty());

        // Every read, and one more (at eight threads a run may make one more
        // or fewer), in both ways.
        std::vector<std::vector<std::string>> points;
        for (long n = 1; n <= count.reads + 1; ++n)
            for (const char* mode : {"once", "from"})
                points.push_back({"ZK_FAIL_READ=" + std::to_string(n), std::string("ZK_FAIL_READ_MODE=") + mode});
        const std::string old = "the old output\n";
        failure_runs::sweepPoints(
            name, argv, environment(threads, false), {"ZELK_NUM_THREADS"}, points,
            [&] {
                if (!output.empty()) {
                    ASSERT_TRUE(writeBytes(output, old));
                }
            },
            [&](const Outcome& o) -> std::string {
                const std::string now = output.empty() ? o.output : readBytes(output);
                if (o.status == 0) return now == good ? "" : "exit 0 with other output";
                if (o.status != 1) return "exit " + std::to_string(o.status);
                if (o.output.find("Input/output error") == std::string::npos)
                    return "exit 1 without the reason (\"Input/output error\")";
                if (!output.empty() && now != old) return "exit 1 with the old output changed";
                return "";
            },
            folder, log);
    }
};

TEST_F(FailingReads, EveryRunEndsWithTheSameOutputOrTheReason)
{
    // A grid of 80 x 80 quads, whose heights compress little (its preview's
    // channels are larger than half the read-ahead buffer), and 20 one-quad
    // objects, written without any failure.
    const std::string obj = dir + "/scene.obj", input = dir + "/scene.zkmesh";
    ASSERT_TRUE(writeBytes(obj, failure_runs::gridObj(80, 101) + failure_runs::manyQuadsObj(20)));
    ASSERT_EQ(runWith({ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", obj, "-o", input},
                      {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"}, dir + "/made.log", std::chrono::seconds(120))
                  .status,
              0);

    ASSERT_EQ(::mkdir((dir + "/out").c_str(), 0777), 0);
    const std::string out = dir + "/out/out.zkmesh", png = dir + "/out/out.png";
    for (const int threads : {1, 8}) {
        sweep("zkinfo --load-all", {ZKINFO_PATH, "--load-all", input}, "", threads);
        sweep("zkconvert", {ZKCONVERT_PATH, input, out}, out, threads);
        sweep("zkrender", {ZKRENDER_PATH, input, "-o", png, "--size", "64x48", "--quiet"}, png, threads);
    }
}

#else

TEST(FailingReads, EveryRunEndsWithTheSameOutputOrTheReason)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime intercepts the reads itself and must be loaded first, no "
                    "read can be made to fail from outside";
}

#endif

}  // namespace
