// Download images of the emulator's cards, whose test PKI chains up to a root of its own, checked
// whole and spoilt one way at a time: each case with its verdict and its words.
#include "verify/ImageVerifier.h"
#include "verify/CvCertificate.h"

#include "CardContent.h"
#include "CardImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tal::verify {
namespace {

using tachosim::TImageRecord;
using tachosim::TRecordKind;

// Generates emulator cards in memory, turns them into image records, and compares what
// VerifyCardImage says of them with expected verdicts and exact French words. A test starts from a
// good card, edits a copy of its records through small helpers that find or leave out records by
// file and kind, then serialises the result and verifies it against a root store chosen for the
// case. The store matters as much as the image: it holds the card's own roots, only some of them,
// none, or the built-in ones. The first and second application each have a chain of their own,
// judged apart.
struct TCard {
    tachosim::TCardSigner Signer;
    tachosim::TCardContent Content;
    std::vector<TImageRecord> Image;

    // The defaults give a first-generation card on P-256, with no link certificate, its proper
    // issuer and seed 1. The seed settles who the card is but not its keys: two cards of one seed
    // still have different authority keys, and the cases that swap certificates between cards
    // depend on that.
    explicit TCard(tachosim::TCardKind kind,
                   tachosim::TCardGeneration generation = tachosim::TCardGeneration::cgFirst,
                   tachosim::TCurve curve = tachosim::TCurve::cvNistP256, bool link = false,
                   bool foreign = false, std::uint32_t seed = 1) {
        auto options = tachosim::DefaultGeneratorOptions(kind);
        options.Seed = seed; // another seed, another card (its serial number, its holder)
        options.Generation = generation;
        options.Curve = curve;
        options.LinkCertificate = link;
        options.ForeignCardCertificate = foreign;
        if (generation != tachosim::TCardGeneration::cgFirst) {
            options.G2 = tachosim::DefaultG2Counts(kind, generation);
        }
        // The same signer goes to both calls, and the content must exist before the image can be
        // made from it.
        Content = tachosim::GenerateCard(options, Signer);
        Image = tachosim::ImageOfCard(Content, Signer);
    }
    // The store starts empty and gets this card's first-generation root alone, so a second
    // application checked against it finds no root.
    TRootStore Roots() const {
        TRootStore roots;
        EXPECT_TRUE(roots.AddG1Root(Content.G1RootKey));
        return roots;
    }
};

// Finds the first record with both this file and this kind. The kind is needed because the two
// applications share file identifiers, and a file and its signature carry the same one. The result
// refers into the caller's vector: writing to it changes the image, and it must not be kept across
// an insertion or removal. Callers ask only for records the image holds.
TImageRecord& Record(std::vector<TImageRecord>& image, std::uint16_t fileId, TRecordKind kind) {
    const auto found = std::find_if(image.begin(), image.end(), [&](const TImageRecord& r) {
        return r.FileId == fileId && r.Kind == kind;
    });
    EXPECT_NE(found, image.end()) << fileId;
    return *found;
}

// Goes through the serialised bytes, so the reading of the image is tested together with the
// checks on its records.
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
        // A lower bound, so that the test cannot pass on an image in which hardly anything was
        // checked.
        EXPECT_GE(good, 10) << "every signed file of the download";
        for (const TRecordCheck& record : check.Records) {
            // Of the files in a first-generation download, these four carry no signature: 0002 and
            // 0005, and the certificates C100 and C108. They are reported as not signed, and the
            // image as a whole still counts as verified.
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
        // When false, the case runs against an empty store.
        bool OwnRoot; // the card's root in the store (else none)
        TVerdict Chain;
        const char* Words; // the first failure
    };
    // Builds the edit for one table row. The inner lambda captures by copy, because it runs long
    // after the parameters of this call are gone. XOR with 1 changes the lowest bit, so the byte
    // is sure to differ while the length stays the same.
    const auto flip = [](std::uint16_t fileId, TRecordKind kind, std::size_t at) {
        return
            [=](std::vector<TImageRecord>& image) { Record(image, fileId, kind).Value[at] ^= 1; };
    };
    // The Chain column separates two kinds of damage. A spoilt file or file signature leaves the
    // chain good and fails only that file, while a spoilt, swapped or missing certificate makes
    // the chain bad. In C100, byte 10 lies in the 128-byte signature, so opening it fails; in
    // C108, byte 140 lies after it, so the signature opens and the hash of the content disagrees.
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
             // Record takes a changeable image, hence the cast; the other card is only read, and
             // its certificate bytes are copied into this image.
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
        // With no root in the store the chain is unchecked rather than bad, since nothing was
        // proved false. The image is not verified either way.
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
    // Three bytes fewer leave the last record incomplete.
    bytes.resize(bytes.size() - 3);
    // rfind from position 0 can match only at the very start, so this tests the beginning of the
    // message and leaves the rest of its wording free.
    EXPECT_EQ(VerifyCardImage(bytes, card.Roots()).FirstFailure.rfind("image tronquée", 0), 0u);
}

