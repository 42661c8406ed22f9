// Replaced files released while the caller goes on: every hold handed in is
// released when finish returns, with workers or without, and no more than
// the bound are held at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/stream.h"
#include "foundation/threads/threads.h"
#include "meshfile/cutting/file_waits.h"
#include "tests/meshfile/cutting/file_calls_seen.h"
#include "tests/failing_allocations.h"
#include "tests/replaced_files.h"

namespace {

using replaced_files::openDescriptors;

// Holds of `count` files replaced in `folder` (names from `first` on).
std::vector<ReplacedFileHold> replacedFiles(const std::string& folder, int first, int count)
{
    std::vector<ReplacedFileHold> holds;
    for (int i = first; i < first + count; ++i) {
        const std::string file = folder + "/" + std::to_string(i), temporary = file + ".new";
        EXPECT_TRUE(replaced_files::writeBytes(file, "old"));
        EXPECT_TRUE(replaced_files::writeBytes(temporary, "new"));
        ReplacedFileHold hold;
        EXPECT_EQ(replaceFile(temporary.c_str(), file.c_str(), &hold), 0);
        EXPECT_TRUE(hold.holds());
        holds.push_back(std::move(hold));
    }
    return holds;
}

// A manager whose procedures start only once the gate opens.
class GatedManager final : public ZkUtils::ThreadManager {
public:
    ~GatedManager()
    {
        open();
        for (std::thread& t : threads_) t.join();
    }
    void open() { gate_ = true; }
    void terminate(bool) override {}
    int run(int, ZkUtils::MultiThreaded*, ZkUtils::ProgressCallback*, bool) override { return kRunStartFailed; }
    void setLowPriority(int) override {}
    int runProcedure(ZkUtils::ThreadProcedure* procedure, void* data) override
    {
        threads_.emplace_back([this, procedure, data] {
            while (!gate_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            procedure->run(data);
        });
        return 0;
    }
    void setStackSize(int) override {}
    int getThreadIndex() override { return -1; }

private:
    std::atomic<bool> gate_{false};
    std::vector<std::thread> threads_;
};

// Workers that have not started yet: the holds wait, no more than the bound;
// the caller that hands one more waits for room, and finish waits for them all.
TEST(ReleasesUnderWay, HoldsWaitForTheWorkersUpToTheBound)
{
    const std::string folder = testing::TempDir() + "releases_gated_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const int bound = int(ZkUtils::kHeldAtOnce);
    std::vector<ReplacedFileHold> holds = replacedFiles(folder, 0, bound + 8);
    const int before = openDescriptors() - int(holds.size());
    GatedManager manager;
    {
        ZkUtils::ReleasesUnderWay releases(&manager);
        for (int i = 0; i < bound; ++i) releases.hand(std::move(holds[size_t(i)]));
        EXPECT_EQ(openDescriptors(), before + bound + 8);
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            manager.open();
        });
        // Handed in and held: at most the bound; the rest not handed in yet.
        for (int i = bound; i < bound + 8; ++i) {
            releases.hand(std::move(holds[size_t(i)]));
            EXPECT_LE(openDescriptors(), before + bound + (bound + 8 - (i + 1))) << i;
        }
        releases.finish();
        EXPECT_EQ(openDescriptors(), before);
        opener.join();
    }
    std::filesystem::remove_all(folder);
}

TEST(ReleasesUnderWay, EveryHoldHandedInIsReleasedByFinish)
{
    const std::string folder = testing::TempDir() + "releases_under_way_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    ZkUtils::ThreadManager* manager = createThreadManager();
    // Not a whole number of runs: the last few holds wait for finish.
    const int kFiles = 3 * int(ZkUtils::kHeldAtOnce) + int(ZkUtils::kReleaseRun) / 2 + 1;
    for (ZkUtils::ThreadManager* m : {manager, static_cast<ZkUtils::ThreadManager*>(nullptr)}) {
        SCOPED_TRACE(m ? "on workers" : "on the caller");
        const int before = openDescriptors();
        int most = before;
        {
            ZkUtils::ReleasesUnderWay releases(m);
            for (int i = 0; i < kFiles; ++i) {
                std::vector<ReplacedFileHold> hold = replacedFiles(folder, i, 1);
                releases.hand(std::move(hold[0]));
                EXPECT_FALSE(hold[0].holds());
                most = std::max(most, openDescriptors());
            }
            if (!m) {
                EXPECT_GT(openDescriptors(), before) << "the last holds wait for finish";
            }
            releases.finish();
            EXPECT_EQ(openDescriptors(), before);
        }
        EXPECT_LE(most, before + int(ZkUtils::kHeldAtOnce));
        if (!m) {
            EXPECT_LT(most, before + int(ZkUtils::kReleaseRun)) << "released a run at a time as handed in";
        }
        EXPECT_EQ(openDescriptors(), before);
    }
    deleteThreadManager(manager);
    std::filesystem::remove_all(folder);
}

