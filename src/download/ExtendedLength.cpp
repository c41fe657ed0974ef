#include "download/ExtendedLength.h"

#include "core/Text.h"
#include "tacho/BerTlv.h"

#include <algorithm>
#include <exception>

namespace tal::download {

namespace {

// The historical bytes of an ATR (ISO/IEC 7816-3 §8.2): after TS, T0 and the interface bytes
// that T0 and each TDi announce; nothing for an ATR too short for what it announces.
std::optional<std::span<const std::uint8_t>> HistoricalBytes(std::span<const std::uint8_t> atr) {
    if (atr.size() < 2) {
        return std::nullopt;
    }
    const std::size_t count = atr[1] & 0x0F;
    std::size_t at = 2;
    std::uint8_t indicator = atr[1];
    for (;;) {
        const int interfaceBytes = ((indicator & 0x10) != 0) + ((indicator & 0x20) != 0) +
                                   ((indicator & 0x40) != 0) + ((indicator & 0x80) != 0);
        const bool more = (indicator & 0x80) != 0;
        at += static_cast<std::size_t>(interfaceBytes);
        if (at > atr.size()) {
            return std::nullopt;
        }
        if (!more) {
            break;
        }
        indicator = atr[at - 1]; // TDi, the last of this group
    }
    if (atr.size() - at < count) {
        return std::nullopt;
    }
    return atr.subspan(at, count);
}

constexpr std::size_t MaxExtendedAnswer = MaxExtendedReadLength + 2;

} // namespace

bool AtrAnnouncesExtendedLength(std::span<const std::uint8_t> atr) {
    const auto historical = HistoricalBytes(atr);
    if (!historical || historical->empty()) {
        return false;
    }
    // Category 80: compact-TLV objects to the end; 00: the same, then a 3-byte status.
    std::span<const std::uint8_t> objects;
    if ((*historical)[0] == 0x80) {
        objects = historical->subspan(1);
    } else if ((*historical)[0] == 0x00 && historical->size() >= 4) {
        objects = historical->subspan(1, historical->size() - 4);
    } else {
        return false;
    }
    while (!objects.empty()) {
        const std::size_t length = objects[0] & 0x0F;
        const std::uint8_t tag = objects[0] >> 4;
        if (objects.size() - 1 < length) {
            return false;
        }
        // Card capabilities: software functions, data coding, then the third byte.
        if (tag == 0x7 && length >= 3) {
            return (objects[3] & 0x40) != 0;
        }
        objects = objects.subspan(1 + length);
    }
    return false;
}

std::optional<TExtendedLengthInfo> ParseExtendedLengthInfo(std::span<const std::uint8_t> content) {
    const auto value = tacho::FindTlvValue(content, 0x7F66);
    const auto integers = value ? tacho::ReadTlvs(*value) : std::nullopt;
    if (!integers || integers->size() < 2) {
        return std::nullopt;
    }
    std::size_t numbers[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
        const tacho::TTlv& integer = (*integers)[i];
        if (integer.Tag != 0x02 || integer.Value.empty() || integer.Value.size() > 3) {
            return std::nullopt;
        }
        for (const std::uint8_t byte : integer.Value) {
            numbers[i] = numbers[i] << 8 | byte;
        }
    }
    return TExtendedLengthInfo{numbers[0], numbers[1]};
}

TReadSizes ExtendedReadSizes(const TExtendedLengthInfo& info, TReadSizes shortSizes) {
    const std::size_t answer = std::min(info.MaxResponse, MaxExtendedAnswer);
    if (answer <= MaxReadLength + 2) {
        return shortSizes;
    }
    shortSizes.Even = static_cast<int>(answer - 2);
    return shortSizes;
}

TReadSizes ChooseReadSizes(std::span<const std::uint8_t> atr, TReadSizes shortSizes,
                           TTachoCommands& commands,
                           const std::function<void(const std::string&)>& log) {
    if (!AtrAnnouncesExtendedLength(atr)) {
        return shortSizes;
    }
    // Asked for everything EF ATR/INFO holds (an extended Le of 0000): the first extended
    // command, which the reader must carry for the card to be read so.
    std::optional<TExtendedLengthInfo> info;
    try {
        const TCommandResult read =
            commands.ReadBinaryShortId(EfAtrInfoShortId, 0, MaxExtendedReadLength);
        info = read.Ok() ? ParseExtendedLengthInfo(read.Data) : std::nullopt;
        if (!read.Ok()) {
            log("Longueur étendue annoncée, EF ATR/INFO illisible (" +
                core::HexWord(read.StatusWord) + ") : lecture par 256 octets au plus");
            return shortSizes;
        }
    } catch (const std::exception& e) {
        log(std::string("Longueur étendue refusée par le lecteur : ") + e.what());
        return shortSizes;
    }
    if (!info) {
        log("Longueur étendue annoncée sans ses limites (DO 7F66) : lecture par 256 octets au plus");
        return shortSizes;
    }
    const TReadSizes sizes = ExtendedReadSizes(*info, shortSizes);
    log("Longueur étendue : réponses de " + std::to_string(info->MaxResponse) +
        " octets au plus, lecture par " + std::to_string(sizes.Even) + " octets");
    return sizes;
}

} // namespace tal::download
