// The elliptic curves a second-generation certificate may name (CSM_48, Table 1), by their
// object identifier, with the name both OpenSSL and libgcrypt know them by. Internal to the
// verifier.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tal::verify::detail {

struct TCurve {
    std::vector<std::uint8_t> Oid;
    const char* Name;
    int OrderBytes;
};

// Null for a curve the regulation does not allow.
inline const TCurve* CurveOfOid(std::span<const std::uint8_t> oid) {
    static const std::array<TCurve, 6> curves = {{
        {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "prime256v1", 32},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1", 32},
        {{0x2B, 0x81, 0x04, 0x00, 0x22}, "secp384r1", 48},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "brainpoolP384r1", 48},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "brainpoolP512r1", 64},
        {{0x2B, 0x81, 0x04, 0x00, 0x23}, "secp521r1", 66},
    }};
    const auto found = std::find_if(curves.begin(), curves.end(), [oid](const TCurve& curve) {
        return std::equal(curve.Oid.begin(), curve.Oid.end(), oid.begin(), oid.end());
    });
    return found == curves.end() ? nullptr : &*found;
}

// A certificate's point is uncompressed, 04 ‖ x ‖ y (BSI TR-03111's encoding, as the
// regulation's certificate profile asks). The libraries take compressed and hybrid encodings
// too, one more than the other, so the form is judged here, the same whichever library checks
// the point. On every curve here a coordinate is as long as the order.
inline bool IsUncompressedPoint(const TCurve& curve, std::span<const std::uint8_t> point) {
    return point.size() == 1 + 2 * static_cast<std::size_t>(curve.OrderBytes) && point[0] == 0x04;
}

} // namespace tal::verify::detail
