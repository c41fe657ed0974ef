/*
 * Builds the English text of a status word in two layers. StatusWordText splits the word into SW1
 * and SW2, tries the exact values first and then the SW1 family, to which it appends the detail
 * that StatusDetailText finds for SW2. The details begin with a comma because they are made to
 * follow a main text.
 */
#include "card/StatusWordText.h"

#include "core/Text.h"

#include <cstdio>

namespace tal::card {

namespace {

std::string HexByte(std::uint8_t value) {
    return core::HexOfBytes(&value, 1);
}

struct TDetail {
    std::uint8_t Sw1;
    std::uint8_t Sw2;
    const char* Text;
};

// Searched from the top by the exact pair. A pair without a row still gets a text from the
// fallbacks in StatusDetailText, so rows are needed only where a specific wording exists.
constexpr TDetail Details[] = {
    {0x68, 0x81, ", logical channel not supported"},
    {0x68, 0x82, ", secure messaging not supported"},
    {0x69, 0x81, ", command incompatible with file structure"},
    {0x69, 0x82, ", security status not satisfied"},
    {0x69, 0x83, ", authentication method blocked"},
    {0x69, 0x84, ", referenced data invalidated"},
    {0x69, 0x85, ", conditions of use not satisfied"},
    {0x69, 0x86, ", command not allowed (no current EF)"},
    {0x69, 0x87, ", expected SM data objects missing"},
    {0x69, 0x88, ", SM data objects incorrect"},
    {0x6A, 0x80, ", infocrrect parameters in the data field"},
    {0x6A, 0x81, ", function not supported"},
    {0x6A, 0x82, ", file not found"},
    {0x6A, 0x83, ", record not found"},
    {0x6A, 0x84, ", not enough memory space in the file"},
    {0x6A, 0x85, ", Lc inconsistent with TLV structure"},
    {0x6A, 0x86, ", incorrect parameters P1-P2"},
    {0x6A, 0x87, ", Lc inconsistent with P1-P2"},
    {0x6A, 0x88, ", referenced data not found"},
    {0x65, 0x81, ", memory failure"},
    {0x63, 0x81, ", file filled up by the last write"},
    {0x62, 0x81, ", part of returned data may be corrupted"},
    {0x62, 0x82, ", end of file/ record reached before reading Le bytes"},
    {0x62, 0x83, ", selected file invalidated"},
    {0x62, 0x84, ", FCI not formatted according to 5.1.5"},
};

} // namespace

std::string StatusDetailText(std::uint8_t sw1, std::uint8_t sw2) {
    // Zero means that SW2 adds nothing, so 0x6A00 yields the family text alone.
    if (sw2 == 0) {
        return {};
    }
    for (const TDetail& detail : Details) {
        if (detail.Sw1 == sw1 && detail.Sw2 == sw2) {
            return detail.Text;
        }
    }
    // In 63Cx the low four bits of SW2 carry a counter from 0 to 15, shown as one hex digit:
    // 0x63C2 gives SW2 & 0xF0 = 0xC0 and the text ends in "counter value $2". The test on the high
    // four bits leaves other 63xx values to the line below.
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
        return ", counter value $" + std::string(1, "0123456789ABCDEF"[sw2 & 0x0F]);
    }
    return ", SW2=" + HexByte(sw2);
}

std::string StatusWordText(std::uint16_t statusWord) {
    const auto sw1 = static_cast<std::uint8_t>(statusWord >> 8);
    const auto sw2 = static_cast<std::uint8_t>(statusWord & 0xFF);
    const std::string detail = StatusDetailText(sw1, sw2);
    // These match the whole word, so they must come before the switch on SW1, which has no case
    // for their first bytes: 0x6700 is "Wrong length", while 0x6701 falls through both switches
    // and gives an empty text.
    switch (statusWord) {
    case 0x9000:
        return "Success";
    case 0x6700:
        return "Error:Wrong length";
    case 0x6B00:
        return "Error:Wrong parameter(s) P1-P2";
    case 0x6D00:
        return "Error:Instruction code not supported or invalid";
    case 0x6E00:
        return "Error:Class not supported";
    case 0x6F00:
        return "Error:No precise diagnosis";
    default:
        break;
    }
    // Here SW2 is either a detail or a number of its own. 0x6A82 becomes "Error:Wrong parameter(s)
    // P1-P2, file not found", whereas under 0x61 and 0x6C SW2 is a byte count and is printed
    // directly in place of the detail.
    switch (sw1) {
    case 0x61:
        return "Success:" + HexByte(sw2) + " bytes still available";
    case 0x62:
        return "Warning:State of non-volatile memory unchanged" + detail;
    case 0x63:
        return "Warning:State of non-volatile memory changed" + detail;
    case 0x64:
        return "Error:State of non-volatile memory unchanged" + detail;
    case 0x65:
        return "Error:State of non-volatile memory changed" + detail;
    case 0x66:
        return "Security message.";
    case 0x68:
        return "Error:Function in CLA not supported," + detail;
    case 0x69:
        return "Error:Command not allowed" + detail;
    case 0x6A:
        return "Error:Wrong parameter(s) P1-P2" + detail;
    case 0x6C:
        return "Error:Wrong length Le, should be $" + HexByte(sw2);
    default:
        return {};
    }
}

} // namespace tal::card
