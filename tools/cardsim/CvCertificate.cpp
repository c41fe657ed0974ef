#include "CvCertificate.h"

#include <stdexcept>

namespace tachosim {

namespace {

using TBytes = std::vector<std::uint8_t>;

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

// A reader of BER-TLV objects with one- or two-byte tags and DER lengths.
class TTlvReader {
public:
    explicit TTlvReader(std::span<const std::uint8_t> bytes) : FBytes(bytes) {}

    bool AtEnd() const { return FOffset == FBytes.size(); }
    // The next object's tag, the whole object and its value; false when malformed.
    bool Next(unsigned& tag, std::span<const std::uint8_t>& whole,
              std::span<const std::uint8_t>& value) {
        const std::size_t start = FOffset;
        if (FOffset >= FBytes.size()) {
            return false;
        }
        tag = FBytes[FOffset++];
        if ((tag & 0x1F) == 0x1F) {
            if (FOffset >= FBytes.size()) {
                return false;
            }
            tag = tag << 8 | FBytes[FOffset++];
        }
        if (FOffset >= FBytes.size()) {
            return false;
        }
        std::size_t length = FBytes[FOffset++];
        if (length == 0x81 || length == 0x82) {
            const std::size_t count = length - 0x80;
            if (FBytes.size() - FOffset < count) {
                return false;
            }
            length = 0;
            for (std::size_t i = 0; i < count; ++i) {
                length = length << 8 | FBytes[FOffset++];
            }
        } else if (length > 0x80) {
            return false;
        }
        if (FBytes.size() - FOffset < length) {
            return false;
        }
        value = FBytes.subspan(FOffset, length);
        FOffset += length;
        whole = FBytes.subspan(start, FOffset - start);
        return true;
    }

private:
    std::span<const std::uint8_t> FBytes;
    std::size_t FOffset = 0;
};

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
    const TBytes authorisation = {0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54, body.EquipmentType};
    AppendObject(content, {0x5F, 0x4C}, authorisation);
    AppendObject(content, {0x7F, 0x49}, publicKey);
    AppendObject(content, {0x5F, 0x20}, body.HolderReference);
    AppendObject(content, {0x5F, 0x25}, Time(body.EffectiveDate));
    AppendObject(content, {0x5F, 0x24}, Time(body.ExpirationDate));
    TBytes signedPart;
    AppendObject(signedPart, {0x7F, 0x4E}, content);
    TBytes inner = signedPart;
    AppendObject(inner, {0x5F, 0x37}, authority.Sign(signedPart));
    TBytes certificate;
    AppendObject(certificate, {0x7F, 0x21}, inner);
    return certificate;
}

std::optional<TParsedCvCertificate> ParseCvCertificate(std::span<const std::uint8_t> bytes) {
    TTlvReader outer(bytes);
    unsigned tag = 0;
    std::span<const std::uint8_t> whole;
    std::span<const std::uint8_t> value;
    if (!outer.Next(tag, whole, value) || tag != 0x7F21 || !outer.AtEnd()) {
        return std::nullopt;
    }
    TParsedCvCertificate parsed;
    TTlvReader certificate(value);
    if (!certificate.Next(tag, whole, value) || tag != 0x7F4E) {
        return std::nullopt;
    }
    parsed.SignedPart.assign(whole.begin(), whole.end());
    TTlvReader body(value);
    while (!body.AtEnd()) {
        std::span<const std::uint8_t> field;
        if (!body.Next(tag, whole, field)) {
            return std::nullopt;
        }
        if (tag == 0x42 && !CopyReference(field, parsed.AuthorityReference)) {
            return std::nullopt;
        }
        if (tag == 0x5F20 && !CopyReference(field, parsed.HolderReference)) {
            return std::nullopt;
        }
        if (tag == 0x5F4C) {
            parsed.Authorisation.assign(field.begin(), field.end());
        }
        if (tag == 0x7F49) {
            TTlvReader key(field);
            std::span<const std::uint8_t> part;
            while (!key.AtEnd()) {
                if (!key.Next(tag, whole, part)) {
                    return std::nullopt;
                }
                if (tag == 0x06) {
                    parsed.Curve = CurveByOid(part);
                } else if (tag == 0x86) {
                    parsed.PublicPoint.assign(part.begin(), part.end());
                }
            }
        }
    }
    if (!certificate.Next(tag, whole, value) || tag != 0x5F37 || !certificate.AtEnd()) {
        return std::nullopt;
    }
    parsed.Signature.assign(value.begin(), value.end());
    return parsed;
}

} // namespace tachosim
