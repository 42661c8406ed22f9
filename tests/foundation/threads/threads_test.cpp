#include "foundation/threads/threads.h"

#include "foundation/core/error.h"
#include "foundation/os/platform.h"
#include "foundation/threads/recording_progress.h"
#include "foundation/threads/worker_wait.h"
#include "tests/address_space.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ZkUtils::MultiThreaded;
using ZkUtils::MultiThreadedFor;
using ZkUtils::RecordingProgress;
using ZkUtils::ThreadManager;
using ZkUtils::ThreadProcedure;
using ZkUtils::WinThreadManager;

// Owns a manager made and destroyed through the library's two functions.
struct ManagerHolder {
    ThreadManager* manager = createThreadManager();
    ~ManagerHolder() { deleteThreadManager(manager); }
    ThreadManager* operator->() const { return manager; }
    WinThreadManager* impl() const { return static_cast<WinThreadManager*>(manager); }
};

pid_t threadId()
{
    return pid_t(syscall(SYS_gettid));
}

// Counts how often each index ran and checks every call's thread numbers.
struct CountingFor : MultiThreadedFor {
    explicit CountingFor(ThreadManager* m, int n) : manager(m), hits(new std::atomic<int>[n])
    {
        for (int i = 0; i < n; i++)
            hits[i] = 0;
    }
    void process(int index, std::atomic<int>*, int threadIndex, int numThreads) override
    {
        hits[index].fetch_add(1);
        if (threadIndex < 0 || threadIndex >= numThreads ||
            manager->getThreadIndex() != threadIndex)
            badThreadIndex.fetch_add(1);
        std::lock_guard<std::mutex> hold(mutex);
        threadsSeen.insert(threadIndex);
        workerIds.insert(threadId());
        numThreadsSeen.insert(numThreads);
    }
    ThreadManager* manager;
    std::unique_ptr<std::atomic<int>[]> hits;
    std::atomic<int> badThreadIndex{0};
    std::mutex mutex;
    std::set<int> threadsSeen;
    std::set<pid_t> workerIds;
    std::set<int> numThreadsSeen;
};

// Threads of this process that have not begun to exit, from
// /proc/self/task. A joined thread may still be listed for a moment while
// the kernel takes it down (the join returns once the thread has left its
// code); such a thread has the kernel's exiting flag (PF_EXITING, 0x4) in
// the ninth field of its stat line, and is not counted.
int threadsOfProcess()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
            FILE* f = std::fopen(path.c_str(), "r");
            if (!f) continue;  // gone meanwhile
            char line[1024];
            const bool read = std::fgets(line, sizeof line, f) != nullptr;
            std::fclose(f);
            // The fields after the name, which ends at the last ')': state,
            // ppid, pgrp, session, tty, tpgid, flags.
            const char* rest = read ? std::strrchr(line, ')') : nullptr;
            unsigned long flags = 0;
            if (rest && std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) == 1 && (flags & 0x4))
                continue;
            ++n;
        }
        closedir(d);
    }
    return n;
}

TEST(ThreadManager, DeleteReturnsOnlyOnceItsThreadsAreGone)
{
    // A library that made the manager may be unloaded right after the
    // delete: no worker may still be running its last instructions then.
    const int before = threadsOfProcess();
    for (int round = 0; round < 20; ++round) {
        ZkUtils::ThreadManager* manager = createThreadManager();
        CountingFor job(manager, 64);
        EXPECT_EQ(job.runOn(manager, 64, 6, nullptr, false), 0);
        deleteThreadManager(manager);
        ASSERT_EQ(threadsOfProcess(), before) << "round " << round;
    }
}

TEST(ThreadManager, ParallelForRunsEveryIndexExactlyOnce)
{
    ManagerHolder m;
    const int count = 20000;
    for (int threads : {1, 2, 16, 0}) {
        SCOPED_TRACE(threads);
        CountingFor job(m.manager, count);
        EXPECT_EQ(job.runOn(m.manager, count, threads, nullptr, false), 0);
        int wrong = 0;
        for (int i = 0; i < count; i++)
            wrong += job.hits[i].load() != 1;
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(job.badThreadIndex.load(), 0);
        int n = threads ? threads : getDefaultNumThreads();
        EXPECT_EQ(job.numThreadsSeen, std::set<int>{n});
        EXPECT_EQ(job.workerIds.count(threadId()), 0u) << "items run on workers, not the caller";
    }
    // An empty loop processes nothing and returns at once.
    CountingFor empty(m.manager, 1);
    EXPECT_EQ(empty.runOn(m.manager, 0, 4, nullptr, false), 0);
    EXPECT_EQ(empty.hits[0].load(), 0);
}

