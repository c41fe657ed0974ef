#include "verify/CvCertificate.h"

#include "verify/OpenSslHandles.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

namespace tal::verify {

namespace {

struct TCurve {
    std::vector<std::uint8_t> Oid;
    const char* Group;
    int OrderBytes;
};

// CSM_48, Table 1.
const std::array<TCurve, 6>& Curves() {
    static const std::array<TCurve, 6> curves = {{
        {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "prime256v1", 32},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1", 32},
        {{0x2B, 0x81, 0x04, 0x00, 0x22}, "secp384r1", 48},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "brainpoolP384r1", 48},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "brainpoolP512r1", 64},
        {{0x2B, 0x81, 0x04, 0x00, 0x23}, "secp521r1", 66},
    }};
    return curves;
}

// One BER-TLV of DER length: the tag (one or two bytes), the value; nothing when it does not fit.
struct TTlv {
    std::uint16_t Tag = 0;
    std::span<const std::uint8_t> Value;
    std::span<const std::uint8_t> Whole;
};

std::optional<TTlv> ReadTlv(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    if (bytes.empty()) {
        return std::nullopt;
    }
    TTlv tlv;
    tlv.Tag = bytes[at++];
    if ((tlv.Tag & 0x1F) == 0x1F) {
        if (at >= bytes.size()) {
            return std::nullopt;
        }
        tlv.Tag = static_cast<std::uint16_t>((tlv.Tag << 8) | bytes[at++]);
    }
    if (at >= bytes.size()) {
        return std::nullopt;
    }
    std::size_t length = bytes[at++];
    if (length == 0x81 || length == 0x82) {
        const std::size_t count = length - 0x80;
        if (bytes.size() - at < count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | bytes[at++];
        }
    } else if (length > 0x7F) {
        return std::nullopt;
    }
    if (bytes.size() - at < length) {
        return std::nullopt;
    }
    tlv.Value = bytes.subspan(at, length);
    tlv.Whole = bytes.first(at + length);
    return tlv;
}

// The TLVs of a constructed value, in order; nothing when they do not fill it.
std::optional<std::vector<TTlv>> Children(std::span<const std::uint8_t> value) {
    std::vector<TTlv> children;
    while (!value.empty()) {
        const std::optional<TTlv> child = ReadTlv(value);
        if (!child) {
            return std::nullopt;
        }
        children.push_back(*child);
        value = value.subspan(child->Whole.size());
    }
    return children;
}

const TTlv* Find(const std::vector<TTlv>& tlvs, std::uint16_t tag) {
    const auto found =
        std::find_if(tlvs.begin(), tlvs.end(), [tag](const TTlv& t) { return t.Tag == tag; });
    return found == tlvs.end() ? nullptr : &*found;
}

std::optional<TKeyId> Reference(const TTlv* tlv) {
    if (tlv == nullptr || tlv->Value.size() != 8) {
        return std::nullopt;
    }
    TKeyId id{};
    std::copy(tlv->Value.begin(), tlv->Value.end(), id.begin());
    return id;
}

using namespace detail;
using TSignature = std::unique_ptr<ECDSA_SIG, TFree<ECDSA_SIG, ECDSA_SIG_free>>;

} // namespace

std::optional<TCvCertificate> ParseCvCertificate(std::span<const std::uint8_t> bytes) {
    const std::optional<TTlv> whole = ReadTlv(bytes);
    if (!whole || whole->Tag != 0x7F21 || whole->Whole.size() != bytes.size()) {
        return std::nullopt;
    }
    const auto parts = Children(whole->Value);
    if (!parts || parts->size() != 2 || (*parts)[0].Tag != 0x7F4E || (*parts)[1].Tag != 0x5F37) {
        return std::nullopt;
    }
    const auto fields = Children((*parts)[0].Value);
    if (!fields) {
        return std::nullopt;
    }
    const TTlv* key = Find(*fields, 0x7F49);
    const TTlv* authorisation = Find(*fields, 0x5F4C);
    const std::optional<TKeyId> authority = Reference(Find(*fields, 0x42));
    const std::optional<TKeyId> holder = Reference(Find(*fields, 0x5F20));
    if (key == nullptr || authorisation == nullptr || authorisation->Value.size() != 7 ||
        !authority || !holder) {
        return std::nullopt;
    }
    const auto keyParts = Children(key->Value);
    const TTlv* oid = keyParts ? Find(*keyParts, 0x06) : nullptr;
    const TTlv* point = keyParts ? Find(*keyParts, 0x86) : nullptr;
    if (oid == nullptr || point == nullptr) {
        return std::nullopt;
    }
    TCvCertificate certificate;
    certificate.SignedPart.assign((*parts)[0].Whole.begin(), (*parts)[0].Whole.end());
    certificate.Signature.assign((*parts)[1].Value.begin(), (*parts)[1].Value.end());
    certificate.AuthorityReference = *authority;
    certificate.Authorisation.assign(authorisation->Value.begin(), authorisation->Value.end());
    certificate.CurveOid.assign(oid->Value.begin(), oid->Value.end());
    certificate.PublicPoint.assign(point->Value.begin(), point->Value.end());
    certificate.HolderReference = *holder;
    return certificate;
}

void TEcPublicKey::TDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

std::optional<TEcPublicKey> TEcPublicKey::FromCertificate(const TCvCertificate& certificate) {
    const auto& curves = Curves();
    const auto curve = std::find_if(curves.begin(), curves.end(),
                                    [&](const TCurve& c) { return c.Oid == certificate.CurveOid; });
    if (curve == curves.end()) {
        return std::nullopt;
    }
    const TParamBuild build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->Group, 0) !=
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
    made.FKey = std::shared_ptr<evp_pkey_st>(key, TDeleter{});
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
    if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
    if (derLength <= 0) {
        return false;
    }
    const TKeyContext context(EVP_PKEY_CTX_new(FKey.get(), nullptr));
    const bool good = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                      EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength),
                                      digest.data(), digestLength) == 1;
    OPENSSL_free(der);
    return good;
}

} // namespace tal::verify
