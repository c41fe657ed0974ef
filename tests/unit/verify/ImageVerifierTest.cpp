// Download images of the emulator's cards, whose test PKI chains up to a root of its own, checked
// whole and spoilt one way at a time: each case with its verdict and its words.
#include "verify/ImageVerifier.h"

#include "CardContent.h"
#include "CardImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tal::verify {
namespace {

using tachosim::TImageRecord;
using tachosim::TRecordKind;

struct TCard {
    tachosim::TCardSigner Signer;
    tachosim::TCardContent Content;
    std::vector<TImageRecord> Image;

    explicit TCard(tachosim::TCardKind kind,
                   tachosim::TCardGeneration generation = tachosim::TCardGeneration::cgFirst) {
        auto options = tachosim::DefaultGeneratorOptions(kind);
        options.Generation = generation;
        if (generation != tachosim::TCardGeneration::cgFirst) {
            options.G2 = tachosim::DefaultG2Counts(kind, generation);
        }
        Content = tachosim::GenerateCard(options, Signer);
        Image = tachosim::ImageOfCard(Content, Signer);
    }
    TRootStore Roots() const {
        TRootStore roots;
        EXPECT_TRUE(roots.AddG1Root(Content.G1RootKey));
        return roots;
    }
};

TImageRecord& Record(std::vector<TImageRecord>& image, std::uint16_t fileId, TRecordKind kind) {
    const auto found = std::find_if(image.begin(), image.end(), [&](const TImageRecord& r) {
        return r.FileId == fileId && r.Kind == kind;
    });
    EXPECT_NE(found, image.end()) << fileId;
    return *found;
}

TImageCheck Check(const std::vector<TImageRecord>& image, const TRootStore& roots) {
    return VerifyCardImage(tachosim::SerializeCardImage(image), roots);
}

TEST(ImageVerifier, GoodImagesOfEitherKindAreVerified) {
    for (const auto kind : {tachosim::TCardKind::ckDriver, tachosim::TCardKind::ckWorkshop}) {
        const TCard card(kind);
        const TImageCheck check = Check(card.Image, card.Roots());
        EXPECT_TRUE(check.Verified()) << check.FirstFailure;
        EXPECT_EQ(check.Chain, TVerdict::vdGood);
        EXPECT_EQ(check.ChainWords,
                  "chaîne de certificats valide (racine FD 54 53 54 00 FF FF 01)");
        EXPECT_EQ(check.FirstFailure, "");
        const auto good =
            std::count_if(check.Records.begin(), check.Records.end(),
                          [](const auto& r) { return r.Verdict == TVerdict::vdGood; });
        EXPECT_GE(good, 10) << "every signed file of the download";
        for (const TRecordCheck& record : check.Records) {
            const bool unsigned_ = record.FileId == 0x0002 || record.FileId == 0x0005 ||
                                   record.FileId == 0xC100 || record.FileId == 0xC108;
            EXPECT_EQ(record.Verdict, unsigned_ ? TVerdict::vdNotSigned : TVerdict::vdGood)
                << record.FileId << ": " << record.Words;
        }
    }
}

TEST(ImageVerifier, EachSpoiltImageIsToldWithItsReason) {
    const TCard card(tachosim::TCardKind::ckDriver);
    const TCard other(tachosim::TCardKind::ckDriver); // another Member State key, another root
    struct TCase {
        const char* Name;
        std::function<void(std::vector<TImageRecord>&)> Spoil;
        bool OwnRoot; // the card's root in the store (else none)
        TVerdict Chain;
        const char* Words; // the first failure
    };
    const auto flip = [](std::uint16_t fileId, TRecordKind kind, std::size_t at) {
        return
            [=](std::vector<TImageRecord>& image) { Record(image, fileId, kind).Value[at] ^= 1; };
    };
    const TCase cases[] = {
        {"a byte of a data record", flip(0x0520, TRecordKind::rkData, 20), true, TVerdict::vdGood,
         "signature fausse : fichier 0520"},
        {"a byte of a signature", flip(0x0504, TRecordKind::rkSignature, 100), true,
         TVerdict::vdGood, "signature fausse : fichier 0504"},
        {"a byte of the card certificate", flip(0xC100, TRecordKind::rkData, 10), true,
         TVerdict::vdBad, "certificat de la carte (C100) : signature de l'autorité invalide"},
        {"a byte of the Member State certificate", flip(0xC108, TRecordKind::rkData, 140), true,
         TVerdict::vdBad, "certificat de l'État membre (C108) : empreinte du contenu fausse"},
        {"a card certificate of another Member State key",
         [&](std::vector<TImageRecord>& image) {
             Record(image, 0xC100, TRecordKind::rkData).Value =
                 Record(const_cast<std::vector<TImageRecord>&>(other.Image), 0xC100,
                        TRecordKind::rkData)
                     .Value;
         },
         true, TVerdict::vdBad, "certificat de la carte (C100) : signature de l'autorité invalide"},
        {"a missing certificate",
         [](std::vector<TImageRecord>& image) {
             image.erase(std::remove_if(image.begin(), image.end(),
                                        [](const auto& r) { return r.FileId == 0xC108; }),
                         image.end());
         },
         true, TVerdict::vdBad, "certificat absent de l'image : C108 (État membre)"},
        {"a root not available", [](std::vector<TImageRecord>&) {}, false, TVerdict::vdUnchecked,
         "racine non disponible : FD 54 53 54 00 FF FF 01 (certificat C108)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TImageRecord> image = card.Image;
        c.Spoil(image);
        const TImageCheck check = Check(image, c.OwnRoot ? card.Roots() : TRootStore());
        EXPECT_FALSE(check.Verified());
        EXPECT_EQ(check.Chain, c.Chain) << check.ChainWords;
        EXPECT_EQ(check.FirstFailure, c.Words);
    }
    // Only the European root built in: the emulator's cards are not genuine.
    const TImageCheck builtIn = Check(card.Image, TRootStore::BuiltIn());
    EXPECT_EQ(builtIn.Chain, TVerdict::vdUnchecked);
    EXPECT_FALSE(builtIn.Verified());
    // A cut image.
    std::vector<std::uint8_t> bytes = tachosim::SerializeCardImage(card.Image);
    bytes.resize(bytes.size() - 3);
    EXPECT_EQ(VerifyCardImage(bytes, card.Roots()).FirstFailure.rfind("image tronquée", 0), 0u);
}

// A second-generation card: its first application is checked; its second is said not checked,
// so the image is not called verified.
TEST(ImageVerifier, ASecondApplicationIsNotCalledVerified) {
    const TCard card(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2);
    const TImageCheck check = Check(card.Image, card.Roots());
    EXPECT_EQ(check.Chain, TVerdict::vdGood);
    EXPECT_FALSE(check.Verified());
    EXPECT_EQ(check.FirstFailure, "deuxième application : non vérifiée ici");
    for (const TRecordCheck& record : check.Records) {
        if (record.Application == 1 && record.Verdict != TVerdict::vdNotSigned) {
            EXPECT_EQ(record.Verdict, TVerdict::vdGood) << record.FileId;
        }
    }
}

} // namespace
} // namespace tal::verify