TEST(ThreadManager, ThreadIndexIsMinusOneOutsideItsOwnWorkers)
{
    ManagerHolder a, b;
    EXPECT_EQ(a->getThreadIndex(), -1);
    // A worker of manager a is not a worker of manager b.
    struct Probe : MultiThreaded {
        ThreadManager* own;
        ThreadManager* other;
        std::atomic<int> wrong{0};
        int run(std::atomic<int>* abortFlag, std::atomic<int>*, int threadIndex, int) override
        {
            if (own->getThreadIndex() != threadIndex || other->getThreadIndex() != -1)
                wrong.fetch_add(1);
            return abortFlag->load();
        }
    } probe;
    probe.own = a.manager;
    probe.other = b.manager;
    EXPECT_EQ(probe.runOn(a.manager, 3, nullptr, false), 0);
    EXPECT_EQ(probe.wrong.load(), 0);
}

TEST(ThreadManager, IdleWorkersAreReusedAndMoreAreMadeOnDemand)
{
    ManagerHolder m;
    auto workersOf = [&](int threads) {
        struct Ids : MultiThreaded {
            std::mutex mutex;
            std::set<pid_t> ids;
            int run(std::atomic<int>*, std::atomic<int>*, int, int) override
            {
                std::lock_guard<std::mutex> hold(mutex);
                ids.insert(threadId());
                return 0;
            }
        } job;
        EXPECT_EQ(job.runOn(m.manager, threads, nullptr, false), 0);
        return job.ids;
    };
    std::set<pid_t> first = workersOf(4);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(workersOf(4), first);
    std::set<pid_t> six = workersOf(6);
    EXPECT_EQ(six.size(), 6u);
    for (pid_t id : first)
        EXPECT_EQ(six.count(id), 1u);
}

// Items that take a while, so that a run outlasts several wait slices.
struct SlowFor : MultiThreadedFor {
    std::atomic<int> processed{0};
    void process(int, std::atomic<int>*, int, int) override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        processed.fetch_add(1);
    }
    const char* getName() override { return "slow items"; }
};

// Asks to stop once it has been shown progress.
struct CancelAfterProgress : RecordingProgress {
    int checkAbort() override
    {
        RecordingProgress::checkAbort();
        return !positions.empty() && positions.back() > 0 ? 1 : 0;
    }
};

TEST(ThreadManager, CancelFromProgressCallbackStopsALongJob)
{
    ManagerHolder m;
    CancelAfterProgress progress;
    progress.wantsEventPump = 1;
    SlowFor job;
    const int count = 1000000;  // minutes of work on two threads
    auto started = std::chrono::steady_clock::now();
    int result = job.runOn(m.manager, count, 2, &progress, true);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(job.abortFlag.load(), 1);
    EXPECT_LT(job.processed.load(), count);
    EXPECT_LT(seconds, 60.0);
    EXPECT_EQ(progress.foreignThreadCalls.load(), 0) << "workers never call the callback";
    ASSERT_FALSE(progress.positions.empty());
    EXPECT_GT(progress.positions.back(), 0);
    EXPECT_LE(progress.positions.back(), job.processed.load());
    for (size_t i = 1; i < progress.positions.size(); i++)
        EXPECT_LE(progress.positions[i - 1], progress.positions[i]);
    EXPECT_EQ(progress.positions.size(), size_t(progress.polls));
    EXPECT_GE(progress.pumpCount, progress.polls + 1) << "a pump per wait slice and one at the end";
    EXPECT_EQ(progress.textsAt(30000),
              (std::vector<std::string>{"Setting up 2 thread(s)\n", "Threads completed\n"}));
    EXPECT_EQ(progress.indentDepth, 0);
    // The manager runs the next job normally.
    CountingFor next(m.manager, 100);
    EXPECT_EQ(next.runOn(m.manager, 100, 2, &progress, false), 0);
}

TEST(ThreadManager, JobCanStopItsOwnRun)
{
    ManagerHolder m;
    struct StopAt : MultiThreadedFor {
        std::atomic<int> processed{0};
        void process(int index, std::atomic<int>* abortFlag, int, int) override
        {
            processed.fetch_add(1);
            if (index == 10)
                abortFlag->store(7);
        }
    } job;
    EXPECT_EQ(job.runOn(m.manager, 1000000, 4, nullptr, false), 7);
    EXPECT_LT(job.processed.load(), 1000000);
}

