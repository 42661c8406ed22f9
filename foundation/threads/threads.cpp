// Thread manager on Linux threads.
//
// Each worker owns a message queue guarded by a mutex with a condition
// variable in place of an event; a run posts "run the job" to n workers and
// waits on the run's completion counter in slices of at most 200 ms. The
// worker records are shared by the manager and the thread through a
// reference count, so a worker that is left running (terminate gives up on
// it after 2000 ms) frees its own record when it finally ends. A worker never
// touches the manager, the job or the counter after it has reported the end
// of its share, so the caller may destroy all three as soon as run returns.
#include "foundation/threads/threads.h"

#include "foundation/core/error.h"
#include "foundation/os/locks.h"
#include "foundation/os/platform.h"
#include "foundation/threads/progress.h"
#include "foundation/core/sequence.h"
#include "foundation/os/sysinfo.h"
#include "foundation/core/table.h"
#include "foundation/text/textformat.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZkUtils {
namespace {

// Messages posted to a worker.
enum Message { MSG_RUN_JOB = 4096, MSG_EXIT = 4097, MSG_RUN_PROCEDURE = 4098 };

// Worker states.
enum WorkerState {
    STATE_IDLE = 0,      // free for the next run
    STATE_BUSY = 1,      // running a job or procedure
    STATE_ENDED = 2,     // left its loop after MSG_EXIT
    STATE_RESERVED = 3,  // handed to a run or procedure, or started and waiting
    STATE_STARTING = 4   // record made, thread being started
};

const std::chrono::milliseconds kWaitSlice(200);
const std::chrono::milliseconds kTerminateTimeout(2000);
// Nice increment of a low-priority worker (one step below normal).
const int kLowPriorityNice = 5;
const int kErrorTextSize = 1024;

std::atomic<uint64_t> nextManagerId{1};

// Completion counter of one run: workers still to finish their share, and the
// first failure one of them met.
struct JobCounter {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;        // guarded by mutex
    bool failed = false;  // guarded by mutex
    char failure[kErrorTextSize] = {0};
    int inUse = 0;  // guarded by the manager's lock

    // A worker's share ended (the run may be over once this returns).
    void finishOne()
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (--count <= 0)
            done.notify_all();
    }
    // Takes away shares that will never run (workers that could not start).
    void cancelShares(int n)
    {
        std::lock_guard<std::mutex> hold(mutex);
        count -= n;
        if (count <= 0)
            done.notify_all();
    }
    // Waits up to one slice; true when every share has ended.
    bool waitSlice()
    {
        std::unique_lock<std::mutex> hold(mutex);
        return done.wait_for(hold, kWaitSlice, [this] { return count <= 0; });
    }
    void noteFailure(const char* text)
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (failed)
            return;
        failed = true;
        printToBuffer(failure, sizeof(failure), "%s", text);
    }
};

