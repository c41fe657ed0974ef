// Reading a card in large pieces: a card that announces extended Lc/Le fields (ISO/IEC 7816-4)
// in its ATR's card capabilities, and the largest answer it gives in EF ATR/INFO's extended
// length information (DO 7F66), is read with extended READ BINARY commands — a few hundred
// bytes to kilobytes an exchange instead of at most 256. Whether the reader carries such
// commands is learnt from the first one: a reader or card that refuses it leaves the download
// with short reads.
#pragma once

#include "download/TachoCommands.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tal::download {

// The short EF identifier of EF ATR/INFO (2F01) in the master file.
inline constexpr std::uint8_t EfAtrInfoShortId = 29;

// Whether the ATR's historical bytes (category 00 or 80, compact-TLV) hold card capabilities
// whose third byte has the bit "extended Lc and Le fields" (0x40). A malformed ATR announces
// nothing.
bool AtrAnnouncesExtendedLength(std::span<const std::uint8_t> atr);

struct TExtendedLengthInfo {
    std::size_t MaxCommand = 0;  // bytes of a command APDU
    std::size_t MaxResponse = 0; // bytes of a response APDU, the status word included
};

// The extended length information DO 7F66 among the data objects of EF ATR/INFO: two or more
// INTEGERs (02), the largest command and the largest response. Nothing when it is missing or
// malformed.
std::optional<TExtendedLengthInfo> ParseExtendedLengthInfo(std::span<const std::uint8_t> content);

// The read sizes for a card whose answers may hold info.MaxResponse bytes: even reads as long
// as an answer may be (its status word left out), up to the largest READ BINARY's 65 536
// bytes; the odd instruction stays short. The short sizes when the card's answers are no
// longer than a short read's.
TReadSizes ExtendedReadSizes(const TExtendedLengthInfo& info, TReadSizes shortSizes);

// The read sizes for the card connected: shortSizes, unless its ATR announces extended length,
// EF ATR/INFO read with an extended command says how long its answers may be, and the exchange
// went through. log receives what was decided.
TReadSizes ChooseReadSizes(std::span<const std::uint8_t> atr, TReadSizes shortSizes,
                           TTachoCommands& commands,
                           const std::function<void(const std::string&)>& log);

} // namespace tal::download
