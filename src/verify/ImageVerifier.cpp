/*
 * Decides whether a card download image is authentic and complete, and says why when it is not.
 * The image is split into records, then one certificate chain per application leads from a root in
 * the store to the card's own key. Those keys check the signature next to each signed file.
 * Verdicts and French words gather in one TImageCheck, which the steps fill in turn, so the chains
 * must run before the records are judged. A missing root gives an unchecked verdict rather than a
 * bad one. The first problem found becomes FirstFailure.
 */
#include "verify/ImageVerifier.h"

#include "verify/CvCertificate.h"
#include "verify/ReadImage.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace tal::verify {

namespace {

using TRecord = TImageRecord;

// Four hexadecimal digits with leading zeros, so 0x0501 reads "0501"; with the terminator that
// takes five of the eight bytes.
std::string FileText(std::uint16_t fileId) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", fileId);
    return text;
}

// Yields the first match in image order. A later copy of the same file is not used by the chains,
// and CheckRecords marks it bad.
const TRecord* DataRecord(const std::vector<TRecord>& records, std::uint16_t fileId,
                          std::uint8_t kind = 0) {
    return FindImageRecord(records, fileId, kind);
}

// The card's extended serial number as EF ICC gives it, which each card certificate must name as
// its holder; nothing without an EF ICC.
std::optional<TKeyId> SerialNumberOfTheCard(const std::vector<TRecord>& records) {
    const TRecord* icc = DataRecord(records, 0x0002);
    if (icc == nullptr || icc->Value.size() < 9) {
        return std::nullopt;
    }
    TKeyId serial{};
    // The serial number is the eight bytes after the first one, which is why the value must hold
    // at least nine.
    std::copy_n(icc->Value.begin() + 1, serial.size(), serial.begin());
    return serial;
}

// Empty when the card certificate's holder is the card of the image, else the words.
std::string OtherCard(const std::vector<TRecord>& records, const TKeyId& holder,
                      const char* certificate) {
    const std::optional<TKeyId> serial = SerialNumberOfTheCard(records);
    // An empty optional is unequal to every holder, so an image without a usable EF ICC also lands
    // in the failure text below.
    if (serial == holder) {
        return {};
    }
    return std::string("certificat de la carte (") + certificate + ") d'une autre carte : " +
           KeyIdText(holder) + " au lieu de " +
           (serial ? KeyIdText(*serial) + " (EF ICC)" : std::string("l'EF ICC absent"));
}