TEST(ThreadManager, ExceptionInAJobIsReportedAndTheManagerStaysUsable)
{
    struct Case {
        const char* what;
        int kind;  // 0 ExceptionMsg, 1 std::exception, 2 anything else
        const char* expected;
    } cases[] = {
        {"pool message", 0, "[_SequenceBlock] Could not allocate memory"},
        {"standard exception", 1, "bad index 17"},
        {"other value", 2, "unknown exception"},
    };
    ManagerHolder m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct Throwing : MultiThreadedFor {
            int kind = 0;
            std::atomic<int> processed{0};
            void process(int index, std::atomic<int>*, int, int) override
            {
                if (index == 17) {
                    if (kind == 0)
                        throw ZkUtils::ExceptionMsg("[_SequenceBlock] Could not allocate memory");
                    if (kind == 1)
                        throw std::runtime_error("bad index " + std::to_string(index));
                    throw 42;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                processed.fetch_add(1);
            }
            const char* getName() override { return "throwing"; }
        } job;
        job.kind = c.kind;
        RecordingProgress progress;
        DebugPrintCapture capture;
        const int count = 100000;
        EXPECT_EQ(job.runOn(m.manager, count, 4, &progress, false), ThreadManager::kRunJobFailed);
        EXPECT_LT(job.processed.load(), count - 1) << "the other workers stop too";
        std::string error = m.impl()->lastError();
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_NE(error.find("throwing"), std::string::npos) << error;
        std::vector<std::string> errors = progress.textsAt(9998);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.expected), std::string::npos) << errors[0];
        EXPECT_NE(capture.text().find(c.expected), std::string::npos);
        EXPECT_EQ(progress.foreignThreadCalls.load(), 0);

        CountingFor next(m.manager, 1000);
        EXPECT_EQ(next.runOn(m.manager, 1000, 4, nullptr, false), 0);
        int wrong = 0;
        for (int i = 0; i < 1000; i++)
            wrong += next.hits[i].load() != 1;
        EXPECT_EQ(wrong, 0);
    }
}

// A procedure that records where it ran and lets the test wait for it.
struct Recorder : ThreadProcedure {
    ThreadManager* manager = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void* data = nullptr;
    int index = -2;
    pid_t tid = 0;
    std::string name;
    bool shouldThrow = false;

    void run(void* d) override
    {
        char buf[32] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        {
            std::lock_guard<std::mutex> hold(mutex);
            data = d;
            index = manager->getThreadIndex();
            tid = threadId();
            name = buf;
            done = true;
        }
        cv.notify_all();
        if (shouldThrow)
            throw std::runtime_error("procedure failed");
    }
    const char* getName() override { return "recorder"; }
    bool waitDone()
    {
        std::unique_lock<std::mutex> hold(mutex);
        return cv.wait_for(hold, std::chrono::seconds(20), [this] { return done; });
    }
};

TEST(ThreadManager, RunProcedureStartsOneWorkerAndReturnsAtOnce)
{
    ManagerHolder m;
    int payload = 5;
    Recorder first;
    first.manager = m.manager;
    first.shouldThrow = true;  // a failing procedure leaves its worker usable
    DebugPrintCapture capture;
    EXPECT_EQ(m->runProcedure(&first, &payload), 0);
    ASSERT_TRUE(first.waitDone());
    EXPECT_EQ(first.data, &payload);
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(first.name, "recorder");
    EXPECT_NE(first.tid, threadId());

    Recorder second;
    second.manager = m.manager;
    // The first worker may still be unwinding; the procedure runs either way.
    EXPECT_EQ(m->runProcedure(&second, nullptr), 0);
    ASSERT_TRUE(second.waitDone());
    EXPECT_EQ(second.data, nullptr);
    EXPECT_EQ(second.index, 0);
    m->terminate(false);
    EXPECT_NE(capture.text().find("procedure failed"), std::string::npos) << capture.text();
}

