/*
 * Cuts BER-TLV objects out of a byte span without copying. ReadTlvHeader decodes the tag and
 * length, ReadTlv checks that the value is all there, and ReadTlvs and FindTlvValue step from
 * object to object by the size of Whole. The returned spans point into the caller's bytes, which
 * must outlive them.
 */
#include "tacho/BerTlv.h"

#include <algorithm>

namespace tal::tacho {

// The value need not be present, so five bytes are enough for the longest header. 7F 21 82 01 05
// gives tag 7F21, HeaderLength 5 and ValueLength 261, 266 bytes in all.
std::optional<TTlvHeader> ReadTlvHeader(std::span<const std::uint8_t> head) {
    std::size_t at = 0;
    if (head.empty()) {
        return std::nullopt;
    }
    TTlvHeader header;
    header.Tag = head[at++];
    if ((header.Tag & 0x1F) == 0x1F) {
        if (at >= head.size()) {
            return std::nullopt;
        }
        header.Tag = static_cast<std::uint16_t>(header.Tag << 8 | head[at++]);
    }
    if (at >= head.size()) {
        return std::nullopt;
    }
    std::size_t length = head[at++];
    if (length == 0x81 || length == 0x82) {
        const std::size_t count = length - 0x80;
        if (head.size() - at < count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // The length is big-endian. A longer form than needed is accepted: 81 05 gives 5.
            length = length << 8 | head[at++];
        }
    } else if (length > 0x7F) {
        return std::nullopt;
    }
    header.HeaderLength = at;
    header.ValueLength = length;
    return header;
}

std::optional<TTlv> ReadTlv(std::span<const std::uint8_t> bytes) {
    const std::optional<TTlvHeader> header = ReadTlvHeader(bytes);
    if (!header || bytes.size() < header->WholeLength()) {
        return std::nullopt;
    }
    TTlv tlv;
    tlv.Tag = header->Tag;
    tlv.Value = bytes.subspan(header->HeaderLength, header->ValueLength);
    tlv.Whole = bytes.first(header->WholeLength());
    return tlv;
}

// Empty input gives an empty list, not nothing.
std::optional<std::vector<TTlv>> ReadTlvs(std::span<const std::uint8_t> bytes) {
    std::vector<TTlv> objects;
    while (!bytes.empty()) {
        const std::optional<TTlv> object = ReadTlv(bytes);
        if (!object) {
            return std::nullopt;
        }
        objects.push_back(*object);
        // An object has at least a tag and a length byte, so each turn shortens the span and the
        // loop ends.
        bytes = bytes.subspan(object->Whole.size());
    }
    return objects;
}

// The pointer leads into the caller's vector and is valid only as long as that element stays in
// place.
const TTlv* FindTlv(const std::vector<TTlv>& objects, std::uint16_t tag) {
    const auto found = std::find_if(objects.begin(), objects.end(),
                                    [tag](const TTlv& object) { return object.Tag == tag; });
    return found == objects.end() ? nullptr : &*found;
}

// Bytes after the match are not checked, unlike in ReadTlvs, and objects nested inside a value are
// not searched. A match with no value gives an empty span, which differs from nothing.
std::optional<std::span<const std::uint8_t>> FindTlvValue(std::span<const std::uint8_t> bytes,
                                                          std::uint16_t tag) {
    while (!bytes.empty()) {
        const std::optional<TTlv> object = ReadTlv(bytes);
        if (!object) {
            return std::nullopt;
        }
        if (object->Tag == tag) {
            return object->Value;
        }
        bytes = bytes.subspan(object->Whole.size());
    }
    return std::nullopt;
}

} // namespace tal::tacho
