/*
 * Does RSA public-key work through OpenSSL's EVP interface. FromComponents turns big-endian
 * modulus and exponent bytes into one EVP_PKEY, and the other methods work on that key:
 * PublicOperation for the bare power, VerifySha1Signature for a whole signature check. Each
 * operation makes its own context, freed on return.
 */
#include "verify/RsaKeys.h"

#include "verify/OpenSslHandles.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace tal::verify {

namespace {

using namespace detail;

TBigNum Number(std::span<const std::uint8_t> bytes) {
    return TBigNum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

} // namespace

void TRsaPublicKey::TDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

std::optional<TRsaPublicKey> TRsaPublicKey::FromComponents(std::span<const std::uint8_t> modulus,
                                                           std::span<const std::uint8_t> exponent) {
    const TBigNum n = Number(modulus);
    const TBigNum e = Number(exponent);
    const TParamBuild build(OSSL_PARAM_BLD_new());
    // BN_bin2bn makes zero of empty input as well as of all-zero bytes, so the zero tests refuse
    // both.
    if (!n || !e || !build || BN_is_zero(n.get()) || BN_is_zero(e.get()) ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return std::nullopt;
    }
    // The builder holds only pointers to n and e until this call turns it into parameters, so both
    // numbers must still be alive here.
    EVP_PKEY* key = PublicKeyFromParameters("RSA", *build);
    if (key == nullptr) {
        return std::nullopt;
    }
    TRsaPublicKey made;
    // Takes ownership of the key: copies of the object share it, and the last one to go frees it
    // through TDeleter.
    made.FKey = std::shared_ptr<evp_pkey_st>(key, TDeleter{});
    return made;
}

std::size_t TRsaPublicKey::ModulusBytes() const {
    return static_cast<std::size_t>(EVP_PKEY_get_size(FKey.get()));
}

std::optional<std::vector<std::uint8_t>>
TRsaPublicKey::PublicOperation(std::span<const std::uint8_t> block) const {
    if (block.size() != ModulusBytes()) {
        return std::nullopt;
    }
    const TKeyContext context(EVP_PKEY_CTX_new(FKey.get(), nullptr));
    std::vector<std::uint8_t> out(ModulusBytes());
    std::size_t length = out.size();
    // With no padding, verify-recover gives the bare block^e mod n and checks no format; that is
    // left to the caller.
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), out.data(), &length, block.data(), block.size()) !=
            1) {
        return std::nullopt; // a block at or above the modulus among others
    }
    // Leading zero bytes of the result are dropped by some versions: put them back.
    out.resize(length);
    // With a 128-byte modulus and a returned length of 127, one zero goes in front, so every byte
    // keeps its fixed position.
    out.insert(out.begin(), ModulusBytes() - length, 0);
    return out;
}

bool TRsaPublicKey::VerifySha1Signature(std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t> signature) const {
    const TDigestContext context(EVP_MD_CTX_new());
    // No padding is set because PKCS#1 v1.5 is OpenSSL's default for RSA keys. A failed setup
    // gives false just as a wrong signature does.
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha1(), nullptr, FKey.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

} // namespace tal::verify