// Cases that want the second-generation root to be missing pass card.Roots() instead.
TRootStore BothRoots(const TCard& card) {
    TRootStore roots = card.Roots();
    roots.AddG2Certificate(card.Content.G2RootCertificate);
    return roots;
}

// Second-generation cards: both applications checked, whatever the version, kind, curve, and
// with a link certificate between the card's root and the one the store holds.
TEST(ImageVerifier, SecondGenerationImagesAreVerifiedWhole) {
    struct TCase {
        const char* Name;
        tachosim::TCardKind Kind;
        tachosim::TCardGeneration Generation;
        tachosim::TCurve Curve;
        bool Link;
    };
    // Four rows rather than every combination: together they cover both card kinds, both versions
    // and four curves of 256, 384 and 512 bits, with the link certificate on one row.
    const TCase cases[] = {
        {"driver, version 2, P-256", tachosim::TCardKind::ckDriver,
         tachosim::TCardGeneration::cgSecondV2, tachosim::TCurve::cvNistP256, false},
        {"workshop, version 1, brainpoolP256r1", tachosim::TCardKind::ckWorkshop,
         tachosim::TCardGeneration::cgSecondV1, tachosim::TCurve::cvBrainpoolP256r1, false},
        {"driver, version 2, P-384, a link certificate", tachosim::TCardKind::ckDriver,
         tachosim::TCardGeneration::cgSecondV2, tachosim::TCurve::cvNistP384, true},
        {"driver, version 1, brainpoolP512r1", tachosim::TCardKind::ckDriver,
         tachosim::TCardGeneration::cgSecondV1, tachosim::TCurve::cvBrainpoolP512r1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCard card(c.Kind, c.Generation, c.Curve, c.Link);
        const TImageCheck check = Check(card.Image, BothRoots(card));
        EXPECT_TRUE(check.Verified()) << check.FirstFailure;
        EXPECT_EQ(check.G2Chain, TVerdict::vdGood) << check.G2ChainWords;
        const auto signedG2 =
            std::count_if(check.Records.begin(), check.Records.end(), [](const TRecordCheck& r) {
                return r.Application == 2 && r.Verdict == TVerdict::vdGood;
            });
        // Counted from the card's own records, independently of the verifier, so a signed file
        // that it passed over would make the two counts differ.
        const auto signaturesG2 =
            std::count_if(card.Image.begin(), card.Image.end(), [](const TImageRecord& r) {
                return r.Kind == TRecordKind::rkG2Signature;
            });
        // Without this bound, an image with no second application would satisfy the equality below
        // as 0 = 0.
        EXPECT_GE(signaturesG2, 13);
        EXPECT_EQ(signedG2, signaturesG2) << "every signed file of the second application";
    }
}

TEST(ImageVerifier, EachSpoiltSecondApplicationIsToldWithItsReason) {
    const TCard card(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2);
    // The same seed gives the same card identity, but the keys differ, so swapping in its
    // certificate fails on the signature and not on the card's number.
    const TCard other(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2);
    const auto flip = [](std::uint16_t fileId, TRecordKind kind, std::size_t at) {
        return
            [=](std::vector<TImageRecord>& image) { Record(image, fileId, kind).Value[at] ^= 1; };
    };
    struct TCase {
        const char* Name;
        std::function<void(std::vector<TImageRecord>&)> Spoil;
        // When false, the store keeps the first-generation root and lacks only the second.
        bool G2Root;
        TVerdict Chain;
        const char* Words;
    };
    const TCase cases[] = {
        {"a byte of a data record", flip(0x0505, TRecordKind::rkG2Data, 7), true, TVerdict::vdGood,
         "signature fausse : fichier 0505 (deuxième application)"},
        {"a byte of a signature", flip(0x0520, TRecordKind::rkG2Signature, 5), true,
         TVerdict::vdGood, "signature fausse : fichier 0520 (deuxième application)"},
        {"a byte of the Card_Sign key", flip(0xC101, TRecordKind::rkG2Data, 60), true,
         TVerdict::vdBad,
         "deuxième application : certificat de la carte (C101) : signature invalide"},
        {"a byte of the MSCA certificate's signature", flip(0xC108, TRecordKind::rkG2Data, 190),
         true, TVerdict::vdBad,
         "deuxième application : certificat de l'État membre (C108) : signature invalide"},
        {"the Card_Sign certificate of another card's MSCA",
         [&](std::vector<TImageRecord>& image) {
             // A copy of the other card's records, because Record needs an image it may change.
             std::vector<TImageRecord> theirs = other.Image;
             Record(image, 0xC101, TRecordKind::rkG2Data).Value =
                 Record(theirs, 0xC101, TRecordKind::rkG2Data).Value;
         },
         true, TVerdict::vdBad,
         "deuxième application : certificat de la carte (C101) : signature invalide"},
        {"a missing certificate",
         [](std::vector<TImageRecord>& image) {
             image.erase(std::remove_if(image.begin(), image.end(),
                                        [](const auto& r) {
                                            // The kind limits the removal to the second
                                            // application's data record; going by identifier alone
                                            // is risky where both applications hold a file, as
                                            // with C108.
                                            return r.FileId == 0xC101 &&
                                                   r.Kind == TRecordKind::rkG2Data;
                                        }),
                         image.end());
         },
         true, TVerdict::vdBad,
         "deuxième application : certificat absent de l'image : C101 (Card_Sign)"},
        {"a root not available", [](std::vector<TImageRecord>&) {}, false, TVerdict::vdUnchecked,
         "deuxième application : racine non disponible : FD 54 53 54 01 FF FF 01 (certificat "
         "C108 de la deuxième application)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TImageRecord> image = card.Image;
        c.Spoil(image);
        const TImageCheck check = Check(image, c.G2Root ? BothRoots(card) : card.Roots());
        EXPECT_FALSE(check.Verified());
        // The damage is in the second application in every row, so the first chain must stay good,
        // even where the second one is bad or unchecked.
        EXPECT_EQ(check.Chain, TVerdict::vdGood) << "the first application holds";
        EXPECT_EQ(check.G2Chain, c.Chain) << check.G2ChainWords;
        EXPECT_EQ(check.FirstFailure, c.Words);
    }
}

// The image is taken by value, so a caller passing card.Image keeps the original whole. The
// predicate says what to drop, and what remains keeps its order, which matters because a signature
// stands after its file.
std::vector<TImageRecord> Without(std::vector<TImageRecord> image,
                                  const std::function<bool(const TImageRecord&)>& leftOut) {
    image.erase(std::remove_if(image.begin(), image.end(), leftOut), image.end());
    return image;
}

// The same search as Record, but giving a position for erase and insert. Any insertion or removal
// before it makes it unusable.
std::vector<TImageRecord>::iterator At(std::vector<TImageRecord>& image, std::uint16_t fileId,
                                       TRecordKind kind) {
    return std::find_if(image.begin(), image.end(), [&](const TImageRecord& r) {
        return r.FileId == fileId && r.Kind == kind;
    });
}

// Images made from a genuine download by taking signatures away, adding copies, moving records
// or joining two cards: each is refused with words naming the file, whatever is left verifies.
TEST(ImageVerifier, AnImageThatIsNotOneCardsWholeDownloadIsRefused) {
    const TCard card(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2);
    const auto isSignature = [](const TImageRecord& r) {
        return r.Kind == TRecordKind::rkSignature || r.Kind == TRecordKind::rkG2Signature;
    };
    struct TCase {
        const char* Name;
        // Builds a whole new image instead of editing one in place. The lambdas refer to the card,
        // which outlives the table.
        std::function<std::vector<TImageRecord>()> Forge;
        const char* Words; // the first failure
    };
    const TCase cases[] = {
        {"every signature removed and a file changed",
         [&] {
             std::vector<TImageRecord> image = Without(card.Image, isSignature);
             // The changed file is 0504, yet the expected words name 0501: with no signature left
             // the change itself cannot be seen, and the first file without a signature is what
             // gets reported.
             Record(image, 0x0504, TRecordKind::rkData).Value[10] ^= 1;
             return image;
         },
         "fichier non signé : 0501"},
        {"only the certificates and EF ICC",
         [&] {
             return Without(card.Image, [](const TImageRecord& r) {
                 // Masking the low byte keeps every certificate: C100, C101 and C108 all give
                 // C100, while 0501 gives 0500 and is dropped. File 0005 goes too, but the first
                 // failure is still 0501.
                 return r.FileId != 0x0002 && (r.FileId & 0xFF00) != 0xC100;
             });
         },
         "fichier absent de l'image : 0501"},
        {"one file's signature removed",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             image.erase(At(image, 0x0504, TRecordKind::rkSignature));
             return image;
         },
         "fichier non signé : 0504"},
        {"an unsigned forged copy of a file appended",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             // Taken by value, since a reference into the image could be left dangling when
             // push_back moves the records.
             TImageRecord copy = Record(image, 0x0520, TRecordKind::rkData);
             copy.Value[70] = 'X';
             image.push_back(copy);
             return image;
         },
         "fichier en double : 0520"},
        {"a signed copy of a file appended",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             // Pushing an element of the vector onto itself is allowed: the standard library has
             // to copy it correctly even when the storage grows. The copy is genuine and comes
             // with its own signature, so only the rule of one record per file refuses it.
             image.push_back(Record(image, 0x0505, TRecordKind::rkG2Data));
             image.push_back(Record(image, 0x0505, TRecordKind::rkG2Signature));
             return image;
         },
         "fichier en double : 0505 (deuxième application)"},
        {"a file followed by the signature of another",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             // Only the label changes. The signature still stands after 0504 and its bytes still
             // fit that file, so a check going by position alone would accept it.
             At(image, 0x0504, TRecordKind::rkSignature)->FileId = 0x0505;
             return image;
         },
         "fichier non signé : 0504"},
        {"a signature doubled",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             const auto signature = At(image, 0x0504, TRecordKind::rkSignature);
             image.insert(signature + 1, *signature);
             return image;
         },
         "signature en double : fichier 0504"},
        {"a signature after a certificate",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             const auto certificate = At(image, 0xC100, TRecordKind::rkData);
             // The 128 bytes have the length of a first-generation signature, but their value does
             // not matter: a certificate may not be followed by one at all.
             image.insert(certificate + 1, TImageRecord{0xC100, TRecordKind::rkSignature,
                                                        std::vector<std::uint8_t>(128, 1)});
             return image;
         },
         "signature inattendue : fichier C100"},
        {"a file no download holds",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             image.push_back({0x050B, TRecordKind::rkData, std::vector<std::uint8_t>(16)});
             return image;
         },
         "fichier inattendu dans l'image : 050B"},
        {"EF Identification removed, its signature left",
         [&] {
             return Without(card.Image, [](const TImageRecord& r) {
                 // Drops the first application's data only; its signature stays behind with no
                 // file to belong to, and the second application's 0520 is untouched.
                 return r.FileId == 0x0520 && r.Kind == TRecordKind::rkData;
             });
         },
         "signature sans fichier : 0520"},
        {"EF Identification of the second application removed with its signature",
         [&] {
             return Without(card.Image, [](const TImageRecord& r) {
                 // File and signature go together, so nothing in the image hints at the gap. It is
                 // noticed only because the file is required, and the first application's 0520
                 // does not stand in for it.
                 return r.FileId == 0x0520 && (r.Kind == TRecordKind::rkG2Data ||
                                               r.Kind == TRecordKind::rkG2Signature);
             });
         },
         "fichier absent de l'image : 0520 (deuxième application)"},
        {"a second application's signature removed",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             image.erase(At(image, 0x0505, TRecordKind::rkG2Signature));
             return image;
         },
         "fichier non signé : 0505 (deuxième application)"},
        {"the second application signed by the card but naming another card number",
         [&] {
             std::vector<TImageRecord> image = card.Image;
             std::vector<std::uint8_t>& identification =
                 Record(image, 0x0520, TRecordKind::rkG2Data).Value;
             // Byte 5 lies within the card number. The choice makes sure that it changes and is
             // still a digit: '9' becomes '8', and any other, such as '3', becomes '9'.
             identification[5] = identification[5] == '9' ? '8' : '9';
             // Signed again after the change, with the card's own key, so every signature and
             // chain holds and only the comparison of the two applications can refuse the image.
             Record(image, 0x0520, TRecordKind::rkG2Signature).Value =
                 card.Content.G2Signer->Sign(identification);
             return image;
         },
         "les deux applications ne sont pas celles d'une même carte (EF Identification)"},
    };
    const TRootStore roots = BothRoots(card);
    // The untouched image must pass first; otherwise the refusals below could have some cause
    // other than the forgery.
    ASSERT_TRUE(Check(card.Image, roots).Verified()) << Check(card.Image, roots).FirstFailure;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TImageCheck check = Check(c.Forge(), roots);
        EXPECT_FALSE(check.Verified());
        EXPECT_EQ(check.FirstFailure, c.Words);
    }
}

