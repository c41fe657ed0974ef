/*
 * Cuts a card image into records for the verifier and finds one by file and kind. A failure is put
 * in French words with the offset of the record at fault, ready to be shown as the verdict. Record
 * values point into the image, which must stay alive as long as they are used.
 */
#include "verify/ImageRecords.h"

namespace tal::verify {

std::optional<std::vector<TImageRecord>> ParseImageRecords(std::span<const std::uint8_t> image,
                                                           std::string& words) {
    std::vector<TImageRecord> records;
    std::size_t at = 0;
    // An empty image skips the loop and gives an empty list, not a failure.
    while (at < image.size()) {
        if (image.size() - at < 5) {
            words = "image tronquée à l'octet " + std::to_string(at);
            return std::nullopt;
        }
        TImageRecord record;
        record.FileId = static_cast<std::uint16_t>((image[at] << 8) | image[at + 1]);
        record.Kind = image[at + 2];
        const std::size_t length = static_cast<std::size_t>((image[at + 3] << 8) | image[at + 4]);
        if (record.Kind > 3) {
            words = "image illisible à l'octet " + std::to_string(at);
            return std::nullopt;
        }
        // Cannot wrap, since at least five bytes remain here; a value that ends exactly at the
        // image's end is accepted.
        if (image.size() - at - 5 < length) {
            words = "image tronquée à l'octet " + std::to_string(at);
            return std::nullopt;
        }
        record.Value = image.subspan(at + 5, length);
        records.push_back(record);
        at += 5 + length;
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

} // namespace tal::verify
