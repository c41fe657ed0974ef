#include "verify/CvCertificate.h"

#include <algorithm>

namespace tal::verify {

namespace {

// One BER-TLV of DER length: the tag (one or two bytes), the value; nothing when it does not fit.
struct TTlv {
    std::uint16_t Tag = 0;
    std::span<const std::uint8_t> Value;
    std::span<const std::uint8_t> Whole;
};

std::optional<TTlv> ReadTlv(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    if (bytes.empty()) {
        return std::nullopt;
    }
    TTlv tlv;
    tlv.Tag = bytes[at++];
    if ((tlv.Tag & 0x1F) == 0x1F) {
        if (at >= bytes.size()) {
            return std::nullopt;
        }
        tlv.Tag = static_cast<std::uint16_t>((tlv.Tag << 8) | bytes[at++]);
    }
    if (at >= bytes.size()) {
        return std::nullopt;
    }
    std::size_t length = bytes[at++];
    if (length == 0x81 || length == 0x82) {
        const std::size_t count = length - 0x80;
        if (bytes.size() - at < count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | bytes[at++];
        }
    } else if (length > 0x7F) {
        return std::nullopt;
    }
    if (bytes.size() - at < length) {
        return std::nullopt;
    }
    tlv.Value = bytes.subspan(at, length);
    tlv.Whole = bytes.first(at + length);
    return tlv;
}

// The TLVs of a constructed value, in order; nothing when they do not fill it.
std::optional<std::vector<TTlv>> Children(std::span<const std::uint8_t> value) {
    std::vector<TTlv> children;
    while (!value.empty()) {
        const std::optional<TTlv> child = ReadTlv(value);
        if (!child) {
            return std::nullopt;
        }
        children.push_back(*child);
        value = value.subspan(child->Whole.size());
    }
    return children;
}

const TTlv* Find(const std::vector<TTlv>& tlvs, std::uint16_t tag) {
    const auto found =
        std::find_if(tlvs.begin(), tlvs.end(), [tag](const TTlv& t) { return t.Tag == tag; });
    return found == tlvs.end() ? nullptr : &*found;
}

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
    if (!whole || whole->Tag != 0x7F21 || whole->Whole.size() != bytes.size()) {
        return std::nullopt;
    }
    const auto parts = Children(whole->Value);
    if (!parts || parts->size() != 2 || (*parts)[0].Tag != 0x7F4E || (*parts)[1].Tag != 0x5F37) {
        return std::nullopt;
    }
    const auto fields = Children((*parts)[0].Value);
    if (!fields) {
        return std::nullopt;
    }
    const TTlv* key = Find(*fields, 0x7F49);
    const TTlv* authorisation = Find(*fields, 0x5F4C);
    const std::optional<TKeyId> authority = Reference(Find(*fields, 0x42));
    const std::optional<TKeyId> holder = Reference(Find(*fields, 0x5F20));
    if (key == nullptr || authorisation == nullptr || authorisation->Value.size() != 7 ||
        !authority || !holder) {
        return std::nullopt;
    }
    const auto keyParts = Children(key->Value);
    const TTlv* oid = keyParts ? Find(*keyParts, 0x06) : nullptr;
    const TTlv* point = keyParts ? Find(*keyParts, 0x86) : nullptr;
    if (oid == nullptr || point == nullptr) {
        return std::nullopt;
    }
    TCvCertificate certificate;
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
