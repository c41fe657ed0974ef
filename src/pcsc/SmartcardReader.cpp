/*
 * Drives one PC/SC reader through the smart-card service. Connect obtains a card handle, the
 * transaction, Transmit, Control and attribute calls use it, and Disconnect or the destructor
 * gives it back; a nonzero FCard is what counts as connected. State tracking needs only the
 * manager's context: WaitForChange polls, and ApplyReaderState turns the answer into the ATR, the
 * state and the newly set flags. For an exchange the caller fills the send buffer first and reads
 * the receive buffer afterwards.
 */
#include "pcsc/SmartcardReader.h"

#include "pcsc/ESCardError.h"
#include "pcsc/ResourceManager.h"
#include "pcsc/StatusPoll.h"
#include "pcsc/scardman.h"

#include "pcsc/PcscApi.h"

#include <algorithm>
#include <cstring>

namespace tal::pcsc {

TSmartcardReader::TSmartcardReader(TResourceManager* manager, const std::string& readerName) {
    if (manager == nullptr) {
        throw core::Exception("Smartcard manager must be assigned a meaningful value");
    }
    FReaderName = manager->KnownReaderName(readerName);
    // The record borrows the characters of FReaderName, so the name is set first and must not
    // change afterwards.
    FReaderState.szReader = FReaderName.c_str();
    FManager = manager;
    FContext = manager->Context();
    UpdateState();
}

TSmartcardReader::~TSmartcardReader() {
    if (Connected()) {
        // A destructor cannot report; the handle is given back whatever the service answers.
        SCardLib().SCardDisconnect(FCard, DispositionToPCSC(diLeave));
        FCard = 0;
    }
}

void TSmartcardReader::RequireConnection() const {
    if (!Connected()) {
        throw ESCardError(SCARDMAN_E_NOT_CONNECTED);
    }
}

void TSmartcardReader::SetState(TReaderState state) {
    FPreviousState = FState;
    FState = state;
    FNewStates = FState - FPreviousState;
}

void TSmartcardReader::ResetState() {
    // A zero event state makes the next WaitForChange compare against SCARD_STATE_UNAWARE, so the
    // reader's state is reported afresh.
    FReaderState.dwEventState = 0;
    FState = FPreviousState = FNewStates = TReaderState{rsUnaware};
}

void TSmartcardReader::BeginTransaction() {
    RequireConnection();
    SCARD_CALL(BeginTransaction, FCard);
}

void TSmartcardReader::EndTransaction(TDisposition disposition) {
    RequireConnection();
    SCARD_CALL(EndTransaction, FCard, DispositionToPCSC(disposition));
}

// Connect drops the present connection before it tries, so false can also mean that an earlier
// connection is gone.
bool TSmartcardReader::TryConnectDirect() {
    try {
        Connect(smDirect, prUndefined);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TSmartcardReader::Connect(TShareMode shareMode, TProtocol protocol) {
    Disconnect(diLeave);
    DWORD active = 0;
    SCARDHANDLE card = 0;
    SCARD_CALL(Connect, FContext, FReaderName.c_str(), ShareModeToPCSC(shareMode),
               ProtocolToPCSC(protocol), &card, &active);
    // Set only after the call succeeded; a failed connect leaves the reader disconnected, with no
    // protocol and no share mode.
    FCard = card;
    FProtocol = PCSCToProtocol(active);
    FShareMode = shareMode;
}

void TSmartcardReader::Reconnect(TShareMode shareMode, TProtocol protocol,
                                 TDisposition initialization) {
    if (!Connected()) {
        return;
    }
    DWORD active = 0;
    bool reconnected = true;
    try {
        SCARD_CALL(Reconnect, FCard, ShareModeToPCSC(shareMode), ProtocolToPCSC(protocol),
                   DispositionToPCSC(initialization), &active);
    } catch (const ESCardError&) {
        // A friendly manager leaves the reader without a protocol instead of raising.
        if (!FManager->FriendlyConnect()) {
            throw;
        }
        reconnected = false;
    }
    // After a tolerated failure FCard stays set, so Connected() remains true while Transmit
    // refuses prNone with SCARD_E_PROTO_MISMATCH.
    FProtocol = reconnected ? PCSCToProtocol(active) : prNone;
    FShareMode = shareMode;
}

bool TSmartcardReader::Disconnect(TDisposition disposition) {
    if (!Connected()) {
        return false;
    }
    // The members are cleared before the call, so an exception still leaves the reader
    // disconnected; the local copy serves the call.
    const SCARDHANDLE card = FCard;
    FCard = 0;
    FShareMode = smNone;
    FProtocol = prNone;
    try {
        SCARD_CALL(Disconnect, card, DispositionToPCSC(disposition));
    } catch (const ESCardError&) {
        // A friendly manager counts the handle as given back whatever the service answers.
        if (!FManager->FriendlyConnect()) {
            throw;
        }
    }
    return true;
}

void TSmartcardReader::Transmit() {
    RequireConnection();
    const SCARD_IO_REQUEST* header = nullptr;
    if (FProtocol == prT0) {
        header = &PciT0;
    } else if (FProtocol == prT1) {
        header = &PciT1;
    } else {
        throw ESCardError(SCARD_E_PROTO_MISMATCH);
    }
    DWORD received = FReceiveBuffer.Capacity();
    SCARD_CALL(Transmit, FCard, header, FSendBuffer.Data(), FSendBuffer.Size(), nullptr,
               FReceiveBuffer.Data(), &received);
    // A size within the capacity keeps the block and the bytes just received; a larger one would
    // reallocate and carry over only the old size.
    FReceiveBuffer.SetSize(
        static_cast<std::uint32_t>(std::min<DWORD>(received, FReceiveBuffer.Capacity())));
}

void TSmartcardReader::Control(DWORD controlCode) {
    RequireConnection();
    DWORD returned = 0;
    SCARD_CALL(Control, FCard, SCardCtlCode(controlCode), FSendBuffer.Data(), FSendBuffer.Size(),
               FReceiveBuffer.Data(), FReceiveBuffer.Capacity(), &returned);
    FReceiveBuffer.SetSize(
        static_cast<std::uint32_t>(std::min<DWORD>(returned, FReceiveBuffer.Capacity())));
}

void TSmartcardReader::GetAttribute(DWORD attrId, TSmartcardAttribute& attr) {
    attr.Length = 0;
    RequireConnection();
    attr.Length = static_cast<DWORD>(attr.Data.size());
    // pcsc-lite answers an attribute the driver does not know with SCARD_E_UNSUPPORTED_FEATURE.
    const LONG result = SCARD_CALL_ANSWERING({SCARD_E_UNSUPPORTED_FEATURE}, GetAttrib, FCard,
                                             attrId, attr.Data.data(), &attr.Length);
    attr.Checked = result == SCARD_S_SUCCESS;
    if (!attr.Checked) {
        attr.Length = 0;
    }
    if (attr.Length < attr.Data.size()) {
        attr.Data[attr.Length] = 0;
    }
}

void TSmartcardReader::SetAttribute(DWORD attrId, const TSmartcardAttribute& attr) {
    RequireConnection();
    if (!attr.Checked) {
        throw core::Exception("Attribute not checked");
    }
    if (attr.Length > attr.Data.size()) {
        throw ESCardError(SCARDMAN_E_ATTRIBUTE_TOO_LONG);
    }
    DWORD length = attr.Length;
    SCARD_CALL(SetAttrib, FCard, attrId, attr.Data.data(), length);
}

bool TSmartcardReader::WaitForChange(DWORD timeoutMs) {
    const TReaderState remembered = FState;
    if (FContext == 0) {
        throw ESCardError(-1, "Resource manager not connected. Use scope property!");
    }
    // The last reported state becomes the one to compare with; the changed bit is a result, not
    // part of it.
    FReaderState.dwCurrentState =
        FReaderState.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    // Polling a copy leaves FReaderState's event state and ATR as they were when the wait times
    // out or throws.
    SCARD_READERSTATE record = FReaderState;
    const LONG result = timeoutMs == 0
                            ? PollStatusNow(FContext, &record, 1)
                            : SCARD_CALL_ANSWERING({SCARD_E_TIMEOUT}, GetStatusChange, FContext,
                                                   timeoutMs, &record, DWORD{1});
    if (result == SCARD_E_TIMEOUT) {
        // Setting the unchanged state again empties FNewStates, so a flag is not reported as new
        // twice.
        SetState(remembered);
        return false;
    }
    ApplyReaderState(record);
    return true;
}

TReaderState TSmartcardReader::UpdateState() {
    WaitForChange(0);
    return FState;
}

void TSmartcardReader::ApplyReaderState(const SCARD_READERSTATE& record) {
    FReaderState = record;
    // A record polled elsewhere brings its own name pointer, so it is turned back to this reader's
    // name.
    FReaderState.szReader = FReaderName.c_str();
    FAtr.SetFromReaderState(FReaderState);
    // For example 0x00010022, a card present with the changed bit, becomes 0x00010020; the event
    // counter in the upper half stays for the next comparison.
    const DWORD flags = FReaderState.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    FReaderState.dwCurrentState = flags;
    SetState(StatesFromFlags(flags));
}

} // namespace tal::pcsc