// The card's key through the first application's chain; nothing, with the chain's verdict and
// words, when it cannot be had.
std::optional<TRsaPublicKey> G1CardKey(const std::vector<TRecord>& records, const TRootStore& roots,
                                       TImageCheck& check) {
    const TRecord* authority = DataRecord(records, 0xC108);
    const TRecord* card = DataRecord(records, 0xC100);
    // Records verdict and words, then returns nullopt, so a failing step can report and leave in
    // one statement.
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
    // The tail of the Member State's certificate tells which root to look up, before anything in
    // it has been verified; the signature check below then settles whether that root really issued
    // it.
    const std::optional<TKeyId> rootId = IssuerOf(authority->Value);
    if (!rootId) {
        return fail(TVerdict::vdBad, "certificat de l'État membre (C108) : longueur " +
                                         std::to_string(authority->Value.size()) +
                                         " au lieu de 194 octets");
    }
    const std::optional<TG1RootKey> root = roots.G1Root(*rootId);
    if (!root) {
        // Without the root nothing can be said for or against the image, hence unchecked instead
        // of bad.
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
    // The Member State's holder reference is passed as the expected issuer, which ties the card's
    // certificate to the very one just opened and not merely to some valid authority.
    const std::optional<TG1Certificate> cardCertificate =
        OpenG1Certificate(card->Value, *memberStateKey, memberState->HolderReference, reason);
    if (!cardCertificate) {
        return fail(TVerdict::vdBad, "certificat de la carte (C100) : " + reason);
    }
    // A valid certificate copied from another card would pass the signature checks; comparing its
    // holder with EF ICC ties the chain to this image.
    if (std::string other = OtherCard(records, cardCertificate->HolderReference, "C100");
        !other.empty()) {
        return fail(TVerdict::vdBad, std::move(other));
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
    // Entries that do not parse as certificates are skipped, so one unreadable entry does not stop
    // the others from being used.
    for (const auto& bytes : roots.G2Certificates()) {
        if (auto parsed = ParseCvCertificate(bytes)) {
            known.push_back(std::move(*parsed));
        }
    }
    // Searches known alone, which comes from the root store. The card's own link certificate is
    // kept out of it, so an image cannot bring its own root. A root is recognised by naming itself
    // as issuer.
    const auto rootNamed = [&](const TKeyId& id) -> const TCvCertificate* {
        for (const TCvCertificate& certificate : known) {
            if (certificate.HolderReference == id &&
                certificate.AuthorityReference == certificate.HolderReference) {
                return &certificate;
            }
        }
        return nullptr;
    };
    // Naming itself as issuer is not enough: the certificate must also carry the European root's
    // equipment type and verify under its own key.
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
    // The card's link comes first, then the store's certificates. The first one that names the
    // wanted holder and another issuer decides the result, good or bad.
    links.insert(links.end(), known.begin(), known.end());
    for (const TCvCertificate& link : links) {
        if (link.HolderReference != wanted || link.AuthorityReference == link.HolderReference) {
            continue;
        }
        // One step back is allowed: the link's issuer must itself be a self-signed root of the
        // store, so a link signed by another link is not followed.
        const TCvCertificate* older = rootNamed(link.AuthorityReference);
        if (older == nullptr) {
            // G2CardKey compares the start of this text to choose the verdict. Changing "racine
            // non disponible" here or in the last message below, without changing it there, would
            // turn unchecked into bad.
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
    // Sets the second application's own verdict and words, leaving those of the first chain as
    // they are.
    const auto fail = [&](TVerdict verdict, std::string words) {
        check.G2Chain = verdict;
        check.G2ChainWords = "deuxième application : " + std::move(words);
        return std::nullopt;
    };
    // Kind 2 is needed here because C108 also exists in the first application as kind 0, with a
    // certificate of another format.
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
    // The roles are checked as well as the signatures; otherwise a validly signed certificate
    // issued for another purpose could take the place of the authority or of the card.
    if (authority->EquipmentType() != ChaMemberStateCa) {
        return fail(TVerdict::vdBad, "C108 n'est pas un certificat d'autorité d'État membre");
    }
    if (card->EquipmentType() != ChaDriverCardSign &&
        card->EquipmentType() != ChaWorkshopCardSign) {
        return fail(TVerdict::vdBad, "C101 n'est pas un certificat de signature de carte");
    }
    std::optional<TCvCertificate> cardLink;
    // The link is optional. If it is absent or does not parse, cardLink stays empty and
    // TrustedIssuer works from the store alone.
    if (const TRecord* link = DataRecord(records, 0xC109, 2); link != nullptr) {
        cardLink = ParseCvCertificate(link->Value); // a C109 of zeros holds no link
    }
    std::string words;
    const std::optional<TEcPublicKey> issuer =
        TrustedIssuer(authority->AuthorityReference, roots, cardLink, words);
    if (!issuer) {
        // rfind with position 0 tests for a prefix: words that begin with "racine non disponible"
        // mean no root to check against, and other words mean a certificate that failed.
        return fail(words.rfind("racine non disponible", 0) == 0 ? TVerdict::vdUnchecked
                                                                 : TVerdict::vdBad,
                    words);
    }
    const std::optional<TEcPublicKey> authorityKey = TEcPublicKey::FromCertificate(*authority);
    // The issuer's key was found through the authority's reference; this signature check proves
    // that the reference is true.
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
    // Done last, once the holder reference is covered by a verified signature.
    if (std::string other = OtherCard(records, card->HolderReference, "C101"); !other.empty()) {
        return fail(TVerdict::vdBad, std::move(other));
    }
    check.G2Chain = TVerdict::vdGood;
    check.G2ChainWords = "deuxième application : chaîne de certificats valide";
    return cardKey;
}

// What an image of a card download may hold, by application: the files the card signs in a
// download (every EF of DF Tachograph and of DF Tachograph_G2 that a download takes) and those it
// does not (EF ICC, EF IC, the certificates). Nothing for a file no download holds.
std::optional<bool> SignedByTheCard(int application, std::uint16_t fileId) {
    if (application == 1) {
        if (fileId == 0x0002 || fileId == 0x0005 || fileId == 0xC100 || fileId == 0xC108) {
            return false;
        }
        const bool tachograph = (fileId >= 0x0501 && fileId <= 0x050A) || fileId == 0x050E ||
                                (fileId >= 0x0520 && fileId <= 0x0522);
        return tachograph ? std::optional<bool>(true) : std::nullopt;
    }
    if (fileId == 0xC101 || fileId == 0xC108 || fileId == 0xC109) {
        return false;
    }
    // Not Sensor_Installation_Data, which a card gives only through secure messaging.
    const bool tachographG2 = (fileId >= 0x0501 && fileId <= 0x050A) || fileId == 0x050E ||
                              (fileId >= 0x0520 && fileId <= 0x0529) || fileId == 0x0530 ||
                              fileId == 0x0531;
    return tachographG2 ? std::optional<bool>(true) : std::nullopt;
}

// Kinds 0 and 1 belong to application 1, kinds 2 and 3 to application 2; the parser has already
// refused higher ones.
int ApplicationOf(const TRecord& record) {
    return record.Kind >= 2 ? 2 : 1;
}

bool IsSignature(const TRecord& record) {
    return record.Kind == 1 || record.Kind == 3;
}

std::string FileWords(const TRecord& record) {
    return FileText(record.FileId) + (ApplicationOf(record) == 2 ? " (deuxième application)" : "");
}

// Each data record against what a download holds: a signed file has exactly one data record
// followed right after by exactly one signature record of its own, which must hold with the
// card's key; a file the card does not sign has none. A record that breaks this is bad, so
// that taking a signature away, adding an unsigned copy of a file or moving a signature to
// another file never leaves a verified image.
void CheckRecords(const std::vector<TRecord>& records, const std::optional<TRsaPublicKey>& cardKey,
                  const std::optional<TEcPublicKey>& g2Key, TImageCheck& check) {
    // Holds application and file together, because 0x0501 may rightly occur once in each
    // application.
    std::vector<std::pair<int, std::uint16_t>> seen;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TRecord& record = records[i];
        const int application = ApplicationOf(record);
        if (IsSignature(record)) {
            // A signature reached here was not consumed with a data record. With data, signature,
            // signature, the first two are judged together and the third arrives here with its
            // twin just before it, so it is reported as doubled.
            const bool doubled = i > 0 && IsSignature(records[i - 1]) &&
                                 records[i - 1].FileId == record.FileId &&
                                 records[i - 1].Kind == record.Kind;
            check.Records.push_back({record.FileId, application, TVerdict::vdBad,
                                     (doubled ? "signature en double : fichier "
                                              : "signature sans fichier : ") +
                                         FileWords(record)});
            continue;
        }
        TRecordCheck result{record.FileId, application, TVerdict::vdNotSigned,
                            "non signé par la carte"};
        const std::optional<bool> signedFile = SignedByTheCard(application, record.FileId);
        const std::pair<int, std::uint16_t> file{application, record.FileId};
        // A signature's kind is its data's kind plus one, 0 with 1 and 2 with 3. Only the very
        // next record qualifies, and it must name the same file.
        const TRecord* signature =
            i + 1 < records.size() && records[i + 1].FileId == record.FileId &&
                    records[i + 1].Kind == record.Kind + 1
                ? &records[i + 1]
                : nullptr;
        // The signature is skipped even if the file turns out bad, so that it does not bring a
        // second report as a signature without a file.
        if (signature != nullptr) {
            ++i; // judged with its file
        }
        const auto bad = [&result](std::string words) {
            result.Verdict = TVerdict::vdBad;
            result.Words = std::move(words);
        };
        // The order of these cases matters: signedFile may be dereferenced only after the first
        // one, and g2Key and cardKey only after the two that find them missing. A file that breaks
        // several rules gets the words of the first.
        if (!signedFile) {
            bad("fichier inattendu dans l'image : " + FileWords(record));
        } else if (std::find(seen.begin(), seen.end(), file) != seen.end()) {
            bad("fichier en double : " + FileWords(record));
        } else if (!*signedFile && signature != nullptr) {
            bad("signature inattendue : fichier " + FileWords(record));
        } else if (!*signedFile) {
            // EF ICC, EF IC and the certificates: not signed by the card
        } else if (signature == nullptr) {
            bad("fichier non signé : " + FileWords(record));
        } else if (application == 2 && !g2Key) {
            result.Verdict = TVerdict::vdUnchecked;
            result.Words = "non vérifiable : " + check.G2ChainWords;
        } else if (application == 1 && !cardKey) {
            result.Verdict = TVerdict::vdUnchecked;
            result.Words = "non vérifiable : " + check.ChainWords;
        } else {
            const bool good = application == 2
                                  ? g2Key->Verifies(record.Value, signature->Value)
                                  : cardKey->VerifySha1Signature(record.Value, signature->Value);
            result.Verdict = good ? TVerdict::vdGood : TVerdict::vdBad;
            result.Words = good ? "signature valide" : "signature fausse : fichier " + FileWords(record);
        }
        // Noted whatever the verdict, so a second copy is a duplicate even when the first one was
        // bad.
        seen.push_back(file);
        check.Records.push_back(result);
    }
}

// Both applications' EF Identification name one card (its issuing Member State and number):
// empty when they do, else the words.
std::string CardsOfTheImage(const std::vector<TRecord>& records) {
    const TRecord* first = DataRecord(records, 0x0520);
    const TRecord* second = DataRecord(records, 0x0520, 2);
    constexpr std::size_t CardNumberEnd = 17; // cardIssuingMemberState, cardNumber
    if (first == nullptr || second == nullptr || first->Value.size() < CardNumberEnd ||
        second->Value.size() < CardNumberEnd ||
        std::equal(first->Value.begin(), first->Value.begin() + CardNumberEnd,
                   second->Value.begin())) {
        return {};
    }
    return "les deux applications ne sont pas celles d'une même carte (EF Identification)";
}

// The files without which an image is no card's download: EF ICC, which names the card, and
// EF Application_Identification and EF Identification of each application. Empty when all are
// there.
std::string MissingFile(const std::vector<TRecord>& records, bool secondApplication) {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> wanted = {
        {0x0002, 0}, {0x0501, 0}, {0x0520, 0}};
    if (secondApplication) {
        wanted.insert(wanted.end(), {{0x0501, 2}, {0x0520, 2}});
    }
    for (const auto& [fileId, kind] : wanted) {
        if (DataRecord(records, fileId, kind) == nullptr) {
            return "fichier absent de l'image : " + FileText(fileId) +
                   (kind == 2 ? " (deuxième application)" : "");
        }
    }
    return {};
}

} // namespace

// FirstFailure is tested as well as the verdicts because mismatched applications and missing files
// are reported there and nowhere else. G2Chain may be vdNotSigned, a value G2CardKey does not set,
// which stands for an image without a second application.
bool TImageCheck::Verified() const {
    if (!FirstFailure.empty() || Chain != TVerdict::vdGood ||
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
    // For an image that cannot be examined at all: the same words serve as chain words and first
    // failure, and no record is listed. The words are copied before they are moved.
    const auto refuse = [&check](std::string words) {
        check.Chain = TVerdict::vdBad;
        check.ChainWords = words;
        check.FirstFailure = std::move(words);
        return check;
    };
    // Tested before parsing, so an oversized image costs no record list; one of exactly
    // LargestCardImage bytes is still accepted.
    if (image.size() > LargestCardImage) {
        return refuse("image trop grande pour une carte : " + std::to_string(image.size()) +
                      " octets");
    }
    std::string words;
    const std::optional<std::vector<TRecord>> records = ParseImageRecords(image, words);
    if (!records) {
        return refuse(words);
    }
    // An empty image parses to no records and fails here, because certificate C108 is absent.
    const std::optional<TRsaPublicKey> cardKey = G1CardKey(*records, roots, check);
    // A single record of kind 2 or 3 is enough to require a complete second chain, so a partial
    // second application cannot pass unnoticed.
    const bool secondApplication =
        std::any_of(records->begin(), records->end(), [](const TRecord& r) { return r.Kind >= 2; });
    std::optional<TEcPublicKey> g2Key;
    if (secondApplication) {
        g2Key = G2CardKey(*records, roots, check);
    }
    // FirstFailure is filled by priority, and later steps write to it only while it is empty:
    // first chain, second chain, mismatched applications, first failing record in image order,
    // then missing files.
    if (check.Chain != TVerdict::vdGood) {
        check.FirstFailure = check.ChainWords;
    } else if (check.G2Chain != TVerdict::vdGood && check.G2Chain != TVerdict::vdNotSigned) {
        check.FirstFailure = check.G2ChainWords;
    }
    // Runs even after a failed chain, so the caller still gets a verdict for the individual files.
    CheckRecords(*records, cardKey, g2Key, check);
    if (check.FirstFailure.empty()) {
        check.FirstFailure = CardsOfTheImage(*records);
    }
    if (check.FirstFailure.empty()) {
        for (const TRecordCheck& record : check.Records) {
            if (record.Verdict == TVerdict::vdBad || record.Verdict == TVerdict::vdUnchecked) {
                check.FirstFailure = record.Words;
                break;
            }
        }
    }
    if (check.FirstFailure.empty()) {
        check.FirstFailure = MissingFile(*records, secondApplication);
    }
    return check;
}

} // namespace tal::verify
