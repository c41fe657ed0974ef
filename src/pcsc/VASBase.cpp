/*
 * Holds the byte buffer and the text helpers under the PC/SC layer: a growing TBuffer, conversion
 * between string lists and multi-strings, and hex text with don't-care digits. TBuffer allocates
 * one byte beyond its capacity, so a zero can follow the last byte at every size. CheckHexString
 * and HexToBytes share one scanner and so accept the same grammar. ATR patterns rest on these
 * helpers: HexToMaskString derives a mask from the pattern's text, and MaskedBytesMatch applies it
 * to the bytes.
 */
#include "pcsc/VASBase.h"

#include "core/Text.h"

#include "core/Exception.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tal::pcsc {

namespace {

constexpr std::uint32_t MaxBufferSize = 0x7FFFFFFFu;

// X stands for a don't-care digit: it passes as hex here, counts as 0 in HexValue and becomes a 0
// in a mask.
bool IsHexChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == 'X' ||
           c == 'x';
}

bool IsDigitOrLetterDigit(char c) {
    return IsHexChar(c) && c != 'X' && c != 'x';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

bool IsSeparator(char c) {
    return c == ',' || c == '|';
}

bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// The shared scanner of CheckHexString and HexToBytes: walks the grammar, handing each pair to
// onPair, which returns false to stop early. Returns 0, or the fault position (1-based).
template <typename TOnPair> int ScanHexText(const std::string& trimmed, TOnPair onPair) {
    if (trimmed.empty()) {
        return 0;
    }
    // The two blanks let a pair be read at the last position without running past the end: 3B6
    // faults at 3 instead.
    const std::string text = trimmed + "  ";
    const std::size_t length = text.size();
    std::size_t p = 1; // 1-based, as the grammar is stated
    bool afterPair = false;
    auto at = [&text](std::size_t position) { return text[position - 1]; };
    while (p <= length - 1) {
        if (!afterPair) {
            if (!IsHexChar(at(p)) || !IsHexChar(at(p + 1))) {
                return static_cast<int>(p);
            }
            if (!onPair(at(p), at(p + 1))) {
                return 0;
            }
            p += 2;
            afterPair = true;
        } else {
            // A separator is optional and at most one is taken, so 3B65, 3B 65 and 3B,65 all pass
            // while 3B,,65 faults at 4.
            if (IsSeparator(at(p))) {
                ++p;
            }
            afterPair = false;
        }
        while (p <= length - 1 && at(p) == ' ') {
            ++p;
        }
    }
    // Text that ends in a separator still owes a pair: 3B, leaves p at 5 and returns 4, the place
    // where that pair would begin.
    return afterPair ? 0 : static_cast<int>(p - 1);
}

std::string MapHexDigits(const std::string& s, char (*mapDigit)(char)) {
    std::string result = s;
    for (char& c : result) {
        if (c == 'X' || c == 'x') {
            c = '0';
        } else if (IsDigitOrLetterDigit(c)) {
            c = mapDigit(c);
        }
    }
    return result;
}

// Value of a character when two texts are compared; characters outside the grammar compare by
// themselves so that they never equal a hex digit.
int CompareValue(char c) {
    return IsHexChar(c) ? HexValue(c) : 256 + static_cast<unsigned char>(c);
}

std::size_t SkipSeparators(const std::string& s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || IsSeparator(s[i]))) {
        ++i;
    }
    return i;
}

} // namespace

TBuffer::TBuffer() {
    SetCapacity(0);
}

// The new block is filled before it replaces the old, so a failed allocation leaves the buffer
// untouched. FSize is not adjusted here; the callers do that.
void TBuffer::Reallocate(std::uint32_t capacity) {
    if (capacity > MaxBufferSize - 1) {
        throw std::bad_alloc();
    }
    auto block = std::make_unique<std::uint8_t[]>(std::size_t{capacity} + 1);
    if (FData) {
        std::memcpy(block.get(), FData.get(), std::min(FSize, capacity));
    }
    FData = std::move(block);
    FCapacity = capacity;
}

void TBuffer::SetSize(std::uint32_t n) {
    // A block that already holds n bytes and the terminator is kept, so a response buffer
    // filled to its capacity is reused instead of reallocated on every exchange.
    if (n > FCapacity || !FData) {
        Reallocate(n);
    }
    FSize = n;
    FData[n] = 0;
}

// A request from 1 up to the present capacity is ignored, so the block grows or, for 0, is
// emptied, but never shrinks partway.
void TBuffer::SetCapacity(std::uint32_t n) {
    if (n > FCapacity || n == 0 || !FData) {
        Reallocate(n);
        // Only an empty buffer may be shrunk to 0; anything else would leave size > capacity.
        if (FSize > FCapacity) {
            FSize = FCapacity;
        }
    }
    FData[FSize] = 0;
}

void TBuffer::CheckIndex(std::int32_t index) const {
    if (index < 0 || static_cast<std::uint32_t>(index) >= FSize) {
        throw core::Exception("Index out of bounds");
    }
}

std::uint8_t TBuffer::GetByte(std::int32_t index) const {
    CheckIndex(index);
    return FData[static_cast<std::size_t>(index)];
}

void TBuffer::SetByte(std::int32_t index, std::uint8_t value) {
    CheckIndex(index);
    FData[static_cast<std::size_t>(index)] = value;
}

void TBuffer::Assign(const TBuffer& source) {
    if (&source == this) {
        return;
    }
    SetCapacity(source.Capacity());
    SetSize(source.Size());
    std::memcpy(FData.get(), source.Data(), source.Size());
}

