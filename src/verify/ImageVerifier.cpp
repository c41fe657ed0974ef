#include "verify/ImageVerifier.h"

#include "verify/CvCertificate.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace tal::verify {

namespace {

struct TRecord {
    std::uint16_t FileId = 0;
    std::uint8_t Kind = 0; // 00 data, 01 signature, 02/03 the same of the second application
    std::span<const std::uint8_t> Value;
};

std::string FileText(std::uint16_t fileId) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", fileId);
    return text;
}

// Nothing, with the words, for an image cut short or holding a kind this format does not know.
std::optional<std::vector<TRecord>> Records(std::span<const std::uint8_t> image,
                                            std::string& words) {
    std::vector<TRecord> records;
    std::size_t at = 0;
    while (at < image.size()) {
        if (image.size() - at < 5) {
            words = "image tronquée à l'octet " + std::to_string(at);
            return std::nullopt;
        }
        TRecord record;
        record.FileId = static_cast<std::uint16_t>((image[at] << 8) | image[at + 1]);
        record.Kind = image[at + 2];
        const std::size_t length = static_cast<std::size_t>((image[at + 3] << 8) | image[at + 4]);
        if (record.Kind > 3) {
            words = "image illisible à l'octet " + std::to_string(at);
            return std::nullopt;
        }
        if (image.size() - at - 5 < length) {
            words = "image tronquée à l'octet " + std::to_string(at);
            return std::nullopt;
        }
        record.Value = image.subspan(at + 5, length);
        records.push_back(record);
        at += 5 + length;
    }
    return records;
}

const TRecord* DataRecord(const std::vector<TRecord>& records, std::uint16_t fileId,
                          std::uint8_t kind = 0) {
    for (const TRecord& record : records) {
        if (record.Kind == kind && record.FileId == fileId) {
            return &record;
        }
    }
    return nullptr;
}

// The card's key through the first application's chain; nothing, with the chain's verdict and
// words, when it cannot be had.
std::optional<TRsaPublicKey> G1CardKey(const std::vector<TRecord>& records, const TRootStore& roots,
                                       TImageCheck& check) {
    const TRecord* authority = DataRecord(records, 0xC108);
    const TRecord* card = DataRecord(records, 0xC100);
    const auto fail = [&](TVerdict verdict, std::string words) {
        check.Chain = verdict;
        check.ChainWords = std::move(words);
        return std::nullopt;
    };
    if (authority == nullptr || card == nullptr) {
        return fail(TVerdict::vdBad,
                    std::string("certificat absent de l'image : ") +
                        (authority == nullptr ? "C108 (État membre)" : "C100 (carte)"));
    }
    const std::optional<TKeyId> rootId = IssuerOf(authority->Value);
    if (!rootId) {
        return fail(TVerdict::vdBad, "certificat de l'État membre (C108) : longueur " +
                                         std::to_string(authority->Value.size()) +
                                         " au lieu de 194 octets");
    }
    const std::optional<TG1RootKey> root = roots.G1Root(*rootId);
    if (!root) {
        return fail(TVerdict::vdUnchecked,
                    "racine non disponible : " + KeyIdText(*rootId) + " (certificat C108)");
    }
    std::string reason;
    const std::optional<TG1Certificate> memberState =
        OpenG1Certificate(authority->Value, root->Key, root->Id, reason);
    if (!memberState) {
        return fail(TVerdict::vdBad, "certificat de l'État membre (C108) : " + reason);
    }
    const auto memberStateKey =
        TRsaPublicKey::FromComponents(memberState->Modulus, memberState->Exponent);
    if (!memberStateKey) {
        return fail(TVerdict::vdBad, "certificat de l'État membre (C108) : clé illisible");
    }
    const std::optional<TG1Certificate> cardCertificate =
        OpenG1Certificate(card->Value, *memberStateKey, memberState->HolderReference, reason);
    if (!cardCertificate) {
        return fail(TVerdict::vdBad, "certificat de la carte (C100) : " + reason);
    }
    auto cardKey =
        TRsaPublicKey::FromComponents(cardCertificate->Modulus, cardCertificate->Exponent);
    if (!cardKey) {
        return fail(TVerdict::vdBad, "certificat de la carte (C100) : clé illisible");
    }
    check.Chain = TVerdict::vdGood;
    check.ChainWords = "chaîne de certificats valide (racine " + KeyIdText(root->Id) + ")";
    return cardKey;
}

