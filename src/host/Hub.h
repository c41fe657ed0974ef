// The running program's hub, without any widget: owns the card source and the log, forwards
// every card-source event to the registered receiver (the card service), and when a page
// connects re-checks the readers and warns the user through its view.
#pragma once

#include "core/EventLoop.h"
#include "host/LogFile.h"
#include "service/InterfaceTalCard.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tal::download {
class TDarbSource1BCard;
} // namespace tal::download

namespace tal::host {

// What the hub shows the user: a tray alert on a desktop, the log and standard error headless.
class IHubView {
public:
    virtual ~IHubView() = default;
    virtual void ShowAlert(const std::string& message) = 0;
};

inline constexpr const char* NoReaderAlert = "Aucun lecteur de carte connecté !";
inline constexpr const char* CertServiceAlert =
    "Le service de propagation de certificat est actif !";

class TTalJsCardHub {
public:
    // certServiceRunning answers whether the certificate propagation service runs.
    TTalJsCardHub(core::IEventLoop& loop, IHubView& view, const std::string& logFileName,
                  std::function<bool()> certServiceRunning);
    // Ends the card source (and its reading threads) first, then writes the last log lines.
    ~TTalJsCardHub();
    TTalJsCardHub(const TTalJsCardHub&) = delete;
    TTalJsCardHub& operator=(const TTalJsCardHub&) = delete;

    // Any thread.
    void Log(const std::string& message) { FLog.Log(message); }
    void RegisterReceiverOnce(service::ITalCardReceiver* receiver);
    // Any thread: the re-check runs on the loop thread.
    void PostServiceConnected();

    download::TDarbSource1BCard& Source() { return *FSource; }
    TLogFile& LogFile() { return FLog; }

private:
    void WMServiceConnected();

    core::IEventLoop& FLoop;
    IHubView& FView;
    std::function<bool()> FCertServiceRunning;
    TLogFile FLog;
    std::atomic<service::ITalCardReceiver*> FReceiver{nullptr};
    std::unique_ptr<download::TDarbSource1BCard> FSource;
    std::shared_ptr<TTalJsCardHub*> FSelf;
};

// The card service's way to the hub: the service exists before the hub and reaches it through
// this slot, which the program fills once the hub is made and empties before it goes.
class THubSlot final : public service::ITalCardHost {
public:
    void Set(TTalJsCardHub* hub) { FHub = hub; }
    bool HubExists() const override { return FHub.load() != nullptr; }
    void RegisterReceiverOnce(service::ITalCardReceiver* receiver) override;
    void PostServiceConnected() override;

private:
    std::atomic<TTalJsCardHub*> FHub{nullptr};
};

} // namespace tal::host
