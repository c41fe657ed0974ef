/*
 * Works out the values that a login and a signed request are checked with. Hashes travel as hex
 * text, and later steps hash that text again, not the bytes behind it, so letter case and the
 * order of the parts matter. A login turns the stored password hash into a session key; a
 * request's target is then split into its signature parts, its timestamp compared with the newest
 * seen, and its signature recomputed from that key. Apart from constants built on first use, the
 * only state is the secret inside a nonce source.
 */
#include "service/rest/SessionCrypto.h"

#include "core/Crypto.h"
#include "core/LocalTime.h"
#include "core/Text.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace tal::service::rest {

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t count, bool upper = false) {
    return core::HexOfBytes(bytes, count,
                            upper ? core::THexLetters::hlUpper : core::THexLetters::hlLower);
}

// Takes exactly eight hex digits in either case, four bits each, so the value fills 32 bits and
// cannot overflow. "0000001F" gives 31; "1F" is refused for its length.
std::optional<std::uint32_t> ParseHex8(std::string_view text) {
    if (text.size() != 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

} // namespace

// Passing one call's result as the next call's seed gives the CRC of the two texts joined, which
// the session key and the URL signature rely on.
std::uint32_t Crc32(std::string_view data, std::uint32_t seed) {
    return static_cast<std::uint32_t>(
        ::crc32_z(seed, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::uint32_t Crc32c(std::string_view data) {
    // Built once, on the first call: each entry is the outcome of eight single-bit steps for one
    // byte value, so the loop further down needs one lookup per byte.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) {
                value = (value & 1) != 0 ? (value >> 1) ^ 0x82F63B78u : value >> 1;
            }
            entries[i] = value;
        }
        return entries;
    }();
    // Starting from all ones and inverting at the end makes empty input give 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

std::string Sha256Hex(std::string_view data) {
    const core::TSha256Digest digest = core::Sha256(data);
    return Hex(digest.data(), digest.size());
}

// s1 sums the words and s2 sums the successive values of s1, so the order of the words counts too.
// Both wrap at 32 bits.
std::uint32_t Hash32(std::string_view data) {
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) {
        const std::uint32_t word = static_cast<std::uint32_t>(bytes[i]) |
                                   static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                                   static_cast<std::uint32_t>(bytes[i + 2]) << 16 |
                                   static_cast<std::uint32_t>(bytes[i + 3]) << 24;
        s1 += word;
        s2 += s1;
    }
    // The last one to three bytes form a word padded with zeros. The step also runs when none are
    // left, adding s1 to s2 once more; skipping it then would change the hash. The single byte
    // 0x61 gives s1 = s2 = 0x61, hence 0x00610061.
    std::uint32_t rest = 0;
    for (std::size_t shift = 0; i < data.size(); ++i, shift += 8) {
        rest |= static_cast<std::uint32_t>(bytes[i]) << shift;
    }
    s1 += rest;
    s2 += s1;
    return s1 ^ (s2 << 16);
}

std::string PasswordHashHexa(std::string_view plainPassword) {
    return Sha256Hex("salt" + std::string(plainPassword));
}

// The parts are joined without separators, so both sides must use this order and agree on every
// character, including the letter case of the logon name and of the hash.
std::string PasswordProof(std::string_view root, std::string_view serverNonce,
                          std::string_view clientNonce, std::string_view logonName,
                          std::string_view passwordHashHexa) {
    std::string text;
    text.append(root)
        .append(serverNonce)
        .append(clientNonce)
        .append(logonName)
        .append(passwordHashHexa);
    return Sha256Hex(text);
}

// Equals the CRC-32 of the salt followed by the hash text. The salt here is the whole login
// result, session id and "+" included.
std::uint32_t SessionKey(std::string_view privateSalt, std::string_view passwordHashHexa) {
    return Crc32(passwordHashHexa, Crc32(privateSalt));
}

// The timestamp goes in as characters, not as a number: "0000abcd" and "0000ABCD" are the same
// time but give different signatures.
std::uint32_t UrlSignature(std::uint32_t sessionKey, std::string_view timestampText,
                           std::string_view signedText) {
    return Crc32(signedText, Crc32(timestampText, sessionKey));
}

std::optional<TSessionSignature> FindSessionSignature(std::string_view rawTarget) {
    static constexpr std::string_view Name = "session_signature=";
    if (rawTarget.empty() || rawTarget.front() != '/') {
        return std::nullopt;
    }
    // The signed text has no leading slash: "/root/x?a=1&session_signature=..." gives
    // "root/x?a=1", and with the signature as the first parameter "/root/x?session_signature=..."
    // gives "root/x", without the question mark.
    const std::string_view url = rawTarget.substr(1);
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t start = 0; // where the signed text ends
    std::size_t value = 0;
    if (core::StartsWithNoCase(url.substr(question + 1), Name)) {
        start = question;
        value = question + 1 + Name.size();
    } else {
        // Searching from behind the question mark keeps a match in the path from being taken for
        // the parameter.
        const std::size_t amp = url.find("&session_signature=", question + 1);
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        start = amp;
        value = amp + 1 + Name.size();
    }
    // Three fields of eight digits must follow; checking here also keeps the substr calls below
    // from starting past the end, which would throw.
    if (url.size() < value + 24) {
        return std::nullopt;
    }
    const auto session = ParseHex8(url.substr(value, 8));
    const auto timestamp = ParseHex8(url.substr(value + 8, 8));
    const auto signature = ParseHex8(url.substr(value + 16, 8));
    if (!session || !timestamp || !signature) {
        return std::nullopt;
    }
    TSessionSignature parts;
    parts.SessionId = *session;
    parts.TimestampText = std::string(url.substr(value + 8, 8));
    parts.Timestamp = *timestamp;
    parts.Signature = *signature;
    parts.SignedText = std::string(url.substr(0, start));
    return parts;
}

// The subtraction is unsigned and may wrap. With 100 as the newest, the bound is 80: 80 passes and
// 79 fails. With 5, it wraps to 0xFFFFFFF1, negative as a signed number, so any timestamp passes;
// the same holds for a new session, whose newest is 0.
bool TimestampAccepted(std::uint32_t lastTimestamp, std::uint32_t timestamp) {
    const std::uint32_t minimal = lastTimestamp - 20u;
    return static_cast<std::int32_t>(minimal) < 0 || timestamp >= minimal;
}

const std::string& TalCardContract() {
    // The pieces join into one text without line breaks. Its hash covers every byte, so a changed
    // space, name or order gives a different ContractHash.
    static const std::string contract =
        R"({"contract":"TalCard","implementation":"shared","methods":[)"
        R"({"method":"Connect","arguments":[{"argument":"Self","direction":"in","type":"self"},)"
        R"({"argument":"Result","direction":"out","type":"integer"}]},)"
        R"({"method":"Disconnect","arguments":[{"argument":"Self","direction":"in","type":"self"},)"
        R"({"argument":"Result","direction":"out","type":"integer"}]},)"
        R"({"method":"GetStatus","arguments":[{"argument":"Self","direction":"in","type":"self"},)"
        R"({"argument":"status","direction":"out","type":"integer"},)"
        R"({"argument":"id","direction":"out","type":"integer"},)"
        R"({"argument":"size","direction":"out","type":"integer"},)"
        R"({"argument":"totalSize","direction":"out","type":"integer"},)"
        R"({"argument":"svalue","direction":"out","type":"utf8"},)"
        R"({"argument":"Result","direction":"out","type":"integer"}]},)"
        R"({"method":"GetData","arguments":[{"argument":"Self","direction":"in","type":"self"},)"
        R"({"argument":"id","direction":"in","type":"integer"},)"
        R"({"argument":"data","direction":"out","type":"utf8"},)"
        R"({"argument":"Result","direction":"out","type":"integer"}]}]})";
    return contract;
}

std::string ContractHash(std::string_view contract) {
    // Sixteen digits and the terminating zero; %08X keeps leading zeros, so the length is fixed.
    char text[17];
    std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(Hash32(contract)),
                  static_cast<unsigned>(Crc32(contract)));
    return text;
}

