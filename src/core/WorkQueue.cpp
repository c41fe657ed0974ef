/*
 * Holds callables in a locked queue that Push fills and RunAll drains in order of arrival, while
 * WaitForWork sleeps until one is queued or the time is up.
 */
#include "core/WorkQueue.h"

#include <chrono>

namespace tal::core {

void TWorkQueue::Push(std::function<void()> work) {
    {
        std::lock_guard lock(FLock);
        FQueue.push_back(std::move(work));
    }
    FChanged.notify_all();
}

int TWorkQueue::RunAll(const std::function<void(const std::function<void()>&)>& run) {
    int count = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(FLock);
            if (FQueue.empty()) {
                return count;
            }
            // Taken out under the lock but run without it, so the work may itself call Push
            // without deadlock.
            work = std::move(FQueue.front());
            FQueue.pop_front();
        }
        run(work);
        ++count;
    }
}

void TWorkQueue::WaitForWork(int timeoutMs) {
    std::unique_lock lock(FLock);
    FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return !FQueue.empty(); });
}

} // namespace tal::core
