// The records of a card download image: file identifier, kind, big-endian length, value; the
// kind is 00 data / 01 signature in the first application (and the master file), 02 / 03 in the
// second.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tal::verify {

struct TImageRecord {
    std::uint16_t FileId = 0;
    std::uint8_t Kind = 0;
    std::span<const std::uint8_t> Value; // within the image parsed
};

// Nothing, with the words, for an image cut short or holding a kind this format does not know.
std::optional<std::vector<TImageRecord>> ParseImageRecords(std::span<const std::uint8_t> image,
                                                           std::string& words);

// The first record of that file and kind, or null.
const TImageRecord* FindImageRecord(const std::vector<TImageRecord>& records, std::uint16_t fileId,
                                    std::uint8_t kind);

} // namespace tal::verify
