/*
 * Builds an RSA public key from a raw modulus and exponent, then uses it through OpenSSL for a
 * bare public-key operation or a SHA-1 signature check. Creation is the gate: failures there give
 * no key, so the other methods use FKey without testing it. Failures inside OpenSSL come back as
 * nullopt or false, with no reason given.
 */
#include "verify/RsaKeys.h"

#include "verify/OpenSslHandles.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace tal::verify {

namespace {

using namespace detail;

// Reads the bytes as an unsigned big-endian number: 01 00 01 gives 65537, and an empty span gives
// zero.
TBigNum Number(std::span<const std::uint8_t> bytes) {
    return TBigNum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

} // namespace

struct TRsaPublicKey::TKey {
    TEvpKey Key;
};

std::optional<TRsaPublicKey> TRsaPublicKey::FromComponents(std::span<const std::uint8_t> modulus,
                                                           std::span<const std::uint8_t> exponent) {
    const TBigNum n = Number(modulus);
    const TBigNum e = Number(exponent);
    const TParamBuild build(OSSL_PARAM_BLD_new());
    // The null tests come first because BN_is_zero reads through its pointer. The zero tests also
    // turn away empty input. The builder refers to n and e until the parameters are made, so both
    // must outlive it.
    if (!n || !e || !build || BN_is_zero(n.get()) || BN_is_zero(e.get()) ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return std::nullopt;
    }
    EVP_PKEY* key = PublicKeyFromParameters("RSA", *build);
    if (key == nullptr) {
        return std::nullopt;
    }
    TRsaPublicKey made;
    made.FKey = std::make_shared<const TKey>(TKey{TEvpKey(key)});
    return made;
}

std::size_t TRsaPublicKey::ModulusBytes() const {
    return static_cast<std::size_t>(EVP_PKEY_get_size(FKey->Key.get()));
}

std::optional<std::vector<std::uint8_t>>
TRsaPublicKey::PublicOperation(std::span<const std::uint8_t> block) const {
    if (block.size() != ModulusBytes()) {
        return std::nullopt;
    }
    const TKeyContext context(EVP_PKEY_CTX_new(FKey->Key.get(), nullptr));
    std::vector<std::uint8_t> out(ModulusBytes());
    std::size_t length = out.size();
    // Without padding the result is the whole block raised to the exponent modulo n; checking any
    // padding inside it is left to the caller.
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), out.data(), &length, block.data(), block.size()) !=
            1) {
        return std::nullopt; // a block at or above the modulus among others
    }
    // Leading zero bytes of the result are dropped by some versions: put them back.
    out.resize(length);
    // With a 128-byte modulus and a length of 125, three zeros go in front.
    out.insert(out.begin(), ModulusBytes() - length, 0);
    return out;
}

bool TRsaPublicKey::VerifySha1Signature(std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t> signature) const {
    const TDigestContext context(EVP_MD_CTX_new());
    // Compared with 1 because OpenSSL can report errors as negative values, which would convert to
    // true. With no padding chosen, RSA keys use PKCS#1 v1.5.
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha1(), nullptr, FKey->Key.get()) ==
               1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

std::array<std::uint8_t, Sha1Bytes> Sha1Digest(std::span<const std::uint8_t> data) {
    // SHA1 writes SHA_DIGEST_LENGTH bytes whatever the array's size.
    static_assert(Sha1Bytes == SHA_DIGEST_LENGTH);
    std::array<std::uint8_t, Sha1Bytes> digest{};
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

} // namespace tal::verify
