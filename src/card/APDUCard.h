// "The card in one named reader": selects a reader through a resource manager, connects to its
// card, exchanges command APDUs through a command and an answer buffer, keeps the last status
// word, follows the card's presence and ATR, and reports all of it through events. A component
// belongs to the thread that uses it.
#pragma once

#include "core/EventLoop.h"
#include "pcsc/APDUBuffers.h"
#include "pcsc/ReaderState.h"
#include "pcsc/ResourceManager.h"
#include "pcsc/SmartcardReader.h"
#include "pcsc/TAtr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tal::card {

class TAPDUCard;
using TCardEvent = std::function<void(TAPDUCard& sender)>;
// Asks the user for a reader; receives the current reader name, answers the chosen one (empty
// when cancelled).
using TReaderChoice = std::function<std::string(const std::string& currentReaderName)>;

class TAPDUCard {
public:
    // With a loop, a 1000 ms timer keeps the card's presence and ATR current; a component made
    // on a thread without a loop learns of changes only through its own operations.
    explicit TAPDUCard(core::IEventLoop* loop = nullptr);
    virtual ~TAPDUCard();
    TAPDUCard(const TAPDUCard&) = delete;
    TAPDUCard& operator=(const TAPDUCard&) = delete;

    // Published settings.
    bool AbandonOnDisconnect = false;
    bool AutoReset = false;
    pcsc::TDisposition DispositionOnAutoDisconnect = pcsc::diReset;
    pcsc::TDisposition DispositionOnReset = pcsc::diReset; // stored; Reset always uses diReset
    bool EventsOnClose = false;
    std::uint32_t InitialAnswerBufferSize = 256;
    bool OwnATRWatch = false; // stored; there is no ATR watch of the component's own
    pcsc::TProtocol ProtocolOnReset = pcsc::prDefault;
    pcsc::TShareMode ShareModeOnReset = pcsc::smExclusive;
    bool SwitchToMatchAlways = false;

    TCardEvent OnATRMatch, OnBeginTransaction, OnCardSwallowed, OnCardAbsent, OnConnectFailure,
        OnConnected, OnDisconnected, OnEndTransaction, OnReaderNameChange, OnStateChange,
        OnTransmitting, OnTransmitted;
    // The reader-choice function of the reader dialog; until one is given, no reader is chosen.
    TReaderChoice SelectReaderByDialog = [](const std::string&) { return std::string(); };

    pcsc::TAtr& AwaitedATR() { return FAwaitedATR; }
    void SetAwaitedATR(const pcsc::TAtr& value) { FAwaitedATR.CopyFrom(value); }
    pcsc::TResourceManager* ResourceManager() const { return FResourceManager; }
    void SetResourceManager(pcsc::TResourceManager* manager);
    const std::string& ReaderName() const { return FReaderName; }
    // A different name disconnects and replaces the reader object; ESCardError when the service
    // does not know the reader.
    void SetReaderName(const std::string& name);

    pcsc::TAnswerAPDUBuffer& AnswerBuffer() { return FAnswer; }
    pcsc::TCommandAPDUBuffer& CommandBuffer() { return FCommand; }
    const pcsc::TAtr& CardATR() const { return FCardATR; }
    const pcsc::TAtr& WildcardATR() const { return FWildcardATR; }
    bool Connected() const { return FConnected; }
    pcsc::TProtocol ActiveProtocol() const { return FActiveProtocol; }
    pcsc::TShareMode ActiveShareMode() const { return FActiveShareMode; }
    bool ReaderSelected() const { return FReaderSelected; }
    pcsc::TSmartcardReader* Reader() const { return FReader.get(); }
    std::uint16_t StatusWord() const { return FStatusWord; }
    std::uint8_t SW1() const { return FSW1; }
    std::uint8_t SW2() const { return FSW2; }
    int TransactionCount() const { return FTransactionCount; }

    virtual bool AcceptsReader(const std::string& readerName, const pcsc::TAtr& atr);
    virtual void FriendlyDisconnect(pcsc::TDisposition disposition);
    virtual void CheckState();
    // Return true; PC/SC failures pass through as ESCardError after OnConnectFailure.
    virtual bool Connect(pcsc::TShareMode shareMode, pcsc::TProtocol protocol);
    virtual void Disconnect(pcsc::TDisposition disposition);
    virtual bool Reconnect(pcsc::TShareMode shareMode, pcsc::TProtocol protocol,
                           pcsc::TDisposition initialization);
    virtual void EndTransaction(pcsc::TDisposition disposition);
    virtual void BeginTransaction();
    virtual void Reset();
    virtual void GetStatusText(std::string& text) const;
    virtual bool AnswerIsError();
    virtual bool SelectAvailableReader();
    virtual bool SelectReaderWithDialog();
    // core::Exception "Reader not selected!" or "Not connected to a card!"; ESCardError for a
    // failed exchange. The status word follows whatever answer arrived.
    virtual void Transmit();
    // Transmit, then 2 when AnswerIsError, else 0.
    virtual int TransmitChecked();
    // core::Exception "Reader not selected!" or "Not connected to a reader!".
    virtual void Control(DWORD controlCode);

    bool IsATRMatched() const;
    bool InTransaction() const { return FTransactionCount > 0; }

private:
    bool RefreshCardState(bool force);
    bool ProcessStateChange();
    bool MatchATR();
    void FireEvent(const TCardEvent& handler);
    void AfterConnectAttempt();
    // Runs a (re)connection of the reader object; FConnected then follows the reader.
    void ConnectReader(const std::function<void()>& connect);
    void ManagerNotification(pcsc::TResourceManager& sender,
                             const pcsc::TResourceManagerNotification& notification);
    void EndAllTransactions(pcsc::TDisposition disposition);

    pcsc::TResourceManager* FResourceManager = nullptr;
    pcsc::TAtr FAwaitedATR;
    pcsc::TAnswerAPDUBuffer FAnswer;
    pcsc::TCommandAPDUBuffer FCommand;
    pcsc::TAtr FCardATR;
    pcsc::TAtr FWildcardATR;
    bool FConnected = false;
    pcsc::TProtocol FActiveProtocol = pcsc::prNone;
    pcsc::TShareMode FActiveShareMode = pcsc::smNone;
    bool FDisconnecting = false;
    bool FDestroying = false;
    int FTransactionCount = 0;
    bool FATRMatched = false;
    std::unique_ptr<pcsc::TSmartcardReader> FReader;
    bool FReaderSelected = false;
    std::string FReaderName;
    std::uint16_t FStatusWord = 0;
    std::uint8_t FSW1 = 0;
    std::uint8_t FSW2 = 0;
    std::unique_ptr<core::TTimer> FTimer;
};

} // namespace tal::card
