// The arithmetic of the web session protocol: password hashes and proofs, server nonces, the
// session key, URL signatures with their timestamp rule, the service contract's hash and the
// server's time stamp. Kept apart from the HTTP layer so that each piece is checked against the
// protocol's published test vectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tal::service::rest {

// zlib's CRC-32 continuing from seed (0 to start).
std::uint32_t Crc32(std::string_view data, std::uint32_t seed = 0);
// CRC-32C (Castagnoli), as the platform tags its generated pages.
std::uint32_t Crc32c(std::string_view data);
std::string Sha256Hex(std::string_view data); // lower-case hex
// The platform's Fletcher-like 32-bit checksum over little-endian words.
std::uint32_t Hash32(std::string_view data);

// What the user store keeps for a password: hex(SHA-256("salt" + password)).
std::string PasswordHashHexa(std::string_view plainPassword);
// The client's proof of the password: hex(SHA-256(root + server nonce + client nonce + stored
// logon name + stored password hash)).
std::string PasswordProof(std::string_view root, std::string_view serverNonce,
                          std::string_view clientNonce, std::string_view logonName,
                          std::string_view passwordHashHexa);
// The 32-bit key both sides derive from the login answer's "<session id>+<private key>".
std::uint32_t SessionKey(std::string_view privateSalt, std::string_view passwordHashHexa);
// CRC-32 of the signed URL text seeded with CRC-32 of the eight timestamp characters as sent.
std::uint32_t UrlSignature(std::uint32_t sessionKey, std::string_view timestampText,
                           std::string_view signedText);

// The parts of a request's session_signature parameter.
struct TSessionSignature {
    std::uint32_t SessionId = 0;
    std::string TimestampText; // the eight characters as sent
    std::uint32_t Timestamp = 0;
    std::uint32_t Signature = 0;
    std::string SignedText; // the raw URL without its leading '/', up to the parameter
};
// From the raw request target ("/TalCard/...?...&session_signature=SSSSSSSSTTTTTTTTCCCCCCCC");
// nothing when the parameter is missing, short or not hex.
std::optional<TSessionSignature> FindSessionSignature(std::string_view rawTarget);
// The timestamp rule: at most 20 units (5 s in 256 ms steps) older than the newest seen, with the
// platform's shortcut when that bound falls below zero as a signed number.
bool TimestampAccepted(std::uint32_t lastTimestamp, std::uint32_t timestamp);

// The ITalCard contract as the platform's clients compute it, and its hash.
const std::string& TalCardContract();
std::string ContractHash(std::string_view contract);

// The server's time stamp (TTimeLog) of a UTC date and time.
std::int64_t TimeLog(int year, int month, int day, int hour, int minute, int second);
std::int64_t TimeLogNow();

// Server nonces: 64 lower-case hex characters, one per 5-minute window of UTC time, from a secret
// drawn at random when the server starts.
class TNonceSource {
public:
    TNonceSource(); // throws std::runtime_error when no random bytes can be had
    std::string NonceForWindow(std::int64_t window) const;
    static std::int64_t CurrentWindow();

private:
    std::array<std::uint8_t, 32> FSecret{};
};

} // namespace tal::service::rest
