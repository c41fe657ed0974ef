// A download image's records as the checker and the card report read them, with the words
// that say where an image that is not whole records goes wrong.
#pragma once

#include "tacho/ImageRecords.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tal::verify {

using tacho::FindImageRecord;
using tacho::TImageRecord;

// Nothing, with the words, for an image cut short or holding a kind this format does not know.
std::optional<std::vector<TImageRecord>> ParseImageRecords(std::span<const std::uint8_t> image,
                                                           std::string& words);

} // namespace tal::verify