// Packs the fields into bits: six each for second and minute, five each for hour and day, four for
// month, and the year above them. Later times give larger numbers, but differences are not
// seconds: 59 seconds past the hour adds 59, one minute adds 64. Fields are not range-checked, and
// one too large would spill into its neighbour.
std::int64_t TimeLog(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<std::int64_t>(second) | static_cast<std::int64_t>(minute) << 6 |
           static_cast<std::int64_t>(hour) << 12 | static_cast<std::int64_t>(day - 1) << 17 |
           static_cast<std::int64_t>(month - 1) << 22 | static_cast<std::int64_t>(year) << 26;
}

std::int64_t TimeLogNow() {
    const std::tm utc = core::UtcTimeOf(std::chrono::system_clock::now());
    // std::tm counts years from 1900 and months from 0, while TimeLog takes the full year and
    // months from 1.
    return TimeLog(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec);
}

TNonceSource::TNonceSource() {
    core::FillRandom(FSecret);
}

// Nothing is stored per nonce: the same window and secret give the same text again, so an earlier
// window's nonce can be recomputed. Another instance draws its own secret and gives different
// nonces.
std::string TNonceSource::NonceForWindow(std::int64_t window) const {
    std::uint8_t message[8];
    for (int i = 0; i < 8; ++i) {
        // Written low byte first whatever the machine's byte order; the cast to unsigned comes
        // before the shift so that no sign bits are involved.
        message[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(window) >> (8 * i));
    }
    const core::TSha256Digest digest = core::HmacSha256(FSecret, message);
    return Hex(digest.data(), digest.size());
}

std::int64_t TNonceSource::CurrentWindow() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // Whole division makes the window number change every 300 seconds: second 599 is in window 1,
    // second 600 in window 2.
    return seconds / 300;
}

} // namespace tal::service::rest
