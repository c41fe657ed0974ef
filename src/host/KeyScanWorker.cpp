#include "host/KeyScanWorker.h"

#include <algorithm>

namespace tal::host {

TKeyScanWorker::TKeyScanWorker(TDownloadKeyImport& import)
    : FImport(import), FThread([this](const std::stop_token& stop) { Run(stop); }) {}

TKeyScanWorker::~TKeyScanWorker() {
    FCancelScan = true;
    FThread.request_stop();
    FWake.notify_all();
}

void TKeyScanWorker::Scan(const std::string& mountPoint) {
    {
        std::lock_guard lock(FLock);
        FJobs.push_back({false, mountPoint});
    }
    FWake.notify_all();
}

void TKeyScanWorker::Removed(const std::string& mountPoint) {
    {
        std::lock_guard lock(FLock);
        // A scan of the volume that has not started yet has nothing left to list.
        FJobs.erase(std::remove_if(FJobs.begin(), FJobs.end(),
                                   [&](const TJob& job) {
                                       return !job.Removal && job.MountPoint == mountPoint;
                                   }),
                    FJobs.end());
        if (FScanning == mountPoint) {
            FCancelScan = true;
        }
        FJobs.push_back({true, mountPoint});
    }
    FWake.notify_all();
}

bool TKeyScanWorker::Idle() {
    std::lock_guard lock(FLock);
    return FJobs.empty() && !FRunning;
}

void TKeyScanWorker::Run(const std::stop_token& stop) {
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(FLock);
            if (!FWake.wait(lock, stop, [this] { return !FJobs.empty(); })) {
                return; // stopped
            }
            job = std::move(FJobs.front());
            FJobs.pop_front();
            FScanning = job.Removal ? std::string() : job.MountPoint;
            FRunning = true;
            FCancelScan = false;
        }
        if (job.Removal) {
            FImport.AnnounceRemoval(job.MountPoint);
        } else {
            FImport.ScanVolume(job.MountPoint, [this] { return FCancelScan.load(); });
        }
        std::lock_guard lock(FLock);
        FScanning.clear();
        FRunning = false;
    }
}

} // namespace tal::host
