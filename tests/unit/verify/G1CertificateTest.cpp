// First-generation certificates against the real European root key: it opens a real Member State
// certificate, and refuses one changed in any part.
#include "verify/G1Certificate.h"
#include "verify/RootStore.h"

#include "CardImage.h"

#include <gtest/gtest.h>

namespace tal::verify {
namespace {

// Opens a real Member State certificate with the root key built into the root store and compares
// its fields with known values, then breaks copies of it and expects each refusal to give the
// right words. Both tests load the same file from the folder in TAL_TEST_DATA and look the root up
// by its identifier before they call OpenG1Certificate, which returns nothing and gives its reason
// when it refuses.
std::vector<std::uint8_t> TestData(const std::string& name) {
    return tachosim::ReadBinaryFile(std::string(TAL_TEST_DATA) + "/" + name);
}

const TKeyId EuropeanRootId = {0xFD, 0x45, 0x43, 0x20, 0x00, 0xFF, 0xFF, 0x01};

TEST(G1Certificate, TheEuropeanRootOpensARealMemberStateCertificate) {
    const TRootStore roots = TRootStore::BuiltIn();
    const std::optional<TG1RootKey> root = roots.G1Root(EuropeanRootId);
    ASSERT_TRUE(root) << "the built-in root key";
    const std::vector<std::uint8_t> finland = TestData("msca-gen1-finland-tcc37.bin");
    ASSERT_EQ(finland.size(), G1CertificateBytes);
    EXPECT_EQ(IssuerOf(finland), EuropeanRootId);
    std::string reason;
    const std::optional<TG1Certificate> opened =
        OpenG1Certificate(finland, root->Key, root->Id, reason);
    ASSERT_TRUE(opened) << reason;
    EXPECT_EQ(opened->ProfileIdentifier, 0x01);
    EXPECT_EQ(opened->AuthorityReference, EuropeanRootId);
    EXPECT_EQ(opened->Modulus.size(), 128u);
    EXPECT_TRUE(TRsaPublicKey::FromComponents(opened->Modulus, opened->Exponent))
        << "the Member State's key is a key";
    // The holder: Finland (nation 0x12, "FIN"), a Member State authority (CA identifier 01).
    EXPECT_EQ(KeyIdText(opened->HolderReference).substr(0, 11), "12 46 49 4E");
    EXPECT_EQ(opened->HolderReference[7], 0x01);
}

TEST(G1Certificate, AChangeAnywhereIsRefusedInWords) {
    const TRootStore roots = TRootStore::BuiltIn();
    const TG1RootKey root = roots.G1Root(EuropeanRootId).value();
    const std::vector<std::uint8_t> finland = TestData("msca-gen1-finland-tcc37.bin");
    const struct {
        const char* Name;
        // One byte in each region of the 194: the signature fills bytes 0 to 127, the rest of the
        // content 128 to 185, and the issuer's reference the last eight, 186 to 193. So 40, 150
        // and 190 each reach a different check.
        std::size_t Byte; // flipped
        const char* Words;
    } cases[] = {
        {"in the signature", 40, "signature de l'autorité invalide"},
        {"in the part after the signature", 150, "empreinte du contenu fausse"},
        {"in the issuer named last", 190, "émis par"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> changed = finland;
        // Each turn spoils a fresh copy, so a single bit is the only difference from the good
        // certificate.
        changed[c.Byte] ^= 0x01;
        std::string reason;
        EXPECT_FALSE(OpenG1Certificate(changed, root.Key, root.Id, reason)) << c.Name;
        EXPECT_NE(reason.find(c.Words), std::string::npos) << c.Name << ": " << reason;
    }
    std::string reason;
    // One byte short of the full length; here the whole sentence is compared, both numbers
    // included.
    EXPECT_FALSE(OpenG1Certificate(std::span(finland).first(193), root.Key, root.Id, reason));
    EXPECT_EQ(reason, "longueur 193 au lieu de 194 octets");
    EXPECT_FALSE(ReadG1RootKey(std::span(finland).first(143)));
}

} // namespace
} // namespace tal::verify
