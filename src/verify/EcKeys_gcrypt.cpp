/*
 * Builds elliptic-curve public keys from certificates and checks ECDSA signatures with libgcrypt.
 * A key is made once, with its curve, encoding and point checked, and then shared read-only by the
 * copies of the object. Verification relies on those checks and on the order length stored beside
 * the key, which fixes both the signature's size and the hash.
 */
#include "verify/CvCertificate.h"

#include "verify/EcCurves.h"
#include "verify/GcryptHandles.h"

#include <array>

namespace tal::verify {

using namespace detail;

struct TEcPublicKey::TKey {
    TSexp Key;
};

std::optional<TEcPublicKey> TEcPublicKey::FromCertificate(const TCvCertificate& certificate) {
    const TCurve* curve = CurveOfOid(certificate.CurveOid);
    if (curve == nullptr || !IsUncompressedPoint(*curve, certificate.PublicPoint)) {
        return std::nullopt;
    }
    EnsureGcryptReady();
    // The %b directive reads two arguments, an int length and then a pointer, so the two must stay
    // in that order.
    TSexp key = SexpOf("(public-key (ecc (curve %s) (q %b)))", curve->LibraryName,
                       SexpLength(certificate.PublicPoint), certificate.PublicPoint.data());
    if (!key) {
        return std::nullopt;
    }
    // A point that is not on the curve (or not a point) is refused here, not when a signature
    // is checked.
    gcry_ctx_t made = nullptr;
    if (gcry_mpi_ec_new(&made, key.get(), nullptr) != 0) {
        return std::nullopt;
    }
    const TEcContext context(made);
    // The last argument asks for a copy of the point, which TEcPoint then owns and releases apart
    // from the context.
    const TEcPoint point(gcry_mpi_ec_get_point("q", context.get(), 1));
    if (!point || gcry_mpi_ec_curve_point(point.get(), context.get()) == 0) {
        return std::nullopt;
    }
    TEcPublicKey publicKey;
    // The key expression is moved only now, after the curve context has been built from it.
    publicKey.FKey = std::make_shared<const TKey>(TKey{std::move(key)});
    publicKey.FOrderBytes = curve->OrderBytes;
    return publicKey;
}

bool TEcPublicKey::Verifies(std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> rs) const {
    const auto half = static_cast<std::size_t>(FOrderBytes);
    // With an order of 32 bytes the signature must be exactly 64 bytes, r in the first 32 and s in
    // the rest.
    if (rs.size() != 2 * half) {
        return false;
    }
    // CSM_50: SHA-256 for 256-bit keys, SHA-384 for 384-bit, SHA-512 above; never longer than
    // the curve's order, so the digest is taken whole.
    const int hash = FOrderBytes <= 32   ? GCRY_MD_SHA256
                     : FOrderBytes <= 48 ? GCRY_MD_SHA384
                                         : GCRY_MD_SHA512;
    // 64 bytes hold the longest of the three digests, SHA-512's; digestLength says how many of
    // them count.
    std::array<std::uint8_t, 64> digest{};
    const auto digestLength = static_cast<std::size_t>(gcry_md_get_algo_dlen(hash));
    gcry_md_hash_buffer(hash, digest.data(), data.data(), data.size());
    const std::span<const std::uint8_t> r = rs.first(half);
    const std::span<const std::uint8_t> s = rs.subspan(half);
    const TSexp signature =
        SexpOf("(sig-val (ecdsa (r %b) (s %b)))", SexpLength(r), r.data(), SexpLength(s), s.data());
    const TSexp hashed =
        SexpOf("(data (flags raw) (value %b))", static_cast<int>(digestLength), digest.data());
    return signature && hashed &&
           gcry_pk_verify(signature.get(), hashed.get(), FKey->Key.get()) == 0;
}

} // namespace tal::verify