// Two cards' applications joined into one image, each genuine and under a root the store holds:
// each card certificate must name the card that EF ICC names.
TEST(ImageVerifier, TheApplicationsOfTwoCardsInOneImageAreRefused) {
    const TCard card(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2);
    const TCard other(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2,
                      tachosim::TCurve::cvNistP256, false, false, 2);
    // Writes bytes 1 to 8 of EF ICC, leaving out byte 0, in the format the verifier uses in its
    // messages, so the expected words can be put together from it.
    const auto serial = [](const TCard& c) {
        std::vector<TImageRecord> image = c.Image;
        const std::vector<std::uint8_t>& icc = Record(image, 0x0002, TRecordKind::rkData).Value;
        return KeyIdText({icc[1], icc[2], icc[3], icc[4], icc[5], icc[6], icc[7], icc[8]});
    };
    // If both seeds gave one serial number, the joined image would have nothing to be refused for.
    ASSERT_NE(serial(card), serial(other));
    const auto isG2 = [](const TImageRecord& r) {
        return r.Kind == TRecordKind::rkG2Data || r.Kind == TRecordKind::rkG2Signature;
    };
    // This card's first application and EF ICC, the other's second application.
    std::vector<TImageRecord> joined = Without(card.Image, isG2);
    for (const TImageRecord& record : other.Image) {
        if (isG2(record)) {
            joined.push_back(record);
        }
    }
    // One root from each card, so that both chains lead to a known root and the mismatch of card
    // numbers is the only thing wrong.
    TRootStore roots = card.Roots();
    roots.AddG2Certificate(other.Content.G2RootCertificate);
    TImageCheck check = Check(joined, roots);
    EXPECT_FALSE(check.Verified());
    EXPECT_EQ(check.Chain, TVerdict::vdGood);
    EXPECT_EQ(check.FirstFailure,
              "deuxième application : certificat de la carte (C101) d'une autre carte : " +
                  serial(other) + " au lieu de " + serial(card) + " (EF ICC)");
    // The other card's EF ICC in this card's image.
    std::vector<TImageRecord> image = card.Image;
    std::vector<TImageRecord> theirs = other.Image;
    // EF ICC carries no signature, so replacing it breaks none. The certificates now disagree with
    // it, and the two numbers change places in the words: C100 names this card and EF ICC the
    // other.
    Record(image, 0x0002, TRecordKind::rkData) = Record(theirs, 0x0002, TRecordKind::rkData);
    check = Check(image, BothRoots(card));
    EXPECT_FALSE(check.Verified());
    EXPECT_EQ(check.FirstFailure, "certificat de la carte (C100) d'une autre carte : " +
                                      serial(card) + " au lieu de " + serial(other) + " (EF ICC)");
}

