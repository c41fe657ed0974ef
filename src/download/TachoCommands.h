// The commands of a tachograph card download (Annex IC, Appendix 2): SELECT, READ BINARY (by
// offset, by short EF identifier, with the odd instruction), PERFORM HASH OF FILE, PSO: COMPUTE
// DIGITAL SIGNATURE, and UPDATE BINARY, which tells the card it was downloaded. Each answers the
// card's status word and data as they came; the caller decides what a status word other than
// 9000 means.
#pragma once

#include "card/CardChannel.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tal::download {

inline constexpr std::uint8_t TachographAid[] = {0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F};
inline constexpr std::uint8_t TachographG2Aid[] = {0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54};

// The most a short READ BINARY answers (Le 00); the odd instruction's data object takes three
// bytes of it.
inline constexpr int MaxReadLength = 256;
inline constexpr int MaxOddReadLength = 253;
// The most an extended READ BINARY answers (Le 00 00), for a card that takes extended fields.
inline constexpr int MaxExtendedReadLength = 65536;
// How much a READ BINARY asks for, so that its answer (data, the odd instruction's data object
// around it, the status word) fits in one block of the link: on T=1 a longer answer is chained
// over two blocks, which costs a real reader more than the few more commands shorter reads take.
struct TReadSizes {
    int Even = MaxReadLength;
    int Odd = MaxOddReadLength;
};
// The largest answer one T=1 block carries (the usual IFSD).
inline constexpr int T1LargestAnswer = 254;
constexpr TReadSizes ReadSizesFor(int largestAnswer) {
    return {largestAnswer - 2 < MaxReadLength ? largestAnswer - 2 : MaxReadLength,
            largestAnswer - 5 < MaxOddReadLength ? largestAnswer - 5 : MaxOddReadLength};
}

// The largest offset READ BINARY with an even instruction can name.
inline constexpr std::uint32_t MaxEvenReadOffset = 0x7FFF;

struct TCommandResult {
    std::uint16_t StatusWord = 0;
    std::vector<std::uint8_t> Data;
    bool Ok() const { return StatusWord == 0x9000; }
};

class TTachoCommands {
public:
    explicit TTachoCommands(card::ICardChannel& channel) : FChannel(channel) {}

    TCommandResult SelectApplication(std::span<const std::uint8_t> aid);
    TCommandResult SelectFile(std::uint16_t fileId);
    // count 1 to 65536 bytes at offset 0 to 7FFF of the current EF; more than 256 is asked for
    // with an extended Le, which only a card that announces extended length takes.
    TCommandResult ReadBinary(std::uint32_t offset, int count);
    // Selects the EF with the short identifier (1 to 30) and reads from offset 0 to 255; count
    // as for ReadBinary.
    TCommandResult ReadBinaryShortId(std::uint8_t shortId, std::uint8_t offset, int count);
    // count 1 to 253 bytes at any offset of the current EF; the data object around the answer
    // is taken off (a malformed one answers status 6F00 with no data).
    TCommandResult ReadBinaryOdd(std::uint32_t offset, int count);
    // Writes 1 to 255 bytes at offset 0 to 7FFF of the current EF.
    TCommandResult UpdateBinary(std::uint32_t offset, std::span<const std::uint8_t> data);
    TCommandResult PerformHashOfFile();
    // Le is the signature's length, 0 when it is not known (the card then answers it whole).
    TCommandResult ComputeDigitalSignature(int expectedLength);

    int CommandsSent() const { return FCommandsSent; }

private:
    TCommandResult Send(std::vector<std::uint8_t> command);

    card::ICardChannel& FChannel;
    int FCommandsSent = 0;
};

} // namespace tal::download
