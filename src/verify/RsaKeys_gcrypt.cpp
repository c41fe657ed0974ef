/*
 * Does RSA public-key work with libgcrypt's big integers. FromComponents checks and stores the
 * numbers once; PublicOperation then computes the power directly, while VerifySha1Signature hashes
 * the data and leaves the comparison to gcry_pk_verify. FromComponents and Sha1Digest both call
 * EnsureGcryptReady before other libgcrypt work, so a key that exists implies it has run.
 */
#include "verify/RsaKeys.h"

#include "verify/GcryptHandles.h"

namespace tal::verify {

using namespace detail;

// Copies of a TRsaPublicKey share one of these as const, so it is complete before it is moved into
// the shared pointer.
struct TRsaPublicKey::TKey {
    TMpi Modulus;
    TMpi Exponent;
    std::size_t ModulusBytes = 0;
};

std::optional<TRsaPublicKey> TRsaPublicKey::FromComponents(std::span<const std::uint8_t> modulus,
                                                           std::span<const std::uint8_t> exponent) {
    EnsureGcryptReady();
    TKey key{NumberOf(modulus), NumberOf(exponent), 0};
    if (!key.Modulus || !key.Exponent || gcry_mpi_cmp_ui(key.Modulus.get(), 0) == 0 ||
        gcry_mpi_cmp_ui(key.Exponent.get(), 0) == 0) {
        return std::nullopt;
    }
    // Bits rounded up to bytes: 1024 bits give (1024 + 7) / 8 = 128. Leading zero bytes in the
    // given modulus do not count.
    key.ModulusBytes = (gcry_mpi_get_nbits(key.Modulus.get()) + 7) / 8;
    TRsaPublicKey made;
    made.FKey = std::make_shared<const TKey>(std::move(key));
    return made;
}

std::size_t TRsaPublicKey::ModulusBytes() const {
    return FKey->ModulusBytes;
}

std::optional<std::vector<std::uint8_t>>
TRsaPublicKey::PublicOperation(std::span<const std::uint8_t> block) const {
    if (block.size() != ModulusBytes()) {
        return std::nullopt;
    }
    const TMpi base = NumberOf(block);
    // The power is taken modulo n, so a block at or above n would give the same result as its
    // remainder; it is refused instead.
    if (!base || gcry_mpi_cmp(base.get(), FKey->Modulus.get()) >= 0) {
        return std::nullopt;
    }
    const TMpi result(gcry_mpi_new(0));
    gcry_mpi_powm(result.get(), base.get(), FKey->Exponent.get(), FKey->Modulus.get());
    return BytesOf(result.get(), ModulusBytes());
}

bool TRsaPublicKey::VerifySha1Signature(std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t> signature) const {
    // As long as the modulus and below it, as RSASSA-PKCS1-v1_5 asks (RFC 8017, 8.2.2 and
    // 5.2.2): libgcrypt would reduce a larger representative and take the signature plus the
    // modulus for the signature.
    if (signature.size() != ModulusBytes()) {
        return false;
    }
    const TMpi representative = NumberOf(signature);
    if (!representative || gcry_mpi_cmp(representative.get(), FKey->Modulus.get()) >= 0) {
        return false;
    }
    const auto digest = Sha1Digest(data);
    const TSexp key =
        SexpOf("(public-key (rsa (n %m) (e %m)))", FKey->Modulus.get(), FKey->Exponent.get());
    const TSexp value = SexpOf("(sig-val (rsa (s %b)))", SexpLength(signature), signature.data());
    // The pkcs1 flag has libgcrypt build the padded block itself, so it is given the bare 20-byte
    // digest and the hash's name.
    const TSexp hashed =
        SexpOf("(data (flags pkcs1) (hash sha1 %b))", SexpLength(digest), digest.data());
    // gcry_pk_verify returns 0 for a match. An expression that could not be built makes the answer
    // false before the call.
    return key && value && hashed && gcry_pk_verify(value.get(), hashed.get(), key.get()) == 0;
}

std::array<std::uint8_t, Sha1Bytes> Sha1Digest(std::span<const std::uint8_t> data) {
    EnsureGcryptReady();
    std::array<std::uint8_t, Sha1Bytes> digest{};
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest.data(), data.data(), data.size());
    return digest;
}

} // namespace tal::verify
