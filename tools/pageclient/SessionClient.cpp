/*
 * Logs in by answering a server nonce with a hash, then signs the target of each later request
 * with a key derived from that login. Login hashes both nonces, the user and the password's hash
 * into its proof, and takes from the reply the session id and key that Sign reads. Call signs a
 * target and hands it to the exchange function; Logout goes through Call too. Login has to succeed
 * first, as id and key are zero until then.
 */
#include "pageclient/SessionClient.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace tal::page {

std::string PageSha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char pair[3];
    for (unsigned char b : digest) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

// Passing one result as the next seed continues the CRC: PageCrc32(b, PageCrc32(a)) equals
// PageCrc32(a + b). Login and Sign chain their inputs this way.
std::uint32_t PageCrc32(const std::string& text, std::uint32_t seed) {
    return static_cast<std::uint32_t>(
        crc32(seed, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

namespace {

std::string RandomText() {
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("no random bytes for a client nonce");
    }
    return std::string(reinterpret_cast<const char*>(random), sizeof random);
}

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string QueryValue(const std::string& text) {
    std::string encoded;
    char escape[4];
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            encoded += c;
        } else {
            // The cast stops sign extension: byte 0xC3 gives %C3, where a negative char would
            // print as FFFFFFC3 and be cut to fit.
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            encoded += escape;
        }
    }
    return encoded;
}

} // namespace

std::optional<std::vector<std::uint8_t>> PageBase64Bytes(const std::string& text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int length =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    for (auto c = text.rbegin(); c != text.rend() && *c == '=' && padding < 2; ++c) {
        ++padding;
    }
    // "QQ==" decodes to 3 bytes with 2 of padding, which leaves the single byte 'A'.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

bool TSessionClient::Login(const std::string& user, const std::string& password) {
    FUser = user;
    const THttpAnswer nonceAnswer =
        FExchange("GET", "/TalCard/Auth?UserName=" + QueryValue(user), "");
    std::smatch match;
    static const std::regex Result(R"re(\{"result":"([0-9a-f]{64})"\})re");
    if (nonceAnswer.Status != 200 || !std::regex_match(nonceAnswer.Body, match, Result)) {
        return false;
    }
    // Copied out now, because the second regex_match overwrites match.
    const std::string serverNonce = match[1];
    const std::string clientNonce = PageSha256Hex(RandomText() + user);
    const std::string passwordHash = PageSha256Hex("salt" + password);
    const std::string proof =
        PageSha256Hex("TalCard" + serverNonce + clientNonce + user + passwordHash);
    const THttpAnswer login = FExchange("GET",
                                        "/TalCard/Auth?UserName=" + QueryValue(user) +
                                            "&Password=" + proof + "&ClientNonce=" + clientNonce,
                                        "");
    static const std::regex Session(R"re(\{"result":"((\d+)\+[0-9A-F]{64})".*)re");
    if (login.Status != 200 || !std::regex_match(login.Body, match, Session)) {
        return false;
    }
    FLoginAnswer = login.Body;
    FSessionId = static_cast<std::uint32_t>(std::stoul(match[2]));
    // The CRC runs over the whole session text, id and hex part, and then the password hash;
    // another order gives another key.
    FSessionKey = PageCrc32(passwordHash, PageCrc32(match[1]));
    return true;
}

// Each call uses up one timestamp, so signing the same target twice gives two different results:
// first 00001000, then 00001001. The CRC continues from the session key over the timestamp and
// then the target without its leading "/", so the target must not be empty. The signature
// parameter itself is not covered.
std::string TSessionClient::Sign(const std::string& target) {
    char timestamp[9];
    std::snprintf(timestamp, sizeof timestamp, "%08x", FTimestamp++);
    const std::uint32_t signature = PageCrc32(target.substr(1), PageCrc32(timestamp, FSessionKey));
    char parameter[25];
    std::snprintf(parameter, sizeof parameter, "%08x%s%08x", FSessionId, timestamp, signature);
    return target + (target.find('?') == std::string::npos ? "?" : "&") +
           "session_signature=" + parameter;
}

THttpAnswer TSessionClient::Call(const std::string& method, const std::string& target,
                                 const std::string& body) {
    return FExchange(method, Sign(target), body);
}

THttpAnswer TSessionClient::Logout() {
    return Call("GET",
                "/TalCard/Auth?UserName=" + QueryValue(FUser) +
                    "&Session=" + std::to_string(FSessionId),
                "");
}

} // namespace tal::page