TEST(ThreadManager, TerminateLeavesAStuckWorkerRunning)
{
    auto gate = std::make_shared<std::atomic<int>>(0);
    struct Stuck : ThreadProcedure {
        std::shared_ptr<std::atomic<int>> gate;
        std::atomic<int> started{0};
        void run(void*) override
        {
            started = 1;
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!gate->load() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto stuck = std::make_unique<Stuck>();
    stuck->gate = gate;
    DebugPrintCapture capture;
    {
        ManagerHolder m;
        ASSERT_EQ(m->runProcedure(stuck.get(), nullptr), 0);
        while (!stuck->started.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m->terminate(true);  // gives up after 2 s, never kills
        EXPECT_NE(capture.text().find("[WinThreadManager] Thread did not terminate for the timeout "
                                      "interval\n"),
                  std::string::npos);
        // After a terminate the next run makes new workers.
        CountingFor job(m.manager, 50);
        EXPECT_EQ(job.runOn(m.manager, 50, 2, nullptr, false), 0);
    }
    // The left worker finishes its procedure, then ends and frees its own record.
    capture.clear();
    gate->store(1);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (capture.text().find("[WinThreadManager] Thread is terminating\n") == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(capture.text().find("[WinThreadManager] Thread is terminating\n"), std::string::npos);
}

TEST(ThreadManager, TerminateWithoutWorkersWritesOnlyItsFrame)
{
    ManagerHolder m;
    DebugPrintCapture capture;
    m->terminate(false);
    EXPECT_EQ(
        capture.text(),
        "[WinThreadManager] Terminating 0 threads\n[WinThreadManager] All threads terminated\n");
}

int niceOf(pid_t tid)
{
    errno = 0;
    return getpriority(PRIO_PROCESS, tid);
}

TEST(ThreadManager, LowPriorityOnlyOnWorkersMadeForIt)
{
    ManagerHolder m;
    struct Nice : MultiThreaded {
        std::mutex mutex;
        std::set<int> nices;
        int run(std::atomic<int>*, std::atomic<int>*, int, int) override
        {
            std::lock_guard<std::mutex> hold(mutex);
            nices.insert(niceOf(threadId()));
            return 0;
        }
    };
    const int own = niceOf(threadId());
    if (own >= 19)
        GTEST_SKIP() << "already at the lowest priority";
    Nice normal;
    EXPECT_EQ(normal.runOn(m.manager, 3, nullptr, false), 0);
    EXPECT_EQ(normal.nices, std::set<int>{own});

    m->setLowPriority(1);
    Nice low;
    EXPECT_EQ(low.runOn(m.manager, 3, nullptr, false), 0);
    ASSERT_EQ(low.nices.size(), 1u);
    EXPECT_GT(*low.nices.begin(), own);

    // Back to normal: the low workers are not handed out for normal runs.
    m->setLowPriority(0);
    Nice again;
    EXPECT_EQ(again.runOn(m.manager, 5, nullptr, false), 0);
    EXPECT_EQ(again.nices, std::set<int>{own});
}

// In a child process whose address space leaves no room for a 1 GB stack:
// a run goes on with the workers it has, each told their number, and only a
// run that cannot start any worker fails, with the system's reason.
void runWithUnstartableWorkers()
{
    ManagerHolder m;
    CountingFor warmup(m.manager, 100);
    if (warmup.runOn(m.manager, 100, 2, nullptr, false) != 0)
        exit(10);  // two workers of the default stack exist now
    if (!address_space::limitToUsedPlus(256ll << 20))
        exit(11);
    m->setStackSize(1 << 30);
    RecordingProgress progress;
    CountingFor job(m.manager, 1000);
    if (job.runOn(m.manager, 1000, 4, &progress, false) != 0)
        exit(12);
    for (int i = 0; i < 1000; i++)
        if (job.hits[i].load() != 1)
            exit(13);
    // Two, or one when the other is still on its way back from the warm-up.
    if (job.numThreadsSeen.size() != 1 || *job.numThreadsSeen.begin() < 1 ||
        *job.numThreadsSeen.begin() > 2 || job.badThreadIndex.load() != 0)
        exit(14);
    const std::string why = m.impl()->lastError();
    const std::string ranOn =
        "ran on " + std::to_string(*job.numThreadsSeen.begin()) + " of 4 thread(s): ";
    if (why.find(ranOn + "Could not start a worker thread") == std::string::npos ||
        why.find(std::strerror(EAGAIN)) == std::string::npos)
        exit(15);
    if (!progress.textsAt(ZkUtils::ProgressCallback::LEVEL_ERROR).empty() ||
        progress.textsAt(ZkUtils::ProgressCallback::LEVEL_INFO).size() != 1)
        exit(16);

    // Both old workers busy: not one worker can be had.
    struct Hold : ThreadProcedure {
        std::atomic<int> release{0};
        void run(void*) override
        {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } hold1, hold2;
    if (m->runProcedure(&hold1, nullptr) != 0 || m->runProcedure(&hold2, nullptr) != 0)
        exit(17);
    RecordingProgress none;
    CountingFor starved(m.manager, 1000);
    if (starved.runOn(m.manager, 1000, 4, &none, false) != ThreadManager::kRunStartFailed)
        exit(18);
    if (std::string(m.impl()->lastError()).find("failed: Could not start a worker thread") ==
            std::string::npos ||
        none.textsAt(ZkUtils::ProgressCallback::LEVEL_ERROR).size() != 1)
        exit(19);
    Recorder procedure;
    procedure.manager = m.manager;
    if (m->runProcedure(&procedure, nullptr) != -1)
        exit(20);
    hold1.release = 1;
    hold2.release = 1;
    m->setStackSize(0);
    CountingFor after(m.manager, 1000);
    if (after.runOn(m.manager, 1000, 2, nullptr, false) != 0)
        exit(21);
    exit(0);
}

TEST(ThreadManagerDeathTest, ARunGoesOnWithTheWorkersThatStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runWithUnstartableWorkers(), testing::ExitedWithCode(0), "");
}

TEST(DefaultThreadCount, FollowsTheEnvironmentAndWhatTheProcessMayUse)
{
    struct Case {
        const char* numThreads;   // null: not set
        const char* useAffinity;  // null: not set
        int numaSum;              // -1: the query failed
        int processors;
        int affinity;  // processors in the affinity mask; -1: unknown
        int quota;     // processors the CPU quota pays for; 0: no quota
        int expected;
    } cases[] = {
        {"3", nullptr, 16, 8, 16, 0, 3},
        {"12abc", nullptr, 16, 8, 16, 0, 12},  // leading integer
        {" 5", nullptr, 16, 8, 16, 0, 5},      // atoi skips leading blanks
        {"0", nullptr, 16, 8, 16, 0, 16},      // 0 falls back to the NUMA sum
        {"-4", nullptr, 16, 8, 16, 0, 16},
        {"abc", nullptr, 16, 8, 16, 0, 16},  // no leading digits
        {"", nullptr, 16, 8, 16, 0, 16},
        {nullptr, nullptr, 16, 8, 16, 0, 16},
        {nullptr, "1", 16, 8, 16, 0, 16},
        {nullptr, "0", 16, 8, 16, 0, 8},  // affinity off: the processor count
        {nullptr, "00", 16, 8, 16, 0, 8},
        {nullptr, "", 16, 8, 16, 0, 8},       // an empty value reads as 0
        {nullptr, "yes", 16, 8, 16, 0, 8},    // as does any text without digits
        {nullptr, nullptr, -1, 8, 8, 0, 8},   // NUMA query failed
        {nullptr, nullptr, 0, 8, 8, 0, 8},    // or found no processor
        {nullptr, nullptr, -1, 0, -1, 0, 1},  // never below one thread
        {"2", "0", -1, 8, 8, 0, 2},
        // A count no machine can give is passed over like 0.
        {"1024", nullptr, 16, 8, 16, 0, 1024},
        {"1025", nullptr, 16, 8, 16, 0, 16},
        {"2147483647", nullptr, 16, 8, 16, 0, 16},
        {"4294967297", nullptr, 16, 8, 16, 0, 16},  // not 1 by wrapping
        {"99999999999", nullptr, 16, 8, 16, 0, 16},
        // What the process may use bounds the count (taskset, cpuset, container).
        {nullptr, nullptr, 8, 3, 3, 0, 3},     // the NUMA sum of 8 cut to a mask of 3
        {nullptr, nullptr, 8, 8, -1, 0, 8},    // mask unknown: the sum stands
        {nullptr, nullptr, 8, 8, 8, 2, 2},     // a quota of 2 processors
        {nullptr, nullptr, 8, 3, 3, 5, 3},     // the smaller of mask and quota
        {nullptr, nullptr, 8, 6, 6, 4, 4},
        {nullptr, "0", 16, 3, 3, 2, 2},        // also without NUMA placement
        {nullptr, nullptr, -1, 0, -1, 2, 2},   // nothing known but the quota
        {"6", nullptr, 8, 3, 3, 2, 6},         // the environment still overrides
        {nullptr, nullptr, 2, 8, 8, 4, 2},     // never raised above the sum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.numThreads ? c.numThreads : "(unset)") + " / " +
                     (c.useAffinity ? c.useAffinity : "(unset)") + " / numa " +
                     std::to_string(c.numaSum) + " mask " + std::to_string(c.affinity) + " quota " +
                     std::to_string(c.quota));
        ThreadCountFigures figures{c.numaSum, c.processors, c.affinity, c.quota};
        EXPECT_EQ(computeDefaultNumThreads(c.numThreads, c.useAffinity, figures), c.expected);
    }
}

// What a program refuses: anything but a whole number from 1 to 1024.
TEST(DefaultThreadCount, ProgramsRefuseTextsThatAreNotAUsableCount)
{
    const struct {
        const char* text;
        const char* reason;  // null: usable
    } cases[] = {
        {nullptr, nullptr}, {"8", nullptr}, {" 12\t", nullptr}, {"0001024", nullptr}, {"1", nullptr},
        {"0", "is not a thread count"},     {"-1", "is not a thread count"},  {"abc", "is not a thread count"},
        {"", "is not a thread count"},      {"12abc", "is not a thread count"}, {"+4", "is not a thread count"},
        {"1025", "more threads than the limit of 1024"},
        {"200000", "more threads than the limit of 1024"},
        {"2147483647", "more threads than the limit of 1024"},
        {"4294967297", "more threads than the limit of 1024"},
        {"99999999999999999999999", "more threads than the limit of 1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        char why[256] = "";
        EXPECT_EQ(checkNumThreadsText(c.text, why, sizeof why), c.reason == nullptr);
        if (!c.reason) continue;
        EXPECT_EQ(std::string(why).rfind(std::string("ZELK_NUM_THREADS=\"") + c.text + "\" ", 0), 0u) << why;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    }
}

TEST(NumaPlacement, FillsNodesInProportionToTheirProcessorsAndWraps)
{
    struct Case {
        const char* what;
        std::vector<int> cumulative;
        std::vector<int> expected;  // node of worker 0, 1, 2, ...
    } cases[] = {
        {"two equal nodes", {2, 4}, {0, 0, 1, 1, 0, 0, 1, 1, 0}},
        {"uneven nodes", {1, 4}, {0, 1, 1, 1, 0, 1}},
        {"a node without processors is skipped", {2, 2, 3}, {0, 0, 2, 0, 0, 2}},
        {"first node without processors", {0, 2}, {1, 1, 1}},
        {"single node", {8}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> got;
        for (size_t k = 0; k < c.expected.size(); k++)
            got.push_back(numaNodeForWorker(c.cumulative.data(), int(c.cumulative.size()), int(k)));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(DefaultThreadCount, IsFixedAtLoadAndBoundsTheAffinityCount)
{
    int fixed = getDefaultNumThreads();
    EXPECT_GE(fixed, 1);
    setenv("ZELK_NUM_THREADS", "77", 1);
    EXPECT_EQ(getDefaultNumThreads(), fixed);
    unsetenv("ZELK_NUM_THREADS");
    int affinity = getAffinityThreadCount();
    EXPECT_GE(affinity, 1);
    EXPECT_LE(affinity, fixed);
}

}  // namespace

// The wait for started workers: polled at its interval while any runs (with
// the lock free, so a poll may look at what the workers guard), back once
// the last one finishes; without a poll it just sleeps until then.
TEST(WorkerWait, ReturnsOnceTheLastWorkerFinishesAndPollsMeanwhile)
{
    for (const bool polled : {true, false}) {
        std::mutex lock;
        std::condition_variable done;
        int running = 3;
        std::atomic<int> polls{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 3; ++i)
            workers.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + 30 * i));
                // Polled, the last one runs until the wait has polled, however
                // late the waiter gets to run (a hung wait is given two minutes).
                const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                while (polled && i == 2 && polls.load() == 0 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::lock_guard<std::mutex> hold(lock);
                if (--running == 0) done.notify_all();
            });
        std::function<void()> poll;
        if (polled)
            poll = [&] {
                std::lock_guard<std::mutex> hold(lock); // the waiter holds no lock here
                ++polls;
            };
        ZkUtils::waitUntilNoneRunning(lock, done, running, poll, std::chrono::milliseconds(5));
        {
            std::lock_guard<std::mutex> hold(lock);
            EXPECT_EQ(0, running);
        }
        if (polled) {
            EXPECT_GT(polls.load(), 0);
        }
        for (std::thread& t : workers) t.join();
    }
}
