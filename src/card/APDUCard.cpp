/*
 * Drives the card in one reader and turns changes of the reader's state into events. A timer tick,
 * a connection step and a transaction step share one path: RefreshCardState asks the reader for
 * changes and copies the ATR, then ProcessStateChange fires the events and, with AutoReset, may
 * itself reset or disconnect, which enters the same path again. A reader object is made only by
 * SetReaderName, and only when a resource manager is set, so the manager has to come first.
 * Handlers run inside the operation that fires them and may call back into the component.
 */
#include "card/APDUCard.h"

#include "card/StatusWordText.h"
#include "core/Exception.h"
#include "core/ScopeGuard.h"
#include "pcsc/VASBase.h"

namespace tal::card {

using namespace pcsc;

namespace {

constexpr int StateCheckPeriodMs = 1000;

using core::TFinally;

} // namespace

// Without a loop FTimer stays empty, which is why later uses test it first.
TAPDUCard::TAPDUCard(core::IEventLoop* loop) {
    if (loop != nullptr) {
        FTimer = loop->CreateTimer();
        FTimer->SetInterval(StateCheckPeriodMs);
        FTimer->OnTimer = [this] { CheckState(); };
        FTimer->SetEnabled(true);
    }
}

TAPDUCard::~TAPDUCard() {
    // Set before anything else, so that the disconnect below goes through FireEvent silently
    // unless EventsOnClose is on.
    FDestroying = true;
    if (FResourceManager != nullptr) {
        // The manager stops calling this object here, but the pointer is kept: FriendlyDisconnect
        // below does nothing without it.
        FResourceManager->UnregisterClient(this);
    }
    FTimer.reset();
    if (AutoReset) {
        try {
            FriendlyDisconnect(DispositionOnAutoDisconnect);
        } catch (const std::exception&) {
            // the card may be gone already; the reader below is released regardless
        }
    }
    FReader.reset();
}

void TAPDUCard::SetResourceManager(TResourceManager* manager) {
    if (FResourceManager != nullptr) {
        // The old manager is still the current one at this point, so the hand-made notification
        // passes the sender check and drops the reader that was built on it.
        ManagerNotification(*FResourceManager, {0, {}, {}});
        FResourceManager->UnregisterClient(this);
    }
    FResourceManager = manager;
    if (FResourceManager != nullptr) {
        FResourceManager->RegisterClient(
            this,
            [this](TResourceManager& sender, const TResourceManagerNotification& notification) {
                ManagerNotification(sender, notification);
            },
            // A manager destroyed before the component: forget it, as a removed component is.
            [this] { FResourceManager = nullptr; });
    }
}

void TAPDUCard::ManagerNotification(TResourceManager& sender,
                                    const TResourceManagerNotification& notification) {
    if (&sender != FResourceManager) {
        return;
    }
    if (notification.Kind == 0) {
        if (FReader) {
            // The context is going away: a failing disconnect must not keep the manager from
            // releasing it, and the reader object goes in any case.
            try {
                Disconnect(DispositionOnAutoDisconnect);
            } catch (const std::exception&) {
            }
            FReader.reset();
            FReaderSelected = false;
        }
    } else if (notification.Kind == 2) {
        // A renamed reader is followed only when it is the one in use; SetReaderName then
        // disconnects and builds a new reader object under the new name.
        if (FReader && FReader->ReaderName() == notification.OldName) {
            SetReaderName(notification.NewName);
        }
    }
}

void TAPDUCard::SetReaderName(const std::string& name) {
    if (name == FReaderName) {
        return;
    }
    if (Connected()) {
        Disconnect(DispositionOnAutoDisconnect);
    }
    FReader.reset();
    // Stays false until the new reader has been made and its state reset, so an exception from
    // either leaves no reader marked as selected.
    FReaderSelected = false;
    FReaderName = name;
    if (!name.empty() && FResourceManager != nullptr) {
        FReader = std::make_unique<TSmartcardReader>(FResourceManager, name);
        FReader->ResetState();
    }
    FReaderSelected = FReader != nullptr;
    if (OnReaderNameChange) {
        OnReaderNameChange(*this);
    }
    // Reads the new reader's state at once instead of at the next timer tick; with no reader it
    // returns immediately.
    CheckState();
}

void TAPDUCard::FireEvent(const TCardEvent& handler) {
    if (handler && (EventsOnClose || !FDestroying)) {
        handler(*this);
    }
}

bool TAPDUCard::RefreshCardState(bool force) {
    if (!FReader) {
        FCardATR.Clear();
        return false;
    }
    bool changed = false;
    try {
        changed = FReader->WaitForChange(0);
    } catch (...) {
        // A failing reader is not polled again every second. CheckState does not reach its
        // re-enabling line after this exception, so the timer rests until a later CheckState
        // succeeds.
        if (FTimer) {
            FTimer->SetEnabled(false);
        }
        throw;
    }
    if (changed || force) {
        FCardATR.CopyFrom(FReader->Atr());
    }
    return changed;
}

bool TAPDUCard::MatchATR() {
    const bool matched = FAwaitedATR.Matches(FCardATR, &FWildcardATR);
    // Set after Matches has been handed the same object, so the inverted awaited mask is the one
    // that stays.
    FWildcardATR.SetMaskHex(InvertHexString(FAwaitedATR.MaskHex()));
    FATRMatched = matched;
    if (matched && OnATRMatch) {
        OnATRMatch(*this);
    }
    return matched;
}

bool TAPDUCard::ProcessStateChange() {
    if (!FReader) {
        return true;
    }
    // Held in a local, because handlers and the nested calls below can refresh or even replace the
    // reader while this pass is still deciding what to do.
    const TReaderState newStates = FReader->NewStates();
    if (!newStates.Empty()) {
        FireEvent(OnStateChange);
    }
    if (newStates.Contains(rsCardPresent)) {
        FireEvent(OnCardSwallowed);
        MatchATR();
        // With no awaited ATR, IsATRMatched is true for whatever card arrives, so AutoReset then
        // resets any card.
        if (AutoReset && IsATRMatched()) {
            Reset();
        }
    }
    if (newStates.Contains(rsEmpty)) {
        if (AutoReset) {
            FriendlyDisconnect(DispositionOnAutoDisconnect);
        }
        RefreshCardState(false);
        ProcessStateChange();
        FATRMatched = false;
        FireEvent(OnCardAbsent);
    }
    return true;
}

void TAPDUCard::CheckState() {
    if (!FReader) {
        return;
    }
    if (FTimer) {
        // Off while the state is handled, so a tick cannot start a second check from within a
        // handler.
        FTimer->SetEnabled(false);
    }
    if (RefreshCardState(false)) {
        ProcessStateChange();
    }
    if (FTimer) {
        FTimer->SetEnabled(true);
    }
}

void TAPDUCard::AfterConnectAttempt() {
    if (FConnected && FReader) {
        FActiveProtocol = FReader->Protocol();
        FActiveShareMode = FReader->ShareMode();
        FireEvent(OnConnected);
    } else {
        FActiveProtocol = prNone;
        FActiveShareMode = smNone;
        FireEvent(OnConnectFailure);
    }
}

// With no reader nothing is thrown: FConnected becomes false, and the caller's AfterConnectAttempt
// reports OnConnectFailure.
void TAPDUCard::ConnectReader(const std::function<void()>& connect) {
    if (!FReader) {
        FConnected = false;
        return;
    }
    // The component follows the reader also when the attempt fails.
    TFinally follow([this] { FConnected = FReader->Connected(); });
    connect();
}

bool TAPDUCard::Connect(TShareMode shareMode, TProtocol protocol) {
    if (Connected()) {
        FriendlyDisconnect(DispositionOnAutoDisconnect);
    }
    {
        // Runs at the end of this block, also on an exception. The ATR is refreshed by then, and
        // OnConnected comes before the state events of ProcessStateChange.
        TFinally connectResult([this] { AfterConnectAttempt(); });
        ConnectReader([&] { FReader->Connect(shareMode, protocol); });
        RefreshCardState(false);
    }
    ProcessStateChange();
    return true;
}

void TAPDUCard::EndAllTransactions(TDisposition disposition) {
    while (FTransactionCount > 0) {
        EndTransaction(disposition);
    }
}

bool TAPDUCard::Reconnect(TShareMode shareMode, TProtocol protocol, TDisposition initialization) {
    {
        TFinally connectResult([this] { AfterConnectAttempt(); });
        ConnectReader([&] {
            // Inside the attempt, so that a failure to end a transaction also updates FConnected
            // and is reported as the outcome.
            EndAllTransactions(initialization);
            FReader->Reconnect(shareMode, protocol, initialization);
        });
    }
    RefreshCardState(false);
    ProcessStateChange();
    return true;
}

void TAPDUCard::Disconnect(TDisposition disposition) {
    if (!FReader || FDisconnecting) {
        return;
    }
    TFinally cleared([this] {
        FConnected = false;
        FDisconnecting = false;
    });
    EndAllTransactions(disposition);
    // From here on, an empty reader under AutoReset leads ProcessStateChange back to Disconnect,
    // and this flag turns that call away.
    FDisconnecting = true;
    FReader->Disconnect(disposition);
    FConnected = false;
    FATRMatched = false;
    RefreshCardState(false);
    ProcessStateChange();
    FireEvent(OnDisconnected);
    if (AbandonOnDisconnect) {
        // FConnected is already false, so SetReaderName drops the reader without disconnecting
        // again.
        SetReaderName("");
    }
}

void TAPDUCard::FriendlyDisconnect(TDisposition disposition) {
    if (FResourceManager == nullptr) {
        return;
    }
    const bool previous = FResourceManager->FriendlyConnect();
    // The setting belongs to the manager, not to this component, so the earlier value is put back
    // even when the disconnect fails.
    FResourceManager->SetFriendlyConnect(true);
    TFinally restore([this, previous] { FResourceManager->SetFriendlyConnect(previous); });
    Disconnect(disposition);
}

void TAPDUCard::BeginTransaction() {
    if (!FReader) {
        FTransactionCount = 0;
        return;
    }
    // A failing begin throws before the count rises, so EndAllTransactions has nothing extra to
    // end.
    FReader->BeginTransaction();
    RefreshCardState(false);
    ProcessStateChange();
    ++FTransactionCount;
    FireEvent(OnBeginTransaction);
}

void TAPDUCard::EndTransaction(TDisposition disposition) {
    if (FTransactionCount <= 0) {
        return;
    }
    if (!FReader) {
        --FTransactionCount;
        return;
    }
    // The count goes down even when ending fails: the service ends the transaction with the
    // connection anyway, and a count that never reaches 0 would make every later disconnect
    // try again and fail.
    {
        TFinally lowered([this] { --FTransactionCount; });
        FReader->EndTransaction(disposition);
    }
    RefreshCardState(false);
    ProcessStateChange();
    FireEvent(OnEndTransaction);
}

void TAPDUCard::Reset() {
    if (FReader) {
        if (FReader->Connected()) {
            EndAllTransactions(diReset);
            FReader->Reconnect(ShareModeOnReset, ProtocolOnReset, diReset);
        } else if (FReader->CardPresent()) {
            // A card that is present but not connected gets a fresh connection. With no card
            // neither branch runs, and AfterConnectAttempt reports the failure.
            FReader->Connect(ShareModeOnReset, ProtocolOnReset);
        }
        FConnected = FReader->Connected();
        RefreshCardState(false);
        ProcessStateChange();
    } else {
        FConnected = false;
    }
    AfterConnectAttempt();
}

void TAPDUCard::GetStatusText(std::string& text) const {
    text = StatusWordText(FStatusWord);
}

// The base class sees no answer as an error, so TransmitChecked returns 0 unless a derived class
// overrides this.
bool TAPDUCard::AnswerIsError() {
    return false;
}

void TAPDUCard::Transmit() {
    // Emptied first, so that an exchange that fails before an answer is stored ends with a zero
    // status word, not the previous one.
    FAnswer.SetSize(0);
    TFinally statusWord([this] {
        if (FAnswer.Size() >= 2) {
            // The status is the last two bytes: an answer ending in 90 00 gives SW1 0x90 and SW2
            // 0x00. A shorter answer fires no OnTransmitted.
            FSW1 = FAnswer.ByteFromEnd(2);
            FSW2 = FAnswer.ByteFromEnd(1);
            FStatusWord = FAnswer.StatusWord();
            FireEvent(OnTransmitted);
        } else {
            FSW1 = FSW2 = 0;
            FStatusWord = 0;
        }
    });
    if (!FReader) {
        throw core::Exception("Reader not selected!");
    }
    if (!FReader->Connected()) {
        throw core::Exception("Not connected to a card!");
    }
    FReader->SendBuffer().Assign(FCommand);
    FReader->ReceiveBuffer().SetCapacity(FAnswer.Capacity());
    FireEvent(OnTransmitting);
    FReader->Transmit();
    FAnswer.Assign(FReader->ReceiveBuffer());
}

int TAPDUCard::TransmitChecked() {
    Transmit();
    return AnswerIsError() ? 2 : 0;
}

// Leaves the status word and SW1/SW2 as the last Transmit set them, and fires no transmit events.
void TAPDUCard::Control(DWORD controlCode) {
    FAnswer.SetSize(0);
    if (!FReader) {
        throw core::Exception("Reader not selected!");
    }
    if (!FReader->Connected()) {
        throw core::Exception("Not connected to a reader!");
    }
    FReader->SendBuffer().Assign(FCommand);
    FReader->ReceiveBuffer().SetCapacity(FAnswer.Capacity());
    FReader->Control(controlCode);
    FAnswer.Assign(FReader->ReceiveBuffer());
}

bool TAPDUCard::SelectAvailableReader() {
    if (FResourceManager != nullptr) {
        FResourceManager->SelectAvailableReaders();
        FResourceManager->ResetSelectedStates();
        FResourceManager->CheckSelectedReaders();
        std::string first;
        if (FResourceManager->GetSelectedReaderCount() > 0) {
            FResourceManager->GetSelectedReaderName(0, first);
        }
        // When no reader is available the name is empty, which also drops the reader in use.
        SetReaderName(first);
    }
    return FReader != nullptr;
}

bool TAPDUCard::SelectReaderWithDialog() {
    SetReaderName(SelectReaderByDialog ? SelectReaderByDialog(FReaderName) : std::string());
    return FReader != nullptr;
}

bool TAPDUCard::AcceptsReader(const std::string& readerName, const TAtr& atr) {
    // Tests FATRMatched rather than IsATRMatched, so an empty awaited ATR does not by itself count
    // as a match that keeps the present reader.
    return readerName != FReaderName && (SwitchToMatchAlways || !FATRMatched) &&
           FAwaitedATR.Matches(atr);
}

bool TAPDUCard::IsATRMatched() const {
    return FAwaitedATR.Length() == 0 || FATRMatched;
}

} // namespace tal::card
