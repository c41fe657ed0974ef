// The smallest PC/SC client that can talk to a card: one context, one shared T=1 connection,
// raw APDU exchanges. Tests use it to check the emulator independently of the product's layers.
#pragma once

#include "pcsc/scardman.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tal::testing {

struct EPcscCallFailed : std::runtime_error {
    EPcscCallFailed(const std::string& call, LONG code);
    LONG Code;
};

class TMinimalCardClient {
public:
    // largestAnswer: the longest response (status word included) it receives.
    explicit TMinimalCardClient(const std::string& readerName, std::size_t largestAnswer = 258);
    ~TMinimalCardClient();
    TMinimalCardClient(const TMinimalCardClient&) = delete;
    TMinimalCardClient& operator=(const TMinimalCardClient&) = delete;

    // The whole response (data + SW1 SW2); throws EPcscCallFailed when no exchange took place.
    std::vector<std::uint8_t> Transmit(const std::vector<std::uint8_t>& apdu);
    // The status word of a response.
    static std::uint16_t StatusWord(const std::vector<std::uint8_t>& response);

private:
    SCARDCONTEXT FContext = 0;
    SCARDHANDLE FCard = 0;
    DWORD FProtocol = 0;
    bool FConnected = false;
    std::size_t FLargestAnswer;
};

} // namespace tal::testing
