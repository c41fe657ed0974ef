/*
 * Handles text byte by byte: ASCII case folding and comparison, hex output, UTF-8 checks, JSON
 * quoting and trimming. Folded underlies CompareTextNoCase, which the equality and prefix tests go
 * through, so these agree on what counts as equal. Utf8SequenceAt is the one judge of well-formed
 * UTF-8: IsUtf8 steps through a text with it, NameAsUtf8 converts only what IsUtf8 refuses, and
 * JsonString uses it to choose between copying and replacing. The functions share no state.
 */
#include "core/Text.h"

#include <algorithm>

namespace tal::core {

namespace {

// Touches only A to Z, so bytes of UTF-8 sequences pass unchanged and the locale plays no part.
char Folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

} // namespace

std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), Folded);
    return text;
}

std::string UpperAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return text;
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
        const auto left = static_cast<unsigned char>(Folded(a[i]));
        const auto right = static_cast<unsigned char>(Folded(b[i]));
        if (left != right) {
            return left < right ? -1 : 1;
        }
    }
    // One text is the start of the other here: the shorter sorts first, so "ab" comes before
    // "ABC".
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
    return CompareTextNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextNoCase(text.substr(0, prefix.size()), prefix);
}

std::string HexOfBytes(const std::uint8_t* data, std::size_t count, THexLetters letters,
                       char separator) {
    const char* digits = letters == THexLetters::hlUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    // An upper bound: two digits and a separator for each byte.
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && separator != '\0') {
            text += separator;
        }
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::string HexWord(std::uint16_t value) {
    // High byte first whatever the machine's byte order: 0x6A82 gives "6A82".
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value & 0xFF)};
    return HexOfBytes(bytes, sizeof bytes);
}

// The caller must keep at below text.size(), because the first byte is read before any length
// check.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // 0xC0 and 0xC1 could start only overlong forms and 0xF5 upwards lies past U+10FFFF; these,
    // like continuation bytes, leave length at 0.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
    }
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Length is at least 2 here, so a second byte exists. Some first bytes narrow its range: ED A0
    // 80 would decode to U+D800, F4 90 80 80 to U+110000.
    const unsigned second = byte(at + 1);
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90)) {
        return 0; // overlong, a surrogate, or past U+10FFFF
    }
    return length;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string NameAsUtf8(std::string_view name) {
    if (IsUtf8(name)) {
        return std::string(name);
    }
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // The top two bits go into the first byte and the low six into the second: 0xE9
            // becomes C3 A9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00" + HexOfBytes(&c, 1, THexLetters::hlLower);
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied; anything else becomes U+FFFD.
        if (const std::size_t length = Utf8SequenceAt(text, i); length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a well-formed sequence starting right after the bad
            // byte is still found.
            ++i;
        }
    }
    return out + "\"";
}

std::string Trimmed(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-blank exists, so the second search succeeds too: in " ab " first is 1 and last is 2,
    // giving a length of 2.
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string TrimmedField(std::span<const std::uint8_t> bytes, std::size_t offset,
                         std::size_t width) {
    if (bytes.size() < offset + width) {
        return {};
    }
    std::size_t first = offset;
    std::size_t last = offset + width;
    // Bytes are unsigned, so those from 0x80 up are kept. In a field of blanks alone first reaches
    // last and the result is empty.
    while (first < last && bytes[first] <= 32) {
        ++first;
    }
    while (last > first && bytes[last - 1] <= 32) {
        --last;
    }
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                       bytes.begin() + static_cast<std::ptrdiff_t>(last));
}

} // namespace tal::core
