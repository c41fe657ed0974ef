/*
 * Wraps OpenSSL for one RSA-1024 key: creating or loading it, signing with it, and exporting its
 * public half as PEM or as raw numbers. Both constructors either leave a usable key in FKey or
 * throw, so the const methods use it without checking it again. Each operation builds its own
 * short-lived context, and smart pointers free the OpenSSL objects on every path, exceptions
 * included. Signature checking stands apart and needs just the public key's PEM text.
 */
#include "CardSigner.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace tachosim {

namespace {

struct TBioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct TContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct TBignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using TBio = std::unique_ptr<BIO, TBioDeleter>;
using TContext = std::unique_ptr<EVP_PKEY_CTX, TContextDeleter>;
using TBignum = std::unique_ptr<BIGNUM, TBignumDeleter>;

// Returns the number big-endian, padded with leading zeros to exactly the given width: exponent
// 65537 at width 8 becomes 00 00 00 00 00 01 00 01.
std::vector<std::uint8_t> BignumBytes(const EVP_PKEY* key, const char* name, int width) {
    // Must start as null: OpenSSL then allocates the number, and the caller has to free it, which
    // the smart pointer below takes over.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        throw std::runtime_error("cannot read the RSA key");
    }
    TBignum number(raw);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width));
    if (BN_bn2binpad(number.get(), bytes.data(), width) != width) {
        throw std::runtime_error("RSA key component too long");
    }
    return bytes;
}

} // namespace

TSha1Digest Sha1(std::span<const std::uint8_t> data) {
    TSha1Digest digest{};
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

// Defined here because the header only forward-declares the key type and does not include OpenSSL.
void TCardSigner::TKeyDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

TCardSigner::TCardSigner() {
    TContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* key = nullptr;
    // The order matters: the key size can be set only after keygen_init, and the short-circuit
    // stops at the first step that fails.
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) != 1 ||
        EVP_PKEY_keygen(context.get(), &key) != 1) {
        throw std::runtime_error("cannot generate the card key");
    }
    FKey.reset(key);
}

TCardSigner::TCardSigner(const std::string& privateKeyPemPath) {
    TBio file(BIO_new_file(privateKeyPemPath.c_str(), "r"));
    if (!file) {
        throw std::runtime_error("cannot open " + privateKeyPemPath);
    }
    FKey.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    // The size is checked as well as the type because the signing methods and Modulus work with
    // fixed 128-byte buffers, which is 1024 bits.
    if (!FKey || EVP_PKEY_get_base_id(FKey.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(FKey.get()) != 1024) {
        throw std::runtime_error(privateKeyPemPath + " holds no RSA-1024 private key");
    }
}

TCardSigner::~TCardSigner() = default;

std::vector<std::uint8_t> TCardSigner::Sign(const TSha1Digest& digest) const {
    TContext context(EVP_PKEY_CTX_new(FKey.get(), nullptr));
    std::vector<std::uint8_t> signature(128);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // check against 128 afterwards.
    std::size_t length = signature.size();
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) !=
            1 ||
        length != 128) {
        throw std::runtime_error("signing failed");
    }
    return signature;
}

std::vector<std::uint8_t> TCardSigner::PrivateOperation(std::span<const std::uint8_t> block) const {
    TContext context(EVP_PKEY_CTX_new(FKey.get(), nullptr));
    std::vector<std::uint8_t> result(128);
    std::size_t length = result.size();
    if (block.size() != 128 || !context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(context.get(), result.data(), &length, block.data(), block.size()) != 1 ||
        length != 128) {
        throw std::runtime_error("the RSA private operation failed");
    }
    return result;
}

std::string TCardSigner::PublicKeyPem() const {
    TBio memory(BIO_new(BIO_s_mem()));
    if (!memory || PEM_write_bio_PUBKEY(memory.get(), FKey.get()) != 1) {
        throw std::runtime_error("cannot write the public key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    // The bytes belong to the memory BIO and have no terminating zero, so they are copied by
    // length before the BIO is freed on return.
    return std::string(data, static_cast<std::size_t>(length));
}

std::vector<std::uint8_t> TCardSigner::Modulus() const {
    return BignumBytes(FKey.get(), OSSL_PKEY_PARAM_RSA_N, 128);
}

std::vector<std::uint8_t> TCardSigner::PublicExponent() const {
    return BignumBytes(FKey.get(), OSSL_PKEY_PARAM_RSA_E, 8);
}

// Hashes the data itself, whereas Sign expects the digest. An unreadable key gives false just like
// a wrong signature, so the caller cannot tell them apart.
bool VerifySignature(const std::string& publicKeyPem, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> signature) {
    TBio memory(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_bio_PUBKEY(memory.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        return false;
    }
    const TSha1Digest digest = Sha1(data);
    TContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and may return a negative value on
    // errors, so the result is compared with 1 and not used as a truth value.
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

} // namespace tachosim
