// The Windows desktop of the program, in plain Win32 on a thread of its own (its windows and
// their message loop): the notification-area icon with its menu "A propos" / "Quitter", the
// about window, the alerts as the icon's balloon, and the reader dialog. Any thread may give an
// alert or ask for a reader; the answers come from the desktop's thread.
#pragma once

#include "host/Hub.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tal::host {

class TTrayDesktop final : public IHubView {
public:
    // onQuit runs on the desktop's thread when "Quitter" is chosen. The about window is shown
    // once as the program starts, then lives in the tray, as on Linux.
    TTrayDesktop(const std::string& version, std::function<void()> onQuit);
    // Closes an open menu or dialog (a reader asked for gets ""), removes the icon, ends the
    // thread.
    ~TTrayDesktop() override;
    TTrayDesktop(const TTrayDesktop&) = delete;
    TTrayDesktop& operator=(const TTrayDesktop&) = delete;

    // Whether its windows could be made (not in a service's session, nor in a Wine without a
    // display).
    bool Active() const;
    // Whether the icon could be put in the notification area (else alerts go to standard
    // error instead).
    bool HasIcon() const;

    // Where each alert is logged too ("Alerte : ..."); empty: nowhere. Set before alerts come
    // and cleared before the log goes.
    void SetLog(std::function<void(const std::string& line)> log);
    // Any thread: the balloon of the icon (header "Lecture de carte KORVANE", 3.5 s).
    void ShowAlert(const std::string& message) override;
    void HideWindow() override;
    // Any thread: the icon's tooltip says while a card is read.
    void ShowReading(bool reading) override;
    // Any thread: the reader dialog, modal; the reader chosen, "" when none was (cancelled,
    // "(none)" chosen, or the desktop going away). currentReaderName is selected at first.
    std::string ChooseReader(const std::string& currentReaderName);
    std::function<std::string(const std::string&)> ReaderChoice();

    // Any thread: what a click on the icon and its context click do.
    void ShowAbout();
    void OpenMenu();
    // Any thread: closes the open menu or dialog, as Escape does.
    void CloseMenuAndDialogs();

private:
    struct TState;
    std::unique_ptr<TState> FState;
    std::mutex FLogLock;
    std::function<void(const std::string& line)> FLog;
    std::jthread FThread;
};

} // namespace tal::host
