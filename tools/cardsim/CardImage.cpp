#include "CardImage.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tachosim {

std::vector<TImageRecord> ParseCardImage(std::span<const std::uint8_t> image) {
    std::vector<TImageRecord> records;
    std::size_t offset = 0;
    while (offset < image.size()) {
        if (image.size() - offset < 5) {
            throw std::runtime_error("truncated record header at offset " + std::to_string(offset));
        }
        TImageRecord record;
        record.FileId = static_cast<std::uint16_t>(image[offset] << 8 | image[offset + 1]);
        const std::uint8_t kind = image[offset + 2];
        if (kind > 0x03) {
            throw std::runtime_error("unknown record kind " + std::to_string(kind) + " at offset " +
                                     std::to_string(offset));
        }
        record.Kind = static_cast<TRecordKind>(kind);
        const std::size_t length =
            static_cast<std::size_t>(image[offset + 3] << 8 | image[offset + 4]);
        offset += 5;
        if (image.size() - offset < length) {
            throw std::runtime_error("record at offset " + std::to_string(offset - 5) +
                                     " is longer than the image");
        }
        record.Value.assign(image.begin() + static_cast<std::ptrdiff_t>(offset),
                            image.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::uint8_t> SerializeCardImage(const std::vector<TImageRecord>& records) {
    std::vector<std::uint8_t> image;
    for (const TImageRecord& record : records) {
        if (record.Value.size() > 0xFFFE) {
            throw std::length_error("record value too long for a card image");
        }
        image.push_back(static_cast<std::uint8_t>(record.FileId >> 8));
        image.push_back(static_cast<std::uint8_t>(record.FileId & 0xFF));
        image.push_back(static_cast<std::uint8_t>(record.Kind));
        image.push_back(static_cast<std::uint8_t>(record.Value.size() >> 8));
        image.push_back(static_cast<std::uint8_t>(record.Value.size() & 0xFF));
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
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace tachosim
