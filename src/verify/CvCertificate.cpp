/*
 * Decodes a card-verifiable certificate from nested tag-length-value data into a structure that
 * owns copies of its bytes. Parsing goes from the outer envelope to body and signature, then to
 * the body's fields and the key's parts, and gives up at the first level that does not fit. It
 * checks form alone: signatures, curves and issuers are judged by the code that uses the result.
 */
#include "verify/CvCertificate.h"

#include "tacho/BerTlv.h"

#include <algorithm>

namespace tal::verify {

namespace {

using tacho::FindTlv;
using tacho::ReadTlv;
using tacho::TTlv;

// Takes the possibly null result of a tag search, so a missing field and one that is not eight
// bytes long both end as nothing.
std::optional<TKeyId> Reference(const TTlv* tlv) {
    if (tlv == nullptr || tlv->Value.size() != 8) {
        return std::nullopt;
    }
    TKeyId id{};
    std::copy(tlv->Value.begin(), tlv->Value.end(), id.begin());
    return id;
}

} // namespace

std::optional<TCvCertificate> ParseCvCertificate(std::span<const std::uint8_t> bytes) {
    const std::optional<TTlv> whole = ReadTlv(bytes);
    // The element must span the whole input, so bytes left over after the certificate make it
    // unreadable.
    if (!whole || whole->Tag != 0x7F21 || whole->Whole.size() != bytes.size()) {
        return std::nullopt;
    }
    const auto parts = tacho::ReadTlvs(whole->Value);
    if (!parts || parts->size() != 2 || (*parts)[0].Tag != 0x7F4E || (*parts)[1].Tag != 0x5F37) {
        return std::nullopt;
    }
    const auto fields = tacho::ReadTlvs((*parts)[0].Value);
    if (!fields) {
        return std::nullopt;
    }
    const TTlv* key = FindTlv(*fields, 0x7F49);
    const TTlv* authorisation = FindTlv(*fields, 0x5F4C);
    const std::optional<TKeyId> authority = Reference(FindTlv(*fields, 0x42));
    const std::optional<TKeyId> holder = Reference(FindTlv(*fields, 0x5F20));
    if (key == nullptr || authorisation == nullptr || authorisation->Value.size() != 7 ||
        !authority || !holder) {
        return std::nullopt;
    }
    const auto keyParts = tacho::ReadTlvs(key->Value);
    // When the key's content cannot be read, both pointers are null and the one test below covers
    // that case too.
    const TTlv* oid = keyParts ? FindTlv(*keyParts, 0x06) : nullptr;
    const TTlv* point = keyParts ? FindTlv(*keyParts, 0x86) : nullptr;
    if (oid == nullptr || point == nullptr) {
        return std::nullopt;
    }
    TCvCertificate certificate;
    // The signature is computed over the body's tag and length as well, hence Whole here but Value
    // for the signature.
    certificate.SignedPart.assign((*parts)[0].Whole.begin(), (*parts)[0].Whole.end());
    certificate.Signature.assign((*parts)[1].Value.begin(), (*parts)[1].Value.end());
    certificate.AuthorityReference = *authority;
    certificate.Authorisation.assign(authorisation->Value.begin(), authorisation->Value.end());
    certificate.CurveOid.assign(oid->Value.begin(), oid->Value.end());
    certificate.PublicPoint.assign(point->Value.begin(), point->Value.end());
    certificate.HolderReference = *holder;
    return certificate;
}

} // namespace tal::verify
