// What a downloader needs to know of a card-verifiable certificate of the second generation
// before it is read whole: how long it is (from its first bytes) and how long the signatures of
// the key it carries are (from its curve).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tal::download {

// The length of the whole certificate (tag 7F21, its length, the value) from its first bytes
// (at least five); nullopt when they do not begin a certificate.
std::optional<std::size_t> CvCertificateLength(std::span<const std::uint8_t> head);

// Twice the order's length of the curve of the certificate's public key (the length of an
// r ‖ s signature made with it); nullopt for a certificate that cannot be read or a curve the
// smart tachograph does not use.
std::optional<int> SignatureLengthOfKey(std::span<const std::uint8_t> certificate);

} // namespace tal::download
