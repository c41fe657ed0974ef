// A card to exchange command APDUs with, whatever carries them: the APDU card component through
// the smart-card service, or a card model in the same process (tests, the emulator's own tools).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tal::card {

struct TCardResponse {
    std::vector<std::uint8_t> Data; // the response without its status word
    std::uint16_t StatusWord = 0;
};

class ICardChannel {
public:
    virtual ~ICardChannel() = default;
    // One command APDU, one response. Raises when no exchange took place (the card was
    // removed, the service went away): ESCardError through the smart-card service.
    virtual TCardResponse Transmit(std::span<const std::uint8_t> command) = 0;
};

class TAPDUCard;

// The channel of a connected APDU card component: its command and answer buffers.
class TAPDUCardChannel : public ICardChannel {
public:
    explicit TAPDUCardChannel(TAPDUCard& card) : FCard(card) {}
    TCardResponse Transmit(std::span<const std::uint8_t> command) override;

private:
    TAPDUCard& FCard;
};

} // namespace tal::card
