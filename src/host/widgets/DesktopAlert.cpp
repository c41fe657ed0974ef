/*
 * Both ways of giving an alert build the same D-Bus call and differ in how they learn that it
 * failed: one leaves a watcher to read the reply later, the other blocks for it. A session bus
 * that is not connected and an error reply both end in the fallback, which gets the message as
 * given, not the escaped body. The watcher's way needs a running Qt event loop to hear of a
 * failure.
 */
#include "host/widgets/DesktopAlert.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace tal::host {

namespace {

constexpr const char* NotificationsService = "org.freedesktop.Notifications";
constexpr const char* NotificationsPath = "/org/freedesktop/Notifications";

QDBusMessage NotifyCall(const std::string& message, bool lasting) {
    QDBusMessage call = QDBusMessage::createMethodCall(NotificationsService, NotificationsPath,
                                                       NotificationsService, "Notify");
    // A lasting alert is critical: the notification service keeps it until the user closes it
    // (an expiry of 0 says the same to a service that reads no urgency).
    QVariantMap hints;
    if (lasting) {
        // The notification specification makes urgency a byte, hence the uchar: a plain int would
        // travel as another D-Bus type.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(2));
    }
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout.
    call << QStringLiteral("TalJsCard") << 0U << QStringLiteral("taljscard")
         << QString::fromUtf8(AlertHeader) << TDesktopAlert::BodyOf(message) << QStringList()
         << hints << static_cast<qint32>(lasting ? 0 : AlertDurationMs);
    return call;
}

} // namespace

TDesktopAlert::TDesktopAlert(TFallback fallback, QObject* parent)
    : QObject(parent), FFallback(std::move(fallback)) {}

QString TDesktopAlert::BodyOf(const std::string& message) {
    QString body = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return body.toHtmlEscaped();
}

void TDesktopAlert::Show(const std::string& message, bool lasting) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        FFallback(message);
        return;
    }
    // The watcher is this object's child, and this object is the connection's context, so once the
    // alert is destroyed a late reply can't reach FFallback. The message is captured by copy
    // because the caller's string may be gone by then.
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(NotifyCall(message, lasting)), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, message](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) {
                             FFallback(message);
                         }
                         // Deleted later, as the watcher is still emitting its signal here.
                         finished->deleteLater();
                     });
}

bool TDesktopAlert::ShowAndWait(const std::string& message, int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        const QDBusMessage answer =
            bus.call(NotifyCall(message, false), QDBus::Block, timeoutMs);
        // A timeout comes back as an error message, so it takes the fallback too.
        if (answer.type() == QDBusMessage::ReplyMessage) {
            return true;
        }
    }
    FFallback(message);
    return false;
}

} // namespace tal::host
