/*
 * Provides the one-call forms of SHA-256 and the HMAC built on it, both over the incremental
 * TSha256 that the platform supplies. HmacSha256 hashes the message behind one key pad, then
 * hashes that digest behind a second pad.
 */
#include "core/Crypto.h"

#include <algorithm>

namespace tal::core {

namespace {
// The HMAC pads fill one input block of the hash, 64 bytes, not the 32 bytes of its digest.
constexpr std::size_t Sha256BlockSize = 64;
} // namespace

TSha256Digest Sha256(std::span<const std::uint8_t> data) {
    TSha256 hash;
    hash.Update(data);
    return hash.Final();
}

TSha256Digest Sha256(std::string_view data) {
    return Sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

TSha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    // Zero-filled, so a shorter key is padded on the right. A 100-byte key is first reduced to its
    // 32-byte digest and followed by 32 zeros; a key of exactly 64 bytes is used as it is.
    std::array<std::uint8_t, Sha256BlockSize> block{};
    if (key.size() > block.size()) {
        const TSha256Digest keyDigest = Sha256(key);
        std::copy(keyDigest.begin(), keyDigest.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, Sha256BlockSize> pad{};
    for (std::size_t i = 0; i < pad.size(); ++i) {
        pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36u);
    }
    TSha256 inner;
    inner.Update(pad);
    inner.Update(message);
    const TSha256Digest innerDigest = inner.Final();
    // The pad is rebuilt from block, which still holds the plain key; the inner hash has already
    // taken in its own pad.
    for (std::size_t i = 0; i < pad.size(); ++i) {
        pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5Cu);
    }
    TSha256 outer;
    outer.Update(pad);
    outer.Update(innerDigest);
    return outer.Final();
}

} // namespace tal::core
