// Thread manager and parallel jobs.
//
// A thread manager owns a pool of worker threads that are made on demand and
// reused between runs. `ThreadManager::run` hands one job to n workers, each
// calling the job's run with its own thread index, and blocks the calling
// thread until all have finished. While it waits, the calling thread (the
// only one that talks to the progress callback) sums the workers' progress
// counters, forwards cancel requests into the job's abort flag and pumps the
// host's events, waking at least every 200 ms. `ThreadManager::runProcedure`
// starts one procedure on one worker and returns at once.
//
// Failures: an exception thrown inside a job is caught on its worker, aborts
// the job (the other workers stop between items) and makes `run` return
// ThreadManager::kRunJobFailed. A worker thread that cannot be started (no
// memory or no thread left) does not stop a run: the run goes on with the
// workers it has, each told their number, so a job must give the same result
// on any number of workers (as every job that shares its items out does).
// Only when not one worker can be started does `run` return
// ThreadManager::kRunStartFailed (and `runProcedure` -1). The text of a
// failure, with the system's reason, is written to the debugger output,
// logged through the run's progress callback (at level 9998, or 20000 for a
// run that went on with fewer workers) and kept by the manager
// (`WinThreadManager::lastError`).
//
// Managers are made with createThreadManager and destroyed with
// deleteThreadManager; there is no shared global manager.
#pragma once

#include <atomic>

namespace ZkUtils {

class ProgressCallback;
class ThreadProcedure;
class MultiThreaded;

// Abstract pool of worker threads.
class ThreadManager {
public:
    // Results of run besides 0 (finished) and a cancel answer of the progress
    // callback (non-zero) or a value a job stored in its abort flag.
    static constexpr int kRunJobFailed = -2;    // a job threw on a worker
    static constexpr int kRunStartFailed = -3;  // a worker thread could not be started

    // Ends all workers (see WinThreadManager); the next run makes new ones.
    virtual void terminate(bool force) = 0;
    // Runs `job` on numThreads workers (0: getDefaultNumThreads; must not be
    // negative; fewer when not all can be started) and returns the job's abort
    // flag: 0 when every worker finished.
    // With a progress callback, the waiting thread logs the run at level 30000,
    // reports doneBase + the workers' summed done counts when sumProgress is
    // set, polls checkAbort and pumps events when the callback asks for it.
    virtual int run(int numThreads, MultiThreaded* job, ProgressCallback* progress,
                    bool sumProgress) = 0;
    // Non-zero: later runs and procedures use workers of low priority.
    virtual void setLowPriority(int low) = 0;
    // Starts procedure->run(data) on one worker and returns at once: 0, or -1
    // when no worker thread could be started.
    virtual int runProcedure(ThreadProcedure* procedure, void* data) = 0;
    // Stack size in bytes of the workers made from now on; 0 = system default.
    virtual void setStackSize(int bytes) = 0;
    // The thread index of the calling thread when it is a worker of this
    // manager running a job (0 for a procedure); -1 on any other thread.
    virtual int getThreadIndex() = 0;

protected:
    ThreadManager() = default;
    // Destroyed only through deleteThreadManager.
    ~ThreadManager() = default;
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;
};

// A job that every worker of a run executes.
class MultiThreaded {
public:
    MultiThreaded() = default;
    virtual ~MultiThreaded() = default;
    MultiThreaded(const MultiThreaded&) = delete;
    MultiThreaded& operator=(const MultiThreaded&) = delete;

    // One worker's share. The job stops at its next item boundary once
    // *abortFlag is non-zero, may itself store a non-zero value there to stop
    // the other workers, and counts finished items in *doneCount (read by the
    // waiting thread for progress). Returns the abort flag's value.
    virtual int run(std::atomic<int>* abortFlag, std::atomic<int>* doneCount, int threadIndex,
                    int numThreads) = 0;
    // Name given to the worker threads while they run the job; null = none.
    virtual const char* getName() { return nullptr; }

    // Runs the job on `manager` (see ThreadManager::run).
    int runOn(ThreadManager* manager, int numThreads, ProgressCallback* progress, bool sumProgress);

    // Progress already made before the workers' counts (added to their sum).
    std::atomic<int> doneBase{0};
    // Non-zero stops the job: a cancel answer, a job's own request, or a
    // failure code of the manager.
    std::atomic<int> abortFlag{0};
};

// A parallel loop: the workers share the indices 0..count-1, each taken
// exactly once unless the job is aborted, and call process for each.
class MultiThreadedFor : public MultiThreaded {
public:
    int run(std::atomic<int>* abortFlag, std::atomic<int>* doneCount, int threadIndex,
            int numThreads) override;
    // Handles one index.
    virtual void process(int index, std::atomic<int>* abortFlag, int threadIndex,
                         int numThreads) = 0;

    // Runs process over 0..count-1 on `manager` (see ThreadManager::run).
    int runOn(ThreadManager* manager, int count, int numThreads, ProgressCallback* progress,
              bool sumProgress);
    using MultiThreaded::runOn;

