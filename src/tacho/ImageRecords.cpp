/*
 * Splits a card download image into records and writes the five-byte header that precedes a
 * record's value. Parsing walks the image front to back with one offset, checks that a header and
 * then its value fit before slicing, and stops at the first record that fails. Values are views
 * into the caller's bytes, and a lookup returns a pointer into the parsed list, so image and list
 * must outlive what is taken from them.
 */
#include "tacho/ImageRecords.h"

namespace tal::tacho {

std::optional<std::vector<TImageRecord>> ParseImageRecords(std::span<const std::uint8_t> image,
                                                           TImageFault* fault) {
    std::vector<TImageRecord> records;
    std::size_t at = 0;
    // Captures at by reference; at moves on only once a record is accepted, so the fault names the
    // start of the failing record.
    const auto failed = [&](bool unknownKind) -> std::optional<std::vector<TImageRecord>> {
        if (fault != nullptr) {
            *fault = {at, unknownKind};
        }
        return std::nullopt;
    };
    while (at < image.size()) {
        if (image.size() - at < ImageRecordHeaderLength) {
            return failed(false);
        }
        TImageRecord record;
        record.FileId = static_cast<std::uint16_t>((image[at] << 8) | image[at + 1]);
        record.Kind = image[at + 2];
        const std::size_t length = static_cast<std::size_t>((image[at + 3] << 8) | image[at + 4]);
        if (record.Kind > static_cast<std::uint8_t>(TRecordKind::rkG2Signature)) {
            return failed(true);
        }
        // The header check above left at least five bytes, so this subtraction cannot wrap below
        // zero.
        if (image.size() - at - ImageRecordHeaderLength < length) {
            return failed(false);
        }
        record.Value = image.subspan(at + ImageRecordHeaderLength, length);
        records.push_back(record);
        // A header 05 01 00 00 0A at offset 0 gives length 10, a value in bytes 5 to 14 and the
        // next record at 15.
        at += ImageRecordHeaderLength + length;
    }
    return records;
}

const TImageRecord* FindImageRecord(const std::vector<TImageRecord>& records, std::uint16_t fileId,
                                    std::uint8_t kind) {
    for (const TImageRecord& record : records) {
        if (record.Kind == kind && record.FileId == fileId) {
            return &record;
        }
    }
    return nullptr;
}

// File 0x0520, kind 2 and length 0x0119 become 05 20 02 01 19.
void AppendImageRecordHeader(std::vector<std::uint8_t>& image, std::uint16_t fileId,
                             std::uint8_t kind, std::uint16_t length) {
    image.push_back(static_cast<std::uint8_t>(fileId >> 8));
    image.push_back(static_cast<std::uint8_t>(fileId & 0xFF));
    image.push_back(kind);
    image.push_back(static_cast<std::uint8_t>(length >> 8));
    image.push_back(static_cast<std::uint8_t>(length & 0xFF));
}

} // namespace tal::tacho
