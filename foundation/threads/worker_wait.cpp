/*
 * Blocks until a mutex-guarded worker count drops to zero, optionally calling a poll callback at
 * each interval.
 */
#include "foundation/threads/worker_wait.h"

namespace ZkUtils {

void waitUntilNoneRunning(std::mutex& lock, std::condition_variable& done, const int& running,
                          const std::function<void()>& poll, std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> hold(lock);
    const auto finished = [&] { return running <= 0; };
    if (!poll) {
        done.wait(hold, finished);
        return;
    }
    while (!done.wait_for(hold, interval, finished)) {
        // Poll runs unlocked so workers can update the count and notify meanwhile.
        hold.unlock();
        poll();
        hold.lock();
    }
}

} // namespace ZkUtils
