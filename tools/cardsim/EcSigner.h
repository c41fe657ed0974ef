// Elliptic-curve keys of the second generation's test PKI: a key on one of the curves the
// smart tachograph allows, signing with ECDSA in the plain r ‖ s form (each half as long as the
// curve's order) over the hash that goes with the key's size (SHA-256, -384 or -512).
#pragma once

#include "tacho/Curves.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace tachosim {

// The curves are the regulation's table; the emulator names them by their short names.
using TCurve = tal::tacho::TCurveId;
using TCurveInfo = tal::tacho::TCurve;

const TCurveInfo& CurveInfo(TCurve curve);
// Throws std::invalid_argument for a name the emulator does not know.
TCurve CurveByName(const std::string& name);
// The curve whose object identifier this is, or null.
const TCurveInfo* CurveByOid(std::span<const std::uint8_t> oid);

// The hash that goes with a key of this many bytes: SHA-256 up to 32, SHA-384 up to 48, else
// SHA-512.
std::vector<std::uint8_t> HashForKeySize(int orderBytes, std::span<const std::uint8_t> data);

class TEcSigner {
public:
    // A fresh random key on the curve; std::runtime_error when OpenSSL cannot make one.
    explicit TEcSigner(TCurve curve);
    ~TEcSigner();
    TEcSigner(const TEcSigner&) = delete;
    TEcSigner& operator=(const TEcSigner&) = delete;

    const TCurveInfo& Info() const { return CurveInfo(FCurve); }
    // The signature r ‖ s of a digest already made.
    std::vector<std::uint8_t> SignDigest(std::span<const std::uint8_t> digest) const;
    // The digest of the key's size, then its signature.
    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> data) const {
        return SignDigest(HashForKeySize(Info().OrderBytes, data));
    }
    // The public point, uncompressed (04 ‖ x ‖ y).
    std::vector<std::uint8_t> PublicPoint() const;

private:
    struct TKeyDeleter {
        void operator()(evp_pkey_st* key) const;
    };
    TCurve FCurve;
    std::unique_ptr<evp_pkey_st, TKeyDeleter> FKey;
};

// Checks an r ‖ s signature over data with a public point on a curve (hash by the curve's
// size); false for anything malformed.
bool VerifyEcSignature(const TCurveInfo& curve, std::span<const std::uint8_t> publicPoint,
                       std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature);

} // namespace tachosim
