// One Answer To Reset with the mask of the bits that matter. As a value it records what the
// smart-card service reports for a reader; as a pattern (with don't-care positions) it says
// which cards a component waits for, and Matches compares the two.
#pragma once

#include "pcsc/PcscApi.h"

#include <array>
#include <cstdint>
#include <string>

namespace tal::pcsc {

class TAtr {
public:
    static constexpr int MaxLength = 32;

    TAtr() { Clear(); }
    virtual ~TAtr() = default;
    TAtr(const TAtr&) = delete;
    TAtr& operator=(const TAtr&) = delete;

    void Clear();
    void CopyFrom(const TAtr& source);
    // Takes count bytes (the first 32 of a longer ATR; see the source); a change of length drops
    // the mask.
    void SetBytes(const std::uint8_t* bytes, int count);
    void SetFromReaderState(const SCARD_READERSTATE& state);

    const std::string& Hex() const { return FHex; }
    // Ignored when the text is malformed or holds more than 32 bytes.
    void SetHex(const std::string& value);
    const std::string& MaskHex() const { return FMaskHex; }
    void SetMaskHex(const std::string& value);

    int Length() const { return FLength; }
    const std::uint8_t* Bytes() const { return FBytes.data(); }
    bool MaskComplete() const { return FMaskLength == FLength; }
    // Self is the pattern; on success wildcards (when given) receives the candidate's bits at the
    // don't-care positions.
    bool Matches(const TAtr& candidate, TAtr* wildcards = nullptr) const;

private:
    std::array<std::uint8_t, MaxLength> FBytes{};
    std::int32_t FLength = 0;
    std::int32_t FMaskLength = 0;
    std::array<std::uint8_t, MaxLength> FMask{};
    std::string FHex;
    std::string FMaskHex;
};

} // namespace tal::pcsc
