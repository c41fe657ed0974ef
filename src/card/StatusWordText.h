// English texts of ISO/IEC 7816-4 status words (SW1 SW2), as the card component reports them.
#pragma once

#include <cstdint>
#include <string>

namespace tal::card {

// The main text, with its detail where the status word family has one; empty when unknown.
std::string StatusWordText(std::uint16_t statusWord);
// ", …" detail for SW2 under SW1; empty when SW2 is 0.
std::string StatusDetailText(std::uint8_t sw1, std::uint8_t sw2);

} // namespace tal::card
