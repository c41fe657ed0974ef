// The elliptic curves a second-generation certificate may name (Annex IC, Appendix 11, CSM_48),
// with their object identifiers, the names OpenSSL and libgcrypt know them by, and the length of
// their order (a coordinate, and half an r ‖ s signature, are as long).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tal::tacho {

enum class TCurveId {
    cvNistP256,
    cvBrainpoolP256r1,
    cvNistP384,
    cvBrainpoolP384r1,
    cvBrainpoolP512r1,
    cvNistP521
};

struct TCurve {
    TCurveId Id;
    const char* ShortName;         // "p256", "brainpoolP256r1" …: as command lines take it
    const char* LibraryName;       // "prime256v1" …: the crypto libraries' name
    std::vector<std::uint8_t> Oid; // the DER content of the object identifier
    int OrderBytes;

    int SignatureBytes() const { return 2 * OrderBytes; }
};

// Every curve, in the order of the regulation's table.
std::span<const TCurve> AllCurves();
const TCurve& CurveOf(TCurveId id);
// Null for a curve the regulation does not allow.
const TCurve* CurveOfOid(std::span<const std::uint8_t> oid);
// By ShortName; null for another name.
const TCurve* CurveOfShortName(const std::string& name);

} // namespace tal::tacho
