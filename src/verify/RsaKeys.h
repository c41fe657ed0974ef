// The RSA arithmetic of first-generation tachograph security: a public key made from a
// certificate's modulus and exponent, the raw public operation that ISO/IEC 9796-2 recovery
// needs, the check of a card's RSASSA-PKCS1-v1_5 / SHA-1 signature, and SHA-1 itself. Done by
// OpenSSL (RsaKeys_openssl.cpp) or by libgcrypt (RsaKeys_gcrypt.cpp, the Windows build's).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tal::verify {

class TRsaPublicKey {
public:
    // Nothing for a zero modulus or exponent, or one the library does not take as a key.
    static std::optional<TRsaPublicKey> FromComponents(std::span<const std::uint8_t> modulus,
                                                       std::span<const std::uint8_t> exponent);
    // The bytes of block^e mod n, as long as the modulus; nothing when the block does not fit
    // the key (as long as the modulus, and below it).
    std::optional<std::vector<std::uint8_t>>
    PublicOperation(std::span<const std::uint8_t> block) const;
    // Whether signature is the key's RSASSA-PKCS1-v1_5 signature of SHA-1(data).
    bool VerifySha1Signature(std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> signature) const;
    std::size_t ModulusBytes() const;

private:
    struct TKey; // the library's key, defined where it is made
    TRsaPublicKey() = default;
    std::shared_ptr<const TKey> FKey;
};

inline constexpr std::size_t Sha1Bytes = 20;
std::array<std::uint8_t, Sha1Bytes> Sha1Digest(std::span<const std::uint8_t> data);

} // namespace tal::verify
