/*
 * Wraps one PC/SC connection for the life of an object: the constructor opens the context and then
 * the card, Transmit exchanges raw bytes, and the destructor closes both in reverse order. Failed
 * calls in the first two throw with the PC/SC code.
 */
#include "support/MinimalCardClient.h"

#include <algorithm>

namespace tal::testing {

EPcscCallFailed::EPcscCallFailed(const std::string& call, LONG code)
    : std::runtime_error(call + ": " + pcsc::SCardErrorText(code)), Code(code) {}

// The buffer never goes below 258 bytes: 256 of data and 2 of status word.
TMinimalCardClient::TMinimalCardClient(const std::string& readerName, std::size_t largestAnswer)
    : FLargestAnswer(std::max<std::size_t>(largestAnswer, 258)) {
    const pcsc::TSCardLibrary& library = pcsc::SCardLib();
    LONG result = library.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &FContext);
    if (result != SCARD_S_SUCCESS) {
        throw EPcscCallFailed("SCardEstablishContext", result);
    }
    result = library.SCardConnect(FContext, readerName.c_str(), SCARD_SHARE_SHARED,
                                  SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &FCard, &FProtocol);
    if (result != SCARD_S_SUCCESS) {
        // The destructor does not run when a constructor throws, so the context is released here.
        library.SCardReleaseContext(FContext);
        throw EPcscCallFailed("SCardConnect", result);
    }
    FConnected = true;
}

TMinimalCardClient::~TMinimalCardClient() {
    const pcsc::TSCardLibrary& library = pcsc::SCardLib();
    if (FConnected) {
        library.SCardDisconnect(FCard, SCARD_RESET_CARD);
    }
    library.SCardReleaseContext(FContext);
}

std::vector<std::uint8_t> TMinimalCardClient::Transmit(const std::vector<std::uint8_t>& apdu) {
    std::vector<std::uint8_t> response(FLargestAnswer);
    // length goes in as the buffer's capacity and comes back as the count received, to which the
    // response is then cut.
    DWORD length = static_cast<DWORD>(response.size());
    const LONG result = pcsc::SCardLib().SCardTransmit(
        FCard, FProtocol == SCARD_PROTOCOL_T0 ? &pcsc::PciT0 : &pcsc::PciT1, apdu.data(),
        static_cast<DWORD>(apdu.size()), nullptr, response.data(), &length);
    if (result != SCARD_S_SUCCESS) {
        throw EPcscCallFailed("SCardTransmit", result);
    }
    response.resize(length);
    return response;
}

std::uint16_t TMinimalCardClient::StatusWord(const std::vector<std::uint8_t>& response) {
    if (response.size() < 2) {
        throw std::runtime_error("response without a status word");
    }
    // A response ending in 90 00 gives 0x9000.
    return static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
}

} // namespace tal::testing
