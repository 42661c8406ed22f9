// Waits for the device of many files, shared out to a thread manager's
// workers (see file_waits.h).
#include "meshfile/cutting/file_waits.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "foundation/threads/threads.h"

namespace ZkUtils {

namespace {

// Runs `each` over 0..count-1 on up to kFileWaitsAtOnce workers, or on this
// thread when none can be started. What `each` throws on a worker (memory
// running out) stops the others and is thrown again here.
template <class Each>
void runSideBySide(ThreadManager* manager, int count, Each& each)
{
    struct Job final : MultiThreadedFor {
        explicit Job(Each& each) : each(each) {}
        void process(int index, std::atomic<int>* abortFlag, int, int) override
        {
            try {
                each(index);
            } catch (...) {
                std::lock_guard<std::mutex> hold(mutex);
                if (!failure) failure = std::current_exception();
                abortFlag->store(1);
            }
        }
        const char* getName() override { return "zk file waits"; }
        Each& each;
        std::mutex mutex;
        std::exception_ptr failure;  // the first thing `each` threw
    };
    const int threads = std::min(count, kFileWaitsAtOnce);
    if (manager && threads > 1) {
        Job job(each);
        // A run that started at least one worker hands out every index.
        const int rc = job.runOn(manager, count, threads, nullptr, false);
        if (job.failure) std::rethrow_exception(job.failure);
        if (rc != ThreadManager::kRunStartFailed) return;
    }
    for (int i = 0; i < count; ++i) each(i);
}

}  // namespace

int syncFilesSideBySide(const std::vector<std::string>& names, size_t* failed, ThreadManager* manager)
{
    // Runs of neighbours, each given to syncFiles on one worker (it starts
    // the writing of all its files before its first wait), short enough that
    // the runs under way at once keep no more descriptors open than syncFiles
    // alone does.
    const size_t length = std::min(kFileSyncRun, std::max<size_t>(1, names.size() / kFileWaitsAtOnce));
    const size_t runs = (names.size() + length - 1) / length;
    if (runs < 2) return syncFiles(names, failed);
    struct Run {
        size_t begin, end;
        int error = 0;
        size_t failedAt = 0;
    };
    std::vector<Run> parts;
    for (size_t begin = 0; begin < names.size(); begin += length)
        parts.push_back({begin, std::min(names.size(), begin + length)});
    auto each = [&](int index) {
        Run& run = parts[size_t(index)];
        const std::vector<std::string> mine(names.begin() + std::ptrdiff_t(run.begin),
                                            names.begin() + std::ptrdiff_t(run.end));
        size_t at = 0;
        run.error = syncFiles(mine, &at);
        run.failedAt = run.begin + at;
    };
    runSideBySide(manager, int(parts.size()), each);
    for (const Run& run : parts)
        if (run.error) {
            if (failed) *failed = run.failedAt;
            return run.error;
        }
    return 0;
}

// What the caller and the workers share: the holds waiting, and who is
// where. The holds go out in runs: a worker is woken (or started) once a run
// waits, not for every hold, and takes the whole run.
struct ReleasesUnderWay::Shared {
    // The procedure every worker runs: releases holds until told to stop.
    struct Worker final : ThreadProcedure {
        void run(void* data) override { static_cast<Shared*>(data)->work(); }
        const char* getName() override { return "zk file releases"; }
    };

    ThreadManager* manager;
    Worker worker;
    std::mutex mutex;
    std::condition_variable handed;  // a run waits, or the workers are to stop
    std::condition_variable done;    // holds released, or a worker ended
    std::deque<ReplacedFileHold> waiting;
    size_t held = 0;  // handed in and not yet released
    int workers = 0;  // started and not yet ended
    int idle = 0;     // of them, waiting for a run
    bool stopping = false;

    explicit Shared(ThreadManager* m) : manager(m) {}

    // Up to kReleaseRun holds taken off the list together; its room is
    // fixed, so that taking and releasing never need memory (the releases
    // also run while an exception passes).
    struct Run {
        std::array<ReplacedFileHold, kReleaseRun> holds;
        size_t size = 0;
    };

    // Takes up to kReleaseRun waiting holds off the list (under the lock).
    void takeRun(Run& run)
    {
        run.size = 0;
        while (!waiting.empty() && run.size < kReleaseRun) {
            run.holds[run.size++] = std::move(waiting.front());
            waiting.pop_front();
        }
    }

    // Releases `run` with the lock let go meanwhile.
    void release(std::unique_lock<std::mutex>& lock, Run& run)
    {
        lock.unlock();
        for (size_t i = 0; i < run.size; ++i) run.holds[i].release();
        lock.lock();
        held -= run.size;
        done.notify_one();
    }

    // A run waits: an idle worker is woken, or one more started; with no
    // worker at all the caller releases what waits (under the lock).
    void serve(std::unique_lock<std::mutex>& lock, bool all)
    {
        if (idle > 0) {
            if (all)
                handed.notify_all();
            else
                handed.notify_one();
        } else if (workers < kFileWaitsAtOnce && manager) {
            ++workers;
            if (manager->runProcedure(&worker, this) != 0) --workers;
        }
        while (workers == 0 && !waiting.empty()) {
            Run run;
            takeRun(run);
            release(lock, run);
        }
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (waiting.empty() && !stopping) {
                ++idle;
                handed.wait(lock);
                --idle;
            }
            if (waiting.empty()) break;
            Run run;
            takeRun(run);
            release(lock, run);
        }
        // The last this worker touches: the caller may go once it sees it.
        --workers;
        done.notify_one();
    }
};

ReleasesUnderWay::ReleasesUnderWay(ThreadManager* manager) : shared_(new Shared(manager)) {}

ReleasesUnderWay::~ReleasesUnderWay()
{
    finish();
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.handed.notify_all();
    s.done.wait(lock, [&] { return s.workers == 0; });
}

void ReleasesUnderWay::hand(ReplacedFileHold&& hold)
{
    if (!hold.holds()) return;
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.done.wait(lock, [&] { return s.held < kHeldAtOnce; });
    s.waiting.push_back(std::move(hold));
    ++s.held;
    if (s.waiting.size() >= kReleaseRun) s.serve(lock, false);
}

void ReleasesUnderWay::finish()
{
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.waiting.empty()) s.serve(lock, true);
    s.done.wait(lock, [&] { return s.held == 0; });
}

}  // namespace ZkUtils
