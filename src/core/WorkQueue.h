// Work posted to an event loop from any thread, waiting to run on the loop thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tal::core {

class TWorkQueue {
public:
    // Any thread.
    void Push(std::function<void()> work);
    // Loop thread: runs the queued work, also work queued meanwhile, until none is left; each
    // item goes through run (which may guard it). Returns how many ran.
    int RunAll(const std::function<void(const std::function<void()>&)>& run);
    // Waits up to timeoutMs for work to be queued.
    void WaitForWork(int timeoutMs);

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FQueue;
};

} // namespace tal::core
