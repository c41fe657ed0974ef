// The emulator's card object as a card channel, in this process: the download procedures run
// on it as they do through the smart-card service. A test may answer chosen commands itself (a
// card's wrong answer at an exact moment) and read the commands sent.
#pragma once

#include "TachoCard.h"
#include "card/CardChannel.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tal::testing {

class TEmulatorChannel : public card::ICardChannel {
public:
    explicit TEmulatorChannel(tachosim::TTachoCard& card) : FCard(card) {}

    // Given each command before the card sees it; an answer it gives replaces the card's.
    using TIntercept =
        std::function<std::optional<card::TCardResponse>(const std::vector<std::uint8_t>& command)>;
    TIntercept Intercept;

    card::TCardResponse Transmit(std::span<const std::uint8_t> command) override {
        std::vector<std::uint8_t> bytes(command.begin(), command.end());
        FCommands.push_back(bytes);
        if (Intercept) {
            if (std::optional<card::TCardResponse> answer = Intercept(bytes)) {
                return *answer;
            }
        }
        std::vector<std::uint8_t> response = FCard.Process(command);
        FLongestAnswer = std::max(FLongestAnswer, response.size());
        card::TCardResponse result;
        result.StatusWord =
            static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
        response.resize(response.size() - 2);
        result.Data = std::move(response);
        return result;
    }

    const std::vector<std::vector<std::uint8_t>>& Commands() const { return FCommands; }
    // The longest answer the card gave, its status word included.
    std::size_t LongestAnswer() const { return FLongestAnswer; }

private:
    std::size_t FLongestAnswer = 0;
    tachosim::TTachoCard& FCard;
    std::vector<std::vector<std::uint8_t>> FCommands;
};

} // namespace tal::testing
