// Waiting for a set of started workers to finish: the workers keep a count
// under a mutex and notify a condition variable when their last one brings
// it to 0; the thread that started them blocks here until then. While it
// waits it can poll (progress, events, a cancel request) at a fixed interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ZkUtils {

// Blocks until `running` (guarded by `lock`) is 0. With a poll, wakes every
// `interval` while workers run and calls it with the lock released; without
// one, sleeps until the count falls to 0 and `done` is notified.
void waitUntilNoneRunning(std::mutex& lock, std::condition_variable& done, const int& running,
                          const std::function<void()>& poll,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(100));

} // namespace ZkUtils