// The key a certificate of the roots' folder or of the card stands for once it is trusted: a
// root that signs itself, or a link certificate that an available root signed.
std::optional<TEcPublicKey> TrustedIssuer(const TKeyId& wanted, const TRootStore& roots,
                                          const std::optional<TCvCertificate>& cardLink,
                                          std::string& words) {
    std::vector<TCvCertificate> known;
    for (const auto& bytes : roots.G2Certificates()) {
        if (auto parsed = ParseCvCertificate(bytes)) {
            known.push_back(std::move(*parsed));
        }
    }
    const auto rootNamed = [&](const TKeyId& id) -> const TCvCertificate* {
        for (const TCvCertificate& certificate : known) {
            if (certificate.HolderReference == id &&
                certificate.AuthorityReference == certificate.HolderReference) {
                return &certificate;
            }
        }
        return nullptr;
    };
    const auto selfSigned = [&](const TCvCertificate& root) -> std::optional<TEcPublicKey> {
        auto key = TEcPublicKey::FromCertificate(root);
        if (!key || root.EquipmentType() != ChaEuropeanRoot ||
            !key->Verifies(root.SignedPart, root.Signature)) {
            words = "certificat racine " + KeyIdText(root.HolderReference) + " invalide";
            return std::nullopt;
        }
        return key;
    };
    if (const TCvCertificate* root = rootNamed(wanted)) {
        return selfSigned(*root);
    }
    // A link certificate: the newer root's key, signed by the older root's.
    std::vector<TCvCertificate> links;
    if (cardLink) {
        links.push_back(*cardLink);
    }
    links.insert(links.end(), known.begin(), known.end());
    for (const TCvCertificate& link : links) {
        if (link.HolderReference != wanted || link.AuthorityReference == link.HolderReference) {
            continue;
        }
        const TCvCertificate* older = rootNamed(link.AuthorityReference);
        if (older == nullptr) {
            words = "racine non disponible : " + KeyIdText(link.AuthorityReference) +
                    " (certificat de lien " + KeyIdText(link.HolderReference) + ")";
            return std::nullopt;
        }
        const std::optional<TEcPublicKey> olderKey = selfSigned(*older);
        if (!olderKey) {
            return std::nullopt;
        }
        auto linkKey = TEcPublicKey::FromCertificate(link);
        if (!linkKey || link.EquipmentType() != ChaEuropeanRoot ||
            !olderKey->Verifies(link.SignedPart, link.Signature)) {
            words = "certificat de lien " + KeyIdText(link.HolderReference) + " invalide";
            return std::nullopt;
        }
        return linkKey;
    }
    words = "racine non disponible : " + KeyIdText(wanted) +
            " (certificat C108 de la deuxième application)";
    return std::nullopt;
}

// The Card_Sign key through the second application's chain; nothing, with the chain's verdict
// and words, when it cannot be had.
std::optional<TEcPublicKey> G2CardKey(const std::vector<TRecord>& records, const TRootStore& roots,
                                      TImageCheck& check) {
    const auto fail = [&](TVerdict verdict, std::string words) {
        check.G2Chain = verdict;
        check.G2ChainWords = "deuxième application : " + std::move(words);
        return std::nullopt;
    };
    const TRecord* authorityRecord = DataRecord(records, 0xC108, 2);
    const TRecord* cardRecord = DataRecord(records, 0xC101, 2);
    if (authorityRecord == nullptr || cardRecord == nullptr) {
        return fail(TVerdict::vdBad,
                    std::string("certificat absent de l'image : ") +
                        (authorityRecord == nullptr ? "C108 (MSCA_Card)" : "C101 (Card_Sign)"));
    }
    const std::optional<TCvCertificate> authority = ParseCvCertificate(authorityRecord->Value);
    const std::optional<TCvCertificate> card = ParseCvCertificate(cardRecord->Value);
    if (!authority || !card) {
        return fail(TVerdict::vdBad, std::string("certificat illisible : ") +
                                         (!authority ? "C108 (MSCA_Card)" : "C101 (Card_Sign)"));
    }
    if (authority->EquipmentType() != ChaMemberStateCa) {
        return fail(TVerdict::vdBad, "C108 n'est pas un certificat d'autorité d'État membre");
    }
    if (card->EquipmentType() != ChaDriverCardSign &&
        card->EquipmentType() != ChaWorkshopCardSign) {
        return fail(TVerdict::vdBad, "C101 n'est pas un certificat de signature de carte");
    }
    std::optional<TCvCertificate> cardLink;
    if (const TRecord* link = DataRecord(records, 0xC109, 2); link != nullptr) {
        cardLink = ParseCvCertificate(link->Value); // a C109 of zeros holds no link
    }
    std::string words;
    const std::optional<TEcPublicKey> issuer =
        TrustedIssuer(authority->AuthorityReference, roots, cardLink, words);
    if (!issuer) {
        return fail(words.rfind("racine non disponible", 0) == 0 ? TVerdict::vdUnchecked
                                                                 : TVerdict::vdBad,
                    words);
    }
    const std::optional<TEcPublicKey> authorityKey = TEcPublicKey::FromCertificate(*authority);
    if (!authorityKey || !issuer->Verifies(authority->SignedPart, authority->Signature)) {
        return fail(TVerdict::vdBad, "certificat de l'État membre (C108) : signature invalide");
    }
    if (card->AuthorityReference != authority->HolderReference) {
        return fail(TVerdict::vdBad, "certificat de la carte (C101) émis par " +
                                         KeyIdText(card->AuthorityReference) + ", pas par " +
                                         KeyIdText(authority->HolderReference));
    }
    std::optional<TEcPublicKey> cardKey = TEcPublicKey::FromCertificate(*card);
    if (!cardKey || !authorityKey->Verifies(card->SignedPart, card->Signature)) {
        return fail(TVerdict::vdBad, "certificat de la carte (C101) : signature invalide");
    }
    check.G2Chain = TVerdict::vdGood;
    check.G2ChainWords = "deuxième application : chaîne de certificats valide";
    return cardKey;
}

} // namespace

