// First-generation tachograph certificates (Annex IC, Appendix 11, Part A, CSM_016-019): a
// 194-byte certificate is an ISO/IEC 9796-2 signature with partial message recovery (SHA-1) by
// the issuing authority's RSA key over a 164-byte content, the part that did not fit in the
// signature after it, and the issuer's key identifier last. The European root public key comes
// as a 144-byte file: its identifier, modulus and exponent.
#pragma once

#include "verify/RsaKeys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tal::verify {

using TKeyId = std::array<std::uint8_t, 8>;

inline constexpr std::size_t G1CertificateBytes = 194;
inline constexpr std::size_t G1RootKeyFileBytes = 144;

// What a certificate certifies, recovered from it.
struct TG1Certificate {
    std::uint8_t ProfileIdentifier = 0;          // CPI
    TKeyId AuthorityReference{};                 // CAR: the issuer's key identifier
    std::array<std::uint8_t, 7> Authorization{}; // CHA: the tachograph AID and equipment type
    std::uint32_t EndOfValidity = 0;             // EOV, seconds since 1970; FFFFFFFF: none
    TKeyId HolderReference{};                    // CHR: the holder's key identifier
    std::vector<std::uint8_t> Modulus;           // 128 bytes
    std::vector<std::uint8_t> Exponent;          // 8 bytes
};

// The issuer's key identifier as the certificate names it (its last 8 bytes); nothing for a
// certificate of another length.
std::optional<TKeyId> IssuerOf(std::span<const std::uint8_t> certificate);

// Opens a certificate with its issuer's public key; nothing, with the reason in words, when it
// is not one that key signed (the recovered block's frame, the hash, or the issuer named).
std::optional<TG1Certificate> OpenG1Certificate(std::span<const std::uint8_t> certificate,
                                                const TRsaPublicKey& issuer, const TKeyId& issuerId,
                                                std::string& reason);

// A root public key file: nothing for another length or a key OpenSSL does not take.
struct TG1RootKey {
    TKeyId Id{};
    TRsaPublicKey Key;
};
std::optional<TG1RootKey> ReadG1RootKey(std::span<const std::uint8_t> file);

// "FD 45 43 20 00 FF FF 01"
std::string KeyIdText(const TKeyId& id);

} // namespace tal::verify
