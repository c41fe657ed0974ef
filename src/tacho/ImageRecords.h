// The records of a card download image (.DDD, .C1B): file identifier (2 bytes), kind (1),
// big-endian length (2), value. The kind is 00 data / 01 signature for the master file and DF
// Tachograph, 02 / 03 for DF Tachograph_G2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tal::tacho {

enum class TRecordKind : std::uint8_t {
    rkData = 0x00,
    rkSignature = 0x01,
    rkG2Data = 0x02,
    rkG2Signature = 0x03
};

inline constexpr std::size_t ImageRecordHeaderLength = 5;

struct TImageRecord {
    std::uint16_t FileId = 0;
    std::uint8_t Kind = 0;
    std::span<const std::uint8_t> Value; // within the image parsed
};

// Where and why an image cannot be read: a record cut short, or a kind this format does not
// know, at the offset of the record's first byte.
struct TImageFault {
    std::size_t Offset = 0;
    bool UnknownKind = false;
};

// Every record of the image, or nothing (with the fault, when asked) for an image that is not
// a sequence of whole records.
std::optional<std::vector<TImageRecord>> ParseImageRecords(std::span<const std::uint8_t> image,
                                                           TImageFault* fault = nullptr);

// The first record of that file and kind, or null.
const TImageRecord* FindImageRecord(const std::vector<TImageRecord>& records, std::uint16_t fileId,
                                    std::uint8_t kind);

// Appends a record's header; its value is the length bytes that follow it.
void AppendImageRecordHeader(std::vector<std::uint8_t>& image, std::uint16_t fileId,
                             std::uint8_t kind, std::uint16_t length);

} // namespace tal::tacho
