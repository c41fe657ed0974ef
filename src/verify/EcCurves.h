// The curves a second-generation certificate may name, as the verifier's two crypto back-ends
// take them, and the one point encoding the regulation's certificates use. Internal to the
// verifier.
#pragma once

#include "tacho/Curves.h"

#include <cstdint>
#include <span>

namespace tal::verify::detail {

using tacho::CurveOfOid;
using tacho::TCurve;

// A certificate's point is uncompressed, 04 ‖ x ‖ y (BSI TR-03111's encoding, as the
// regulation's certificate profile asks). The libraries take compressed and hybrid encodings
// too, one more than the other, so the form is judged here, the same whichever library checks
// the point. On every curve here a coordinate is as long as the order.
inline bool IsUncompressedPoint(const TCurve& curve, std::span<const std::uint8_t> point) {
    return point.size() == 1 + 2 * static_cast<std::size_t>(curve.OrderBytes) && point[0] == 0x04;
}

} // namespace tal::verify::detail
