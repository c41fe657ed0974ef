/*
 * Lists systemd's service units over D-Bus and answers by name whether one runs. SetActive(true)
 * opens a connection and calls BuildServicesList, which turns the listed service units into
 * TServiceInfo objects; ServiceByName then searches that list without asking the bus again. States
 * are therefore as old as the last BuildServicesList call. ServiceIsRunning goes through the whole
 * sequence with a temporary manager.
 */
#include "host/ServiceManager.h"

#include "core/Exception.h"
#include "core/Text.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <cstdint>

namespace tal::host {

namespace {

constexpr const char* ServiceSuffix = ".service";

// A connection of the manager's own, named after it, so that two managers never share one.
std::string ConnectionNameOf(const void* manager) {
    return "taljscard-service-query-" + std::to_string(reinterpret_cast<std::uintptr_t>(manager));
}

} // namespace

// The numbers are one above the TServiceRunState values: "active" gives 4, which State() turns
// into 3, svRunning. The codes 6 and 7 are not produced here.
std::uint32_t CurrentStateOf(const std::string& activeState) {
    if (activeState == "inactive" || activeState == "failed") {
        return 1;
    }
    if (activeState == "activating") {
        return 2;
    }
    if (activeState == "deactivating") {
        return 3;
    }
    if (activeState == "active") {
        return 4;
    }
    if (activeState == "reloading") {
        return 5;
    }
    return 0;
}

TServiceRunState TServiceInfo::State() const {
    // Zero must be refused before the subtraction, as the unsigned value would wrap around.
    const std::uint32_t state = FStatus.dwCurrentState;
    if (state == 0 || state > 7) {
        throw core::Exception("Service State unknown");
    }
    return static_cast<TServiceRunState>(state - 1);
}

TServiceManager::TServiceManager(std::string busAddress)
    : FBusAddress(std::move(busAddress)), FConnectionName(ConnectionNameOf(this)) {}

TServiceManager::~TServiceManager() {
    // Qt keeps a named connection registered until it is disconnected by name, so it would outlive
    // the manager without this.
    SetActive(false);
}

void TServiceManager::SetActive(bool value) {
    if (value == FConnected) {
        return;
    }
    if (!value) {
        FServices.clear();
        QDBusConnection::disconnectFromBus(QString::fromStdString(FConnectionName));
        FConnected = false;
        return;
    }
    const QDBusConnection bus =
        FBusAddress.empty()
            ? QDBusConnection::connectToBus(QDBusConnection::SystemBus,
                                            QString::fromStdString(FConnectionName))
            : QDBusConnection::connectToBus(QString::fromStdString(FBusAddress),
                                            QString::fromStdString(FConnectionName));
    if (!bus.isConnected()) {
        const std::string reason = bus.lastError().message().toStdString();
        // The name is released after the error text has been read; FConnected is still false, so a
        // later SetActive(true) tries again.
        QDBusConnection::disconnectFromBus(QString::fromStdString(FConnectionName));
        throw core::Exception("cannot reach the service manager: " + reason);
    }
    // Set before the call below, because BuildServicesList throws while the flag is false.
    FConnected = true;
    BuildServicesList();
}

void TServiceManager::BuildServicesList() {
    if (!FConnected) {
        throw core::Exception("BuildServicesList only works when active");
    }
    // Cleared before the query, so a failed call leaves an empty list and not outdated states.
    FServices.clear();
    QDBusConnection bus(QString::fromStdString(FConnectionName));
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", "ListUnits");
    call.setAutoStartService(false); // a manager that is not there is not started for us
    // Blocks the calling thread for up to five seconds; a timeout comes back as an error message
    // and throws below.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        throw core::Exception("cannot list the services: " + reply.errorMessage().toStdString());
    }
    // a(ssssssouso): name, description, load, active and sub state, following, unit path, job.
    const QDBusArgument units = reply.arguments().front().value<QDBusArgument>();
    units.beginArray();
    while (!units.atEnd()) {
        QString name;
        QString description;
        QString loadState;
        QString activeState;
        QString subState;
        QString following;
        QDBusObjectPath unitPath;
        uint jobId = 0;
        QString jobType;
        QDBusObjectPath jobPath;
        units.beginStructure();
        units >> name >> description >> loadState >> activeState >> subState >> following >>
            unitPath >> jobId >> jobType >> jobPath;
        units.endStructure();
        const std::string unit = name.toStdString();
        // The structure has been read to its end by now, so skipping a socket or mount unit leaves
        // the cursor at the next entry.
        if (!unit.ends_with(ServiceSuffix)) {
            continue;
        }
        auto info = std::make_unique<TServiceInfo>();
        // "cron.service" has 12 characters, less 8 for the suffix, which leaves "cron".
        info->FServiceName = unit.substr(0, unit.size() - std::string(ServiceSuffix).size());
        info->FDisplayName = description.toStdString();
        info->FStatus.dwServiceType = 0x10; // a service of its own process
        info->FStatus.dwCurrentState = CurrentStateOf(activeState.toStdString());
        FServices.push_back(std::move(info));
    }
    units.endArray();
}

// Pass the name without ".service". The reference points into FServices and is valid until the
// list is rebuilt or the manager is deactivated or destroyed.
const TServiceInfo& TServiceManager::ServiceByName(const std::string& name) const {
    for (const auto& service : FServices) {
        if (core::SameTextNoCase(service->ServiceName(), name)) {
            return *service;
        }
    }
    throw core::Exception("Service not found");
}

bool ServiceIsRunning(const std::string& name, const std::string& busAddress) {
    try {
        // Each call connects anew, and the destructor disconnects on return as well as on an
        // exception.
        TServiceManager manager(busAddress);
        manager.SetActive(true);
        return manager.ServiceByName(name).State() == svRunning;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tal::host
