/*
 * Keeps one constant table of curves and searches it by id, object identifier or short name. The
 * references, pointers and span handed out lead into that static table, so callers need not copy
 * or free them.
 */
#include "tacho/Curves.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tal::tacho {

namespace {

// Built on the first call, so it is ready even for other static initialisers. The array size must
// match the rows: a spare element would have a null ShortName, which CurveOfShortName would
// compare with.
const std::array<TCurve, 6>& Table() {
    static const std::array<TCurve, 6> curves = {{
        {TCurveId::cvNistP256, "p256", "prime256v1",
         {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32},
        {TCurveId::cvBrainpoolP256r1, "brainpoolP256r1", "brainpoolP256r1",
         {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 32},
        {TCurveId::cvNistP384, "p384", "secp384r1", {0x2B, 0x81, 0x04, 0x00, 0x22}, 48},
        {TCurveId::cvBrainpoolP384r1, "brainpoolP384r1", "brainpoolP384r1",
         {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, 48},
        {TCurveId::cvBrainpoolP512r1, "brainpoolP512r1", "brainpoolP512r1",
         {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, 64},
        {TCurveId::cvNistP521, "p521", "secp521r1", {0x2B, 0x81, 0x04, 0x00, 0x23}, 66},
    }};
    return curves;
}

} // namespace

std::span<const TCurve> AllCurves() {
    return Table();
}

const TCurve& CurveOf(TCurveId id) {
    for (const TCurve& curve : Table()) {
        if (curve.Id == id) {
            return curve;
        }
    }
    // Reached when an enumerator has no row, so a new TCurveId needs one in the table.
    throw std::logic_error("unknown curve");
}

const TCurve* CurveOfOid(std::span<const std::uint8_t> oid) {
    const auto found = std::find_if(Table().begin(), Table().end(), [oid](const TCurve& curve) {
        // The four-iterator form compares lengths too, so a mere prefix does not match.
        return std::equal(curve.Oid.begin(), curve.Oid.end(), oid.begin(), oid.end());
    });
    return found == Table().end() ? nullptr : &*found;
}

const TCurve* CurveOfShortName(const std::string& name) {
    // Compares the text exactly, including case: "p256" is found, while the library name
    // "prime256v1" gives null.
    const auto found = std::find_if(Table().begin(), Table().end(),
                                    [&name](const TCurve& curve) { return name == curve.ShortName; });
    return found == Table().end() ? nullptr : &*found;
}

} // namespace tal::tacho