    int count = 0;
    // Next index to hand out; on a cache line of its own, so that the
    // workers' taking of indices does not keep evicting the abort flag and
    // the count, which every item reads.
    alignas(64) std::atomic<int> next{0};
};

// A procedure that one worker runs on its own (ThreadManager::runProcedure).
// An exception that escapes run is caught on the worker, which goes on
// serving the manager; its text goes to the debugger output and nowhere
// else, since nobody waits for a procedure. So a procedure hands its own
// failures to the code that waits for its work (the block writer's packers
// keep what a task threw with its block, to be thrown again on the calling
// thread), and tells that code it has ended however its run ends.
class ThreadProcedure {
public:
    ThreadProcedure() = default;
    virtual ~ThreadProcedure() = default;
    ThreadProcedure(const ThreadProcedure&) = delete;
    ThreadProcedure& operator=(const ThreadProcedure&) = delete;

    virtual void run(void* data) = 0;
    // Name given to the worker thread while it runs the procedure; null = none.
    virtual const char* getName() { return nullptr; }
};

// The thread manager of this library (Linux threads; the name is kept).
//
// Workers are placed on NUMA nodes in proportion to their processors when
// two or more nodes have processors and "ZELK_USE_THREAD_AFFINITY" is not 0.
// A manager may be used from several threads at once (the sphere-tree build
// starts procedures from its workers); terminate must not overlap a run.
class WinThreadManager final : public ThreadManager {
public:
    WinThreadManager();
    ~WinThreadManager();

    // Asks every worker to end and waits up to 2000 ms for each. A worker
    // that does not end in time (one stuck in a procedure) is reported on the
    // debugger output and left to end on its own: threads are never killed,
    // with or without force; the worker frees its own record when it ends.
    void terminate(bool force) override;
    int run(int numThreads, MultiThreaded* job, ProgressCallback* progress,
            bool sumProgress) override;
    // Low priority is given to workers made for it: a Linux thread without
    // privileges cannot raise its priority again, so workers of normal and of
    // low priority are kept apart and each run takes the kind it asks for.
    void setLowPriority(int low) override;
    int runProcedure(ThreadProcedure* procedure, void* data) override;
    void setStackSize(int bytes) override;
    int getThreadIndex() override;

    // Text of the last failure of a run or procedure start (empty: none).
    // Not synchronised with runs that are still going on.
    const char* lastError() const;

private:
    struct State;
    State* state_;
};

}  // namespace ZkUtils

// Makes a new thread manager (a ZkUtils::WinThreadManager) with no workers.
ZkUtils::ThreadManager* createThreadManager();
// Ends the manager's workers and destroys it; null is allowed.
void deleteThreadManager(ZkUtils::ThreadManager* manager);

// The default thread count, computed once when the library is loaded.
int getDefaultNumThreads();

// The environment variable that sets the default thread count.
constexpr const char* kNumThreadsVariable = "ZELK_NUM_THREADS";
// The most threads a count given by a user may ask for: more than a machine
// can run side by side, fewer than exhaust its limit of threads.
constexpr int kMaxThreadCount = 1024;

// Whether a text of kNumThreadsVariable (null: not set) is a usable count:
// a whole decimal number from 1 to kMaxThreadCount, blanks around it
// allowed. When it is not, `why` gets a message naming the variable and its
// value. The library passes over a value whose leading number is not such a
// count; a program refuses any value that fails here.
bool checkNumThreadsText(const char* text, char* why, int whySize);

// The number of processors in the process's affinity mask, capped at the
// default thread count; the default count when the mask cannot be read.
int getAffinityThreadCount();

// What the system tells about the processors, for the default thread count.
// A figure that could not be read is 0 or less.
struct ThreadCountFigures {
    int numaProcessorSum;    // processors of all NUMA nodes
    int processorCount;      // processors the system offers this process
    int affinityProcessors;  // processors in the process's affinity mask
    int quotaProcessors;     // processors' worth of the control group's CPU quota
};

// The default thread count from the environment values (null = not set) and
// the system figures: "ZELK_NUM_THREADS" when it reads (as atoi) as 1 to
// kMaxThreadCount; otherwise, unless "ZELK_USE_THREAD_AFFINITY" is set and reads (as
// atol) as 0, the NUMA nodes' processor sum; otherwise, or when that sum is
// not positive (the query failed: -1), the processor count. Without the
// environment's count, the result is then cut to what the process may use:
// the processors of its affinity mask (taskset, a cpuset, a container) and
// the processors its control group's CPU quota pays for, each when known.
// This bound is a Linux decision: counting every processor of every node
// would oversubscribe a process that is allowed fewer. At least 1.
int computeDefaultNumThreads(const char* numThreadsEnv, const char* useAffinityEnv,
                             const ThreadCountFigures& figures);

// Placement of worker k of a run over NUMA nodes given each node's
// cumulative processor count (its processors and those of all nodes before
// it): workers fill the nodes in order, as many per node as it has
// processors, and start again at node 0 after the last processor. Returns
// the node's index.
int numaNodeForWorker(const int* cumulativeProcessors, int numNodes, int worker);
