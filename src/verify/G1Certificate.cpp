/*
 * Opens first-generation certificates with the issuer's RSA key and reads the root key file that
 * starts such a chain. Opening recovers a block from the signature, joins it with the content left
 * in clear, checks the hash over both and then cuts the result into fields. The issuer's
 * identifier is compared twice, once as the certificate's tail states it and once inside the
 * hashed content. Failures leave a French sentence in the caller's reason.
 */
#include "verify/G1Certificate.h"

#include <algorithm>
#include <cstdio>

namespace tal::verify {

namespace {

constexpr std::size_t SignatureBytes = 128;
constexpr std::size_t ContentBytes = 164;
// The recovered block is 1 header byte, 106 of content, 20 of SHA-1 and 1 trailer byte, 128 in
// all.
constexpr std::size_t RecoveredBytes = 106; // the content's part inside the signature
constexpr std::uint8_t Header = 0x6A;       // ISO/IEC 9796-2: partial recovery, no padding
constexpr std::uint8_t Trailer = 0xBC;      // ISO/IEC 9796-2: the hash function implicit (SHA-1)

} // namespace

std::optional<TKeyId> IssuerOf(std::span<const std::uint8_t> certificate) {
    if (certificate.size() != G1CertificateBytes) {
        return std::nullopt;
    }
    TKeyId id{};
    std::copy(certificate.end() - 8, certificate.end(), id.begin());
    return id;
}

std::optional<TG1Certificate> OpenG1Certificate(std::span<const std::uint8_t> certificate,
                                                const TRsaPublicKey& issuer, const TKeyId& issuerId,
                                                std::string& reason) {
    if (certificate.size() != G1CertificateBytes) {
        reason = "longueur " + std::to_string(certificate.size()) + " au lieu de 194 octets";
        return std::nullopt;
    }
    // The length test above guarantees that IssuerOf has a value, so it can be dereferenced for
    // the message.
    if (IssuerOf(certificate) != issuerId) {
        reason =
            "émis par " + KeyIdText(*IssuerOf(certificate)) + ", pas par " + KeyIdText(issuerId);
        return std::nullopt;
    }
    const auto recovered = issuer.PublicOperation(certificate.first(SignatureBytes));
    if (!recovered || recovered->size() != SignatureBytes || recovered->front() != Header ||
        recovered->back() != Trailer) {
        reason = "signature de l'autorité invalide";
        return std::nullopt;
    }
    std::vector<std::uint8_t> content(recovered->begin() + 1,
                                      recovered->begin() + 1 + RecoveredBytes);
    // Adds the 164 - 106 = 58 content bytes that follow the signature; 128 + 58 + 8 bytes of
    // identifier make up the 194.
    content.insert(content.end(), certificate.begin() + SignatureBytes,
                   certificate.begin() + SignatureBytes + (ContentBytes - RecoveredBytes));
    const auto hash = Sha1Digest(content);
    if (!std::equal(hash.begin(), hash.end(), recovered->begin() + 1 + RecoveredBytes)) {
        reason = "empreinte du contenu fausse";
        return std::nullopt;
    }
    TG1Certificate opened;
    // The fields are read in order and fill the content exactly: 1 + 8 + 7 + 4 + 8 + 128 + 8 = 164
    // bytes.
    auto at = content.begin();
    opened.ProfileIdentifier = *at++;
    std::copy(at, at + 8, opened.AuthorityReference.begin());
    at += 8;
    std::copy(at, at + 7, opened.Authorization.begin());
    at += 7;
    for (int i = 0; i < 4; ++i) {
        opened.EndOfValidity = (opened.EndOfValidity << 8) | *at++;
    }
    std::copy(at, at + 8, opened.HolderReference.begin());
    at += 8;
    opened.Modulus.assign(at, at + 128);
    at += 128;
    opened.Exponent.assign(at, at + 8);
    // The identifier compared at the start lies outside the hashed content; this one is covered by
    // the signature.
    if (opened.AuthorityReference != issuerId) {
        reason =
            "le contenu nomme un autre émetteur (" + KeyIdText(opened.AuthorityReference) + ")";
        return std::nullopt;
    }
    return opened;
}

std::optional<TG1RootKey> ReadG1RootKey(std::span<const std::uint8_t> file) {
    if (file.size() != G1RootKeyFileBytes) {
        return std::nullopt;
    }
    // Identifier at 0 to 7, modulus at 8 to 135, exponent at 136 to 143.
    auto key = TRsaPublicKey::FromComponents(file.subspan(8, 128), file.subspan(136, 8));
    if (!key) {
        return std::nullopt;
    }
    TG1RootKey root{TKeyId{}, std::move(*key)};
    std::copy(file.begin(), file.begin() + 8, root.Id.begin());
    return root;
}

std::string KeyIdText(const TKeyId& id) {
    std::string text;
    for (const std::uint8_t byte : id) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        // The space goes in front of a byte once text holds something, so none leads or trails.
        text += (text.empty() ? "" : " ") + std::string(hex);
    }
    return text;
}

} // namespace tal::verify
