// How long a real card and reader take to exchange one command, so that a download's time on
// the emulator says what it would be with a real card: a cost per command (the card's processing
// and the reader's turnaround), per byte on the wire both ways (the link's speed), per extra T=1
// block when an answer is longer than the reader's IFSD (a 256-byte read answers 258 bytes,
// which takes two blocks over an IFSD of 254) or a command longer than the card's IFSC, and per
// signature the card computes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tachosim {

struct TCardPace {
    std::chrono::microseconds PerCommand{0};
    std::chrono::microseconds PerByte{0};
    std::chrono::microseconds PerExtraBlock{0};
    std::chrono::microseconds PerSignature{0};
    // The largest block's information field each way; 0: no chaining (T=0, or a model without
    // blocks).
    std::size_t Ifsd = 0;
    std::size_t Ifsc = 0;

    bool Any() const {
        return PerCommand.count() > 0 || PerByte.count() > 0 || PerExtraBlock.count() > 0 ||
               PerSignature.count() > 0;
    }
    // The time of one exchange: the command's bytes, the answer's (data and status word).
    std::chrono::microseconds Exchange(std::size_t commandBytes, std::size_t answerBytes,
                                       bool signature) const;
};

// A card at a real pace on a TPDU reader at 300 kbit/s (TA1 = 96): 4 ms a command, 40 us a byte,
// 1.5 ms an extra block, 50 ms a signature, IFSD and IFSC 254.
TCardPace RealCardPace();

// "real", or the figures "COMMAND_US,BYTE_US,BLOCK_US,SIGNATURE_US,IFSD"; throws
// std::invalid_argument otherwise.
TCardPace ParseCardPace(const std::string& text);

} // namespace tachosim
