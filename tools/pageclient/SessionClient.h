// A web page's side of the session protocol: login, signed calls, logout. It does its own hashing
// (OpenSSL and zlib directly) and shares no code with the server, so that the tests that drive the
// server through it check the server instead of agreeing with it. The page client tool and the
// load benchmark use it too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tal::page {

std::string PageSha256Hex(const std::string& text);
std::uint32_t PageCrc32(const std::string& text, std::uint32_t seed = 0);
// The bytes of a "data" answer (standard Base64 with padding), or none when it is not Base64.
std::optional<std::vector<std::uint8_t>> PageBase64Bytes(const std::string& text);

// One HTTP exchange: verb and raw target in, status and body out.
struct THttpAnswer {
    int Status = 0;
    std::string Body;
};
using THttpExchange = std::function<THttpAnswer(
    const std::string& method, const std::string& target, const std::string& body)>;

class TSessionClient {
public:
    explicit TSessionClient(THttpExchange exchange) : FExchange(std::move(exchange)) {}

    // The two-step login; false when the server refuses it.
    bool Login(const std::string& user, const std::string& password);
    // A signed call: the target gets "?" or "&" and session_signature=SSSSSSSSTTTTTTTTCCCCCCCC.
    THttpAnswer Call(const std::string& method, const std::string& target,
                     const std::string& body = "[]");
    // The target as signed, for replays and tampering.
    std::string Sign(const std::string& target);
    THttpAnswer Logout();

    std::uint32_t SessionId() const { return FSessionId; }
    std::string LoginAnswer() const { return FLoginAnswer; }
    std::uint32_t& Timestamp() { return FTimestamp; }

private:
    THttpExchange FExchange;
    std::string FUser;
    std::uint32_t FSessionId = 0;
    std::uint32_t FSessionKey = 0;
    std::uint32_t FTimestamp = 0x1000;
    std::string FLoginAnswer;
};

} // namespace tal::page
