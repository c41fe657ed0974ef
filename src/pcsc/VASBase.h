// Byte buffers, NUL-separated string lists ("multi-strings", as the PC/SC API lists readers and
// groups) and hexadecimal text (ATRs and masks as users type them).
#pragma once

#include "pcsc/PcscApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tal::pcsc {

// A heap block with a size and a capacity; the byte after the data is always 0, so the content
// can also be read as a C string. Growth is exact: the block grows only to the size asked.
class TBuffer {
public:
    TBuffer();
    virtual ~TBuffer() = default;
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;

    std::uint8_t* Data() { return FData.get(); }
    const std::uint8_t* Data() const { return FData.get(); }
    std::uint32_t Size() const { return FSize; }
    std::uint32_t Capacity() const { return FCapacity; }

    // Grows the block to exactly n + 1 bytes when it is too small; throws std::bad_alloc (buffer
    // unchanged) when the memory cannot be had or n is 2^31 or more.
    void SetSize(std::uint32_t n);
    // Grows the block, or shrinks it only to 0; a smaller non-zero n changes nothing.
    void SetCapacity(std::uint32_t n);
    // Throw core::Exception("Index out of bounds") unless 0 <= index < Size.
    std::uint8_t GetByte(std::int32_t index) const;
    void SetByte(std::int32_t index, std::uint8_t value);
    void Assign(const TBuffer& source);

private:
    void Reallocate(std::uint32_t capacity);
    void CheckIndex(std::int32_t index) const;

    std::uint32_t FCapacity = 0;
    std::uint32_t FSize = 0;
    std::unique_ptr<std::uint8_t[]> FData;
};

// A string list with an update bracket, the shape that MultiStringToStrings fills.
class TStrings {
public:
    virtual ~TStrings() = default;
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;
    virtual void Clear() = 0;
    virtual void Add(const std::string& item) = 0;
    virtual int Count() const = 0;
};

// A plain list in insertion order.
class TStringList : public TStrings {
public:
    void BeginUpdate() override { ++FUpdateCount; }
    void EndUpdate() override { --FUpdateCount; }
    void Clear() override { FItems.clear(); }
    void Add(const std::string& item) override { FItems.push_back(item); }
    int Count() const override { return static_cast<int>(FItems.size()); }
    const std::vector<std::string>& Items() const { return FItems; }
    int UpdateCount() const { return FUpdateCount; }

private:
    std::vector<std::string> FItems;
    int FUpdateCount = 0;
};

// 1 when either list is null or they differ, 0 when they hold the same strings in order.
int MultiStringsDiffer(const char* a, const char* b);
// Sets len to the size needed; writes the list only when buffer is given and len was enough.
void StringsToMultiString(const std::vector<std::string>& strings, char* buffer, DWORD& len);
// Replaces the list's content with the strings of p (none when p is null); returns the count.
int MultiStringToStrings(const char* p, TStrings& list);

// Two upper-case digits per byte, one blank between bytes.
std::string BytesToHex(const std::uint8_t* data, int count);
// Bytes a text being typed holds, or minus the 1-based position of the first foreign character.
int HexByteCount(const std::string& s);
// 0 for a well-formed (or empty) hex text, else the 1-based position of the fault in the
// trimmed text.
int CheckHexString(const std::string& s);
// False (b untouched) unless both characters are hex characters; X and x count as 0.
bool HexPairToByte(char c1, char c2, std::uint8_t& b);
// Bytes stored; 0 for an empty or malformed text; -maxCount when maxCount bytes were stored.
int HexToBytes(const std::string& s, std::uint8_t* buffer, int maxCount);
std::string InvertHexString(const std::string& s);
bool SameHexString(const std::string& a, const std::string& b);
std::string HexToMaskString(const std::string& s);
// Compares a and b under the mask; on success rest holds the bits of a the mask leaves free.
bool MaskedBytesMatch(const std::uint8_t* a, const std::uint8_t* mask, const std::uint8_t* b,
                      std::uint8_t* rest, int count);

// Leading and trailing blanks and control characters removed.
std::string TrimText(const std::string& s);

} // namespace tal::pcsc
