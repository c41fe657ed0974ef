// The entry point of the PC/SC object layer: owns one PC/SC context, lists the readers, hands
// out one reader object per name, keeps a selection of readers whose state it polls (on a
// 1000 ms timer of the event loop when watching, and at once when the service reports a change),
// reports changes through events and tells
// registered clients when its context goes away.
//
// Threads: everything but the client registry, the reader map and the two values readers read
// (the context and FriendlyConnect) belongs to the thread that runs the event loop. A reading
// thread may create readers on the manager's context and (un)register clients while the loop
// thread runs watch passes.
#pragma once

#include "core/EventLoop.h"
#include "pcsc/ReaderState.h"
#include "pcsc/SCardContext.h"
#include "pcsc/SmartcardReader.h"
#include "pcsc/SortedList.h"
#include "pcsc/StatusWaker.h"
#include "pcsc/TAtr.h"

#include "pcsc/PcscApi.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tal::pcsc {

class TGroupList;

// One record per selected reader: the flags of the last two polls and what they mean.
class TSelectedReaderState {
public:
    virtual ~TSelectedReaderState() = default;

    void SetFlags(DWORD flags);
    void ApplyReaderState(const SCARD_READERSTATE& record);

    DWORD PreviousFlags() const { return FPreviousFlags; }
    DWORD Flags() const { return FFlags; }
    DWORD NewFlags() const { return FNewFlags; }
    TReaderState States() const { return FStates; }
    TReaderState NewStates() const { return FNewStates; }
    TAtr& Atr() { return FAtr; }
    const TAtr& Atr() const { return FAtr; }
    // Makes the next pass report the reader's whole current state.
    void ForgetFlags() { FFlags = 0; }

private:
    DWORD FPreviousFlags = 0;
    DWORD FFlags = 0;
    DWORD FNewFlags = 0;
    TReaderState FStates;
    TReaderState FNewStates;
    TAtr FAtr;
};

// Kind 0: the manager releases its context; 1: the context was lost; 2: a reader was renamed.
struct TResourceManagerNotification {
    std::uint8_t Kind = 0;
    std::string OldName;
    std::string NewName;
};

class TResourceManager;
using TNotifyEvent = std::function<void(TResourceManager& sender)>;
using TResourceManagerNotifyEvent =
    std::function<void(TResourceManager& sender, const TResourceManagerNotification&)>;

class TResourceManager {
public:
    // Without a loop the manager cannot watch on a timer; passes can still be run by hand.
    explicit TResourceManager(core::IEventLoop* loop = nullptr);
    virtual ~TResourceManager();
    TResourceManager(const TResourceManager&) = delete;
    TResourceManager& operator=(const TResourceManager&) = delete;

    // Events; an empty function is not called.
    TNotifyEvent OnConnected;
    TNotifyEvent OnDisconnected;
    TNotifyEvent OnNotConnected;
    const TNotifyEvent& OnSelectedStateChange() const { return FOnSelectedStateChange; }
    // Assigning a handler starts the watch.
    void SetOnSelectedStateChange(TNotifyEvent handler);

    bool WatchSelectedReaders() const;
    void SetWatchSelectedReaders(bool value);
    TDatabaseScope Scope() const { return FScope; }
    bool FriendlyConnect() const { return FFriendlyConnect.load(); }
    void SetFriendlyConnect(bool value) { FFriendlyConnect = value; }
    TReaderState ChangeMask() const { return FChangeMask; }
    void SetChangeMask(TReaderState mask) { FChangeMask = mask; }

    // --- virtual operations ---
    virtual void DoConnected();
    virtual void DoDisconnected();
    virtual void DoNotConnected();
    // Called once after a watch pass that left changed readers.
    virtual void DoSelectedStateChange();
    virtual void NotifyClients(const TResourceManagerNotification& notification);
    // Forgets a context the service no longer knows, without releasing it.
    virtual void DropContext();
    virtual bool WaitForStatusChange(DWORD timeoutMs);
    // One status pass over the selection; true when a selected reader reported a change.
    // ESCardError for a failing poll ("Resource manager not connected. Use scope property!"
    // with code -1 when there is no context).
    virtual bool PollSelectedReaders(DWORD timeoutMs);
    virtual bool RefreshStatus(bool rebuild);
    virtual void WatchSelectedReadersTick();
    virtual LONG Cancel();
    // Releases any context and establishes one for the scope; failure fires OnNotConnected.
    virtual void SetScope(TDatabaseScope value);
    virtual void Disconnect();
    virtual bool ServiceAvailable();
    // One registration per client. managerDestroyed, when given, is called as the manager is
    // destroyed (after the kind 0 notification), so the client forgets it.
    virtual void RegisterClient(const void* client, TResourceManagerNotifyEvent handler,
                                std::function<void()> managerDestroyed = {});
    virtual void UnregisterClient(const void* client);
    virtual bool ReaderListChanged();
    virtual void UpdateReaderList();
    // pcsc-lite keeps no reader database: these raise ESCardError SCARD_E_INVALID_TARGET there.
    virtual void IntroduceReader(const std::string& readerName, const std::string& deviceName);
    virtual void ForgetReader(const std::string& readerName);
    virtual bool IsReaderKnown(const std::string& name);
    virtual void UpdateGroupList(bool flag);
    virtual bool GroupExists(const std::string& name);
    virtual void SaveSelection();
    virtual void EndSelection(bool keep);
    // The selected names with their state records, in selection order.
    virtual void
    GetSelectedReaders(std::vector<std::pair<std::string, TSelectedReaderState*>>* strings);
    virtual void SelectReaders(const std::vector<std::string>& names);
    virtual void DeselectReadersExcept(const std::vector<std::string>& names);
    virtual void SelectGroup(const std::string& groupName);
    virtual void DeselectGroup(const std::string& groupName);
    virtual void SelectAllReaders();
    virtual void SelectReadersByDeviceName();
    virtual void SelectAvailableReaders();
    virtual void DeselectAllReaders();
    virtual void ReleaseListSnapshot();
    virtual void TakeListSnapshot();
    // The watch pass: poll, then DoSelectedStateChange when readers changed. A service that went
    // away drops the context and answers false.
    virtual bool CheckSelectedReaders();
    virtual void ResetSelectedStates();
    // Card lookups need the service's card database, which pcsc-lite does not have: they answer
    // false or leave the name empty there.
    virtual bool CardInSelectedReaders(const std::vector<std::string>& cardNames);
    virtual bool LocateCard(const std::string& readerName, const char* cardNames);
    virtual void FindCardName(const std::string& readerName,
                              const std::vector<std::string>& cardNames, std::string& cardName);

