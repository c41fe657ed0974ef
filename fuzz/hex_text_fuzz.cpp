// Feeds arbitrary text to the hex parsers and the ATR setters and checks that their results
// agree with each other; any out-of-bounds access is caught by the sanitizers.
#include "pcsc/TAtr.h"
#include "pcsc/VASBase.h"

#include <array>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tal::pcsc;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int fault = CheckHexString(text);

    std::array<std::uint8_t, 40> bytes{};
    const int maxCount = size > 0 ? data[0] % 36 : 0;
    const int stored = HexToBytes(text, bytes.data(), maxCount);
    if (stored > maxCount || stored < -maxCount) {
        std::abort();
    }
    // A well-formed text never parses to 0 bytes unless it is blank or the limit is 0.
    if (fault == 0 && stored == 0 && maxCount > 0 && !TrimText(text).empty()) {
        std::abort();
    }
    if (HexByteCount(text) > static_cast<int>(size)) {
        std::abort();
    }
    if (InvertHexString(text).size() != size || HexToMaskString(text).size() != size) {
        std::abort();
    }
    if (fault == 0 && !TrimText(text).empty() && !SameHexString(text, text)) {
        std::abort();
    }

    TAtr atr;
    atr.SetHex(text);
    atr.SetMaskHex(text);
    if (atr.Length() < 0 || atr.Length() > TAtr::MaxLength) {
        std::abort();
    }
    TAtr candidate;
    candidate.SetBytes(data, static_cast<int>(size));
    TAtr wildcards;
    atr.Matches(candidate, &wildcards);
    return 0;
}
