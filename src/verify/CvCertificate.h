// Second-generation tachograph certificates (Annex IC, Appendix 11, Part B, CSM_134-150): card-
// verifiable certificates, 7F21 { 7F4E body { 5F29 CPI, 42 CAR, 5F4C CHA, 7F49 { 06 curve,
// 86 point }, 5F20 CHR, 5F25 CEfD, 5F24 CExD }, 5F37 signature }, the signature an ECDSA r ‖ s
// over the body with its tag and length, by the issuer's key with the hash of its size. The
// elliptic-curve arithmetic on the NIST and Brainpool curves the regulation allows is OpenSSL's
// (EcKeys_openssl.cpp) or libgcrypt's (EcKeys_gcrypt.cpp, the Windows build's).
#pragma once

#include "verify/G1Certificate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tal::verify {

// Equipment types of a holder authorisation (the CHA's last byte).
inline constexpr std::uint8_t ChaEuropeanRoot = 0x0D;
inline constexpr std::uint8_t ChaMemberStateCa = 0x0E;
inline constexpr std::uint8_t ChaDriverCardSign = 0x11;
inline constexpr std::uint8_t ChaWorkshopCardSign = 0x12;

struct TCvCertificate {
    std::vector<std::uint8_t> SignedPart;    // the body with its tag and length
    std::vector<std::uint8_t> Signature;     // r ‖ s
    TKeyId AuthorityReference{};             // CAR
    std::vector<std::uint8_t> Authorisation; // CHA, 7 bytes
    std::vector<std::uint8_t> CurveOid;
    std::vector<std::uint8_t> PublicPoint;
    TKeyId HolderReference{}; // CHR
    std::uint8_t EquipmentType() const { return Authorisation.empty() ? 0 : Authorisation.back(); }
};

// Reads a certificate that fills the bytes exactly, DER lengths; nothing for anything else.
std::optional<TCvCertificate> ParseCvCertificate(std::span<const std::uint8_t> bytes);

// A public key on one of the allowed curves.
class TEcPublicKey {
public:
    // Nothing for a curve the regulation does not allow or a point not on it.
    static std::optional<TEcPublicKey> FromCertificate(const TCvCertificate& certificate);
    // Whether rs is this key's ECDSA signature (r ‖ s, each half as long as the curve's order)
    // of data hashed with the hash of the key's size.
    bool Verifies(std::span<const std::uint8_t> data, std::span<const std::uint8_t> rs) const;
    int OrderBytes() const { return FOrderBytes; }

private:
    struct TKey; // the library's key, defined where it is made
    TEcPublicKey() = default;
    std::shared_ptr<const TKey> FKey;
    int FOrderBytes = 0;
};

} // namespace tal::verify
