// The exception of the PC/SC layer: a failed PC/SC call, with its result code and English text.
#pragma once

#include "core/Exception.h"

#include "pcsc/PcscApi.h"

#include <string>

namespace tal::pcsc {

// What a failed PC/SC call means to its caller, whatever number the platform gives it (the codes'
// width and a few values differ between winscard and pcsc-lite).
enum class TSCardFailure {
    ServiceGone,    // no service, or it stopped (the context is lost with it)
    ServiceRefused, // the service answered and refused this client (pcscd's access rules)
    CardRemoved,    // the card was pulled out
    CardReset,      // the card was reset by another connection or the service
    NoCard,         // no card in the reader
    // The card is there but cannot be had this moment: another application holds it alone or
    // is negotiating with it (a protocol mismatch, a card not yet powered or answering).
    CardBusy,
    Other
};

class ESCardError : public core::Exception {
public:
    // Message: the code's text.
    explicit ESCardError(LONG code);
    // Message: the text alone for code -1, else the text, a blank and the code's text.
    ESCardError(LONG code, const std::string& text);

    static ESCardError Create(LONG code) { return ESCardError(code); }
    static ESCardError CreateWithText(LONG code, const std::string& text) {
        return ESCardError(code, text);
    }
    // A failed call of the PC/SC library: the message is the code's text alone, as above; the
    // entry point is kept beside it for the log and for tests.
    static ESCardError FromCall(LONG code, const char* entryPoint) {
        ESCardError error(code);
        error.EntryPoint = entryPoint;
        return error;
    }

    TSCardFailure Failure() const;

    // The result code as the PC/SC calls return it (the platform's LONG).
    LONG ErrorCode;
    // The library entry point that answered the code ("SCardTransmit"); empty when the error was
    // raised by this layer itself rather than by a library call.
    std::string EntryPoint;
};

} // namespace tal::pcsc
