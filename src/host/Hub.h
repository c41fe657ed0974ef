// The running program's hub, without any widget: owns the card source, the log and the
// device-change component, forwards every card-source event to the registered receiver (the
// card service), announces the files of download keys to it, and when a page connects re-checks
// the readers and warns the user through its view.
#pragma once

#include "core/EventLoop.h"
#include "host/DeviceChange.h"
#include "host/DeviceWatch.h"
#include "host/KeyImport.h"
#include "host/KeyScanWorker.h"
#include "host/LogFile.h"
#include "service/InterfaceTalCard.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // An alert that stays until the user acts upon it (a failed download); a plain one where
    // alerts do not stay.
    virtual void ShowLastingAlert(const std::string& message) { ShowAlert(message); }
    // A card is being read, or no longer: the tray says so (nothing to do headless).
    virtual void ShowReading(bool /*reading*/) {}
    // The about window goes out of sight (a volume was removed); nothing to do headless.
    virtual void HideWindow() {}
};

// The tray's words while a card is read.
inline constexpr const char* ReadingToolTip = "Lecture de la carte… ne la retirez pas";

inline constexpr const char* NoReaderAlert = "Aucun lecteur de carte connecté !";
inline constexpr const char* CertServiceAlert =
    "Le service de propagation de certificat est actif !";

// How long quitting waits for the card readings to stop.
inline constexpr std::chrono::milliseconds QuitWaitForReadings{1000};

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
    // Written at once, with what is pending; loop thread only. The program's last line.
    void LogNow(const std::string& message) { FLog.WriteNow(message); }
    void RegisterReceiverOnce(service::ITalCardReceiver* receiver);
    // Any thread: the re-check runs on the loop thread.
    void PostServiceConnected();
    // Any thread: the alert shown last (empty when none was), for the page's diagnosis.
    std::string LastAlert() const;
    // Any thread: the alert is shown on the loop thread.
    void PostAlert(const std::string& message, bool lasting = false);

    download::TDarbSource1BCard& Source() { return *FSource; }
    // At quit, before the hub goes: stops the card readings, waiting at most this long. False
    // when one is still blocked in a command that the smart-card service does not interrupt
    // (said in the log, written now): the program must then end without destroying the hub,
    // whose source would wait for that thread.
    bool EndReadingsForQuit(std::chrono::milliseconds wait);
    TLogFile& LogFile() { return FLog; }
    TDeviceChangeExt& DeviceChange() { return *FDeviceChange; }
    // Whether every key scan asked for has been made (its announcements may still wait in the
    // loop's queue).
    bool KeyScansIdle() { return FKeyScans->Idle(); }
    // Starts delivering the machine's device changes and mounts to the device-change component.
    // Loop thread.
    void StartDeviceWatch(TDeviceWatchOptions options);
    // Which file a key's path named when its key was scanned; loop thread (the receiver asks
    // while it takes the announcement).
    std::optional<core::TFileIdentity> ListedFile(const std::string& path) const;

private:
    void WMServiceConnected();
    // Shows the alert through the view and keeps it as the last one.
    void Alert(const std::string& message, bool lasting = false);
    // Follows the card source's events (on the reading threads): the view is told, on the loop
    // thread, when a card begins or ends being read.
    void FollowReading(download::TDarbSourceEventType type);
    void DeviceArrival(TDeviceChange& sender, TDeviceType deviceType, const TDevBroadcastHdr* ptr);
    void DeviceRemoveComplete(TDeviceChange& sender, TDeviceType deviceType,
                              const TDevBroadcastHdr* ptr);
    void DevNodesChanged(TDeviceChange& sender, TDeviceType deviceType,
                         const TDevBroadcastHdr* ptr);
    // A key event for the receiver, on the loop thread.
    void AnnounceKeyEvent(download::TDarbSourceEventType type, const std::string& originKey,
                          const std::string& eventLoad, std::int32_t size,
                          const core::TFileIdentity& listed);

    core::IEventLoop& FLoop;
    IHubView& FView;
    std::function<bool()> FCertServiceRunning;
    // The alert said when a page connected last, and how often it came again since: a page
    // connecting again and again hears a state once, not once per call.
    std::string FConnectAlert;
    int FConnectAlertRepeats = 0;
    // A page's Connect is answered by one pass on the loop thread, queued once however many
    // pages connect meanwhile: a flood of Connect calls never backs the loop up.
    std::atomic<bool> FServiceConnectedQueued{false};
    std::atomic<bool> FReadingSaid{false}; // what the view was last told of a card's reading
    mutable std::mutex FLastAlertLock;
    std::string FLastAlert;
    TLogFile FLog;
    std::atomic<service::ITalCardReceiver*> FReceiver{nullptr};
    std::unique_ptr<download::TDarbSource1BCard> FSource;
    std::unique_ptr<TDeviceChangeExt> FDeviceChange;
    std::unique_ptr<TKeyScanWorker> FKeyScans;
    std::unique_ptr<TDeviceWatch> FDeviceWatch;
    // The plain files of the keys plugged in, by path, as their scan found them; loop thread.
    std::map<std::string, core::TFileIdentity> FListedFiles;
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
    void Log(const std::string& message) override;
    void Alert(const std::string& message) override;
    void LastingAlert(const std::string& message) override;
    std::optional<core::TFileIdentity> ListedFile(const std::string& path) const override;
    std::string LastAlert() const;

private:
    std::atomic<TTalJsCardHub*> FHub{nullptr};
};

} // namespace tal::host
