/*
 * Makes elliptic-curve keys through OpenSSL's EVP interface, signs with them and checks signatures
 * against a bare public point. EVP takes and gives ECDSA signatures in DER, while callers use
 * plain r ‖ s, so SignDigest unpacks DER and VerifyEcSignature packs it again. Both directions
 * pick their hash through HashForKeySize, which keeps Sign and VerifyEcSignature in agreement. A
 * failing signer throws std::runtime_error, whereas a failing check just returns false. The curve
 * look-ups pass on to the table in tal::tacho.
 */
#include "EcSigner.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace tachosim {

namespace {

// These deleters let unique_ptr free the OpenSSL objects on the early returns and throws below.
struct TContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct TKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TSigDeleter {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
using TContext = std::unique_ptr<EVP_PKEY_CTX, TContextDeleter>;
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TSig = std::unique_ptr<ECDSA_SIG, TSigDeleter>;

} // namespace

const TCurveInfo& CurveInfo(TCurve curve) {
    return tal::tacho::CurveOf(curve);
}

TCurve CurveByName(const std::string& name) {
    if (const TCurveInfo* curve = tal::tacho::CurveOfShortName(name)) {
        return curve->Id;
    }
    // The names are written out by hand, so a curve added to the table has to be added here too.
    throw std::invalid_argument("unknown curve '" + name +
                                "' (p256, brainpoolP256r1, p384, brainpoolP384r1, "
                                "brainpoolP512r1, p521)");
}

const TCurveInfo* CurveByOid(std::span<const std::uint8_t> oid) {
    return tal::tacho::CurveOfOid(oid);
}

std::vector<std::uint8_t> HashForKeySize(int orderBytes, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> digest;
    if (orderBytes <= 32) {
        digest.resize(SHA256_DIGEST_LENGTH);
        SHA256(data.data(), data.size(), digest.data());
    } else if (orderBytes <= 48) {
        digest.resize(SHA384_DIGEST_LENGTH);
        SHA384(data.data(), data.size(), digest.data());
    } else {
        // Orders longer than 48 bytes end here: 64 for brainpoolP512r1 and 66 for P-521.
        digest.resize(SHA512_DIGEST_LENGTH);
        SHA512(data.data(), data.size(), digest.data());
    }
    return digest;
}

// Defined here because the header only forward-declares evp_pkey_st and so needs no OpenSSL
// include.
void TEcSigner::TKeyDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

TEcSigner::TEcSigner(TCurve curve) : FCurve(curve) {
    FKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", Info().LibraryName));
    if (!FKey) {
        throw std::runtime_error(std::string("cannot generate a key on ") + Info().ShortName);
    }
}

TEcSigner::~TEcSigner() = default;

std::vector<std::uint8_t> TEcSigner::SignDigest(std::span<const std::uint8_t> digest) const {
    TContext context(EVP_PKEY_CTX_new(FKey.get(), nullptr));
    std::size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        throw std::runtime_error("ECDSA signing failed");
    }
    std::vector<std::uint8_t> der(length);
    // The first call, with a null buffer, gave only an upper bound. This one sets length to the
    // bytes written, which can be fewer because DER integers vary in size; the decoding below must
    // use length, not der.size().
    if (EVP_PKEY_sign(context.get(), der.data(), &length, digest.data(), digest.size()) != 1) {
        throw std::runtime_error("ECDSA signing failed");
    }
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
    const unsigned char* cursor = der.data();
    TSig signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!signature) {
        throw std::runtime_error("ECDSA signature unreadable");
    }
    const int half = Info().OrderBytes;
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(2 * half));
    // BN_bn2binpad fills up with zeros on the left, so a P-256 r of only 31 bytes still takes 32
    // and s starts at byte 32. It returns -1 when the number does not fit.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), plain.data(), half) != half ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), plain.data() + half, half) != half) {
        throw std::runtime_error("ECDSA signature too long");
    }
    return plain;
}

std::vector<std::uint8_t> TEcSigner::PublicPoint() const {
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(FKey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) !=
        1) {
        throw std::runtime_error("cannot read the public point");
    }
    std::vector<std::uint8_t> point(length);
    if (EVP_PKEY_get_octet_string_param(FKey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &length) != 1) {
        throw std::runtime_error("cannot read the public point");
    }
    point.resize(length);
    return point;
}

bool VerifyEcSignature(const TCurveInfo& curve, std::span<const std::uint8_t> publicPoint,
                       std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature) {
    const auto half = static_cast<std::size_t>(curve.OrderBytes);
    // The exact size is checked first because both halves are read below without further checks.
    if (signature.size() != 2 * half || publicPoint.empty()) {
        return false;
    }
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> builder(OSSL_PARAM_BLD_new(),
                                                                       OSSL_PARAM_BLD_free);
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                        curve.LibraryName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                         publicPoint.size()) != 1) {
        return false;
    }
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(
        OSSL_PARAM_BLD_to_param(builder.get()), OSSL_PARAM_free);
    TContext fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    // A point that OpenSSL cannot decode on this curve is refused here.
    if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
        EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return false;
    }
    TKey key(raw);
    TSig ecdsa(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    // Once ECDSA_SIG_set0 succeeds, the signature owns r and s; until then they must be freed by
    // hand. BN_free accepts null.
    if (!ecdsa || r == nullptr || s == nullptr || ECDSA_SIG_set0(ecdsa.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, hence the owner with OPENSSL_free below.
    const int derLength = i2d_ECDSA_SIG(ecdsa.get(), &der);
    if (derLength <= 0) {
        return false;
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    const std::vector<std::uint8_t> digest = HashForKeySize(curve.OrderBytes, data);
    TContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // EVP_PKEY_verify gives 0 for a mismatch and may give a negative value for an error, so only 1
    // counts as valid.
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength), digest.data(),
                           digest.size()) == 1;
}

} // namespace tachosim
