// The RSA arithmetic of first-generation tachograph security, done by OpenSSL: a public key made
// from a certificate's modulus and exponent, the raw public operation that ISO/IEC 9796-2
// recovery needs, and the check of a card's RSASSA-PKCS1-v1_5 / SHA-1 signature.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct evp_pkey_st;

namespace tal::verify {

class TRsaPublicKey {
public:
    // Nothing for a modulus or exponent OpenSSL does not take as a key.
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
    struct TDeleter {
        void operator()(evp_pkey_st* key) const;
    };
    TRsaPublicKey() = default;
    std::shared_ptr<evp_pkey_st> FKey;
};

} // namespace tal::verify