TEST(ImageVerifier, AFileLargerThanAnyCardsDownloadIsRefusedUnread) {
    // One byte over the limit, all zeros. The words speak of the size and not of a malformed
    // image, so the length is tested before the content.
    const std::vector<std::uint8_t> large(LargestCardImage + 1);
    const TImageCheck check = VerifyCardImage(large, TRootStore());
    EXPECT_FALSE(check.Verified());
    EXPECT_EQ(check.FirstFailure, "image trop grande pour une carte : " +
                                      std::to_string(LargestCardImage + 1) + " octets");
}

// A card that is not what its chain says (the emulator's --foreign-certificate): its
// certificates are signed by another authority than the one they name, in both applications.
TEST(ImageVerifier, ACardSignedByAnotherAuthorityIsToldInBothApplications) {
    // The last argument asks for the foreign certificate; the curve and the link are spelled out
    // only to reach it.
    const TCard card(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2,
                     tachosim::TCurve::cvNistP256, false, true);
    const TImageCheck check = Check(card.Image, BothRoots(card));
    EXPECT_FALSE(check.Verified());
    EXPECT_EQ(check.ChainWords, "certificat de la carte (C100) : signature de l'autorité invalide");
    EXPECT_EQ(check.G2ChainWords,
              "deuxième application : certificat de la carte (C101) : signature invalide");
    // When both applications fail, the first one's words are the first failure.
    EXPECT_EQ(check.FirstFailure, check.ChainWords);
}

