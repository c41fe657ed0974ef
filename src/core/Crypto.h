#pragma once
// The few cryptographic tools the service needs: SHA-256, HMAC-SHA-256 and random bytes from the
// operating system. Kept behind this header so that each platform supplies them from its own
// library, and so that nothing here starts a general-purpose crypto library's machinery
// (providers, configuration files) that a resident program would then carry for its whole life.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tal::core {

using TSha256Digest = std::array<std::uint8_t, 32>;

TSha256Digest Sha256(std::span<const std::uint8_t> data);
TSha256Digest Sha256(std::string_view data);

// RFC 2104 over SHA-256.
TSha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// Fills the bytes from the system's random source; throws std::runtime_error when it has none.
void FillRandom(std::span<std::uint8_t> bytes);

// An incremental SHA-256, for the HMAC's two passes over key pad and data.
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;
    void Update(std::span<const std::uint8_t> data);
    TSha256Digest Final();

private:
    struct TState; // the platform library's context
    std::unique_ptr<TState> FState;
};

} // namespace tal::core
