/*
 * Passes the image to tacho's record parser and, when that returns nothing, turns its fault into
 * French words with the byte offset; on success words stays untouched.
 */
#include "verify/ReadImage.h"

namespace tal::verify {

std::optional<std::vector<TImageRecord>> ParseImageRecords(std::span<const std::uint8_t> image,
                                                           std::string& words) {
    tacho::TImageFault fault;
    auto records = tacho::ParseImageRecords(image, &fault);
    if (!records) {
        words = std::string(fault.UnknownKind ? "image illisible" : "image tronquée") +
                " à l'octet " + std::to_string(fault.Offset);
    }
    return records;
}

} // namespace tal::verify