// The real second-generation certificate of a Member State authority parses, on NIST P-256,
// naming the European root of the second generation.
TEST(ImageVerifier, ARealSecondGenerationAuthorityCertificateParses) {
    const std::vector<std::uint8_t> bytes =
        tachosim::ReadBinaryFile(std::string(TAL_TEST_DATA) + "/msca-gen2-finland-card42.bin");
    ASSERT_EQ(bytes.size(), 204u);
    const std::optional<TCvCertificate> certificate = ParseCvCertificate(bytes);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(KeyIdText(certificate->AuthorityReference), "FD 45 43 20 01 FF FF 01");
    // The holder reads as nation 12, then 46 49 4E, which is "FIN", then 2A, which is 42, the
    // number in the file's name.
    EXPECT_EQ(KeyIdText(certificate->HolderReference), "12 46 49 4E 2A FF FF 01");
    EXPECT_EQ(certificate->EquipmentType(), ChaMemberStateCa);
    // Two numbers of 32 bytes each, r and s, as P-256 needs.
    EXPECT_EQ(certificate->Signature.size(), 64u);
    const auto key = TEcPublicKey::FromCertificate(*certificate);
    ASSERT_TRUE(key) << "a point on P-256";
    EXPECT_EQ(key->OrderBytes(), 32);
    // One byte short: the lengths inside the certificate no longer fit the data, so it must not
    // parse.
    EXPECT_FALSE(ParseCvCertificate(std::span(bytes).first(203)));
}

