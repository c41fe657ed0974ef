/*
 * Watches the mount table and udev from one thread and turns what changes into device-change
 * messages for the loop thread. The constructor records the mounts already present, opens the udev
 * monitor and starts the thread last. Run then sleeps in poll until a source has news, a deadline
 * falls due or the destructor wakes it. Mount changes become one message per volume, while bursts
 * of udev messages are merged into one "devices changed" message. Block devices that carry a
 * filesystem but stay unmounted past their grace period are only logged.
 */
#include "host/DeviceWatch.h"

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tal::host {

namespace {

using TClock = std::chrono::steady_clock;

// The whole mount table through a descriptor kept open: reading it to the end is what re-arms
// the kernel's change mark.
std::vector<TMountEntry> ReadAll(int descriptor) {
    std::string text;
    // The descriptor stays open between calls, so its offset is at the end of the previous read
    // and must go back to the start.
    if (::lseek(descriptor, 0, SEEK_SET) != 0) {
        return {};
    }
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return ParseMountInfo(text);
}

// The kernel may reuse a mount id after an unmount, so the mount point has to match as well.
bool SameMount(const TMountEntry& a, const TMountEntry& b) {
    return a.MountId == b.MountId && a.MountPoint == b.MountPoint;
}

int MillisecondsUntil(TClock::time_point deadline) {
    // Rounded up so that poll does not wake just before the deadline and spin: 0.4 ms left gives
    // 1. A deadline already past gives 0, since a negative timeout would make poll wait without
    // end. A wait above one minute is cut to 60000, and the caller's loop works out the rest on
    // its next pass.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

} // namespace

// A node already pending keeps its first deadline, so repeated messages for it do not postpone the
// report.
void TUnmountedVolumes::Seen(const std::string& deviceNode, TClock::time_point deadline) {
    for (const TPending& pending : FPending) {
        if (pending.DeviceNode == deviceNode) {
            return;
        }
    }
    FPending.push_back({deviceNode, deadline});
}

std::vector<std::string> TUnmountedVolumes::Overdue(TClock::time_point now,
                                                    const std::vector<TMountEntry>& table) {
    std::vector<std::string> overdue;
    // Tells remove_if whether an entry is finished with, and collects the overdue ones on the way.
    // A mounted node is dropped silently, even past its deadline; an unmounted one is reported
    // once, because it leaves FPending in the same call. A deadline equal to now counts as
    // reached.
    auto settled = [&](const TPending& pending) {
        const bool mounted = std::any_of(table.begin(), table.end(), [&](const TMountEntry& entry) {
            return entry.Source == pending.DeviceNode;
        });
        if (mounted) {
            return true;
        }
        if (pending.Deadline <= now) {
            overdue.push_back(pending.DeviceNode);
            return true;
        }
        return false;
    };
    FPending.erase(std::remove_if(FPending.begin(), FPending.end(), settled), FPending.end());
    return overdue;
}

// Leaves the argument untouched and answers false when nothing is pending.
bool TUnmountedVolumes::NextDeadline(TClock::time_point& deadline) const {
    if (FPending.empty()) {
        return false;
    }
    deadline = std::min_element(
                   FPending.begin(), FPending.end(),
                   [](const TPending& a, const TPending& b) { return a.Deadline < b.Deadline; })
                   ->Deadline;
    return true;
}

// What the thread and the work it posted share: whether the watch still exists. Read and written
// on the loop thread only.

// The udev monitor with its library context; released together.
struct TDeviceWatch::TUdev {
    udev* Context = nullptr;
    udev_monitor* Monitor = nullptr;
    ~TUdev() {
        // The monitor was made from the context, so it is released first.
        if (Monitor != nullptr) {
            udev_monitor_unref(Monitor);
        }
        if (Context != nullptr) {
            udev_unref(Context);
        }
    }
};

TDeviceWatch::TDeviceWatch(core::IEventLoop& loop, TDeliver deliver, TLogLine log,
                           TDeviceWatchOptions options)
    : FLoop(loop), FOptions(std::move(options)), FLog(std::move(log)),
      FShared(std::make_shared<TShared>()) {
    FShared->Deliver = std::move(deliver);
    FMountInfo = core::TFileDescriptor(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    FWake = core::TFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Volumes mounted before the watch began are tracked without an arrival message, yet their
    // later removal is announced.
    if (FMountInfo) {
        FTable = ReadAll(FMountInfo.Get());
        for (const TMountEntry& entry : FTable) {
            if (IsRemovableVolume(entry, FOptions.Rules)) {
                FTracked.push_back(entry);
            }
        }
    }
    // The udev daemon's own messages carry the device's properties; without the daemon (a
    // container, a minimal system) the kernel's messages still tell that something changed.
    FUdev = std::make_unique<TUdev>();
    FUdev->Context = udev_new();
    if (FUdev->Context != nullptr) {
        const bool daemonRuns = ::access("/run/udev/control", F_OK) == 0;
        FUdev->Monitor =
            udev_monitor_new_from_netlink(FUdev->Context, daemonRuns ? "udev" : "kernel");
    }
    // The filters are set before receiving is enabled, so that messages from other subsystems are
    // not queued in between. Monitoring counts as on only if each step succeeded.
    if (FUdev->Monitor != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(FUdev->Monitor, "usb", nullptr) >= 0 &&
        udev_monitor_filter_add_match_subsystem_devtype(FUdev->Monitor, "block", nullptr) >= 0 &&
        udev_monitor_enable_receiving(FUdev->Monitor) >= 0) {
        FUdevMonitoring = true;
    }
    // Started last, because Run uses the descriptors, tables and monitor prepared above.
    FThread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

TDeviceWatch::~TDeviceWatch() {
    FThread.request_stop();
    // A stop request alone does not interrupt poll, which may be waiting without a timeout; the
    // write makes the first descriptor readable.
    if (FWake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(FWake.Get(), &one, sizeof one);
    }
    if (FThread.joinable()) {
        FThread.join();
    }
    // Cleared after the join, when the thread can no longer post work.
    FShared->Alive = false;
}

// Compares the new table with the previous one, then keeps it as the base for the next comparison
// and for the unmounted check in Run. Removals are posted before arrivals.
void TDeviceWatch::MountTableChanged() {
    std::vector<TMountEntry> table = ReadAll(FMountInfo.Get());
    const TMountChanges changes = DiffMountTables(FTable, table);
    FTable = std::move(table);
    // Each volume is its own message: two keys mounted at once are two arrivals.
    for (const TMountEntry& entry : changes.Gone) {
        const auto tracked =
            std::find_if(FTracked.begin(), FTracked.end(),
                         [&](const TMountEntry& t) { return SameMount(t, entry); });
        if (tracked == FTracked.end()) {
            continue; // the removable test cannot be made once the device is gone
        }
        FTracked.erase(tracked);
        PostVolumeMessage(DBT_DEVICEREMOVECOMPLETE, entry);
    }
    for (const TMountEntry& entry : changes.Appeared) {
        if (!IsRemovableVolume(entry, FOptions.Rules)) {
            continue;
        }
        FTracked.push_back(entry);
        PostVolumeMessage(DBT_DEVICEARRIVAL, entry);
    }
}

void TDeviceWatch::Run(const std::stop_token& stop) {
    bool devNodesPending = false;
    TClock::time_point devNodesDue{};
    while (!stop.stop_requested()) {
        // poll skips a negative descriptor, so the third slot stays idle unless udev monitoring is
        // on. The kernel signals a changed mount table as POLLPRI, not as readable data.
        pollfd fds[3] = {{FWake.Get(), POLLIN, 0}, {FMountInfo.Get(), POLLPRI, 0}, {-1, POLLIN, 0}};
        if (FUdevMonitoring) {
            fds[2].fd = udev_monitor_get_fd(FUdev->Monitor);
        }
        int timeout = -1;
        if (devNodesPending) {
            timeout = MillisecondsUntil(devNodesDue);
        }
        // The nearer of the two deadlines wins; -1, an endless wait, remains only when neither is
        // set.
        if (TClock::time_point deadline; FUnmounted.NextDeadline(deadline)) {
            const int untilDeadline = MillisecondsUntil(deadline);
            timeout = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
        }
        const int ready = ::poll(fds, 3, timeout);
        // An interrupted poll leaves revents at the zeros set above, so that pass goes on to check
        // only the deadlines.
        if (ready < 0 && errno != EINTR) {
            FLog("Surveillance des périphériques arrêtée : " + std::string(std::strerror(errno)));
            return;
        }
        if (stop.stop_requested() || (fds[0].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[1].revents & (POLLPRI | POLLERR)) != 0) {
            MountTableChanged();
        }
        if ((fds[2].revents & POLLIN) != 0) {
            // Takes every queued message, until the monitor returns null.
            while (udev_device* device = udev_monitor_receive_device(FUdev->Monitor)) {
                const char* subsystem = udev_device_get_subsystem(device);
                const char* action = udev_device_get_action(device);
                const char* usage = udev_device_get_property_value(device, "ID_FS_USAGE");
                const char* node = udev_device_get_devnode(device);
                if (subsystem != nullptr && std::string(subsystem) == "block" &&
                    action != nullptr && std::string(action) == "add" && usage != nullptr &&
                    std::string(usage) == "filesystem" && node != nullptr) {
                    FUnmounted.Seen(node, TClock::now() + FOptions.UnmountedGrace);
                }
                // The strings read above belong to the device, so it is released only after Seen
                // has stored its copy of the node.
                udev_device_unref(device);
                // Many messages come with one plug-in: the quiet period restarts with each.
                devNodesPending = true;
                devNodesDue = TClock::now() + FOptions.Debounce;
            }
        }
        // With a Debounce of 500 ms, messages at 0, 200 and 300 ms give a single announcement at
        // about 800 ms.
        if (devNodesPending && TClock::now() >= devNodesDue) {
            devNodesPending = false;
            // The work holds the shared state and not the watch, which may be gone by the time the
            // loop runs it.
            Post([shared = FShared] { shared->Deliver({DBT_DEVNODES_CHANGED, nullptr}); });
        }
        // Runs after the mount table was refreshed in this pass, so a volume mounted just before
        // its deadline is not reported.
        for (const std::string& node : FUnmounted.Overdue(TClock::now(), FTable)) {
            FLog("Support amovible " + node +
                 " détecté mais non monté : ses fichiers ne seront pas lus tant qu'il n'est pas "
                 "monté (sur un bureau, le gestionnaire de fichiers le monte ; sans bureau, il "
                 "faut un montage automatique, udisks2 ou autofs)");
        }
    }
}

} // namespace tal::host
