#include "host/ProgramMutex_win.h"

#include "host/SingleInstance.h"

#include <windows.h>

#include <system_error>

namespace tal::host {

std::optional<TProgramMutex> TProgramMutex::Acquire(std::string& reason) {
    // "Local\": the user's session, as the lock file in the user's runtime folder on Linux.
    const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, L"Local\\TalJsCard");
    if (mutex == nullptr) {
        reason = "cannot create the program's mutex: " +
                 std::system_category().message(static_cast<int>(::GetLastError()));
        return std::nullopt;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        reason = AlreadyRunningAlert;
        return std::nullopt;
    }
    return TProgramMutex(mutex);
}

TProgramMutex::~TProgramMutex() {
    if (FHandle != nullptr) {
        ::ReleaseMutex(FHandle);
        ::CloseHandle(FHandle);
    }
}

} // namespace tal::host
