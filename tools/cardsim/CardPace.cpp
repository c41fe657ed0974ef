/*
 * Computes how long a card exchange should take from a handful of cost figures, and obtains those
 * figures either from a built-in set or from a comma-separated text. The functions only calculate:
 * nothing here waits, so applying the time is up to the caller.
 */
#include "CardPace.h"

#include <sstream>
#include <stdexcept>
#include <vector>

namespace tachosim {

namespace {

// Blocks past the first that a T=1 exchange of this many information bytes takes.
std::size_t ExtraBlocks(std::size_t bytes, std::size_t largest) {
    // A largest size of zero means no chaining and also keeps the division below from dividing by
    // zero.
    if (largest == 0 || bytes <= largest) {
        return 0;
    }
    // Rounds up to whole blocks, then drops the first: with 254, 258 bytes give 511 / 254 - 1 = 1,
    // and 508 bytes still give 1.
    return (bytes + largest - 1) / largest - 1;
}

} // namespace

std::chrono::microseconds TCardPace::Exchange(std::size_t commandBytes, std::size_t answerBytes,
                                              bool signature) const {
    const auto blocks = ExtraBlocks(commandBytes, Ifsc) + ExtraBlocks(answerBytes, Ifsd);
    // At the real pace, a 5-byte command with a 258-byte answer takes 4000 + 263 * 40 + 1500 =
    // 16020 us.
    std::chrono::microseconds total = PerCommand +
                                      PerByte * static_cast<long>(commandBytes + answerBytes) +
                                      PerExtraBlock * static_cast<long>(blocks);
    if (signature) {
        total += PerSignature;
    }
    return total;
}

TCardPace RealCardPace() {
    TCardPace pace;
    pace.PerCommand = std::chrono::microseconds(4000);
    pace.PerByte = std::chrono::microseconds(40);
    pace.PerExtraBlock = std::chrono::microseconds(1500);
    pace.PerSignature = std::chrono::microseconds(50000);
    pace.Ifsd = 254;
    pace.Ifsc = 254;
    return pace;
}

TCardPace ParseCardPace(const std::string& text) {
    if (text == "real") {
        return RealCardPace();
    }
    std::vector<long> figures;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        try {
            std::size_t used = 0;
            const long value = std::stol(item, &used);
            // std::stol stops at the first character it cannot use, so "40us" would pass as 40
            // without the comparison of lengths.
            if (used != item.size() || value < 0) {
                throw std::invalid_argument(item);
            }
            figures.push_back(value);
        } catch (const std::exception&) {
            // Emptying the list makes the count check below fail, even when five good figures came
            // before the bad one.
            figures.clear();
            break;
        }
    }
    if (figures.size() != 5) {
        throw std::invalid_argument("--pace takes real or COMMAND_US,BYTE_US,BLOCK_US,"
                                    "SIGNATURE_US,IFSD, not '" + text + "'");
    }
    TCardPace pace;
    pace.PerCommand = std::chrono::microseconds(figures[0]);
    pace.PerByte = std::chrono::microseconds(figures[1]);
    pace.PerExtraBlock = std::chrono::microseconds(figures[2]);
    pace.PerSignature = std::chrono::microseconds(figures[3]);
    pace.Ifsd = static_cast<std::size_t>(figures[4]);
    pace.Ifsc = pace.Ifsd;
    return pace;
}

} // namespace tachosim
