// The query of the machine's services: a snapshot of every service unit the service manager
// (systemd, over D-Bus) knows, with its state, and a lookup by name. The program uses it for one
// check: whether a service runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tal::host {

enum TServiceRunState : std::uint8_t {
    svStopped,
    svStartPending,
    svStopPending,
    svRunning,
    svContinuePending,
    svPausePending,
    svPaused
};

// The seven status fields of a service; the current state uses the values 1 (stopped) to 7
// (paused) that TServiceRunState follows.
struct TServiceStatus {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
};

// The current state systemd's unit states stand for: active (running or exited) is running,
// activating and deactivating are pending, inactive and failed are stopped, reloading is a
// continue pending; anything else is 0 (unknown).
std::uint32_t CurrentStateOf(const std::string& activeState);

class TServiceInfo {
public:
    const std::string& ServiceName() const { return FServiceName; }
    const std::string& DisplayName() const { return FDisplayName; }
    // core::Exception "Service State unknown" for a current state of 0 or above 7.
    TServiceRunState State() const;

private:
    friend class TServiceManager;
    TServiceStatus FStatus;
    std::string FServiceName; // the unit's name without ".service"
    std::string FDisplayName; // the unit's description
};

class TServiceManager {
public:
    // busAddress empty: the system bus; tests give a private bus of their own.
    explicit TServiceManager(std::string busAddress = {});
    ~TServiceManager();
    TServiceManager(const TServiceManager&) = delete;
    TServiceManager& operator=(const TServiceManager&) = delete;

    bool Active() const { return FConnected; }
    // true: connects and takes the snapshot (core::Exception with the bus's reason when the
    // service manager cannot be reached); false: drops both. Nothing when already so.
    void SetActive(bool value);
    // core::Exception "BuildServicesList only works when active" when inactive.
    void BuildServicesList();
    // Compared without regard to ASCII case, service names only; core::Exception "Service not
    // found" when none matches.
    const TServiceInfo& ServiceByName(const std::string& name) const;
    int Count() const { return static_cast<int>(FServices.size()); }

private:
    std::string FBusAddress;
    std::string FConnectionName;
    bool FConnected = false;
    std::vector<std::unique_ptr<TServiceInfo>> FServices;
};

// The check of the hub: true only when the service runs; false for every other state and
// whenever the query fails (no service manager, no such service).
bool ServiceIsRunning(const std::string& name, const std::string& busAddress = {});

} // namespace tal::host
