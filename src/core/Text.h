// Small text helpers that every folder needs: ASCII letter case folding and comparison (names of
// readers, users, headers and verbs compare that way), bytes as hex digits, and UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// The length of the well-formed UTF-8 sequence at text[at] (1 for ASCII); 0 when none starts
// there (a stray continuation byte, an overlong form, a surrogate, a sequence cut short).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);
bool IsUtf8(std::string_view text);
// A name as UTF-8: as it stands when it is UTF-8, else read as ISO-8859-1 (a file system's
// name in a legacy code page), so that two different names never read the same.
std::string NameAsUtf8(std::string_view name);

// The text without the blanks given at either end.
std::string Trimmed(std::string_view text, std::string_view blanks = " \t");
// A fixed-width field of a card file (width bytes at offset): the spaces and control bytes
// around it taken off (a name's code-page byte among them); empty when the bytes are too few.
std::string TrimmedField(std::span<const std::uint8_t> bytes, std::size_t offset,
                         std::size_t width);

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 kept as it is and
// bytes that are not UTF-8 replaced by U+FFFD, so that no text can break the JSON around it.
std::string JsonString(const std::string& text);

} // namespace tal::core
