// The web contract ITalCard (the four polling operations a page calls) and the in-process event
// entry ITalCardReceiver through which card-source and download-key events reach the service.
#pragma once

#include "core/FileIdentity.h"
#include "download/DarbSources.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tal::service {

// Status codes reported by GetStatus.
enum TTalCardStatus : std::int32_t {
    tsNothing = 0,
    tsCardInserted = 101,
    tsCardConnected = 102,
    tsCardIdentified = 103,
    tsCardSessionEnded = 105,
    tsCardDownloading = 106,
    tsDataWaiting = 107,
    tsKeyConnected = 201,
    tsKeyRemoved = 203
};

struct TTalCardStatusAnswer {
    std::int32_t Status = 0;
    std::int32_t Id = 0;
    std::int32_t Size = 0;
    std::int32_t TotalSize = 0;
    std::string SValue; // UTF-8
};

class ITalCard {
public:
    virtual ~ITalCard() = default;
    // n >= 1 connected (the count of successful calls), -1 already connected. Throws
    // core::Exception while the program's hub does not exist yet.
    virtual std::int32_t Connect() = 0;
    // 0 disconnected (waiting blocks discarded), -3 not connected.
    virtual std::int32_t Disconnect() = 0;
    // Always 0.
    virtual std::int32_t GetStatus(TTalCardStatusAnswer& answer) = 0;
    // 0 with the block's bytes, -1 when no waiting block has that id or its bytes are gone.
    virtual std::int32_t GetData(std::int32_t id, std::vector<std::uint8_t>& data) = 0;
};

class ITalCardReceiver {
public:
    virtual ~ITalCardReceiver() = default;
    // src is null for download-key events; originKey is the key's mount point, eventLoad the
    // full path of a key file, size its size.
    virtual void Receive(download::TDarbSource* src, std::uint32_t sessionId,
                         download::TDarbSourceEventType evType, const std::string& originKey,
                         const std::string& eventLoad, std::int32_t size) = 0;
    // The files to read from an identified card for this receiver: none unless it says so.
    virtual std::string FileListToRead() const { return {}; }
};

// What the service needs of the program's hub: whether it exists yet, the one receiver slot it
// forwards source events to, and the "a page connected" message.
class ITalCardHost {
public:
    virtual ~ITalCardHost() = default;
    virtual bool HubExists() const = 0;
    // Registers the receiver when none is registered yet; never undone.
    virtual void RegisterReceiverOnce(ITalCardReceiver* receiver) = 0;
    // Posted to the hub's thread; it re-checks the readers and warns the user.
    virtual void PostServiceConnected() = 0;
    // A line for the program's log; any thread.
    virtual void Log(const std::string&) {}
    // An alert for the user (the tray, or the log and standard error headless); any thread.
    virtual void Alert(const std::string&) {}
    // An alert that stays until the user acts upon it (a failed download); any thread.
    virtual void LastingAlert(const std::string& message) { Alert(message); }
    // Which file a download key's path named when the key was listed; asked by the receiver
    // as it takes a key file's announcement. Nothing: the file is read unchecked.
    virtual std::optional<core::TFileIdentity> ListedFile(const std::string&) const {
        return std::nullopt;
    }
};

} // namespace tal::service
