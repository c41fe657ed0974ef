#include "service/TalCardService.h"

#include "core/Exception.h"
#include "download/ServiceFileList.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tal::service {

using namespace download;

std::int32_t TTalCard::Connect() {
    if (!FHost.HubExists()) {
        throw core::Exception("The card service is not ready yet");
    }
    std::int32_t result = -1;
    {
        // Two pages connecting at the same moment: one of them gets -1.
        std::lock_guard lock(FConnectLock);
        if (!FConnected) {
            FHost.RegisterReceiverOnce(this);
            FConnected = true;
            result = ++FConnectCount;
        }
    }
    FHost.PostServiceConnected();
    return result;
}

std::int32_t TTalCard::Disconnect() {
    std::lock_guard connectLock(FConnectLock);
    if (!FConnected) {
        return -3;
    }
    {
        std::lock_guard lock(FLock);
        while (!FAvailable.empty()) {
            FAvailable.pop_back();
        }
    }
    FConnected = false;
    return 0;
}

std::int32_t TTalCard::GetStatus(TTalCardStatusAnswer& answer) {
    answer = TTalCardStatusAnswer{};
    std::size_t waiting = 0;
    {
        std::lock_guard lock(FLock);
        waiting = FAvailable.size();
        if (waiting > 0) {
            answer.Id = FAvailable.front()->FId;
            answer.Size = FAvailable.front()->FSize;
            answer.SValue = FAvailable.front()->FName;
            for (const auto& entry : FAvailable) {
                answer.TotalSize += entry->FSize;
            }
        }
    }
    if (waiting > 0) {
        answer.Status = tsDataWaiting;
    } else {
        answer.Status = FStatus;
        answer.Size = FProgress;
        answer.TotalSize = 100;
    }
    return 0;
}

std::int32_t TTalCard::GetData(std::int32_t id, std::vector<std::uint8_t>& data) {
    data.clear();
    std::unique_ptr<TTalcAvailableData> entry;
    {
        std::lock_guard lock(FLock);
        const auto found =
            std::find_if(FAvailable.begin(), FAvailable.end(),
                         [id](const auto& candidate) { return candidate->FId == id; });
        if (found == FAvailable.end()) {
            return -1;
        }
        entry = std::move(*found);
        FAvailable.erase(found);
    }
    if (entry->FPath.empty()) {
        data = std::move(entry->FImage);
        return 0;
    }
    data = ReadFileData(entry->FPath); // read from the key now, outside the lock
    return data.empty() ? -1 : 0;
}

bool TTalCard::CardBusy() {
    std::lock_guard lock(FLock);
    return !FCardSessions.empty();
}

void TTalCard::Receive(TDarbSource* src, std::uint32_t sessionId, TDarbSourceEventType evType,
                       const std::string& originKey, const std::string& eventLoad,
                       std::int32_t size) {
    // A card and a download key are never handled at the same time.
    if (src != nullptr) {
        if (!FKeyBusy) {
            ReceiveCardEvent(*src, sessionId, evType);
        }
    } else if (!CardBusy()) {
        ReceiveKeyEvent(evType, originKey, eventLoad, size);
    }
}

std::string TTalCard::FileListToRead() const {
    return FConnected ? ServiceFileList : std::string();
}

void TTalCard::ReceiveCardEvent(TDarbSource& src, std::uint32_t sessionId,
                                TDarbSourceEventType evType) {
    switch (evType) {
    case dsetConnecting: {
        if (FConnected) {
            FStatus = tsCardInserted;
        }
        std::lock_guard lock(FLock);
        FCardSessions.insert(sessionId);
        break;
    }
    case dsetConnected:
        if (FConnected) {
            FStatus = tsCardConnected;
            std::lock_guard lock(FLock);
            FCardSessions.insert(sessionId);
        }
        break;
    case dsetIdentified:
        if (FConnected) {
            FStatus = tsCardIdentified;
        }
        break;
    case dsetDataAvailable:
        if (FConnected) {
            FProgress = 100;
            auto entry = std::make_unique<TTalcAvailableData>();
            src.WriteSessionData(sessionId, entry->FImage); // filled before the lock is taken
            entry->FSize = static_cast<std::int32_t>(entry->FImage.size());
            entry->FSessionId = sessionId;
            AddAvailableData(std::move(entry));
        }
        break;
    case dsetDisconnected:
        RemoveCardSession(sessionId);
        if (FConnected) {
            FStatus = tsCardSessionEnded;
        }
        break;
    case dsetProgress:
        if (FConnected) {
            FProgress = src.GetSessionProgress(sessionId);
            FStatus = tsCardDownloading;
        }
        break;
    default:
        break;
    }
}

void TTalCard::ReceiveKeyEvent(TDarbSourceEventType evType, const std::string& originKey,
                               const std::string& eventLoad, std::int32_t size) {
    switch (evType) {
    case dsetConnecting:
        FKeyBusy = true;
        break;
    case dsetConnected:
        if (FConnected) {
            FStatus = tsKeyConnected;
            FKeyBusy = true;
        }
        break;
    case dsetDataAvailable:
        if (FConnected) {
            auto entry = std::make_unique<TTalcAvailableData>();
            entry->FKey = originKey;
            entry->FPath = eventLoad;
            const std::size_t slash = eventLoad.find_last_of('/');
            entry->FName = slash == std::string::npos ? eventLoad : eventLoad.substr(slash + 1);
            entry->FSize = size;
            AddAvailableData(std::move(entry));
        }
        break;
    case dsetDisconnected:
        RemoveAvailableData(originKey);
        FStatus = tsKeyRemoved;
        FKeyBusy = false;
        break;
    default:
        break;
    }
}

void TTalCard::AddAvailableData(std::unique_ptr<TTalcAvailableData> entry) {
    std::lock_guard lock(FLock);
    entry->FId = ++FLastId;
    FAvailable.push_back(std::move(entry));
}

void TTalCard::RemoveAvailableData(const std::string& key) {
    std::lock_guard lock(FLock);
    for (auto it = FAvailable.end(); it != FAvailable.begin();) {
        --it;
        if ((*it)->FKey == key && !(*it)->FPath.empty()) {
            it = FAvailable.erase(it);
        }
    }
}

void TTalCard::RemoveCardSession(std::uint32_t sessionId) {
    std::lock_guard lock(FLock);
    // Only the ended session's image goes: another card read at the same time keeps its own.
    FAvailable.erase(std::remove_if(FAvailable.begin(), FAvailable.end(),
                                    [sessionId](const auto& entry) {
                                        return entry->FPath.empty() &&
                                               entry->FSessionId == sessionId;
                                    }),
                     FAvailable.end());
    FCardSessions.erase(sessionId);
}

std::vector<std::uint8_t> TTalCard::ReadFileData(const std::string& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return {};
        }
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        if (in.bad()) {
            return {};
        }
        return data;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace tal::service
