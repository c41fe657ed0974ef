#include "pcsc/TAtr.h"

#include "pcsc/VASBase.h"

#include <algorithm>
#include <cstring>

namespace tal::pcsc {

namespace {

// One more than an ATR may hold, so that a text of exactly 32 bytes can be told from a longer one.
constexpr int ParseLimit = TAtr::MaxLength + 1;

} // namespace

void TAtr::Clear() {
    FHex.clear();
    FMaskHex.clear();
    FLength = 0;
    FMaskLength = 0;
}

void TAtr::CopyFrom(const TAtr& source) {
    if (&source == this) {
        return;
    }
    FBytes = source.FBytes;
    FLength = source.FLength;
    FMask = source.FMask;
    FMaskLength = source.FMaskLength;
    FHex = source.FHex;
    FMaskHex = source.FMaskHex;
}

void TAtr::SetBytes(const std::uint8_t* bytes, int count) {
    // ISO 7816-3 allows at most 32 bytes after TS, and the service may report 33: the value keeps
    // the first 32 rather than writing past its storage.
    count = std::clamp(count, 0, MaxLength);
    if (count != FLength) {
        FMaskLength = 0;
        FMaskHex.clear();
    }
    FLength = count;
    if (count > 0) {
        std::memmove(FBytes.data(), bytes, static_cast<std::size_t>(count));
    }
    FHex = BytesToHex(FBytes.data(), FLength);
}

void TAtr::SetFromReaderState(const SCARD_READERSTATE& state) {
    SetBytes(state.rgbAtr, static_cast<int>(std::min<DWORD>(state.cbAtr, sizeof state.rgbAtr)));
}

void TAtr::SetHex(const std::string& value) {
    if (CheckHexString(value) != 0) {
        return;
    }
    std::array<std::uint8_t, ParseLimit> parsed{};
    const int count = HexToBytes(value, parsed.data(), ParseLimit);
    if (count < 0) {
        return; // more than 32 bytes
    }
    std::copy_n(parsed.begin(), MaxLength, FBytes.begin());
    FLength = count;
    const std::string derivedMask = HexToMaskString(value);
    if (!SameHexString(derivedMask, FMaskHex)) {
        SetMaskHex(derivedMask);
    }
    FHex = value;
}

void TAtr::SetMaskHex(const std::string& value) {
    if (CheckHexString(value) != 0) {
        return;
    }
    std::array<std::uint8_t, ParseLimit> parsed{};
    const int count = HexToBytes(value, parsed.data(), ParseLimit);
    std::copy_n(parsed.begin(), MaxLength, FMask.begin());
    // A mask of more than 32 bytes gets a length no ATR has, so it matches nothing.
    FMaskLength = count < 0 ? ParseLimit : count;
    FMaskHex = value;
}

bool TAtr::Matches(const TAtr& candidate, TAtr* wildcards) const {
    if (candidate.FLength != FLength || !MaskComplete()) {
        return false;
    }
    std::array<std::uint8_t, MaxLength> rest{};
    if (!MaskedBytesMatch(candidate.FBytes.data(), FMask.data(), FBytes.data(), rest.data(),
                          FLength)) {
        return false;
    }
    if (wildcards != nullptr) {
        wildcards->SetBytes(rest.data(), FLength);
    }
    return true;
}

} // namespace tal::pcsc
