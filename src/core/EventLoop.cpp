/*
 * Work is handed to the loop thread through Post, and a promise carries its end or its exception
 * back to the waiting caller.
 */
#include "core/EventLoop.h"

#include <exception>
#include <future>

namespace tal::core {

void IEventLoop::RunAndWait(std::function<void()> work) {
    // Waiting here for posted work would block the very thread that has to run it.
    if (IsLoopThread()) {
        work();
        return;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    Post([done, work = std::move(work)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

} // namespace tal::core
