// The European roots built in, checked against real certificates, and a folder's roots added to
// them.
#include "verify/CvCertificate.h"
#include "verify/RootStore.h"

#include "CardImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tal::verify {
namespace {

std::vector<std::uint8_t> TestData(const std::string& name) {
    return tachosim::ReadBinaryFile(std::string(TAL_TEST_DATA) + "/" + name);
}

const TKeyId EuropeanG1RootId = {0xFD, 0x45, 0x43, 0x20, 0x00, 0xFF, 0xFF, 0x01};
const TKeyId EuropeanG2RootId = {0xFD, 0x45, 0x43, 0x20, 0x01, 0xFF, 0xFF, 0x01};

std::optional<TCvCertificate> G2RootNamed(const TRootStore& roots, const TKeyId& id) {
    for (const auto& bytes : roots.G2Certificates()) {
        if (auto certificate = ParseCvCertificate(bytes); certificate && certificate->HolderReference == id) {
            return certificate;
        }
    }
    return std::nullopt;
}

// "ERCA Gen2 (1)" is built in: a root that signs itself, on brainpoolP256r1, whose key verifies
// the real Finnish MSCA_Card certificate, and nothing changed in it.
TEST(RootStore, TheSecondGenerationRootIsBuiltInAndVerifiesARealMemberStateCertificate) {
    const std::optional<TCvCertificate> root = G2RootNamed(TRootStore::BuiltIn(), EuropeanG2RootId);
    ASSERT_TRUE(root) << "the built-in second-generation root";
    EXPECT_EQ(root->AuthorityReference, EuropeanG2RootId) << "it signs itself";
    EXPECT_EQ(root->EquipmentType(), ChaEuropeanRoot);
    const std::optional<TEcPublicKey> key = TEcPublicKey::FromCertificate(*root);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->OrderBytes(), 32);
    EXPECT_TRUE(key->Verifies(root->SignedPart, root->Signature)) << "its self-signature";

    const std::vector<std::uint8_t> finland = TestData("msca-gen2-finland-card42.bin");
    std::optional<TCvCertificate> memberState = ParseCvCertificate(finland);
    ASSERT_TRUE(memberState);
    EXPECT_EQ(memberState->AuthorityReference, EuropeanG2RootId);
    EXPECT_EQ(memberState->EquipmentType(), ChaMemberStateCa);
    EXPECT_TRUE(key->Verifies(memberState->SignedPart, memberState->Signature));
    for (const std::size_t at : {std::size_t{20}, memberState->SignedPart.size() - 1}) {
        std::vector<std::uint8_t> changed = memberState->SignedPart;
        changed[at] ^= 0x01;
        EXPECT_FALSE(key->Verifies(changed, memberState->Signature)) << "a byte changed at " << at;
    }
    EXPECT_TRUE(std::equal(EuropeanG2RootCertificate().begin(), EuropeanG2RootCertificate().end(),
                           TRootStore::BuiltIn().G2Certificates().at(0).begin()));
}

// A folder's roots come beside the built-in ones (newer roots and link certificates are
// published there over time); other files are skipped.
TEST(RootStore, AFolderAddsItsRootsToTheBuiltInOnes) {
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / "root-store-folder";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto write = [&folder](const std::string& name, std::span<const std::uint8_t> bytes) {
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    // A first-generation root key of another identifier (the European key, renamed).
    std::vector<std::uint8_t> other(EuropeanG1RootKeyFile().begin(), EuropeanG1RootKeyFile().end());
    other[4] = 0x07;
    write("other-g1.bin", other);
    write("msca.bin", TestData("msca-gen2-finland-card42.bin"));
    write("notes.txt", std::vector<std::uint8_t>{'n', 'o'});
    const TRootStore roots = TRootStore::FromFolder(folder);
    EXPECT_TRUE(roots.G1Root(EuropeanG1RootId)) << "the built-in first-generation root stays";
    TKeyId otherId = EuropeanG1RootId;
    otherId[4] = 0x07;
    EXPECT_TRUE(roots.G1Root(otherId)) << "the folder's";
    EXPECT_TRUE(G2RootNamed(roots, EuropeanG2RootId)) << "the built-in second-generation root stays";
    EXPECT_EQ(roots.G2Certificates().size(), 2u) << "with the folder's certificate";
    std::filesystem::remove_all(folder);
    EXPECT_THROW(TRootStore::FromFolder(folder), std::runtime_error);
}

} // namespace
} // namespace tal::verify
