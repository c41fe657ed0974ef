// A first-generation card's RSASSA-PKCS1-v1_5 / SHA-1 signature: only the signature itself holds,
// as long as the modulus and below it (RFC 8017, 8.2.2: a representative not below the modulus
// is refused), whichever library does the arithmetic.
#include "verify/RsaKeys.h"

#include "CardSigner.h"

#include <gtest/gtest.h>

#include <string>

namespace tal::verify {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// a + b, as long as a; the carry out is told.
std::vector<std::uint8_t> Sum(const std::vector<std::uint8_t>& a,
                              const std::vector<std::uint8_t>& b, unsigned& carry) {
    std::vector<std::uint8_t> sum(a.size());
    carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const unsigned digit = a[i] + b[i] + carry;
        sum[i] = static_cast<std::uint8_t>(digit);
        carry = digit >> 8;
    }
    return sum;
}

TEST(RsaKeys, OnlyTheSignatureItselfVerifies) {
    const tachosim::TCardSigner signer(std::string(TAL_TEST_DATA) + "/rsa1024-test-key.pem");
    const std::optional<TRsaPublicKey> key =
        TRsaPublicKey::FromComponents(signer.Modulus(), signer.PublicExponent());
    ASSERT_TRUE(key);
    const std::vector<std::uint8_t> data = Bytes("a file of the card, 0");
    const std::vector<std::uint8_t> signature = signer.Sign(tachosim::Sha1(data));
    unsigned carry = 0;
    const std::vector<std::uint8_t> plusModulus = Sum(signature, signer.Modulus(), carry);
    ASSERT_EQ(carry, 0u) << "for this key and data, the signature plus the modulus fits";
    std::vector<std::uint8_t> flipped = signature;
    flipped[60] ^= 0x10;
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> Data;
        std::vector<std::uint8_t> Signature;
        bool Holds;
    };
    const TCase cases[] = {
        {"the signature", data, signature, true},
        {"the signature plus the modulus (the same modulo n)", data, plusModulus, false},
        {"all ones, above the modulus", data, std::vector<std::uint8_t>(128, 0xFF), false},
        {"a byte short", data, {signature.begin() + 1, signature.end()}, false},
        {"a bit changed", data, flipped, false},
        {"other data", Bytes("a file of the card, 1"), signature, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(key->VerifySha1Signature(c.Data, c.Signature), c.Holds);
    }
}

} // namespace
} // namespace tal::verify
