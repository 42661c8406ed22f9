// Replaced files released while the caller goes on: every hold handed in is
// released when finish returns, with workers or without, and no more than
// the bound are held at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/stream.h"
#include "foundation/threads/threads.h"
#include "meshfile/cutting/file_waits.h"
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

} // namespace