    // --- plain operations ---
    bool Connected() const { return static_cast<bool>(FContext); }
    SCARDCONTEXT Context() const { return FContext.Handle(); }
    int GetReaderCount() const;
    void GetReaderName(int index, std::string& name) const;
    // The manager's reader object for a name the service lists (the list is refreshed once when
    // the name is missing); ESCardError SCARD_E_UNKNOWN_READER otherwise. Owned by the manager.
    TSmartcardReader& GetReader(const std::string& name);
    // The service's spelling of a reader name known without regard to case; the name itself
    // when the service does not list it. The service compares names exactly.
    std::string KnownReaderName(const std::string& name) const;
    int GetSelectedReaderCount() const { return FSelectedReaders.Count(); }
    void GetSelectedReaderName(int index, std::string& name) const;
    TSelectedReaderState& GetSelectedReaderState(int index);
    int GetChangedReaderCount() const { return FChangedReaders.Count(); }
    void GetChangedReaderName(int index, std::string& name) const;
    TSelectedReaderState& GetChangedReaderState(int index);
    bool IsReaderSelected(const std::string& name) const;
    void SetReaderSelected(const std::string& name, bool selected);
    void SetReaderChanged(const std::string& name, bool changed);
    void BuildReaderStates();
    TGroupList& GroupList() { return *FGroupList; }
    bool SelectionSaved() const { return FSelectionSaved; }
    core::IEventLoop* EventLoop() const { return FLoop; }
    bool HasWatchTimer() const { return FTimer != nullptr; }
    // Makes the watch's next tick come as soon as the loop gets to it rather than at the end of
    // the period (a selection just made, with a card that may be in already). Loop thread.
    void PostWatchTick();
    // Whether the watch is also woken by the service's own change reports (the default) or
    // relies on its timer alone, as with a service that cannot report changes.
    void SetServiceWakeups(bool value);

private:
    struct TRegistration {
        const void* Client = nullptr;
        TResourceManagerNotifyEvent Handler;
        std::function<void()> ManagerDestroyed;
        std::atomic<bool> Active{true};
        std::mutex CallLock;
        std::atomic<std::thread::id> Caller{};
    };

    // The watch's tick made early because the service reported a change. Loop thread.
    void WakeTick();
    // One watch pass over the selection, with the timer restarted after it at the period that
    // suits whether the waker watches.
    void WatchPass();
    // After the selection gained or lost a reader.
    void SelectionChanged();
    void StartWaker();
    void ReleaseReadersAndSelection();
    // One SCardListReaders listing as a multi-string; an empty listing when the call fails.
    std::vector<char> ListReaders();
    // Whether a listing differs from the one kept; FReadersLock held.
    bool ListingDiffers(const std::vector<char>& listing) const;
    void EnsureTimerEnabled();

    core::IEventLoop* FLoop;
    std::unique_ptr<TGroupList> FGroupList;
    TSCardContext FContext;
    TSortedList<> FSnapshotReaders;
    TSortedList<> FSnapshotSelection;
    TSortedList<TSelectedReaderState*> FChangedReaders;
    std::unique_ptr<TSortedList<>> FSavedSelection;
    TSortedList<std::unique_ptr<TSelectedReaderState>> FSelectedReaders;
    mutable std::mutex FReadersLock; // FReaders and FReaderNames
    TSortedList<std::unique_ptr<TSmartcardReader>> FReaders;
    TSortedList<> FReaderNames;
    std::vector<char> FReaderNamesBuffer; // empty: no listing kept
    bool FStatesValid = false;
    std::vector<SCARD_READERSTATE> FReaderStates;
    TDatabaseScope FScope = dsNone;
    std::atomic<bool> FFriendlyConnect{false};
    bool FSelectionSaved = false;
    TReaderState FChangeMask{rsEmpty, rsCardPresent};
    TNotifyEvent FOnSelectedStateChange;
    std::unique_ptr<core::TTimer> FTimer;
    // Ends the wait between two ticks when the service reports a change; null without a loop.
    std::unique_ptr<TStatusWaker> FWaker;
    // Lets a tick posted by the waker find whether the manager still exists (loop thread).
    std::shared_ptr<TResourceManager*> FSelf = std::make_shared<TResourceManager*>(this);
    // Set while an early tick waits in the loop's queue: several changes reported before the
    // loop gets to it make one tick.
    std::shared_ptr<std::atomic<bool>> FTickPosted = std::make_shared<std::atomic<bool>>(false);
    bool FWatchSelectedReaders = false;
    bool FServiceWakeups = true;

    std::mutex FClientsLock;
    std::vector<std::shared_ptr<TRegistration>> FClients;
};

// True for the answers pcsc-lite gives once the smart-card service has gone away under a live
// context (it stopped, or restarted and no longer knows the context).
bool IsServiceGone(LONG code);

} // namespace tal::pcsc
