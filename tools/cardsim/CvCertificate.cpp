/*
 * Builds and takes apart card verifiable certificates, which are nested tag-length-value objects.
 * Building works from the inside out, because an object's length stands before its value: first
 * the public key, then the body, then the signature, then the outer wrapper. Parsing goes the
 * other way and returns nothing when the structure is wrong. It does not verify the signature, but
 * hands back the signed bytes and the signature so that a caller can.
 */
#include "CvCertificate.h"

#include "tacho/BerTlv.h"

#include <stdexcept>

namespace tachosim {

namespace {

using TBytes = std::vector<std::uint8_t>;

// Uses the shortest BER form: 100 becomes 64, 200 becomes 81 C8, 300 becomes 82 01 2C. Values must
// stay below 65536 bytes, as the longest form has two length bytes.
void AppendLength(TBytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(length)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length & 0xFF)});
    }
}

void AppendObject(TBytes& out, std::initializer_list<std::uint8_t> tag,
                  std::span<const std::uint8_t> value) {
    out.insert(out.end(), tag);
    AppendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

TBytes Time(std::uint32_t seconds) {
    return {static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
            static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
}

// Demands the exact size, since the reference is a fixed-size field; on a mismatch it stays
// untouched.
bool CopyReference(std::span<const std::uint8_t> value, TReference& reference) {
    if (value.size() != reference.size()) {
        return false;
    }
    std::copy(value.begin(), value.end(), reference.begin());
    return true;
}

} // namespace

std::vector<std::uint8_t> MakeCvCertificate(const TCvCertificateBody& body,
                                            const TEcSigner& authority) {
    const TCurveInfo& curve = CurveInfo(body.Curve);
    TBytes publicKey;
    AppendObject(publicKey, {0x06}, curve.Oid);
    AppendObject(publicKey, {0x86}, body.PublicPoint);
    TBytes content;
    AppendObject(content, {0x5F, 0x29}, TBytes{0x00});
    AppendObject(content, {0x42}, body.AuthorityReference);
    // Six fixed bytes followed by the equipment type, the one part that varies.
    const TBytes authorisation = {0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54, body.EquipmentType};
    AppendObject(content, {0x5F, 0x4C}, authorisation);
    AppendObject(content, {0x7F, 0x49}, publicKey);
    AppendObject(content, {0x5F, 0x20}, body.HolderReference);
    AppendObject(content, {0x5F, 0x25}, Time(body.EffectiveDate));
    AppendObject(content, {0x5F, 0x24}, Time(body.ExpirationDate));
    // The signature covers the body including its own tag and length, not just the fields inside.
    TBytes signedPart;
    AppendObject(signedPart, {0x7F, 0x4E}, content);
    TBytes inner = signedPart;
    AppendObject(inner, {0x5F, 0x37}, authority.Sign(signedPart));
    TBytes certificate;
    AppendObject(certificate, {0x7F, 0x21}, inner);
    return certificate;
}

std::optional<TParsedCvCertificate> ParseCvCertificate(std::span<const std::uint8_t> bytes) {
    using tal::tacho::ReadTlvs;
    using tal::tacho::TTlv;
    const auto outer = ReadTlvs(bytes);
    // Exactly one outer object is accepted, so a second one after the certificate is refused.
    if (!outer || outer->size() != 1 || (*outer)[0].Tag != 0x7F21) {
        return std::nullopt;
    }
    const auto certificate = ReadTlvs((*outer)[0].Value);
    if (!certificate || certificate->size() != 2 || (*certificate)[0].Tag != 0x7F4E ||
        (*certificate)[1].Tag != 0x5F37) {
        return std::nullopt;
    }
    TParsedCvCertificate parsed;
    // Takes the whole object with its header, matching what MakeCvCertificate signs; the bare
    // value would not verify.
    parsed.SignedPart.assign((*certificate)[0].Whole.begin(), (*certificate)[0].Whole.end());
    parsed.Signature.assign((*certificate)[1].Value.begin(), (*certificate)[1].Value.end());
    const auto body = ReadTlvs((*certificate)[0].Value);
    if (!body) {
        return std::nullopt;
    }
    // Fields are matched by tag, in whatever order they come. Other tags are skipped, a repeated
    // field overwrites the earlier one, and an absent field keeps its default without failing the
    // parse, so callers must check for what they need.
    for (const TTlv& field : *body) {
        if (field.Tag == 0x42 && !CopyReference(field.Value, parsed.AuthorityReference)) {
            return std::nullopt;
        }
        if (field.Tag == 0x5F20 && !CopyReference(field.Value, parsed.HolderReference)) {
            return std::nullopt;
        }
        if (field.Tag == 0x5F4C) {
            parsed.Authorisation.assign(field.Value.begin(), field.Value.end());
        }
        if (field.Tag == 0x7F49) {
            const auto key = ReadTlvs(field.Value);
            if (!key) {
                return std::nullopt;
            }
            for (const TTlv& part : *key) {
                if (part.Tag == 0x06) {
                    parsed.Curve = CurveByOid(part.Value);
                } else if (part.Tag == 0x86) {
                    parsed.PublicPoint.assign(part.Value.begin(), part.Value.end());
                }
            }
        }
    }
    return parsed;
}

} // namespace tachosim
