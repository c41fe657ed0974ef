// Runs the download-key import off the loop thread: a key's folders are listed on a thread of
// their own, so a key with many files (or a slow one) never holds up the program; the import's
// announcements are handed back to the loop thread by whoever made the import. Jobs run in the
// order they were asked for, so a key's removal is announced after its files. A removal stops a
// scan of the same volume that is still running.
#pragma once

#include "host/KeyImport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tal::host {

class TKeyScanWorker {
public:
    // How a volume is listed: the import's own scan, unless a test puts another in its place.
    using TVolumeScan =
        std::function<void(TDownloadKeyImport& import, const std::string& mountPoint,
                           const TDownloadKeyImport::TCancelled& cancelled)>;
    // A scan blocked in the file system (a key that stopped answering) is waited for this long
    // when the worker goes, then left behind.
    static constexpr std::chrono::milliseconds StopWait{500};

    TKeyScanWorker(TDownloadKeyImport::TAnnounce announce, TDownloadKeyImport::TLogLine log,
                   TVolumeScan scan = {});
    // Stops a scan under way and drops the jobs still waiting. A scan that does not stop within
    // StopWait (a read that never returns) is not waited for: its thread is left behind, and
    // nothing it finds afterwards is announced or logged, so that quitting never hangs on a key.
    ~TKeyScanWorker();
    TKeyScanWorker(const TKeyScanWorker&) = delete;
    TKeyScanWorker& operator=(const TKeyScanWorker&) = delete;

    void Scan(const std::string& mountPoint);
    void Removed(const std::string& mountPoint);
    // Whether no job waits or runs (tests).
    bool Idle();

private:
    // Everything the worker's thread touches: shared with it, since it may outlive the worker.
    struct TState;
    static void Run(const std::shared_ptr<TState>& state);

    std::shared_ptr<TState> FState;
    std::thread FThread;
};

} // namespace tal::host
