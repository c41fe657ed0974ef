// One smart-card reader and the card connection to it: connect, reconnect, disconnect,
// transactions, transmission, reader control codes, attributes, and the reader's own view of
// its state. Readers are made for a resource manager and use the context it had at that moment.
#pragma once

#include "pcsc/ReaderState.h"
#include "pcsc/TAtr.h"
#include "pcsc/VASBase.h"

#include "pcsc/PcscApi.h"

#include <array>
#include <string>

namespace tal::pcsc {

class TResourceManager;

struct TSmartcardAttribute {
    DWORD Length = 0;
    std::array<std::uint8_t, 161> Data{};
    bool Checked = false;
};

class TSmartcardReader {
public:
    // Throws core::Exception("Smartcard manager must be assigned a meaningful value") without
    // a manager; asks the service for the reader's state at once.
    TSmartcardReader(TResourceManager* manager, const std::string& readerName);
    // Disconnects (leaving the card) when connected; errors are not raised from here.
    virtual ~TSmartcardReader();
    TSmartcardReader(const TSmartcardReader&) = delete;
    TSmartcardReader& operator=(const TSmartcardReader&) = delete;

    virtual const char* GetName() const { return FReaderName.c_str(); }
    // ESCardError SCARDMAN_E_NOT_CONNECTED without a card; an attribute the reader does not
    // support comes back with Checked false.
    virtual void GetAttribute(DWORD attrId, TSmartcardAttribute& attr);
    // core::Exception("Attribute not checked") for a record GetAttribute did not fill.
    virtual void SetAttribute(DWORD attrId, const TSmartcardAttribute& attr);
    virtual void SetState(TReaderState state);
    virtual void BeginTransaction();
    virtual void EndTransaction(TDisposition disposition);
    // Connects in direct mode; false (nothing raised) when that fails.
    virtual bool TryConnectDirect();
    // Disconnects (leaving the card) first; ESCardError on failure.
    virtual void Connect(TShareMode shareMode, TProtocol protocol);
    // Nothing without a connection; failures are ignored while the manager's FriendlyConnect
    // is set.
    virtual void Reconnect(TShareMode shareMode, TProtocol protocol, TDisposition initialization);
    // True when it was connected; the handle is forgotten even when the call fails.
    virtual bool Disconnect(TDisposition disposition);
    virtual bool Connected() const { return FCard != 0; }
    virtual void ResetState();

    // Sends the send buffer as a control code; the answer lands in the receive buffer.
    void Control(DWORD controlCode);
    // Sends the send buffer as an APDU; the answer lands in the receive buffer, whose capacity
    // is the most that can be received.
    void Transmit();
    // One status poll; true when the service reported a change within timeoutMs.
    bool WaitForChange(DWORD timeoutMs);
    TReaderState UpdateState();
    bool CardPresent() const { return FState.Contains(rsCardPresent); }
    // Takes a state record polled by the manager, so the reader follows its watch.
    void ApplyReaderState(const SCARD_READERSTATE& record);

    const std::string& ReaderName() const { return FReaderName; }
    TAtr& Atr() { return FAtr; }
    const TAtr& Atr() const { return FAtr; }
    TReaderState State() const { return FState; }
    TReaderState NewStates() const { return FNewStates; }
    TProtocol Protocol() const { return FProtocol; }
    TShareMode ShareMode() const { return FShareMode; }
    TBuffer& SendBuffer() { return FSendBuffer; }
    TBuffer& ReceiveBuffer() { return FReceiveBuffer; }
    TResourceManager& Manager() const { return *FManager; }
    // The reader's own state record, its name pointing at ReaderName.
    const SCARD_READERSTATE& ReaderStateRecord() const { return FReaderState; }

private:
    void RequireConnection() const;

    SCARDHANDLE FCard = 0;
    SCARDCONTEXT FContext = 0;
    TResourceManager* FManager = nullptr;
    std::string FReaderName;
    TProtocol FProtocol = prNone;
    TShareMode FShareMode = smNone;
    TAtr FAtr;
    TReaderState FState;
    TReaderState FPreviousState;
    TReaderState FNewStates;
    SCARD_READERSTATE FReaderState{};
    TBuffer FSendBuffer;
    TBuffer FReceiveBuffer;
};

} // namespace tal::pcsc
