#include "host/widgets/DialogReaderChoice.h"

#include "dialog/ReaderDialog.h"

#include <atomic>
#include <chrono>
#include <future>

namespace tal::host {

struct TDialogReaderChoice::TShared {
    TDialog Dialog;
    std::atomic<bool> Closed{false};
};

TDialogReaderChoice::TDialogReaderChoice(core::IEventLoop& loop, TDialog dialog)
    : FLoop(loop), FShared(std::make_shared<TShared>()) {
    FShared->Dialog = dialog ? std::move(dialog) : TDialog(dialog::SelectReaderByDialog);
}

TDialogReaderChoice::~TDialogReaderChoice() {
    Close();
}

void TDialogReaderChoice::Close() {
    FShared->Closed = true;
}

std::function<std::string(const std::string&)> TDialogReaderChoice::Choice() const {
    std::weak_ptr<TShared> weak = FShared;
    core::IEventLoop* loop = &FLoop;
    return [weak, loop](const std::string& current) -> std::string {
        const std::shared_ptr<TShared> shared = weak.lock();
        if (!shared || shared->Closed) {
            return {};
        }
        if (loop->IsLoopThread()) {
            return shared->Dialog(current);
        }
        // Asked from another thread: the dialog runs on the GUI thread (the hand-over goes
        // through the loop's own queue), and this thread waits for its answer or for the program
        // to close.
        auto answer = std::make_shared<std::promise<std::string>>();
        std::future<std::string> chosen = answer->get_future();
        loop->Post([weak, answer, current] {
            const std::shared_ptr<TShared> alive = weak.lock();
            answer->set_value(alive && !alive->Closed ? alive->Dialog(current) : std::string());
        });
        while (chosen.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (shared->Closed) {
                return {};
            }
        }
        return chosen.get();
    };
}

} // namespace tal::host
