#include "pcsc/ResourceManager.h"

#include "pcsc/ESCardError.h"
#include "pcsc/ReaderGroup.h"
#include "pcsc/StatusPoll.h"
#include "pcsc/scardman.h"

#include <cstring>

namespace tal::pcsc {

namespace {

constexpr int WatchPeriodMs = 1000;
// The timer's period while the service reports every change itself.
constexpr int StandbyPeriodMs = 10000;
constexpr DWORD ChangedBit = SCARD_STATE_CHANGED;

} // namespace

bool IsServiceGone(LONG code) {
    return code == SCARD_E_NO_SERVICE || code == SCARD_E_SERVICE_STOPPED ||
           code == SCARD_E_INVALID_HANDLE;
}

void TSelectedReaderState::SetFlags(DWORD flags) {
    FPreviousFlags = FFlags;
    FFlags = flags;
    FNewFlags = FFlags & ~FPreviousFlags;
    // A card pulled out and another put in between two polls leaves the reader present, but the
    // service's count of insertions and removals (the upper 16 bits) moved on: the card present
    // is a new one.
    constexpr DWORD Present = SCARD_STATE_PRESENT;
    if ((FFlags & FPreviousFlags & Present) != 0 && (FFlags >> 16) != (FPreviousFlags >> 16)) {
        FNewFlags |= Present;
    }
    FStates = StatesFromFlags(FFlags);
    FNewStates = StatesFromFlags(FNewFlags);
}

void TSelectedReaderState::ApplyReaderState(const SCARD_READERSTATE& record) {
    FAtr.SetFromReaderState(record);
    SetFlags(record.dwEventState);
}

TResourceManager::TResourceManager(core::IEventLoop* loop)
    : FLoop(loop), FGroupList(std::make_unique<TGroupList>(this)) {}

TResourceManager::~TResourceManager() {
    NotifyClients({0, {}, {}});
    std::vector<std::shared_ptr<TRegistration>> clients;
    {
        std::lock_guard lock(FClientsLock);
        clients.swap(FClients);
    }
    for (const std::shared_ptr<TRegistration>& registration : clients) {
        std::lock_guard call(registration->CallLock);
        if (registration->Active && registration->ManagerDestroyed) {
            registration->ManagerDestroyed();
        }
    }
    *FSelf = nullptr;
    FWaker.reset();
    TSCardContext context = std::move(FContext);
    FTimer.reset();
    ReleaseReadersAndSelection();
    FGroupList.reset();
}

void TResourceManager::SetOnSelectedStateChange(TNotifyEvent handler) {
    FOnSelectedStateChange = std::move(handler);
    SetWatchSelectedReaders(FWatchSelectedReaders);
}

bool TResourceManager::WatchSelectedReaders() const {
    return FWatchSelectedReaders || static_cast<bool>(FOnSelectedStateChange);
}

void TResourceManager::SetWatchSelectedReaders(bool value) {
    const bool switched = value != WatchSelectedReaders();
    FWatchSelectedReaders = value;
    if (WatchSelectedReaders()) {
        // Also when the property read true before: a handler assigned earlier switched it on.
        if (!FTimer && FLoop != nullptr) {
            FTimer = FLoop->CreateTimer();
            FTimer->SetInterval(WatchPeriodMs);
            FTimer->OnTimer = [this] { WatchPass(); };
            FTimer->SetEnabled(true);
            if (FServiceWakeups) {
                StartWaker();
            }
        }
    } else if (switched) {
        FWaker.reset();
        FTimer.reset();
    }
}

namespace {

// Posts one early tick of the manager unless one already waits in the loop's queue.
void PostEarlyTick(core::IEventLoop& loop, const std::weak_ptr<TResourceManager*>& self,
                   const std::shared_ptr<std::atomic<bool>>& posted,
                   void (TResourceManager::*tick)()) {
    if (posted->exchange(true)) {
        return;
    }
    loop.Post([self, posted, tick] {
        posted->store(false);
        if (const auto alive = self.lock(); alive && *alive != nullptr) {
            ((*alive)->*tick)();
        }
    });
}

} // namespace

void TResourceManager::StartWaker() {
    std::weak_ptr<TResourceManager*> self = FSelf;
    FWaker = std::make_unique<TStatusWaker>([loop = FLoop, self, posted = FTickPosted] {
        PostEarlyTick(*loop, self, posted, &TResourceManager::WakeTick);
    });
}

void TResourceManager::PostWatchTick() {
    if (FLoop != nullptr && FTimer) {
        PostEarlyTick(*FLoop, FSelf, FTickPosted, &TResourceManager::WakeTick);
    }
}

void TResourceManager::SetServiceWakeups(bool value) {
    FServiceWakeups = value;
    if (!value) {
        FWaker.reset();
    } else if (FTimer && !FWaker) {
        StartWaker();
    }
}

void TResourceManager::WakeTick() {
    if (FTimer) {
        WatchPass();
    }
}

void TResourceManager::WatchPass() {
    FTimer->SetEnabled(false);
    try {
        CheckSelectedReaders();
        WatchSelectedReadersTick();
    } catch (...) {
        // A tick never stops the watch: the next one tries again.
    }
    if (FTimer) {
        // While the waker waits on the service a pass every second would cost the idle program
        // for nothing; one every ten seconds is a last resort behind the waker, which itself
        // asks the service again every two seconds for a change its client library hid from
        // it. The waker wakes the watch when it gives up, and that pass brings the second back.
        FTimer->SetInterval(FWaker && FWaker->Watching() ? StandbyPeriodMs : WatchPeriodMs);
        FTimer->SetEnabled(true);
    }
}

void TResourceManager::EnsureTimerEnabled() {
    if (FSelectedReaders.Count() > 0 && FTimer) {
        FTimer->SetEnabled(true);
    }
}

void TResourceManager::SelectionChanged() {
    FStatesValid = false;
    EnsureTimerEnabled();
    // A reader just selected may hold a card already, which no change of the service will
    // report: one pass finds it.
    if (FWaker) {
        PostWatchTick();
    }
}

void TResourceManager::DoConnected() {
    if (OnConnected) {
        OnConnected(*this);
    }
}

void TResourceManager::DoDisconnected() {
    if (OnDisconnected) {
        OnDisconnected(*this);
    }
}

void TResourceManager::DoNotConnected() {
    if (OnNotConnected) {
        OnNotConnected(*this);
    }
}

void TResourceManager::DoSelectedStateChange() {
    if (FOnSelectedStateChange) {
        FOnSelectedStateChange(*this);
    }
}

void TResourceManager::NotifyClients(const TResourceManagerNotification& notification) {
    std::vector<std::shared_ptr<TRegistration>> clients;
    {
        std::lock_guard lock(FClientsLock);
        clients = FClients;
    }
    // The list lock is not held across a handler: a handler may (un)register clients.
    for (const std::shared_ptr<TRegistration>& registration : clients) {
        std::lock_guard call(registration->CallLock);
        if (!registration->Active) {
            continue;
        }
        registration->Caller = std::this_thread::get_id();
        try {
            registration->Handler(*this, notification);
        } catch (...) {
            registration->Caller = std::thread::id{};
            throw;
        }
        registration->Caller = std::thread::id{};
    }
}

void TResourceManager::RegisterClient(const void* client, TResourceManagerNotifyEvent handler,
                                      std::function<void()> managerDestroyed) {
    std::lock_guard lock(FClientsLock);
    for (const auto& registration : FClients) {
        if (registration->Client == client) {
            return;
        }
    }
    auto registration = std::make_shared<TRegistration>();
    registration->Client = client;
    registration->Handler = std::move(handler);
    registration->ManagerDestroyed = std::move(managerDestroyed);
    FClients.push_back(std::move(registration));
}

void TResourceManager::UnregisterClient(const void* client) {
    std::shared_ptr<TRegistration> removed;
    {
        std::lock_guard lock(FClientsLock);
        for (auto it = FClients.begin(); it != FClients.end(); ++it) {
            if ((*it)->Client == client) {
                removed = *it;
                FClients.erase(it);
                break;
            }
        }
    }
    if (!removed) {
        return;
    }
    removed->Active = false;
    // A notification running on another thread may still be inside the client's handler: wait
    // for it, so the client can be destroyed once this returns.
    if (removed->Caller.load() != std::this_thread::get_id()) {
        std::lock_guard wait(removed->CallLock);
    }
}

void TResourceManager::ReleaseReadersAndSelection() {
    FChangedReaders.Clear();
    FSelectedReaders.Clear();
    {
        std::lock_guard lock(FReadersLock);
        FReaders.Clear();
    }
    FStatesValid = false;
}

void TResourceManager::Disconnect() {
    NotifyClients({0, {}, {}});
    ReleaseReadersAndSelection();
    FContext.Release();
    DoDisconnected();
}

void TResourceManager::DropContext() {
    NotifyClients({1, {}, {}});
    ReleaseReadersAndSelection();
    FContext.Release();
    DoDisconnected();
}

void TResourceManager::SetScope(TDatabaseScope value) {
    if (Connected()) {
        Disconnect();
    }
    FScope = value;
    try {
        FContext = TSCardContext::Establish(ScopeToPCSC(value));
        UpdateReaderList();
        UpdateGroupList(true);
        DoConnected();
    } catch (...) {
        // No service, or one that failed the first listing: the manager stays unconnected and
        // says so below.
        FContext.Release();
    }
    if (!Connected()) {
        DoNotConnected();
    }
}

bool TResourceManager::ServiceAvailable() {
    return SCardAvailability() == 0 && Connected();
}

LONG TResourceManager::Cancel() {
    return SCardLib().SCardCancel(Context());
}

std::vector<char> TResourceManager::ListReaders() {
    DWORD length = 0;
    try {
        SCARD_CALL(ListReaders, Context(), nullptr, nullptr, &length);
    } catch (const ESCardError&) {
        return {}; // no length: no listing (no reader, or no service)
    }
    std::vector<char> buffer(length);
    if (length == 0) {
        return buffer;
    }
    try {
        SCARD_CALL(ListReaders, Context(), nullptr, buffer.data(), &length);
        buffer.resize(length);
    } catch (const ESCardError&) {
        buffer.assign(2, '\0'); // a listing that failed after its length counts as an empty one
    }
    return buffer;
}

bool TResourceManager::ListingDiffers(const std::vector<char>& listing) const {
    // No listing, or none kept yet, counts as a difference.
    return listing.empty() || FReaderNamesBuffer.empty() ||
           MultiStringsDiffer(FReaderNamesBuffer.data(), listing.data()) != 0;
}

void TResourceManager::UpdateReaderList() {
    std::vector<char> listing = ListReaders();
    std::lock_guard lock(FReadersLock);
    if (ListingDiffers(listing)) {
        MultiStringToStrings(listing.empty() ? nullptr : listing.data(), FReaderNames);
        FReaderNamesBuffer = std::move(listing);
    }
}

bool TResourceManager::ReaderListChanged() {
    const std::vector<char> listing = ListReaders();
    std::lock_guard lock(FReadersLock);
    return ListingDiffers(listing);
}

void TResourceManager::UpdateGroupList(bool) {
    FGroupList->Update();
}

int TResourceManager::GetReaderCount() const {
    std::lock_guard lock(FReadersLock);
    return FReaderNames.Count();
}

void TResourceManager::GetReaderName(int index, std::string& name) const {
    std::lock_guard lock(FReadersLock);
    name = FReaderNames.Name(index);
}

std::string TResourceManager::KnownReaderName(const std::string& name) const {
    std::lock_guard lock(FReadersLock);
    const int index = FReaderNames.IndexOf(name);
    return index >= 0 ? FReaderNames.Name(index) : name;
}

TSmartcardReader& TResourceManager::GetReader(const std::string& name) {
    bool known = false;
    {
        std::lock_guard lock(FReadersLock);
        known = FReaderNames.IndexOf(name) >= 0;
    }
    if (!known) {
        UpdateReaderList();
        std::lock_guard lock(FReadersLock);
        if (FReaderNames.IndexOf(name) < 0) {
            throw ESCardError(SCARD_E_UNKNOWN_READER);
        }
    }
    {
        std::lock_guard lock(FReadersLock);
        const int index = FReaders.IndexOf(name);
        if (index >= 0) {
            return *FReaders.Value(index);
        }
    }
    // Made outside the lock: a new reader asks the service for its state.
    auto reader = std::make_unique<TSmartcardReader>(this, KnownReaderName(name));
    std::lock_guard lock(FReadersLock);
    const int index = FReaders.AddEntry(name);
    if (!FReaders.Value(index)) {
        FReaders.Value(index) = std::move(reader);
    }
    return *FReaders.Value(index);
}

void TResourceManager::GetSelectedReaderName(int index, std::string& name) const {
    name = FSelectedReaders.Name(index);
}

TSelectedReaderState& TResourceManager::GetSelectedReaderState(int index) {
    return *FSelectedReaders.Value(index);
}

void TResourceManager::GetChangedReaderName(int index, std::string& name) const {
    name = FChangedReaders.Name(index);
}

TSelectedReaderState& TResourceManager::GetChangedReaderState(int index) {
    return *FChangedReaders.Value(index);
}

bool TResourceManager::IsReaderSelected(const std::string& name) const {
    return FSelectedReaders.IndexOf(name) >= 0;
}

void TResourceManager::SetReaderSelected(const std::string& name, bool selected) {
    const int index = FSelectedReaders.IndexOf(name);
    if (selected && index < 0) {
        FSelectedReaders.AddEntry(KnownReaderName(name), std::make_unique<TSelectedReaderState>());
        SelectionChanged();
    } else if (!selected && index >= 0) {
        SetReaderChanged(name, false);
        FSelectedReaders.Delete(index);
        SelectionChanged();
    } else {
        EnsureTimerEnabled();
    }
}

void TResourceManager::SetReaderChanged(const std::string& name, bool changed) {
    if (changed) {
        const int selected = FSelectedReaders.IndexOf(name);
        if (selected >= 0 && FChangedReaders.IndexOf(name) < 0) {
            FChangedReaders.AddEntry(FSelectedReaders.Name(selected),
                                     FSelectedReaders.Value(selected).get());
        }
    } else {
        FChangedReaders.Remove(name);
    }
}

void TResourceManager::BuildReaderStates() {
    if (FStatesValid) {
        for (SCARD_READERSTATE& record : FReaderStates) {
            record.dwCurrentState = record.dwEventState & ~ChangedBit;
        }
        return;
    }
    FReaderStates.assign(static_cast<std::size_t>(FSelectedReaders.Count()), SCARD_READERSTATE{});
    for (int i = 0; i < FSelectedReaders.Count(); ++i) {
        SCARD_READERSTATE& record = FReaderStates[static_cast<std::size_t>(i)];
        record.szReader = FSelectedReaders.Name(i).c_str();
        record.cbAtr = 0;
        record.dwCurrentState = FSelectedReaders.Value(i)->Flags();
    }
    FStatesValid = true;
}

bool TResourceManager::PollSelectedReaders(DWORD timeoutMs) {
    FChangedReaders.Clear();
    BuildReaderStates();
    if (FReaderStates.empty()) {
        return false;
    }
    if (!Connected()) {
        throw ESCardError(-1, "Resource manager not connected. Use scope property!");
    }
    // One call for the whole selection; a pass that must not wait asks for the states at once
    // instead of through pcsc-lite's costly zero-timeout wait (see StatusPoll.h).
    const auto count = static_cast<DWORD>(FReaderStates.size());
    const LONG result = timeoutMs == 0
                            ? PollStatusNow(Context(), FReaderStates.data(), count)
                            : SCARD_CALL_ANSWERING({SCARD_E_TIMEOUT}, GetStatusChange, Context(),
                                                   timeoutMs, FReaderStates.data(), count);
    if (result == SCARD_E_TIMEOUT) {
        for (std::size_t i = 0; i < FReaderStates.size(); ++i) {
            FSelectedReaders.Value(static_cast<int>(i))->SetFlags(FReaderStates[i].dwEventState);
        }
        return false;
    }
    bool changed = false;
    for (std::size_t i = 0; i < FReaderStates.size(); ++i) {
        SCARD_READERSTATE& record = FReaderStates[i];
        const int index = static_cast<int>(i);
        // A card that has not delivered its ATR yet counts as absent. The service keeps an event
        // counter in the upper 16 bits, which is not a state and is kept.
        constexpr DWORD StateBits = 0xFFFF & ~ChangedBit;
        if (record.cbAtr == 0 && (record.dwEventState & StateBits) == SCARD_STATE_PRESENT) {
            record.dwEventState = (record.dwEventState & ~StateBits) | SCARD_STATE_EMPTY;
        }
        if ((record.dwEventState & ChangedBit) != 0) {
            changed = true;
            TSelectedReaderState& state = *FSelectedReaders.Value(index);
            state.ApplyReaderState(record);
            if (state.NewStates().Intersects(FChangeMask)) {
                SetReaderChanged(FSelectedReaders.Name(index), true);
            }
            GetReader(FSelectedReaders.Name(index)).ApplyReaderState(record);
        }
    }
    return changed;
}

bool TResourceManager::WaitForStatusChange(DWORD timeoutMs) {
    return PollSelectedReaders(timeoutMs);
}

bool TResourceManager::RefreshStatus(bool rebuild) {
    if (rebuild) {
        FStatesValid = false;
    }
    return WaitForStatusChange(0);
}

bool TResourceManager::CheckSelectedReaders() {
    if (!Connected() || FSelectedReaders.Count() == 0) {
        return false;
    }
    try {
        const bool result = WaitForStatusChange(0);
        if (GetChangedReaderCount() > 0) {
            DoSelectedStateChange();
        }
        return result;
    } catch (const ESCardError& error) {
        if (!IsServiceGone(error.ErrorCode)) {
            throw;
        }
        DropContext();
        return false;
    }
}

void TResourceManager::WatchSelectedReadersTick() {
    CheckSelectedReaders();
}

void TResourceManager::ResetSelectedStates() {
    FStatesValid = false;
    for (const auto& entry : FSelectedReaders.Entries()) {
        entry.Value->ForgetFlags();
    }
}

void TResourceManager::ReleaseListSnapshot() {
    FSnapshotReaders.Clear();
    FSnapshotSelection.Clear();
}

void TResourceManager::TakeListSnapshot() {
    ReleaseListSnapshot();
    std::lock_guard lock(FReadersLock);
    for (const auto& entry : FReaderNames.Entries()) {
        FSnapshotReaders.AddEntry(entry.Name);
    }
    for (const auto& entry : FSelectedReaders.Entries()) {
        FSnapshotSelection.AddEntry(entry.Name);
    }
}

} // namespace tal::pcsc
