/*
 * Works out two lengths from a card-verifiable certificate by reading its BER-TLV structure: that
 * of the whole certificate, from its header alone, and that of the signatures its key makes, from
 * the curve the key names.
 */
#include "download/CvCertificateInfo.h"

#include "tacho/BerTlv.h"
#include "tacho/Curves.h"

namespace tal::download {

std::optional<std::size_t> CvCertificateLength(std::span<const std::uint8_t> head) {
    const std::optional<tacho::TTlvHeader> header = tacho::ReadTlvHeader(head);
    if (!header || header->Tag != 0x7F21) {
        return std::nullopt;
    }
    return header->WholeLength();
}

std::optional<int> SignatureLengthOfKey(std::span<const std::uint8_t> certificate) {
    const auto outer = tacho::FindTlvValue(certificate, 0x7F21);
    // Each search runs inside the value found just before. A missing level leaves the later ones
    // empty, so the one null test below covers both a broken certificate and an unknown curve.
    const auto body = outer ? tacho::FindTlvValue(*outer, 0x7F4E) : std::nullopt;
    const auto key = body ? tacho::FindTlvValue(*body, 0x7F49) : std::nullopt;
    const auto oid = key ? tacho::FindTlvValue(*key, 0x06) : std::nullopt;
    const tacho::TCurve* curve = oid ? tacho::CurveOfOid(*oid) : nullptr;
    if (curve == nullptr) {
        return std::nullopt;
    }
    return curve->SignatureBytes();
}

} // namespace tal::download
