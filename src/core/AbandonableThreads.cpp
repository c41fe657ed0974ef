#include "core/AbandonableThreads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tal::core {

// Shared with every thread started, so that a thread left behind finds it after this object
// has gone.
struct TAbandonableThreads::TShared {
    std::mutex Lock;
    std::condition_variable Finished;
    std::size_t MaxThreads = 0;
    std::size_t Running = 0;
    std::chrono::milliseconds Deadline{0};
    bool Stopping = false;
};

TAbandonableThreads::TAbandonableThreads(std::size_t maxThreads, std::chrono::milliseconds deadline)
    : FShared(std::make_shared<TShared>()) {
    FShared->MaxThreads = maxThreads;
    FShared->Deadline = deadline;
}

TAbandonableThreads::TWait TAbandonableThreads::Run(std::function<void()> work) {
    std::chrono::milliseconds deadline{0};
    {
        std::lock_guard lock(FShared->Lock);
        if (FShared->Stopping || FShared->Running >= FShared->MaxThreads) {
            return TWait::twNoThread;
        }
        ++FShared->Running;
        deadline = FShared->Deadline;
    }
    auto done = std::make_shared<bool>(false); // guarded by the shared lock
    try {
        std::thread([shared = FShared, done, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // The work reports through what it owns; a thread must not end the program.
            }
            std::lock_guard lock(shared->Lock);
            *done = true;
            --shared->Running;
            shared->Finished.notify_all();
        }).detach(); // never joined: it may stay blocked in the kernel for good
    } catch (const std::system_error&) {
        std::lock_guard lock(FShared->Lock);
        --FShared->Running;
        return TWait::twNoThread;
    }
    std::unique_lock lock(FShared->Lock);
    FShared->Finished.wait_for(lock, deadline, [&] { return *done || FShared->Stopping; });
    return *done ? TWait::twDone : TWait::twTimedOut;
}

void TAbandonableThreads::StopWaiting() {
    std::lock_guard lock(FShared->Lock);
    FShared->Stopping = true;
    FShared->Finished.notify_all();
}

std::size_t TAbandonableThreads::Running() const {
    std::lock_guard lock(FShared->Lock);
    return FShared->Running;
}

void TAbandonableThreads::SetDeadline(std::chrono::milliseconds deadline) {
    std::lock_guard lock(FShared->Lock);
    FShared->Deadline = deadline;
}

} // namespace tal::core
