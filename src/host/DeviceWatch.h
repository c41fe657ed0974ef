// The Linux source of device-change messages, on a thread of its own: the kernel's mount table
// (/proc/self/mountinfo, which the kernel marks readable-priority when it changes) gives one
// volume arrival or removal per removable filesystem mounted or unmounted, and the udev monitor
// gives "devices changed" (debounced, so one plug-in is one message). Messages are delivered on
// the loop thread. A removable filesystem that appears as a block device but is not mounted
// within a grace period is logged once.
#pragma once

#include "core/EventLoop.h"
#ifndef _WIN32
#include "core/FileDescriptor.h"
#endif
#include "host/DeviceChange.h"
#include "host/MountTable.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tal::host {

struct TDeviceWatchOptions {
    TRemovableRules Rules;
    std::chrono::milliseconds Debounce{300};
    std::chrono::milliseconds UnmountedGrace{5000};
};

// Block devices seen with a filesystem, waiting to be mounted.
class TUnmountedVolumes {
public:
    using TClock = std::chrono::steady_clock;
    void Seen(const std::string& deviceNode, TClock::time_point deadline);
    // The devices whose grace ended without a mount of them in the table; each is told once.
    std::vector<std::string> Overdue(TClock::time_point now, const std::vector<TMountEntry>& table);
    // The earliest deadline still waiting, if any.
    bool NextDeadline(TClock::time_point& deadline) const;

private:
    struct TPending {
        std::string DeviceNode;
        TClock::time_point Deadline;
    };
    std::vector<TPending> FPending;
};

class TDeviceWatch {
public:
    using TDeliver = std::function<void(const TDeviceMessage& message)>;
    using TLogLine = std::function<void(const std::string& message)>;

    // Reads the mount table as it stands (volumes already mounted are not announced, but their
    // removal is), then watches. deliver runs on the loop thread; log may run on any thread.
    TDeviceWatch(core::IEventLoop& loop, TDeliver deliver, TLogLine log,
                 TDeviceWatchOptions options = {});
    // Stops the thread and drops what it posted and has not run yet. Loop thread.
    ~TDeviceWatch();
    TDeviceWatch(const TDeviceWatch&) = delete;
    TDeviceWatch& operator=(const TDeviceWatch&) = delete;

    // Whether "devices changed" is watched (the udev monitor could be opened; on Windows the
    // system's broadcasts always are).
    bool UdevMonitoring() const { return FUdevMonitoring; }

private:
    // What the loop runs for the watch: gone once the watch is (work posted before it ends is
    // dropped).
    struct TShared {
        TDeliver Deliver;
        bool Alive = true;
    };
    void Run(const std::stop_token& stop);
    void MountTableChanged();
    // One arrival or removal of a volume, delivered on the loop thread.
    void PostVolumeMessage(std::uint32_t code, const TMountEntry& entry);
    void Post(std::function<void()> work);

    core::IEventLoop& FLoop;
    TDeviceWatchOptions FOptions;
    TLogLine FLog;
    std::shared_ptr<TShared> FShared;
    bool FUdevMonitoring = false;
#ifdef _WIN32
    // The removable drives now ("E:\\"...), and the hidden window that receives the system's
    // device-change broadcasts, on the watch's thread.
    std::vector<std::string> FDrives;
    void* FWindow = nullptr;
    std::uint32_t FThreadId = 0;
    void DrivesMayHaveChanged();
    struct TWindowClass;
#else
    std::vector<TMountEntry> FTable;
    std::vector<TMountEntry> FTracked; // removable volumes mounted now
    TUnmountedVolumes FUnmounted;
    core::TFileDescriptor FMountInfo;
    core::TFileDescriptor FWake;
    struct TUdev;
    std::unique_ptr<TUdev> FUdev;
#endif
    std::jthread FThread;
};

} // namespace tal::host
