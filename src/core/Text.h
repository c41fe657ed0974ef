// Small text helpers that every folder needs: ASCII letter case folding and comparison (names of
// readers, users, headers and verbs compare that way), and bytes as hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tal::core {

std::string LowerAscii(std::string text);
std::string UpperAscii(std::string text);
// Below, equal to or above zero as a sorts before, with or after b, ASCII letters folded.
int CompareTextNoCase(std::string_view a, std::string_view b);
bool SameTextNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

enum class THexLetters { hlUpper, hlLower };
// Two hex digits a byte, `separator` between bytes unless it is '\0'.
std::string HexOfBytes(const std::uint8_t* data, std::size_t count,
                       THexLetters letters = THexLetters::hlUpper, char separator = '\0');
// Four upper-case hex digits: file identifiers and status words as the log writes them.
std::string HexWord(std::uint16_t value);

} // namespace tal::core
