// Memory running out at each large allocation of a run: zkrender of a grid
// whose multiresolution levels are loaded as the camera's view asks, where
// the levels' channels are made. The library preloaded (failing_allocations/)
// counts only the allocations of 16 KiB or more, so that every one of them
// fails in turn in a few dozen runs, at one thread. Every run ends with exit
// 0 and the same picture, or exit 1, "out of memory" and the old output;
// never by a signal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/mudbox_exporter/failure_runs.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

namespace {

#ifdef ZK_FAILING_ALLOCATIONS_PATH

using failure_runs::Outcome;
using failure_runs::runWith;
using replaced_files::readBytes;
using replaced_files::writeBytes;

class LargeAllocations : public program_run::ProgramTest {};

TEST_F(LargeAllocations, EveryRunOfViewLevelsEndsWithThePictureOrOutOfMemory)
{
    const std::string obj = dir + "/grid.obj", input = dir + "/grid.zkmesh";
    ASSERT_TRUE(writeBytes(obj, failure_runs::gridObj(40)));
    ASSERT_EQ(runWith({ZK_ZKEXPORT_PATH, "--batch", "--levels", "2", "--lod-set", obj, "-o", input},
                      {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"}, dir + "/made.log", std::chrono::seconds(120))
                  .status,
              0);
    ASSERT_EQ(::mkdir((dir + "/out").c_str(), 0777), 0);
    const std::string png = dir + "/out/out.png", log = dir + "/run.log";
    const std::vector<std::string> argv = {ZKRENDER_PATH, input, "--view-levels", "-o", png, "--size", "16x16",
                                           "--quiet"};
    const std::vector<std::string> large = {"ZK_FAIL_ALLOCATION_BYTES=16384"};
    const Outcome clean =
        runWith(argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, dir + "/count.txt", large), log,
                std::chrono::seconds(60));
    ASSERT_EQ(clean.status, 0) << clean.output;
    failure_runs::Count count;
    ASSERT_TRUE(failure_runs::readCount(dir + "/count.txt", count)) << "the allocations were not counted";
    const std::string good = readBytes(png);
    ASSERT_FALSE(good.empty());

    std::vector<std::vector<std::string>> points;
    for (long n = 1; n <= count.total; ++n)
        points.push_back({"ZK_FAIL_ALLOCATION=" + std::to_string(n), "ZK_FAIL_ALLOCATION_MODE=once"});
    const std::string old = "the old output\n";
    failure_runs::sweepPoints(
        "zkrender --view-levels", argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "", large),
        {"ZELK_NUM_THREADS", "ZK_FAIL_ALLOCATION_BYTES"}, points, [&] { ASSERT_TRUE(writeBytes(png, old)); },
        [&](const Outcome& o) -> std::string {
            if (o.status == 0) return readBytes(png) == good ? "" : "exit 0 with another picture";
            if (o.status != 1) return "exit " + std::to_string(o.status);
            if (o.output.find("out of memory") == std::string::npos) return "exit 1 without \"out of memory\"";
            return readBytes(png) == old ? "" : "exit 1 with the old output changed";
        },
        dir + "/out", log);
}

#else

TEST(LargeAllocations, EveryRunOfViewLevelsEndsWithThePictureOrOutOfMemory)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

#endif

}  // namespace
