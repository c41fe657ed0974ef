#include "host/Hub.h"

#include "download/DarbSource1BCard.h"

namespace tal::host {

TTalJsCardHub::TTalJsCardHub(core::IEventLoop& loop, IHubView& view, const std::string& logFileName,
                             std::function<bool()> certServiceRunning)
    : FLoop(loop), FView(view), FCertServiceRunning(std::move(certServiceRunning)),
      FLog(loop, logFileName), FSelf(std::make_shared<TTalJsCardHub*>(this)) {
    FSource = std::make_unique<download::TDarbSource1BCard>(
        FLoop, [this](const void*, const std::string& message) { Log(message); });
    FSource->OnEvent = [this](download::TDarbSource& src, download::TDarbSourceEventType type,
                              std::uint32_t session) {
        if (service::ITalCardReceiver* receiver = FReceiver.load()) {
            receiver->Receive(&src, session, type, "", "", 0);
        }
    };
    FSource->SetFileListPolicy([this](std::uint32_t) {
        service::ITalCardReceiver* receiver = FReceiver.load();
        return receiver != nullptr ? receiver->FileListToRead() : std::string();
    });
    if (FCertServiceRunning && FCertServiceRunning()) {
        FView.ShowAlert(CertServiceAlert);
        Log("CertPropSvc is running !!!");
    }
}

TTalJsCardHub::~TTalJsCardHub() {
    *FSelf = nullptr;
    FSource.reset();
    // The log's own destructor writes what is still pending.
}

void TTalJsCardHub::RegisterReceiverOnce(service::ITalCardReceiver* receiver) {
    service::ITalCardReceiver* none = nullptr;
    FReceiver.compare_exchange_strong(none, receiver);
}

void TTalJsCardHub::PostServiceConnected() {
    std::weak_ptr<TTalJsCardHub*> self = FSelf;
    FLoop.Post([self] {
        if (const auto alive = self.lock(); alive && *alive != nullptr) {
            (*alive)->WMServiceConnected();
        }
    });
}

void TTalJsCardHub::WMServiceConnected() {
    FSource->RestartWatching();
    // A card handed over before the page was opened is read for it now, without taking it out.
    FSource->ReadCardsWaitingForThePage();
    std::string text;
    if (FSource->ReaderCount() == 0) {
        text = NoReaderAlert;
    }
    if (FCertServiceRunning && FCertServiceRunning()) {
        text += "\r\n";
        text += CertServiceAlert;
    }
    if (!text.empty()) {
        FView.ShowAlert(text);
    }
}

void THubSlot::RegisterReceiverOnce(service::ITalCardReceiver* receiver) {
    if (TTalJsCardHub* hub = FHub.load()) {
        hub->RegisterReceiverOnce(receiver);
    }
}

void THubSlot::PostServiceConnected() {
    if (TTalJsCardHub* hub = FHub.load()) {
        hub->PostServiceConnected();
    }
}

} // namespace tal::host
