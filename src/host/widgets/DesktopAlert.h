// The program's transient alert: a desktop notification over the session bus
// (org.freedesktop.Notifications), with a fixed header, no buttons, gone after a few seconds.
// When no notification service answers, the message is handed to a fallback (the tray icon's
// own balloon, or the log and standard error when there is no tray either).
#pragma once

#include "host/AlertLine.h"

#include <QObject>

#include <functional>
#include <string>

class QDBusPendingCallWatcher;

namespace tal::host {

class TDesktopAlert final : public QObject {
public:
    using TFallback = std::function<void(const std::string& message)>;

    explicit TDesktopAlert(TFallback fallback, QObject* parent = nullptr);

    // Asks the notification service and returns at once; its refusal (or absence) is found
    // when the answer comes, and the message then goes to the fallback. A lasting alert (a
    // failure the user must act upon) stays until the user closes it.
    void Show(const std::string& message, bool lasting = false);
    // The same, waiting at most timeoutMs for the service's answer: for alerts given just
    // before the program ends, when no event loop will deliver a late answer. Answers whether
    // the notification service took the message (the fallback had it otherwise).
    bool ShowAndWait(const std::string& message, int timeoutMs);

    // The notification's body: the alert's lines, with the characters that a service which
    // reads markup would take for tags written as entities.
    static QString BodyOf(const std::string& message);

private:
    TFallback FFallback;
};

} // namespace tal::host
