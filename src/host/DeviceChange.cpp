/*
 * Turns one device-change message into at most one handler call. WndProc is the way in and wraps
 * the virtual HandleDeviceChange, so an exception from a handler becomes a call to
 * OnHandlerException. The base version picks an event by code, then filters by record and device
 * kind; the extended version takes DBT_DEVNODES_CHANGED first, ahead of those filters, because
 * that message may carry no record.
 */
#include "host/DeviceChange.h"

#include <exception>

namespace tal::host {

std::intptr_t TDeviceChange::WndProc(const TDeviceMessage& message) {
    try {
        HandleDeviceChange(message);
    } catch (const std::exception& e) {
        if (OnHandlerException) {
            OnHandlerException(*this, e.what());
        }
    } catch (...) {
        if (OnHandlerException) {
            OnHandlerException(*this, "unknown exception");
        }
    }
    return 0;
}

void TDeviceChange::HandleDeviceChange(const TDeviceMessage& message) {
    TDeviceChangeEvent* event = nullptr;
    switch (message.WParam) {
    case DBT_DEVICEARRIVAL:
        event = &Arrival;
        break;
    case DBT_DEVICEQUERYREMOVE:
        event = &QueryRemove;
        break;
    case DBT_DEVICEQUERYREMOVEFAILED:
        event = &QueryRemoveFailed;
        break;
    case DBT_DEVICEREMOVEPENDING:
        event = &RemovePending;
        break;
    case DBT_DEVICEREMOVECOMPLETE:
        event = &RemoveComplete;
        break;
    case DBT_DEVICETYPESPECIFIC:
        event = &TypeSpecific;
        break;
    case DBT_CUSTOMEVENT:
        event = &CustomEvent;
        break;
    default:
        return;
    }
    // The record is read only once a handler is there to receive it.
    if (!*event || message.LParam == nullptr) {
        return;
    }
    const std::uint32_t rawType = message.LParam->dbch_devicetype;
    // Checked on the full 32-bit number, before the cast narrows it to 8 bits: a raw 256 would
    // otherwise become 0 and pass as dtOEM.
    if (rawType > dtHANDLE) {
        return;
    }
    const auto type = static_cast<TDeviceType>(rawType);
    if (!FDevices.Contains(type)) {
        return;
    }
    (*event)(*this, type, message.LParam);
}

void TDeviceChangeExt::HandleDeviceChange(const TDeviceMessage& message) {
    if (message.WParam == DBT_DEVNODES_CHANGED) {
        if (OnDevNodesChanged) {
            OnDevNodesChanged(*this, dtOEM, message.LParam);
        }
        return;
    }
    TDeviceChange::HandleDeviceChange(message);
}

} // namespace tal::host
