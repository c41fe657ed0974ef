// The check of the hub on Windows: the Service Control Manager's own state of the service.
#include "host/ServiceManager.h"

#include "core/WideText.h"

#include <windows.h>

namespace tal::host {

bool ServiceIsRunning(const std::string& name, const std::string& /*busAddress*/) {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return false;
    }
    bool running = false;
    if (const SC_HANDLE service =
            ::OpenServiceW(manager, core::WideOf(name).c_str(), SERVICE_QUERY_STATUS);
        service != nullptr) {
        SERVICE_STATUS status{};
        running =
            ::QueryServiceStatus(service, &status) != 0 && status.dwCurrentState == SERVICE_RUNNING;
        ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    return running;
}

} // namespace tal::host
