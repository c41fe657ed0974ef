// The card's signing key: RSA-1024, RSASSA-PKCS1-v1_5 over a SHA-1 digest, as a first-generation
// tachograph card signs a hashed file. The key is made fresh for each emulator run unless one is
// loaded from a PEM file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace tachosim {

using TSha1Digest = std::array<std::uint8_t, 20>;

TSha1Digest Sha1(std::span<const std::uint8_t> data);

class TCardSigner {
public:
    // A new random 1024-bit key with exponent 65537.
    TCardSigner();
    // A private key read from a PEM file; throws std::runtime_error.
    explicit TCardSigner(const std::string& privateKeyPemPath);
    ~TCardSigner();
    TCardSigner(const TCardSigner&) = delete;
    TCardSigner& operator=(const TCardSigner&) = delete;

    // The 128-byte signature of a SHA-1 digest.
    std::vector<std::uint8_t> Sign(const TSha1Digest& digest) const;
    // block^d mod n of a 128-byte block below the modulus: the signature primitive of
    // ISO/IEC 9796-2, with which an authority signs a certificate.
    std::vector<std::uint8_t> PrivateOperation(std::span<const std::uint8_t> block) const;
    std::string PublicKeyPem() const;
    // Modulus (128 bytes) and public exponent (8 bytes), big-endian, as a certificate holds them.
    std::vector<std::uint8_t> Modulus() const;
    std::vector<std::uint8_t> PublicExponent() const;

private:
    struct TKeyDeleter {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, TKeyDeleter> FKey;
};

// Checks a 128-byte signature against data with a PEM public key; for tests and tools.
bool VerifySignature(const std::string& publicKeyPem, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> signature);

} // namespace tachosim
