// Card-verifiable certificates of the smart tachograph's PKI: made for the emulator's test PKI
// (root, MSCA_Card, Card_Sign and Card_MA) and read back by tests and tools.
#pragma once

#include "EcSigner.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tachosim {

using TReference = std::array<std::uint8_t, 8>;

// Equipment types of the certificate holder authorisation.
inline constexpr std::uint8_t ChaDriverCardMA = 0x01;
inline constexpr std::uint8_t ChaWorkshopCardMA = 0x02;
inline constexpr std::uint8_t ChaEuropeanRoot = 0x0D;
inline constexpr std::uint8_t ChaMemberStateCA = 0x0E;
inline constexpr std::uint8_t ChaDriverCardSign = 0x11;
inline constexpr std::uint8_t ChaWorkshopCardSign = 0x12;

struct TCvCertificateBody {
    TReference AuthorityReference{}; // CAR
    std::uint8_t EquipmentType = 0;  // the last byte of the CHA
    TCurve Curve = TCurve::cvNistP256;
    std::vector<std::uint8_t> PublicPoint;
    TReference HolderReference{};    // CHR
    std::uint32_t EffectiveDate = 0; // seconds since 1970
    std::uint32_t ExpirationDate = 0;
};

// The whole certificate (7F21), its body signed by the authority's key.
std::vector<std::uint8_t> MakeCvCertificate(const TCvCertificateBody& body,
                                            const TEcSigner& authority);

struct TParsedCvCertificate {
    std::vector<std::uint8_t> SignedPart; // the body with its tag and length
    std::vector<std::uint8_t> Signature;
    TReference AuthorityReference{};
    std::vector<std::uint8_t> Authorisation;
    const TCurveInfo* Curve = nullptr;
    std::vector<std::uint8_t> PublicPoint;
    TReference HolderReference{};
};

// Reads a certificate that fills the bytes exactly; nullopt for anything malformed.
std::optional<TParsedCvCertificate> ParseCvCertificate(std::span<const std::uint8_t> bytes);

} // namespace tachosim