bool TImageCheck::Verified() const {
    if (Chain != TVerdict::vdGood ||
        (G2Chain != TVerdict::vdGood && G2Chain != TVerdict::vdNotSigned)) {
        return false;
    }
    for (const TRecordCheck& record : Records) {
        if (record.Verdict != TVerdict::vdGood && record.Verdict != TVerdict::vdNotSigned) {
            return false;
        }
    }
    return true;
}

TImageCheck VerifyCardImage(std::span<const std::uint8_t> image, const TRootStore& roots) {
    TImageCheck check;
    std::string words;
    const std::optional<std::vector<TRecord>> records = Records(image, words);
    if (!records) {
        check.Chain = TVerdict::vdBad;
        check.ChainWords = words;
        check.FirstFailure = words;
        return check;
    }
    const std::optional<TRsaPublicKey> cardKey = G1CardKey(*records, roots, check);
    const bool secondApplication =
        std::any_of(records->begin(), records->end(), [](const TRecord& r) { return r.Kind >= 2; });
    std::optional<TEcPublicKey> g2Key;
    if (secondApplication) {
        g2Key = G2CardKey(*records, roots, check);
    }
    if (check.Chain != TVerdict::vdGood) {
        check.FirstFailure = check.ChainWords;
    } else if (check.G2Chain != TVerdict::vdGood && check.G2Chain != TVerdict::vdNotSigned) {
        check.FirstFailure = check.G2ChainWords;
    }
    for (std::size_t i = 0; i < records->size(); ++i) {
        const TRecord& record = (*records)[i];
        if (record.Kind == 1 || record.Kind == 3) {
            const bool follows = i > 0 && (*records)[i - 1].FileId == record.FileId &&
                                 (*records)[i - 1].Kind + 1 == record.Kind;
            if (!follows) {
                check.Records.push_back({record.FileId, record.Kind == 3 ? 2 : 1, TVerdict::vdBad,
                                         "signature sans fichier : " + FileText(record.FileId)});
            }
            continue;
        }
        TRecordCheck result{record.FileId, record.Kind == 2 ? 2 : 1, TVerdict::vdNotSigned,
                            "non signé par la carte"};
        const bool signedRecord = i + 1 < records->size() &&
                                  (*records)[i + 1].FileId == record.FileId &&
                                  (*records)[i + 1].Kind == record.Kind + 1;
        if (record.Kind == 2 && signedRecord && !g2Key) {
            result.Verdict = TVerdict::vdUnchecked;
            result.Words = "non vérifiable : " + check.G2ChainWords;
        } else if (record.Kind == 2 && signedRecord) {
            const bool good = g2Key->Verifies(record.Value, (*records)[i + 1].Value);
            result.Verdict = good ? TVerdict::vdGood : TVerdict::vdBad;
            result.Words = good ? "signature valide"
                                : "signature fausse : fichier " + FileText(record.FileId) +
                                      " (deuxième application)";
        } else if (record.Kind == 2) {
            // certificates and the files read unsigned: not signed by the card
        } else if (signedRecord && !cardKey) {
            result.Verdict = TVerdict::vdUnchecked;
            result.Words = "non vérifiable : " + check.ChainWords;
        } else if (signedRecord) {
            const bool good = cardKey->VerifySha1Signature(record.Value, (*records)[i + 1].Value);
            result.Verdict = good ? TVerdict::vdGood : TVerdict::vdBad;
            result.Words =
                good ? "signature valide" : "signature fausse : fichier " + FileText(record.FileId);
        }
        check.Records.push_back(result);
    }
    if (check.FirstFailure.empty()) {
        for (const TRecordCheck& record : check.Records) {
            if (record.Verdict == TVerdict::vdBad || record.Verdict == TVerdict::vdUnchecked) {
                check.FirstFailure = record.Words;
                break;
            }
        }
    }
    return check;
}

} // namespace tal::verify
