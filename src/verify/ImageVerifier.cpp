#include "verify/ImageVerifier.h"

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

const TRecord* DataRecord(const std::vector<TRecord>& records, std::uint16_t fileId) {
    for (const TRecord& record : records) {
        if (record.Kind == 0 && record.FileId == fileId) {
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
    const TG1RootKey* root = roots.G1Root(*rootId);
    if (root == nullptr) {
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

} // namespace

bool TImageCheck::Verified() const {
    if (Chain != TVerdict::vdGood) {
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
    if (check.Chain != TVerdict::vdGood) {
        check.FirstFailure = check.ChainWords;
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
        if (record.Kind == 2) {
            result.Verdict = TVerdict::vdUnchecked;
            result.Words = "deuxième application : non vérifiée ici";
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
