// The Windows source of device-change messages: a hidden top-level window on the watch's own
// thread receives the system's WM_DEVICECHANGE broadcasts (a volume arrived or went, devices
// changed). On each, and every two seconds as well (a broadcast can be missed, and Wine sends
// few), the removable drives (GetDriveType = DRIVE_REMOVABLE) are listed again; each drive that
// came or went is one volume message, its mount point the drive's root ("E:\").
#include "host/DeviceWatch.h"

#include "core/WideText.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tal::host {

namespace {

constexpr UINT_PTR RescanTimer = 1;
constexpr UINT RescanPeriodMs = 2000;
constexpr const wchar_t* WindowClassName = L"TalJsCardDeviceWatch";

std::vector<std::string> RemovableDrives() {
    std::vector<std::string> drives;
    const DWORD mask = ::GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if ((mask & (1U << letter)) == 0) {
            continue;
        }
        const std::string root = std::string(1, static_cast<char>('A' + letter)) + ":\\";
        if (::GetDriveTypeW(core::WideOf(root).c_str()) == DRIVE_REMOVABLE) {
            drives.push_back(root);
        }
    }
    return drives;
}

std::string FileSystemOf(const std::string& root) {
    wchar_t name[MAX_PATH + 1] = {};
    if (::GetVolumeInformationW(core::WideOf(root).c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                name, MAX_PATH + 1) == 0) {
        return {};
    }
    return core::Utf8Of(name);
}

} // namespace

struct TDeviceWatch::TWindowClass {
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* watch = reinterpret_cast<TDeviceWatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (watch != nullptr) {
            if (message == WM_TIMER && wParam == RescanTimer) {
                watch->DrivesMayHaveChanged();
                return 0;
            }
            if (message == WM_DEVICECHANGE) {
                if (wParam == DBT_DEVNODES_CHANGED) {
                    watch->Post([shared = watch->FShared] {
                        shared->Deliver({DBT_DEVNODES_CHANGED, nullptr});
                    });
                }
                watch->DrivesMayHaveChanged();
                return TRUE;
            }
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
};

TDeviceWatch::TDeviceWatch(core::IEventLoop& loop, TDeliver deliver, TLogLine log,
                           TDeviceWatchOptions options)
    : FLoop(loop), FOptions(std::move(options)), FLog(std::move(log)),
      FShared(std::make_shared<TShared>()) {
    FShared->Deliver = std::move(deliver);
    FUdevMonitoring = true;
    FDrives = RemovableDrives(); // drives already there are not announced, their removal is
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FThread = std::jthread([this, ready](const std::stop_token& stop) {
        FThreadId = ::GetCurrentThreadId();
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &TWindowClass::Procedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = WindowClassName;
        ::RegisterClassW(&windowClass);
        // A top-level window (never shown): message-only windows get no broadcasts.
        const HWND window = ::CreateWindowExW(0, WindowClassName, L"", 0, 0, 0, 0, 0, nullptr,
                                              nullptr, windowClass.hInstance, nullptr);
        if (window != nullptr) {
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            ::SetTimer(window, RescanTimer, RescanPeriodMs, nullptr);
        }
        FWindow = window;
        ::SetEvent(ready);
        if (window == nullptr) {
            // No window station to make a window in (a service, a display-less Wine): the drives
            // are listed again every two seconds all the same.
            FLog("Surveillance des clés par relevé périodique des lecteurs (pas de fenêtre pour "
                 "les messages du système)");
            std::mutex idle;
            std::condition_variable_any wake;
            std::unique_lock lock(idle);
            // The wait answers false both at its period's end and when stop is asked: the
            // token itself says which.
            for (;;) {
                wake.wait_for(lock, stop, std::chrono::milliseconds(RescanPeriodMs),
                              [] { return false; });
                if (stop.stop_requested()) {
                    return;
                }
                DrivesMayHaveChanged();
            }
        }
        Run(stop);
        ::DestroyWindow(window);
    });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
}

void TDeviceWatch::Run(const std::stop_token& stop) {
    MSG message;
    while (!stop.stop_requested() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

TDeviceWatch::~TDeviceWatch() {
    FThread.request_stop(); // wakes the periodic listing, when there is no window
    if (FWindow != nullptr) {
        ::PostThreadMessageW(FThreadId, WM_QUIT, 0, 0);
    }
    if (FThread.joinable()) {
        FThread.join();
    }
    FShared->Alive = false;
}

void TDeviceWatch::DrivesMayHaveChanged() {
    const std::vector<std::string> drives = RemovableDrives();
    const auto entryOf = [](const std::string& root) {
        TMountEntry entry;
        entry.MountPoint = root;
        entry.Source = root.substr(0, 2);
        entry.FileSystemType = FileSystemOf(root);
        return entry;
    };
    for (const std::string& gone : FDrives) {
        if (std::find(drives.begin(), drives.end(), gone) == drives.end()) {
            PostVolumeMessage(DBT_DEVICEREMOVECOMPLETE, entryOf(gone));
        }
    }
    for (const std::string& came : drives) {
        if (std::find(FDrives.begin(), FDrives.end(), came) == FDrives.end()) {
            PostVolumeMessage(DBT_DEVICEARRIVAL, entryOf(came));
        }
    }
    FDrives = drives;
}

} // namespace tal::host