// A certificate's public point is an uncompressed point on its curve (04 ‖ x ‖ y, as the
// certificate profile asks); both arithmetic libraries take other encodings of a good point too,
// which must be refused alike whichever library checks.
TEST(ImageVerifier, OnlyAnUncompressedPointOnTheCurveMakesAKey) {
    const std::vector<std::uint8_t> bytes =
        tachosim::ReadBinaryFile(std::string(TAL_TEST_DATA) + "/msca-gen2-finland-card42.bin");
    TCvCertificate certificate = *ParseCvCertificate(bytes);
    const std::vector<std::uint8_t> point = certificate.PublicPoint; // P-256: 04 ‖ x ‖ y
    // 65 is the leading 04 plus 32 bytes for each coordinate; the cases below cut and overwrite at
    // those borders.
    ASSERT_EQ(point.size(), 65u);
    const auto changed = [&point](const std::function<void(std::vector<std::uint8_t>&)>& change) {
        std::vector<std::uint8_t> copy = point;
        change(copy);
        return copy;
    };
    // y is stored with its highest byte first, so the lowest bit of the last byte tells whether y
    // is even or odd. The compressed and hybrid forms carry that bit in their first byte: an odd y
    // gives 03 and 07, an even one 02 and 06.
    const std::uint8_t yParity = point.back() & 1;
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> Point;
        bool Key;
    };
    // The compressed and hybrid rows describe the very same good point, so they fail for their
    // form alone. The hybrid one even has the right length, and only its first byte gives it away.
    // Off the curve, x is kept and y altered, as one x allows just two values of y. In the row
    // beyond the field, x becomes 32 bytes of FF, which is larger than the prime of P-256.
    const TCase cases[] = {
        {"as issued", point, true},
        {"compressed (02/03 ‖ x)", changed([&](auto& p) {
             // 33 bytes are the prefix and x; y is dropped.
             p.resize(33);
             p[0] = static_cast<std::uint8_t>(0x02 | yParity);
         }),
         false},
        {"hybrid (06/07 ‖ x ‖ y)",
         changed([&](auto& p) { p[0] = static_cast<std::uint8_t>(0x06 | yParity); }), false},
        {"the point at infinity", {0x00}, false},
        {"cut short", changed([](auto& p) { p.resize(64); }), false},
        {"one byte too many", changed([](auto& p) { p.push_back(0); }), false},
        {"off the curve", changed([](auto& p) { p.back() ^= 1; }), false},
        {"x beyond the field",
         changed([](auto& p) { std::fill(p.begin() + 1, p.begin() + 33, 0xFF); }), false},
        {"empty", {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the point is replaced. The curve and all other fields stay those of the real
        // certificate, so the result depends on the encoding alone.
        certificate.PublicPoint = c.Point;
        EXPECT_EQ(TEcPublicKey::FromCertificate(certificate).has_value(), c.Key);
    }
}

} // namespace
} // namespace tal::verify