struct alignas(128) WorkerThread {
    WorkerThread(uint64_t managerId, bool low) : managerId(managerId), lowPriority(low)
    {
        // Makes the queue's first block of nodes now, so that posting never allocates.
        int unused;
        queue.pushBack(0);
        queue.popFront(&unused);
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Set by the manager before it posts a message (published by the queue's mutex).
    MultiThreaded* job = nullptr;
    std::atomic<int>* abortFlag = nullptr;
    int threadIndex = 0;
    JobCounter* counter = nullptr;
    int numThreads = 0;
    ThreadProcedure* procedure = nullptr;
    void* procedureData = nullptr;
    bool bind = false;  // apply `affinity` before the next job or procedure
    CpuMask affinity;
    // The thread, kept by the manager so that terminate can wait for its
    // very end (its last instructions may lie in a library about to be
    // unloaded); never touched by the thread itself.
    ThreadHandle handle = nullptr;

    std::atomic<int> doneCount{0};  // written by the worker, summed by the waiting thread
    std::atomic<int> state{STATE_STARTING};
    std::atomic<int> refcount{2};  // the manager and the thread
    const uint64_t managerId;      // the manager that made it
    const bool lowPriority;        // fixed when the thread is made

    std::mutex queueMutex;
    std::condition_variable queueSignal;
    PooledList<int> queue{10};  // guarded by queueMutex
    std::condition_variable endSignal;  // STATE_ENDED was stored (under queueMutex)

    void post(int message)
    {
        {
            std::lock_guard<std::mutex> hold(queueMutex);
            queue.pushBack(message);
        }
        queueSignal.notify_one();
    }

    int take()
    {
        std::unique_lock<std::mutex> hold(queueMutex);
        int message = 0;
        queueSignal.wait(hold, [&] { return queue.popFront(&message); });
        return message;
    }

    // Drops one reference; the last one frees the record.
    void release()
    {
        if (refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

// Lowers the calling thread's priority one step below normal (Linux applies
// nice values per thread). Failures leave it as it is.
void lowerOwnPriority()
{
    pid_t tid = currentThreadId();
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0)
        return;
    int lowered = nice + kLowPriorityNice;
    if (lowered > 19)
        lowered = 19;
    setpriority(PRIO_PROCESS, tid, lowered);
}

void bindOwnThread(const CpuMask& mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < CpuMask::kMaxCpus && c < CPU_SETSIZE; c++)
        if (mask.test(c))
            CPU_SET(c, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// Runs one share of a job; a failure aborts the job and is noted on the run's counter.
void runJobShare(WorkerThread* w)
{
    MultiThreaded* job = w->job;
    std::atomic<int>* abortFlag = w->abortFlag;
    JobCounter* counter = w->counter;
    char text[kErrorTextSize];
    text[0] = 0;
    if (abortFlag->load(std::memory_order_acquire) == 0) {
        try {
            if (const char* name = job->getName())
                setThreadName(name);
            job->run(abortFlag, &w->doneCount, w->threadIndex, w->numThreads);
        } catch (const ExceptionMsg& e) {
            printToBuffer(text, sizeof(text), "%s", e.getMessage());
        } catch (const std::exception& e) {
            printToBuffer(text, sizeof(text), "%s", e.what());
        } catch (...) {
            printToBuffer(text, sizeof(text), "unknown exception");
        }
    }
    if (text[0]) {
        char line[kErrorTextSize];
        printToBuffer(line, sizeof(line), "Exception in thread %i of %i: %s", w->threadIndex,
                      w->numThreads, text);
        counter->noteFailure(line);
        abortFlag->store(ThreadManager::kRunJobFailed, std::memory_order_release);
    }
    // Idle before the share is reported, so that the next run can take this
    // worker again; after finishOne nothing of the run may be touched.
    w->state.store(STATE_IDLE, std::memory_order_release);
    counter->finishOne();
}

void runProcedureOnWorker(WorkerThread* w)
{
    ThreadProcedure* procedure = w->procedure;
    void* data = w->procedureData;
    try {
        if (const char* name = procedure->getName())
            setThreadName(name);
        procedure->run(data);
    } catch (const ExceptionMsg& e) {
        debugPrint("[WinThreadManager] Exception in a procedure: %s\n", e.getMessage());
    } catch (const std::exception& e) {
        debugPrint("[WinThreadManager] Exception in a procedure: %s\n", e.what());
    } catch (...) {
        debugPrint("[WinThreadManager] Exception in a procedure: unknown exception\n");
    }
    w->state.store(STATE_IDLE, std::memory_order_release);
}

unsigned workerMain(void* arg)
{
    WorkerThread* w = static_cast<WorkerThread*>(arg);
    if (w->lowPriority)
        lowerOwnPriority();
    w->state.store(STATE_RESERVED, std::memory_order_release);
    for (;;) {
        int message = w->take();
        if (message == MSG_EXIT) {
            debugPrint("[WinThreadManager] Terminating thread %i\n", w->threadIndex);
            // Both lines come before the state that terminate waits for, so that
            // no line of this worker follows the end of terminate.
            debugPrint("[WinThreadManager] Thread is terminating\n");
            {
                // Under the queue's mutex, so that terminate cannot miss the signal.
                std::lock_guard<std::mutex> hold(w->queueMutex);
                w->state.store(STATE_ENDED, std::memory_order_release);
            }
            w->endSignal.notify_all();
            break;
        }
        if (message != MSG_RUN_JOB && message != MSG_RUN_PROCEDURE)
            continue;
        w->state.store(STATE_BUSY, std::memory_order_release);
        if (w->bind) {
            bindOwnThread(w->affinity);
            w->bind = false;
        }
        if (message == MSG_RUN_JOB)
            runJobShare(w);
        else
            runProcedureOnWorker(w);
    }
    w->release();
    return 0;
}

// True unless the variable is set and reads (as atol) as 0.
bool threadAffinityWanted(const char* useAffinityEnv)
{
    return !(useAffinityEnv && atol(useAffinityEnv) == 0);
}

int defaultFromSystem()
{
    ThreadCountFigures figures;
    figures.numaProcessorSum = numaProcessorSum();
    figures.processorCount = processorCount();
    CpuMask mask;
    figures.affinityProcessors = processAffinity(mask) ? mask.count() : -1;
    figures.quotaProcessors = cpuQuotaProcessors();
    return computeDefaultNumThreads(envVar(kNumThreadsVariable), envVar("ZELK_USE_THREAD_AFFINITY"),
                                    figures);
}

}  // namespace

// ---- jobs ----

int MultiThreaded::runOn(ThreadManager* manager, int numThreads, ProgressCallback* progress,
                         bool sumProgress)
{
    return manager->run(numThreads, this, progress, sumProgress);
}

int MultiThreadedFor::run(std::atomic<int>* abortFlag, std::atomic<int>* doneCount, int threadIndex,
                          int numThreads)
{
    while (abortFlag->load(std::memory_order_relaxed) == 0) {
        int i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count)
            break;
        process(i, abortFlag, threadIndex, numThreads);
        // Only this worker writes its counter.
        doneCount->store(doneCount->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    return abortFlag->load(std::memory_order_relaxed);
}

int MultiThreadedFor::runOn(ThreadManager* manager, int count, int numThreads,
                            ProgressCallback* progress, bool sumProgress)
{
    this->count = count;
    next.store(0);
    return manager->run(numThreads, this, progress, sumProgress);
}

// ---- manager ----

struct WinThreadManager::State {
    const uint64_t id = nextManagerId.fetch_add(1);
    CriticalSection lock;  // guards workers, counters, numa and lastError
    Sequence<WorkerThread*> workers{10};
    Sequence<JobCounter*> counters{10};
    std::atomic<int> lowPriority{0};
    std::atomic<int> stackSize{0};
    char lastError[kErrorTextSize] = {0};

    struct NumaInfo {
        bool wanted = false;  // placement allowed by the environment
        int numNodes = -1;    // -1: not yet scanned
        int nodesWithProcessors = 0;
        int totalProcessors = 0;
        Table<CpuMask> masks;            // per node: the processors this process may use
        Table<int> cumulativeProcessors;  // per node: the processors of it and all before it
        bool haveProcessMask = false;
        CpuMask processMask;
    } numa;

    void setError(const char* text)
    {
        ScopedLock hold(lock);
        printToBuffer(lastError, sizeof(lastError), "%s", text);
    }

    // First run only: the NUMA nodes, each cut to the process's affinity.
    void scanNuma()
    {
        ScopedLock hold(lock);
        if (numa.numNodes != -1)
            return;
        numa.numNodes = 0;
        numa.haveProcessMask = processAffinity(numa.processMask) && !numa.processMask.empty();
        if (!numa.wanted || !numa.haveProcessMask)
            return;
        std::vector<CpuMask> masks(256);
        int n = readNumaNodes(kSystemNumaRoot, masks.data(), int(masks.size()));
        if (n < 2 || n > int(masks.size()))
            return;
        int total = 0, withProcessors = 0;
        numa.masks.setCount(n, true);
        numa.cumulativeProcessors.setCount(n, true);
        for (int i = 0; i < n; i++) {
            masks[i].intersect(numa.processMask);
            int bits = masks[i].count();
            if (bits > 0)
                withProcessors++;
            total += bits;
            numa.masks.data[i] = masks[i];
            numa.cumulativeProcessors.data[i] = total;
        }
        numa.totalProcessors = total;
        numa.nodesWithProcessors = withProcessors;
        numa.numNodes = n;
    }

    bool placing() const { return numa.nodesWithProcessors > 1; }

    // An idle worker of the wanted priority, or a new one. Null when no
    // thread could be started (errorText then says why).
    WorkerThread* takeWorker(ProgressCallback* progress, bool low, char* errorText, int errorSize)
    {
        {
            ScopedLock hold(lock);
            workers.startIteration();
            while (WorkerThread** slot = workers.nextIteration()) {
                WorkerThread* w = *slot;
                int idle = STATE_IDLE;
                if (w->lowPriority == low &&
                    w->state.load(std::memory_order_relaxed) == STATE_IDLE &&
                    w->state.compare_exchange_strong(idle, STATE_RESERVED,
                                                     std::memory_order_acq_rel))
                    return w;
            }
        }
        WorkerThread* w = nullptr;
        try {
            w = new WorkerThread(id, low);
        } catch (...) {  // no memory for the record or its queue
            printToBuffer(errorText, errorSize, "Could not allocate a worker thread record");
            return nullptr;
        }
        int stack = stackSize.load();
        ThreadHandle thread =
            startThread(nullptr, unsigned(stack > 0 ? stack : 0), &workerMain, w, 0, nullptr);
        if (!thread) {
            char reason[256];
            // The GNU form returns the text, in reason or in static storage.
            const char* why = strerror_r(errno, reason, sizeof(reason));
            if (stack > 0)
                printToBuffer(errorText, errorSize,
                              "Could not start a worker thread (stack size %i bytes): %s", stack,
                              why);
            else
                printToBuffer(errorText, errorSize, "Could not start a worker thread: %s", why);
            delete w;
            return nullptr;
        }
        w->handle = thread;
        {
            ScopedLock hold(lock);
            try {
                *workers.newElement() = w;
            } catch (...) {
                // Without a place in the list the worker is never reused: tell it to end.
                closeThread(w->handle);
                w->handle = nullptr;
                w->post(MSG_EXIT);
                w->release();
                printToBuffer(errorText, errorSize, "Could not record a worker thread");
                return nullptr;
            }
        }
        if (progress && progress->needsEventPump()) {
            while (w->state.load(std::memory_order_acquire) == STATE_STARTING) {
                progress->pumpEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return w;
    }

    JobCounter* takeCounter(int n)
    {
        ScopedLock hold(lock);
        JobCounter* found = nullptr;
        counters.startIteration();
        while (JobCounter** slot = counters.nextIteration()) {
            if (!(*slot)->inUse) {
                found = *slot;
                break;
            }
        }
        if (!found) {
            found = new JobCounter;
            try {
                *counters.newElement() = found;
            } catch (...) {
                delete found;
                throw;
            }
        }
        found->inUse = 1;
        std::lock_guard<std::mutex> counterHold(found->mutex);
        found->count = n;
        found->failed = false;
        found->failure[0] = 0;
        return found;
    }

    void releaseCounter(JobCounter* c)
    {
        ScopedLock hold(lock);
        c->inUse = 0;
    }

    void freeCounters()
    {
        ScopedLock hold(lock);
        counters.startIteration();
        while (JobCounter** slot = counters.nextIteration())
            delete *slot;
        counters.freeAll();
    }
};

WinThreadManager::WinThreadManager() : state_(new State)
{
    debugPrint("[WinThreadManager] Constructor.\n");
    state_->lock.init();
    state_->numa.wanted = threadAffinityWanted(envVar("ZELK_USE_THREAD_AFFINITY"));
}

WinThreadManager::~WinThreadManager()
{
    debugPrint("[WinThreadManager] Destructor.\n");
    terminate(false);
    state_->freeCounters();
    delete state_;
}

void WinThreadManager::setLowPriority(int low)
{
    state_->lowPriority.store(low);
}

void WinThreadManager::setStackSize(int bytes)
{
    state_->stackSize.store(bytes);
}

int WinThreadManager::getThreadIndex()
{
    // Found in the list rather than kept in thread-local storage, which a
    // worker of a library loaded at run time would take from the heap as it
    // starts (and the C library ends the process when that fails).
    State& s = *state_;
    ScopedLock hold(s.lock);
    s.workers.startIteration();
    while (WorkerThread** slot = s.workers.nextIteration())
        if (isCurrentThread((*slot)->handle))
            return (*slot)->threadIndex;
    return -1;
}

const char* WinThreadManager::lastError() const
{
    return state_->lastError;
}

int WinThreadManager::run(int numThreads, MultiThreaded* job, ProgressCallback* progress,
                          bool sumProgress)
{
    assert(job && numThreads >= 0);
    int n = numThreads > 0 ? numThreads : getDefaultNumThreads();
    job->abortFlag.store(0);
    job->doneBase.store(0);
    if (progress) {
        progress->logMessage(0, 30000, "Setting up %i thread(s)\n", n);
        progress->indent();
    }
    State& s = *state_;
    s.scanNuma();
    const bool low = s.lowPriority.load() != 0;
    char failure[kErrorTextSize];
    failure[0] = 0;

    int wentOnWith = 0;  // workers of a run that could not start them all
    JobCounter* counter = nullptr;
    std::vector<WorkerThread*> running;
    try {
        running.reserve(size_t(n));
        counter = s.takeCounter(n);
    } catch (...) {
        printToBuffer(failure, sizeof(failure), "Could not allocate the run's records");
    }

    if (counter) {
        for (int i = 0; i < n; i++) {
            WorkerThread* w = s.takeWorker(progress, low, failure, sizeof(failure));
            if (!w) {
                // The run goes on with the workers it has, each told their
                // number; without any, the job cannot run.
                counter->cancelShares(n - i);
                if (i == 0)
                    job->abortFlag.store(kRunStartFailed);
                else
                    wentOnWith = i;
                break;
            }
            w->job = job;
            w->abortFlag = &job->abortFlag;
            w->doneCount.store(0, std::memory_order_relaxed);
            w->counter = counter;
            w->threadIndex = i;
            if (s.placing()) {
                int node = numaNodeForWorker(s.numa.cumulativeProcessors.data, s.numa.numNodes,
                                             i);
                w->affinity = s.numa.masks.data[node];
                w->bind = true;
            }
            running.push_back(w);
        }
        // Posted only once all are reserved, so that a worker that is quickly
        // done is not handed a second share of the same run.
        for (WorkerThread* w : running) {
            w->numThreads = int(running.size());
            w->post(MSG_RUN_JOB);
        }

        for (;;) {
            if (counter->waitSlice())
                break;
            if (!progress)
                continue;
            if (progress->needsEventPump())
                progress->pumpEvents();
            if (sumProgress) {
                int sum = job->doneBase.load(std::memory_order_relaxed);
                for (WorkerThread* w : running)
                    sum += w->doneCount.load(std::memory_order_relaxed);
                progress->setProgress(sum);
            }
            if (int answer = progress->checkAbort()) {
                int none = 0;
                job->abortFlag.compare_exchange_strong(none, answer);
            }
        }
        {
            std::lock_guard<std::mutex> hold(counter->mutex);
            if (counter->failed) {
                printToBuffer(failure, sizeof(failure), "%s", counter->failure);
                job->abortFlag.store(kRunJobFailed);
            }
        }
        s.releaseCounter(counter);
    } else {
        job->abortFlag.store(kRunStartFailed);
    }

    if (failure[0]) {
        const char* name = job->getName();
        const bool wentOn = wentOnWith > 0 && job->abortFlag.load() != kRunJobFailed;
        char text[kErrorTextSize + 64];
        if (wentOn)
            printToBuffer(text, sizeof(text), "Job %s%s%sran on %i of %i thread(s): %s",
                          name ? "'" : "", name ? name : "", name ? "' " : "", wentOnWith, n,
                          failure);
        else
            printToBuffer(text, sizeof(text), "Job %s%s%sfailed: %s", name ? "'" : "",
                          name ? name : "", name ? "' " : "", failure);
        s.setError(text);
        debugPrint("[WinThreadManager] %s\n", text);
        if (progress)
            progress->logMessage(0, wentOn ? ProgressCallback::LEVEL_INFO : ProgressCallback::LEVEL_ERROR,
                                 "%s\n", text);
    }
    if (progress) {
        progress->unindent();
        progress->logMessage(0, 30000, "Threads completed\n");
        if (progress->needsEventPump())
            progress->pumpEvents();
    }
    return job->abortFlag.load();
}

int WinThreadManager::runProcedure(ThreadProcedure* procedure, void* data)
{
    assert(procedure);
    State& s = *state_;
    char failure[kErrorTextSize];
    failure[0] = 0;
    WorkerThread* w = s.takeWorker(nullptr, s.lowPriority.load() != 0, failure, sizeof(failure));
    if (!w) {
        char text[kErrorTextSize + 64];
        printToBuffer(text, sizeof(text), "Procedure failed: %s", failure);
        s.setError(text);
        debugPrint("[WinThreadManager] %s\n", text);
        return -1;
    }
    w->procedure = procedure;
    w->procedureData = data;
    w->numThreads = 1;
    w->job = nullptr;
    w->abortFlag = nullptr;
    w->counter = nullptr;
    w->doneCount.store(0, std::memory_order_relaxed);
    w->threadIndex = 0;
    {
        // A worker placed on a node by an earlier run may use every processor again.
        ScopedLock hold(s.lock);
        if (s.placing()) {
            w->affinity = s.numa.processMask;
            w->bind = true;
        }
    }
    w->post(MSG_RUN_PROCEDURE);
    return 0;
}

void WinThreadManager::terminate(bool force)
{
    State& s = *state_;
    {
        ScopedLock hold(s.lock);
        debugPrint("[WinThreadManager] Terminating %i threads\n", s.workers.count);
    }
    // The workers are taken off the list in runs of a fixed size, so that
    // ending them needs no memory (a manager may go while memory runs out).
    constexpr int kRun = 64;
    WorkerThread* run[kRun];
    for (;;) {
        int n = 0;
        {
            ScopedLock hold(s.lock);
            while (n < kRun) {
                WorkerThread** slot = s.workers.takeLast();
                if (!slot)
                    break;
                run[n++] = *slot;
            }
            if (n == 0)
                s.workers.freeAll();
        }
        if (n == 0)
            break;
        // Every worker of the run is told first, so that they end side by side.
        for (int i = 0; i < n; ++i)
            run[i]->post(MSG_EXIT);
        for (int i = 0; i < n; ++i) {
            WorkerThread* w = run[i];
            debugPrint("[WinThreadManager] Waiting for ZKGL thread to finish...\n");
            const auto deadline = std::chrono::steady_clock::now() + kTerminateTimeout;
            {
                // Woken as soon as the worker ends, not at the next polling tick.
                std::unique_lock<std::mutex> hold(w->queueMutex);
                w->endSignal.wait_until(hold, deadline, [w] {
                    return w->state.load(std::memory_order_acquire) == STATE_ENDED;
                });
            }
            if (w->state.load(std::memory_order_acquire) != STATE_ENDED) {
                // A thread cannot be killed safely: it is left to end on its own.
                debugPrint("[WinThreadManager] Thread did not terminate for the timeout interval\n");
            } else {
                // Ended its loop: wait until it has left its last instruction too.
                waitThread(w->handle);
            }
            closeThread(w->handle);
            w->handle = nullptr;
            w->release();
        }
    }
    (void)force;
    debugPrint("[WinThreadManager] All threads terminated\n");
}

}  // namespace ZkUtils

ZkUtils::ThreadManager* createThreadManager()
{
    return new ZkUtils::WinThreadManager;
}

void deleteThreadManager(ZkUtils::ThreadManager* manager)
{
    delete static_cast<ZkUtils::WinThreadManager*>(manager);
}

int numaNodeForWorker(const int* cumulativeProcessors, int numNodes, int worker)
{
    if (numNodes < 1)
        return 0;
    int total = cumulativeProcessors[numNodes - 1];
    int slot = total > 0 ? worker % total : 0;
    int node = 0;
    while (node < numNodes - 1 && slot >= cumulativeProcessors[node])
        node++;
    return node;
}

int computeDefaultNumThreads(const char* numThreadsEnv, const char* useAffinityEnv,
                             const ThreadCountFigures& figures)
{
    if (numThreadsEnv) {
        // The leading integer, as atoi reads it, when it is a count the
        // machine can give (a larger one is passed over like 0).
        errno = 0;
        const long long v = strtoll(numThreadsEnv, nullptr, 10);
        if (v >= 1 && v <= kMaxThreadCount && errno == 0)
            return int(v);
    }
    int n = figures.processorCount;
    if (ZkUtils::threadAffinityWanted(useAffinityEnv) && figures.numaProcessorSum > 0)
        n = figures.numaProcessorSum;
    if (figures.affinityProcessors > 0 && (n <= 0 || figures.affinityProcessors < n))
        n = figures.affinityProcessors;
    if (figures.quotaProcessors > 0 && (n <= 0 || figures.quotaProcessors < n))
        n = figures.quotaProcessors;
    return n > 0 ? n : 1;
}

bool checkNumThreadsText(const char* text, char* why, int whySize)
{
    if (!text)
        return true;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    while (*p == '0' && p[1] >= '0' && p[1] <= '9')
        ++p;  // leading zeros
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    const long length = long(p - digits);
    // More than four digits is above the limit, however many.
    const long value = length == 0 ? 0 : length > 4 ? kMaxThreadCount + 1L : strtol(digits, nullptr, 10);
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p || value < 1) {
        printToBuffer(why, whySize, "%s=\"%.40s\" is not a thread count: give a whole number from 1 to %d",
                      kNumThreadsVariable, text, kMaxThreadCount);
        return false;
    }
    if (value > kMaxThreadCount) {
        printToBuffer(why, whySize, "%s=\"%.40s\" asks for more threads than the limit of %d",
                      kNumThreadsVariable, text, kMaxThreadCount);
        return false;
    }
    return true;
}

int getDefaultNumThreads()
{
    static const int count = ZkUtils::defaultFromSystem();
    return count;
}

// The default count is fixed when the library is loaded.
[[maybe_unused]] static const int defaultNumThreadsAtLoad = getDefaultNumThreads();

int getAffinityThreadCount()
{
    int defaultCount = getDefaultNumThreads();
    CpuMask mask;
    if (!processAffinity(mask) || mask.empty())
        return defaultCount;
    int n = mask.count();
    return n < defaultCount ? n : defaultCount;
}
