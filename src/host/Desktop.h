// The desktop's part of the program (the tray icon, the about window, the alerts and the reader
// dialog) is a module loaded only where there is a display: the program without one then never
// maps the widget and graphics libraries, several megabytes it would otherwise carry for weeks.
#pragma once

#include "core/EventLoop.h"
#include "host/Hub.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCoreApplication;

namespace tal::host {

// The tray icon and its window, with the reader dialog, while the program runs.
class IDesktopFront {
public:
    virtual ~IDesktopFront() = default;
    // Where the hub's alerts go.
    virtual IHubView& View() = 0;
    // Where the window's own log lines go; empty: nowhere.
    virtual void SetLog(std::function<void(const std::string& line)> log) = 0;
    // The card components' reader choice: the reader dialog, asked from any thread.
    virtual std::function<std::string(const std::string& currentReaderName)> ReaderChoice() = 0;
    // Shows the window once as the program starts; it hides itself and lives in the tray.
    virtual void Show() = 0;
    // From now on the reader choice answers "" and lets waiting threads go.
    virtual void CloseDialogs() = 0;
};

class IDesktop {
public:
    virtual ~IDesktop() = default;
    // The GUI application; closing a window never ends it.
    virtual std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv) = 0;
    // A desktop alert given just before the program ends: waits for the notification service
    // at most that long.
    virtual void AlertAndWait(const std::string& message, int timeoutMs) = 0;
    // guiLoop: the event loop of the thread that made the application.
    virtual std::unique_ptr<IDesktopFront> MakeFront(core::IEventLoop& guiLoop,
                                                     const std::string& version) = 0;
};

// The name the module exports its factory under: IDesktop* (*)(), owned by the caller.
inline constexpr const char* DesktopEntryName = "TalJsCardDesktop";
inline constexpr const char* DesktopModuleFileName = "taljscard-desktop.so";

// The loaded module, kept for the program's life (its objects are gone before it is).
class TDesktopModule {
public:
    // Looks beside the program (a build tree), then in the installed library folder; nothing,
    // with the reason, when the module is missing or is not one.
    static std::optional<TDesktopModule> Load(std::string& reason);
    ~TDesktopModule();
    TDesktopModule(TDesktopModule&& other) noexcept;
    TDesktopModule& operator=(TDesktopModule&& other) noexcept;
    TDesktopModule(const TDesktopModule&) = delete;
    TDesktopModule& operator=(const TDesktopModule&) = delete;

    IDesktop& Desktop() { return *FDesktop; }

private:
    TDesktopModule(void* handle, std::unique_ptr<IDesktop> desktop);
    void Release() noexcept;
    void* FHandle = nullptr;
    std::unique_ptr<IDesktop> FDesktop;
};

} // namespace tal::host
