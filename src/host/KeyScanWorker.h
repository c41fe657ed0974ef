// Runs the download-key import off the loop thread: a key's folders are listed on a thread of
// their own, so a key with many files (or a slow one) never holds up the program; the import's
// announcements are handed back to the loop thread by whoever made the import. Jobs run in the
// order they were asked for, so a key's removal is announced after its files. A removal stops a
// scan of the same volume that is still running.
#pragma once

#include "host/KeyImport.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tal::host {

class TKeyScanWorker {
public:
    explicit TKeyScanWorker(TDownloadKeyImport& import);
    // Stops a scan under way and drops the jobs still waiting.
    ~TKeyScanWorker();
    TKeyScanWorker(const TKeyScanWorker&) = delete;
    TKeyScanWorker& operator=(const TKeyScanWorker&) = delete;

    void Scan(const std::string& mountPoint);
    void Removed(const std::string& mountPoint);
    // Whether no job waits or runs (tests).
    bool Idle();

private:
    struct TJob {
        bool Removal = false;
        std::string MountPoint;
    };
    void Run(const std::stop_token& stop);

    TDownloadKeyImport& FImport;
    std::mutex FLock;
    std::condition_variable_any FWake;
    std::deque<TJob> FJobs;
    std::string FScanning; // the volume being scanned, empty when none
    bool FRunning = false; // a job (scan or removal) has been taken and has not finished
    std::atomic<bool> FCancelScan{false};
    std::jthread FThread;
};

} // namespace tal::host
