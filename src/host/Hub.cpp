#include "host/Hub.h"

#include "download/DarbSource1BCard.h"
#include "host/PcscDiagnosis.h"

namespace tal::host {

TTalJsCardHub::TTalJsCardHub(core::IEventLoop& loop, IHubView& view, const std::string& logFileName,
                             std::function<bool()> certServiceRunning)
    : FLoop(loop), FView(view), FCertServiceRunning(std::move(certServiceRunning)),
      FLog(loop, logFileName), FSelf(std::make_shared<TTalJsCardHub*>(this)) {
    FSource = std::make_unique<download::TDarbSource1BCard>(
        FLoop, [this](const void*, const std::string& message) { Log(message); });
    // The log is read by support: each file a reading takes stays out of it; the service logs
    // each download in one line (the card and the outcome).
    FSource->OnDetail = [](const void*, const std::string&) {};
    FSource->OnEvent = [this](download::TDarbSource& src, download::TDarbSourceEventType type,
                              std::uint32_t session) {
        FollowReading(type);
        if (service::ITalCardReceiver* receiver = FReceiver.load()) {
            receiver->Receive(&src, session, type, "", "", 0);
        }
    };
    FSource->SetFileListPolicy([this](std::uint32_t) {
        service::ITalCardReceiver* receiver = FReceiver.load();
        return receiver != nullptr ? receiver->FileListToRead() : std::string();
    });
    // The scan runs on the key-scan thread; its announcements are made on the loop thread, in
    // their order, as every other event of the receiver.
    FKeyScans = std::make_unique<TKeyScanWorker>(
        [this](download::TDarbSourceEventType type, const std::string& originKey,
               const std::string& eventLoad, std::int32_t size, const core::TFileIdentity& listed) {
            std::weak_ptr<TTalJsCardHub*> self = FSelf;
            FLoop.Post([self, type, originKey, eventLoad, size, listed] {
                if (const auto alive = self.lock(); alive && *alive != nullptr) {
                    (*alive)->AnnounceKeyEvent(type, originKey, eventLoad, size, listed);
                }
            });
        },
        [this](const std::string& message) { Log(message); });
    FDeviceChange = std::make_unique<TDeviceChangeExt>();
    FDeviceChange->Arrival = [this](TDeviceChange& sender, TDeviceType type,
                                    const TDevBroadcastHdr* ptr) {
        DeviceArrival(sender, type, ptr);
    };
    FDeviceChange->RemoveComplete = [this](TDeviceChange& sender, TDeviceType type,
                                           const TDevBroadcastHdr* ptr) {
        DeviceRemoveComplete(sender, type, ptr);
    };
    FDeviceChange->OnDevNodesChanged = [this](TDeviceChange& sender, TDeviceType type,
                                              const TDevBroadcastHdr* ptr) {
        DevNodesChanged(sender, type, ptr);
    };
    FDeviceChange->OnHandlerException = [this](TDeviceChange&, const std::string& what) {
        Log("Exception : " + what);
    };
    // What would keep cards from being read is said at start as well as when a page connects.
    if (const TServiceDiagnosis diagnosis = DiagnoseService(false); !diagnosis.Alert.empty()) {
        Alert(diagnosis.Alert);
        Log(DiagnosisDetail(diagnosis));
    } else if (FSource->ReaderCount() == 0) {
        Alert(NoReaderAlert);
    }
    if (FCertServiceRunning && FCertServiceRunning()) {
        Alert(CertServiceAlert);
        Log("CertPropSvc is running !!!");
    }
}

void TTalJsCardHub::StartDeviceWatch(TDeviceWatchOptions options) {
    TAL_ASSERT_LOOP_THREAD(FLoop);
    FDeviceWatch = std::make_unique<TDeviceWatch>(
        FLoop, [this](const TDeviceMessage& message) { FDeviceChange->WndProc(message); },
        [this](const std::string& message) { Log(message); }, std::move(options));
}

void TTalJsCardHub::DeviceArrival(TDeviceChange&, TDeviceType deviceType,
                                  const TDevBroadcastHdr* ptr) {
    if (deviceType != dtVOLUME || ptr == nullptr) {
        return;
    }
    FKeyScans->Scan(static_cast<const TDevBroadcastVolume*>(ptr)->MountPoint);
}

void TTalJsCardHub::AnnounceKeyEvent(download::TDarbSourceEventType type,
                                     const std::string& originKey, const std::string& eventLoad,
                                     std::int32_t size, const core::TFileIdentity& listed) {
    if (type == download::dsetDataAvailable) {
        FListedFiles[eventLoad] = listed;
    } else if (type == download::dsetConnecting || type == download::dsetDisconnected) {
        // A key scanned again, or gone: its earlier listing no longer holds.
        const std::string folder = originKey + "/";
        for (auto it = FListedFiles.lower_bound(folder);
             it != FListedFiles.end() && it->first.compare(0, folder.size(), folder) == 0;) {
            it = FListedFiles.erase(it);
        }
    }
    // Without a page that connected once, the scan still logs but announces nothing.
    if (service::ITalCardReceiver* receiver = FReceiver.load()) {
        receiver->Receive(nullptr, 0, type, originKey, eventLoad, size);
    }
}

void TTalJsCardHub::DeviceRemoveComplete(TDeviceChange&, TDeviceType deviceType,
                                         const TDevBroadcastHdr* ptr) {
    if (deviceType != dtVOLUME || ptr == nullptr) {
        return;
    }
    FKeyScans->Removed(static_cast<const TDevBroadcastVolume*>(ptr)->MountPoint);
    FView.HideWindow();
}

void TTalJsCardHub::DevNodesChanged(TDeviceChange&, TDeviceType, const TDevBroadcastHdr*) {
    // A reader may have come or gone: the card source looks again.
    FSource->RestartWatching();
}

TTalJsCardHub::~TTalJsCardHub() {
    *FSelf = nullptr;
    FDeviceWatch.reset();
    FKeyScans.reset();
    FSource.reset();
    // The log's own destructor writes what is still pending.
}

bool TTalJsCardHub::EndReadingsForQuit(std::chrono::milliseconds wait) {
    if (FSource->StopReadings(wait)) {
        return true;
    }
    FLog.WriteNow("Fermeture sans attendre la lecture en cours : la carte ne répond plus");
    return false;
}

void TTalJsCardHub::RegisterReceiverOnce(service::ITalCardReceiver* receiver) {
    service::ITalCardReceiver* none = nullptr;
    FReceiver.compare_exchange_strong(none, receiver);
}

void TTalJsCardHub::PostServiceConnected() {
    if (FServiceConnectedQueued.exchange(true)) {
        return; // the pass already queued answers this page too
    }
    std::weak_ptr<TTalJsCardHub*> self = FSelf;
    FLoop.Post([self] {
        if (const auto alive = self.lock(); alive && *alive != nullptr) {
            (*alive)->FServiceConnectedQueued = false;
            (*alive)->WMServiceConnected();
        }
    });
}

void TTalJsCardHub::WMServiceConnected() {
    FSource->RestartWatching();
    // A card handed over before the page was opened is read for it now, without taking it out.
    FSource->ReadCardsWaitingForThePage();
    // A service that cannot be reached is said as such: "no reader" would send the user to
    // the wrong cable.
    const TServiceDiagnosis diagnosis = DiagnoseService(false);
    std::string text = diagnosis.Alert;
    const bool serviceDown = !text.empty();
    if (!serviceDown && FSource->ReaderCount() == 0) {
        text = NoReaderAlert;
    }
    if (FCertServiceRunning && FCertServiceRunning()) {
        text += "\r\n";
        text += CertServiceAlert;
    }
    // Said once per state: the same alert again is only counted, and the count told when the
    // state changes.
    if (!text.empty() && text == FConnectAlert) {
        ++FConnectAlertRepeats;
        return;
    }
    if (FConnectAlertRepeats > 0) {
        Log("Alerte répétée " + std::to_string(FConnectAlertRepeats) + " fois : " + FConnectAlert);
        FConnectAlertRepeats = 0;
    }
    FConnectAlert = text;
    if (serviceDown) {
        Log(DiagnosisDetail(diagnosis)); // with what an administrator runs
    }
    if (!text.empty()) {
        Alert(text);
    }
}

void TTalJsCardHub::Alert(const std::string& message, bool lasting) {
    {
        std::lock_guard lock(FLastAlertLock);
        FLastAlert = message;
    }
    if (lasting) {
        FView.ShowLastingAlert(message);
    } else {
        FView.ShowAlert(message);
    }
}

void TTalJsCardHub::FollowReading(download::TDarbSourceEventType type) {
    bool reading = false;
    switch (type) {
    case download::dsetProgress:
        reading = true;
        break;
    case download::dsetDataAvailable:
    case download::dsetError:
    case download::dsetDisconnected:
        reading = false;
        break;
    default:
        return;
    }
    if (FReadingSaid.exchange(reading) == reading) {
        return; // said already: progress comes with every piece read
    }
    std::weak_ptr<TTalJsCardHub*> self = FSelf;
    FLoop.Post([self, reading] {
        if (const auto alive = self.lock(); alive && *alive != nullptr) {
            (*alive)->FView.ShowReading(reading);
        }
    });
}

std::string TTalJsCardHub::LastAlert() const {
    std::lock_guard lock(FLastAlertLock);
    return FLastAlert;
}

void TTalJsCardHub::PostAlert(const std::string& message, bool lasting) {
    std::weak_ptr<TTalJsCardHub*> self = FSelf;
    FLoop.Post([self, message, lasting] {
        if (const auto alive = self.lock(); alive && *alive != nullptr) {
            (*alive)->Alert(message, lasting);
        }
    });
}

void THubSlot::LastingAlert(const std::string& message) {
    if (TTalJsCardHub* hub = FHub.load()) {
        hub->PostAlert(message, true);
    }
}

void THubSlot::Alert(const std::string& message) {
    if (TTalJsCardHub* hub = FHub.load()) {
        hub->PostAlert(message);
    }
}

std::string THubSlot::LastAlert() const {
    const TTalJsCardHub* hub = FHub.load();
    return hub != nullptr ? hub->LastAlert() : std::string();
}

void THubSlot::RegisterReceiverOnce(service::ITalCardReceiver* receiver) {
    if (TTalJsCardHub* hub = FHub.load()) {
        hub->RegisterReceiverOnce(receiver);
    }
}

std::optional<core::TFileIdentity> TTalJsCardHub::ListedFile(const std::string& path) const {
    const auto found = FListedFiles.find(path);
    if (found == FListedFiles.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<core::TFileIdentity> THubSlot::ListedFile(const std::string& path) const {
    if (TTalJsCardHub* hub = FHub.load()) {
        return hub->ListedFile(path);
    }
    return std::nullopt;
}

void THubSlot::Log(const std::string& message) {
    if (TTalJsCardHub* hub = FHub.load()) {
        hub->Log(message);
    }
}

void THubSlot::PostServiceConnected() {
    if (TTalJsCardHub* hub = FHub.load()) {
        hub->PostServiceConnected();
    }
}

} // namespace tal::host
