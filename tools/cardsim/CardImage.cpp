/*
 * Turns a card download image into records that own their bytes and back again, and moves whole
 * files between disk and memory. The byte layout itself comes from the tal::tacho library; the
 * code here copies values, converts the record kind and turns failures into exceptions.
 */
#include "CardImage.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tachosim {

std::vector<TImageRecord> ParseCardImage(std::span<const std::uint8_t> image) {
    tal::tacho::TImageFault fault;
    const auto parsed = tal::tacho::ParseImageRecords(image, &fault);
    if (!parsed) {
        // The offset tells where in the image parsing stopped; a fault yields no records at all,
        // not even those before it.
        throw std::runtime_error(
            std::string(fault.UnknownKind ? "unknown record kind" : "truncated record") +
            " at offset " + std::to_string(fault.Offset));
    }
    std::vector<TImageRecord> records;
    for (const tal::tacho::TImageRecord& record : *parsed) {
        records.push_back({record.FileId, static_cast<TRecordKind>(record.Kind),
                           std::vector<std::uint8_t>(record.Value.begin(), record.Value.end())});
    }
    return records;
}

std::vector<std::uint8_t> SerializeCardImage(const std::vector<TImageRecord>& records) {
    std::vector<std::uint8_t> image;
    for (const TImageRecord& record : records) {
        // The length field has two bytes, so the cast below must not cut the size: 65534 bytes
        // pass, 65535 throw.
        if (record.Value.size() > 0xFFFE) {
            throw std::length_error("record value too long for a card image");
        }
        tal::tacho::AppendImageRecordHeader(image, record.FileId,
                                            static_cast<std::uint8_t>(record.Kind),
                                            static_cast<std::uint16_t>(record.Value.size()));
        image.insert(image.end(), record.Value.begin(), record.Value.end());
    }
    return image;
}

std::vector<std::uint8_t> ReadBinaryFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBinaryFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers it too.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace tachosim