// Returns 0 for equal lists and 1 otherwise, even for two null pointers. Both texts must end with
// an empty entry, which is what stops the walk.
int MultiStringsDiffer(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return 1;
    }
    for (;;) {
        const std::size_t lengthA = std::strlen(a);
        const std::size_t lengthB = std::strlen(b);
        if (lengthA != lengthB || std::memcmp(a, b, lengthA) != 0) {
            return 1;
        }
        if (lengthA == 0) {
            return 0;
        }
        a += lengthA + 1;
        b += lengthB + 1;
    }
}

// len goes in as the room in buffer and comes back as the size needed, also when nothing was
// written. AB and C need 1 + 3 + 2 = 6 bytes, an empty list 1.
void StringsToMultiString(const std::vector<std::string>& strings, char* buffer, DWORD& len) {
    std::size_t needed = 1;
    for (const std::string& item : strings) {
        needed += item.size() + 1;
    }
    if (buffer != nullptr && needed <= len) {
        char* out = buffer;
        for (const std::string& item : strings) {
            std::memcpy(out, item.data(), item.size());
            out += item.size();
            *out++ = '\0';
        }
        *out = '\0';
    }
    len = static_cast<DWORD>(needed);
}

int MultiStringToStrings(const char* p, TStrings& list) {
    struct UpdateBracket {
        TStrings& strings;
        explicit UpdateBracket(TStrings& s) : strings(s) { strings.BeginUpdate(); }
        ~UpdateBracket() { strings.EndUpdate(); }
        UpdateBracket(const UpdateBracket&) = delete;
        UpdateBracket& operator=(const UpdateBracket&) = delete;
    } bracket(list);
    list.Clear();
    if (p != nullptr) {
        while (*p != '\0') {
            const std::size_t length = std::strlen(p);
            list.Add(std::string(p, length));
            p += length + 1;
        }
    }
    // The list's own count: one that ignores duplicates gives fewer than were read.
    return list.Count();
}

std::string BytesToHex(const std::uint8_t* data, int count) {
    return core::HexOfBytes(data, static_cast<std::size_t>(std::max(count, 0)),
                            core::THexLetters::hlUpper, ' ');
}

// Counts digits without checking how they pair up: 3B 6 gives 3 / 2 = 1, and a foreign character
// gives its negated 1-based position.
int HexByteCount(const std::string& s) {
    int hexChars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (IsHexChar(c)) {
            ++hexChars;
        } else if (c != ' ' && !IsSeparator(c)) {
            return -static_cast<int>(i + 1);
        }
    }
    return hexChars / 2;
}

std::string TrimText(const std::string& s) {
    std::size_t first = 0;
    std::size_t last = s.size();
    while (first < last && IsBlankOrControl(s[first])) {
        ++first;
    }
    while (last > first && IsBlankOrControl(s[last - 1])) {
        --last;
    }
    return s.substr(first, last - first);
}

int CheckHexString(const std::string& s) {
    return ScanHexText(TrimText(s), [](char, char) { return true; });
}

bool HexPairToByte(char c1, char c2, std::uint8_t& b) {
    if (!IsHexChar(c1) || !IsHexChar(c2)) {
        return false;
    }
    b = static_cast<std::uint8_t>(HexValue(c1) * 16 + HexValue(c2));
    return true;
}

// A full buffer returns -maxCount even when the text ends exactly there, so callers offer one byte
// more than they accept; TAtr offers 33 for 32. After a fault the result is 0, though earlier
// pairs are already in buffer.
int HexToBytes(const std::string& s, std::uint8_t* buffer, int maxCount) {
    if (maxCount <= 0) {
        return 0;
    }
    int stored = 0;
    const int fault = ScanHexText(TrimText(s), [&](char c1, char c2) {
        HexPairToByte(c1, c2, buffer[stored]);
        ++stored;
        return stored < maxCount;
    });
    if (stored == maxCount) {
        return -maxCount;
    }
    if (fault != 0) {
        return 0;
    }
    return stored;
}

std::string InvertHexString(const std::string& s) {
    return MapHexDigits(s, [](char c) { return "FEDCBA9876543210"[HexValue(c)]; });
}

std::string HexToMaskString(const std::string& s) {
    return MapHexDigits(s, [](char) { return 'F'; });
}

// Compares digit by digit, ignoring grouping and letter case, and X equals 0: 3b,6X is the same as
// 3B60. Blank text equals nothing, not even other blank text.
bool SameHexString(const std::string& a, const std::string& b) {
    const std::string left = TrimText(a);
    const std::string right = TrimText(b);
    if (left.empty() || right.empty()) {
        return false;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (CompareValue(left[i]) != CompareValue(right[j])) {
            return false;
        }
        i = SkipSeparators(left, i + 1);
        j = SkipSeparators(right, j + 1);
    }
    return i == left.size() && j == right.size();
}

// a and b must agree where mask has ones; rest receives the other bits of a. With a 0x65, mask
// 0xF0 and b 0x60 they match and rest is 0x05. After false, rest is filled only up to the
// mismatch.
bool MaskedBytesMatch(const std::uint8_t* a, const std::uint8_t* mask, const std::uint8_t* b,
                      std::uint8_t* rest, int count) {
    for (int i = 0; i < count; ++i) {
        if ((a[i] & mask[i]) != (b[i] & mask[i])) {
            return false;
        }
        rest[i] = static_cast<std::uint8_t>(a[i] & ~mask[i]);
    }
    return true;
}

} // namespace tal::pcsc
