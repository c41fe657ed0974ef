/*
 * Builds elliptic-curve public keys from certificates and checks ECDSA signatures with OpenSSL.
 * Curve name and encoded point go through a parameter list into a key, which is checked before the
 * object is handed out. Verification hashes the data, rewraps the raw r and s halves in the DER
 * form OpenSSL expects, and compares them against the digest. The stored order length fixes the
 * signature's size and the choice of hash.
 */
#include "verify/CvCertificate.h"

#include "verify/EcCurves.h"
#include "verify/OpenSslHandles.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>

namespace tal::verify {

namespace {

using namespace detail;
using TSignature = std::unique_ptr<ECDSA_SIG, TFree<ECDSA_SIG, ECDSA_SIG_free>>;

} // namespace

struct TEcPublicKey::TKey {
    TEvpKey Key;
};

std::optional<TEcPublicKey> TEcPublicKey::FromCertificate(const TCvCertificate& certificate) {
    const TCurve* curve = CurveOfOid(certificate.CurveOid);
    if (curve == nullptr || !IsUncompressedPoint(*curve, certificate.PublicPoint)) {
        return std::nullopt;
    }
    const TParamBuild build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->LibraryName, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                         certificate.PublicPoint.data(),
                                         certificate.PublicPoint.size()) != 1) {
        return std::nullopt;
    }
    EVP_PKEY* key = PublicKeyFromParameters("EC", *build);
    if (key == nullptr) {
        return std::nullopt;
    }
    TEcPublicKey made;
    // From here the shared holder owns the raw key, so the early return below releases it; key
    // stays usable because made lives to the end of the function.
    made.FKey = std::make_shared<const TKey>(TKey{TEvpKey(key)});
    made.FOrderBytes = curve->OrderBytes;
    // A point that is not on the curve is refused here, not when a signature is checked.
    const TKeyContext check(EVP_PKEY_CTX_new(key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return std::nullopt;
    }
    return made;
}

bool TEcPublicKey::Verifies(std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> rs) const {
    const auto half = static_cast<std::size_t>(FOrderBytes);
    // This test comes first because the two conversions below read exactly half bytes each; an
    // order of 48 bytes asks for 96.
    if (rs.size() != 2 * half) {
        return false;
    }
    // CSM_50: SHA-256 for 256-bit keys, SHA-384 for 384-bit, SHA-512 above.
    const EVP_MD* hash = FOrderBytes <= 32   ? EVP_sha256()
                         : FOrderBytes <= 48 ? EVP_sha384()
                                             : EVP_sha512();
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &digestLength, hash, nullptr) != 1) {
        return false;
    }
    TSignature signature(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr);
    // On success ECDSA_SIG_set0 takes ownership of r and s, and they must not be freed afterwards.
    // On the failing path they still belong to this function, and BN_free accepts null if one was
    // not made.
    if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
    // with OPENSSL_free once the check is done.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
    if (derLength <= 0) {
        return false;
    }
    const TKeyContext context(EVP_PKEY_CTX_new(FKey->Key.get(), nullptr));
    // EVP_PKEY_verify takes the digest, not the data, and returns 1 for a match; 0 and negative
    // values both count as a failed check.
    const bool good = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                      EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength),
                                      digest.data(), digestLength) == 1;
    OPENSSL_free(der);
    return good;
}

} // namespace tal::verify