// Memory that runs out at any allocation while holds are handed in and
// released (that one alone, or it and every later one; on a worker or the
// caller): a hold that could not be handed in stays with the caller, every
// other one is released by finish, and nothing hangs or ends the process.
TEST(ReleasesUnderWay, MemoryRunningOutLeavesNoHoldBehind)
{
    const std::string folder = testing::TempDir() + "releases_memory_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    ZkUtils::ThreadManager* manager = createThreadManager();
    const int kFiles = 3 * int(ZkUtils::kReleaseRun) + 3;
    // Hands every hold in and finishes: false when memory ran out.
    auto handAll = [&](ZkUtils::ThreadManager* m, std::vector<ReplacedFileHold>& holds) {
        try {
            ZkUtils::ReleasesUnderWay releases(m);
            for (ReplacedFileHold& hold : holds) releases.hand(std::move(hold));
            releases.finish();
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    };
    for (ZkUtils::ThreadManager* m : {manager, static_cast<ZkUtils::ThreadManager*>(nullptr)}) {
        SCOPED_TRACE(m ? "on workers" : "on the caller");
        const int before = openDescriptors();
        long allocations = 0;
        {
            std::vector<ReplacedFileHold> holds = replacedFiles(folder, 0, kFiles);
            failing_allocations::Armed counting(LONG_MAX, false);
            handAll(m, holds);
            allocations = failing_allocations::counted();
        }
        int failures = 0;
        const long step = std::max(1L, allocations / 30);
        for (bool all : {false, true})
            for (long at = 0; at <= allocations; at += step) {
                SCOPED_TRACE(at);
                std::vector<ReplacedFileHold> holds = replacedFiles(folder, 0, kFiles);
                bool done;
                {
                    failing_allocations::Armed failing(at, all);
                    done = handAll(m, holds);
                }
                if (!done) ++failures;
                holds.clear();  // what was not handed in
                EXPECT_EQ(openDescriptors(), before);
            }
        EXPECT_GT(failures, 0);
    }
    deleteThreadManager(manager);
    std::filesystem::remove_all(folder);
}

// Memory that runs out at any allocation while files are synchronised side
// by side (that one alone, or it and every later one; on a worker or the
// caller): either the failure reaches the caller, or every file that can be
// opened was synchronised and the result names the one that cannot, as one
// file after the other gives it. A failure that a worker swallows leaves
// files unsynchronised under a result that says nothing of them.
TEST(SyncFilesSideBySide, MemoryRunningOutIsThrownOrEveryFileIsSynchronised)
{
    const std::string folder = testing::TempDir() + "sync_side_by_side_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    // One file a run, each run on a worker of its own; the last cannot be
    // opened.
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) {
        names.push_back(folder + "/" + std::to_string(i));
        ASSERT_TRUE(replaced_files::writeBytes(names.back(), "x"));
    }
    names.push_back(folder + "/missing");
    ZkUtils::ThreadManager* manager = createThreadManager();
    // The result and the files synchronised, or -1 when memory ran out.
    auto sync = [&](size_t* failed, long* synced) {
        const long before = file_calls_seen::filesSynced();
        int rc;
        try {
            rc = ZkUtils::syncFilesSideBySide(names, failed, manager);
        } catch (const std::bad_alloc&) {
            rc = -1;
        }
        *synced = file_calls_seen::filesSynced() - before;
        return rc;
    };
    size_t failed = 0;
    long synced = 0, allocations = 0;
    {
        failing_allocations::Armed counting(LONG_MAX, false);
        ASSERT_EQ(sync(&failed, &synced), ENOENT);
        allocations = failing_allocations::counted();
    }
    ASSERT_EQ(failed, names.size() - 1);
    ASSERT_EQ(synced, long(names.size()) - 1);
    int thrown = 0;
    for (bool all : {false, true})
        for (long at = 0; at <= allocations; ++at) {
            SCOPED_TRACE(at);
            SCOPED_TRACE(all ? "it and every later one" : "that one alone");
            int rc;
            {
                failing_allocations::Armed failing(at, all);
                failed = 0;
                rc = sync(&failed, &synced);
            }
            if (rc == -1) {
                ++thrown;
                continue;
            }
            EXPECT_EQ(rc, ENOENT);
            EXPECT_EQ(failed, names.size() - 1);
            EXPECT_EQ(synced, long(names.size()) - 1);
        }
    EXPECT_GT(thrown, 0);
    deleteThreadManager(manager);
    std::filesystem::remove_all(folder);
}

} // namespace
