#include "host/KeyScanWorker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tal::host {

struct TKeyScanWorker::TState {
    struct TJob {
        bool Removal = false;
        std::string MountPoint;
    };

    std::mutex Lock;
    std::condition_variable Wake;
    std::condition_variable FinishedChanged;
    std::deque<TJob> Jobs;
    std::string Scanning; // the volume being scanned, empty when none
    bool Running = false; // a job (scan or removal) has been taken and has not finished
    bool Stop = false;
    bool Finished = false; // the thread has ended
    std::atomic<bool> CancelScan{false};
    // Held while the import calls out to its owner; once abandoned, it calls out no more.
    std::mutex CallOutLock;
    bool Abandoned = false;
    TVolumeScan Scan;
    std::unique_ptr<TDownloadKeyImport> Import;

    // The owner's callback, unless the worker has gone.
    template <typename TCall> void CallOut(const TCall& call) {
        std::lock_guard lock(CallOutLock);
        if (!Abandoned) {
            call();
        }
    }
};

TKeyScanWorker::TKeyScanWorker(TDownloadKeyImport::TAnnounce announce,
                               TDownloadKeyImport::TLogLine log, TVolumeScan scan)
    : FState(std::make_shared<TState>()) {
    TState* state = FState.get(); // the import lives in the state: a plain pointer is enough
    state->Import = std::make_unique<TDownloadKeyImport>(
        [state, announce = std::move(announce)](
            download::TDarbSourceEventType type, const std::string& origin, const std::string& load,
            std::int32_t size, const core::TFileIdentity& listed) {
            state->CallOut([&] { announce(type, origin, load, size, listed); });
        },
        [state, log = std::move(log)](const std::string& line) {
            state->CallOut([&] { log(line); });
        });
    state->Scan = scan ? std::move(scan)
                       : [](TDownloadKeyImport& import, const std::string& mountPoint,
                            const TDownloadKeyImport::TCancelled& cancelled) {
                             import.ScanVolume(mountPoint, cancelled);
                         };
    FThread = std::thread([state = FState] { Run(state); });
}

TKeyScanWorker::~TKeyScanWorker() {
    bool finished = false;
    {
        std::unique_lock lock(FState->Lock);
        FState->Stop = true;
        FState->CancelScan = true;
        FState->Wake.notify_all();
        finished =
            FState->FinishedChanged.wait_for(lock, StopWait, [this] { return FState->Finished; });
    }
    if (finished) {
        FThread.join();
        return;
    }
    {
        std::lock_guard lock(FState->CallOutLock);
        FState->Abandoned = true;
    }
    FThread.detach(); // blocked in the file system: it ends, if ever, on its own
}

void TKeyScanWorker::Scan(const std::string& mountPoint) {
    {
        std::lock_guard lock(FState->Lock);
        FState->Jobs.push_back({false, mountPoint});
    }
    FState->Wake.notify_all();
}

void TKeyScanWorker::Removed(const std::string& mountPoint) {
    {
        std::lock_guard lock(FState->Lock);
        auto& jobs = FState->Jobs;
        // A scan of the volume that has not started yet has nothing left to list.
        jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                                  [&](const TState::TJob& job) {
                                      return !job.Removal && job.MountPoint == mountPoint;
                                  }),
                   jobs.end());
        if (FState->Scanning == mountPoint) {
            FState->CancelScan = true;
        }
        jobs.push_back({true, mountPoint});
    }
    FState->Wake.notify_all();
}

bool TKeyScanWorker::Idle() {
    std::lock_guard lock(FState->Lock);
    return FState->Jobs.empty() && !FState->Running;
}

void TKeyScanWorker::Run(const std::shared_ptr<TState>& state) {
    for (;;) {
        TState::TJob job;
        {
            std::unique_lock lock(state->Lock);
            state->Wake.wait(lock, [&] { return state->Stop || !state->Jobs.empty(); });
            if (state->Stop) {
                break;
            }
            job = std::move(state->Jobs.front());
            state->Jobs.pop_front();
            state->Scanning = job.Removal ? std::string() : job.MountPoint;
            state->Running = true;
            state->CancelScan = false;
        }
        if (job.Removal) {
            state->Import->AnnounceRemoval(job.MountPoint);
        } else {
            state->Scan(*state->Import, job.MountPoint,
                        [&state] { return state->CancelScan.load(); });
        }
        std::lock_guard lock(state->Lock);
        state->Scanning.clear();
        state->Running = false;
    }
    std::lock_guard lock(state->Lock);
    state->Finished = true;
    state->FinishedChanged.notify_all();
}

} // namespace tal::host
