// BER-TLV objects as the tachograph card and its certificates write them (ISO/IEC 7816-4): a
// tag of one byte, or two when the first byte's low five bits are all set; a definite length
// of one byte (0 to 7F) or 81 xx / 82 xx xx. Every other length byte (the indefinite form 80,
// and 83 and up, which no object of a card needs) makes the object malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tal::tacho {

struct TTlv {
    std::uint16_t Tag = 0;
    std::span<const std::uint8_t> Value;
    // The tag, the length and the value: what a signature over the object covers.
    std::span<const std::uint8_t> Whole;
};

// What the first bytes of an object say: its tag, how long its tag and length are, how long
// its value is; nothing when they are malformed or too few to tell.
struct TTlvHeader {
    std::uint16_t Tag = 0;
    std::size_t HeaderLength = 0;
    std::size_t ValueLength = 0;

    std::size_t WholeLength() const { return HeaderLength + ValueLength; }
};
std::optional<TTlvHeader> ReadTlvHeader(std::span<const std::uint8_t> head);

// The object at the start of the bytes; nothing when it is malformed or runs past their end.
std::optional<TTlv> ReadTlv(std::span<const std::uint8_t> bytes);

// The objects that fill the bytes exactly, in order; nothing when one is malformed or bytes
// are left over.
std::optional<std::vector<TTlv>> ReadTlvs(std::span<const std::uint8_t> bytes);

// The first object with the tag, or null.
const TTlv* FindTlv(const std::vector<TTlv>& objects, std::uint16_t tag);

// The value of the first object with the tag in the bytes, read object by object up to it;
// nothing when it is not there or an object before it is malformed.
std::optional<std::span<const std::uint8_t>> FindTlvValue(std::span<const std::uint8_t> bytes,
                                                          std::uint16_t tag);

} // namespace tal::tacho
