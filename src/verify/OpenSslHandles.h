// OpenSSL's objects owned as the rest of the code owns its handles, and the one way this unit
// makes a public key: from the parameters OpenSSL names for its algorithm. Internal to the
// verifier.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace tal::verify::detail {

template <typename T, void (*Free)(T*)> struct TFree {
    void operator()(T* p) const { Free(p); }
};
using TBigNum = std::unique_ptr<BIGNUM, TFree<BIGNUM, BN_free>>;
using TParamBuild = std::unique_ptr<OSSL_PARAM_BLD, TFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using TParams = std::unique_ptr<OSSL_PARAM, TFree<OSSL_PARAM, OSSL_PARAM_free>>;
using TKeyContext = std::unique_ptr<EVP_PKEY_CTX, TFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using TEvpKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TDigestContext = std::unique_ptr<EVP_MD_CTX, TFree<EVP_MD_CTX, EVP_MD_CTX_free>>;

// A public key of the algorithm ("RSA", "EC") from the parameters pushed onto build; null when
// OpenSSL does not take them. The caller owns the key.
inline EVP_PKEY* PublicKeyFromParameters(const char* algorithm, OSSL_PARAM_BLD& build) {
    const TParams params(OSSL_PARAM_BLD_to_param(&build));
    const TKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return key;
}

} // namespace tal::verify::detail
