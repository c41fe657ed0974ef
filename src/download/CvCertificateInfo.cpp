#include "download/CvCertificateInfo.h"

#include <algorithm>
#include <vector>

namespace tal::download {

namespace {

struct TTlv {
    unsigned Tag = 0;
    std::span<const std::uint8_t> Value;
    std::size_t HeaderLength = 0;
};

// One BER-TLV object at the start of the bytes (one- or two-byte tag, DER length up to two
// bytes).
std::optional<TTlv> ReadTlv(std::span<const std::uint8_t> bytes) {
    TTlv tlv;
    std::size_t offset = 0;
    if (bytes.empty()) {
        return std::nullopt;
    }
    tlv.Tag = bytes[offset++];
    if ((tlv.Tag & 0x1F) == 0x1F) {
        if (offset >= bytes.size()) {
            return std::nullopt;
        }
        tlv.Tag = tlv.Tag << 8 | bytes[offset++];
    }
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    std::size_t length = bytes[offset++];
    if (length == 0x81 || length == 0x82) {
        const std::size_t count = length - 0x80;
        if (bytes.size() - offset < count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = length << 8 | bytes[offset++];
        }
    } else if (length > 0x80) {
        return std::nullopt;
    }
    tlv.HeaderLength = offset;
    if (bytes.size() - offset < length) {
        return std::nullopt;
    }
    tlv.Value = bytes.subspan(offset, length);
    return tlv;
}

// The value of the first object with the tag among the objects of the bytes.
std::optional<std::span<const std::uint8_t>> Find(std::span<const std::uint8_t> bytes,
                                                  unsigned tag) {
    while (!bytes.empty()) {
        const std::optional<TTlv> tlv = ReadTlv(bytes);
        if (!tlv) {
            return std::nullopt;
        }
        if (tlv->Tag == tag) {
            return tlv->Value;
        }
        bytes = bytes.subspan(tlv->HeaderLength + tlv->Value.size());
    }
    return std::nullopt;
}

struct TCurveLength {
    std::vector<std::uint8_t> Oid;
    int SignatureLength;
};

const TCurveLength Curves[] = {
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 64},        // NIST P-256
    {{0x2B, 0x81, 0x04, 0x00, 0x22}, 96},                          // NIST P-384
    {{0x2B, 0x81, 0x04, 0x00, 0x23}, 132},                         // NIST P-521
    {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 64},  // brainpoolP256r1
    {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, 96},  // brainpoolP384r1
    {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, 128}, // brainpoolP512r1
};

} // namespace

std::optional<std::size_t> CvCertificateLength(std::span<const std::uint8_t> head) {
    if (head.size() < 5 || head[0] != 0x7F || head[1] != 0x21) {
        return std::nullopt;
    }
    std::size_t length = head[2];
    std::size_t header = 3;
    if (length == 0x81) {
        length = head[3];
        header = 4;
    } else if (length == 0x82) {
        length = static_cast<std::size_t>(head[3] << 8 | head[4]);
        header = 5;
    } else if (length > 0x80) {
        return std::nullopt;
    }
    return header + length;
}

std::optional<int> SignatureLengthOfKey(std::span<const std::uint8_t> certificate) {
    const auto outer = Find(certificate, 0x7F21);
    const auto body = outer ? Find(*outer, 0x7F4E) : std::nullopt;
    const auto key = body ? Find(*body, 0x7F49) : std::nullopt;
    const auto oid = key ? Find(*key, 0x06) : std::nullopt;
    if (!oid) {
        return std::nullopt;
    }
    for (const TCurveLength& curve : Curves) {
        if (std::equal(oid->begin(), oid->end(), curve.Oid.begin(), curve.Oid.end())) {
            return curve.SignatureLength;
        }
    }
    return std::nullopt;
}

} // namespace tal::download
