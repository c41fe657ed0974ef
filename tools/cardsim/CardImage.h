// Card download images: a sequence of records "file id (2) | kind (1) | length (2, big-endian) |
// value", as tachograph tools store a driver or workshop card (.DDD, .C1B files). The kind is
// 00 data / 01 signature for the MF and DF Tachograph, 02 / 03 for DF Tachograph_G2.
#pragma once

#include "tacho/ImageRecords.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tachosim {

using TRecordKind = tal::tacho::TRecordKind;

// A record that owns its value, for images the emulator builds and changes.
struct TImageRecord {
    std::uint16_t FileId = 0;
    TRecordKind Kind = TRecordKind::rkData;
    std::vector<std::uint8_t> Value;

    bool operator==(const TImageRecord&) const = default;
};

// Parses a whole image; throws std::runtime_error naming the offset of a truncated record or
// an unknown kind byte.
std::vector<TImageRecord> ParseCardImage(std::span<const std::uint8_t> image);
std::vector<std::uint8_t> SerializeCardImage(const std::vector<TImageRecord>& records);

std::vector<std::uint8_t> ReadBinaryFile(const std::string& path);
void WriteBinaryFile(const std::string& path, std::span<const std::uint8_t> bytes);

} // namespace tachosim
