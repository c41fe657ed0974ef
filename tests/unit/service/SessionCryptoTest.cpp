/*
 * Pins the arithmetic of a REST session to fixed vectors. The tests follow the order of a login: a
 * password hash goes into the proof sent to the server, then, with the server's result text, into
 * a 32-bit session key, and that key signs request texts under a timestamp. Other tests cover how
 * the signature is found in a request target, which timestamps are accepted, the contract hash and
 * the nonces. The expected numbers are wire format, so a change that moves one breaks clients that
 * compute the old value.
 */
#include "service/rest/SessionCrypto.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tal::service::rest {
namespace {

// Pads to eight lower-case digits, so that a value below 0x10000000 such as 0x0f48786c keeps its
// leading zero. The ninth char is for the terminator.
std::string Hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// Example A of the protocol note: a session captured from the platform's own server.
TEST(SessionCrypto, CapturedSessionOfUser) {
    // One hash serves twice below, in the proof and in the session key, so a wrong hash fails
    // both.
    const std::string hash = PasswordHashHexa("synopse");
    EXPECT_EQ(hash, "67aeea294e1cb515236fd7829c55ec820ef888e8e221814d24d83b3dc4d825dd");
    EXPECT_EQ(PasswordProof(
                  "TalCard", "df2b94878eab088e4bd4c9dca466517b211b5ad0172850fa9c60be3d89bf5b2a",
                  "d8a25405a9e521c8980a17455f279be53d8b71bef0756aa0646a6bb1fcf986e5", "User", hash),
              "b2071916d25d27d63a2940c1d54879e830654db1627d30ff28c46e1609f1a5cf");
    // The digits before the plus sign are the session id in decimal; the same 685420556 returns in
    // the Auth text below. The key is taken over the whole text, id included.
    const std::string result =
        "685420556+B79462DAA81B0087B7FEEB2F87C22592E4F39F7D08794CC8605CA906DC919993";
    // Pinned apart from the key: if this holds and the key fails, the checksum of the text is not
    // the cause.
    EXPECT_EQ(Crc32(result), 0x9aa9099bu);
    const std::uint32_t key = SessionKey(result, hash);
    EXPECT_EQ(key, 0x9f0fe61du);
    struct Case {
        const char* signedText;
        const char* signature;
    };
    // Texts are given as they are signed: no leading slash, but with the query's own parameters,
    // as in the Auth case.
    const Case cases[] = {
        {"TalCard/TalCard._contract_", "16d4d0b4"},
        {"TalCard/TalCard.Connect", "a613f9f3"},
        {"TalCard/TalCard.GetStatus", "61820d91"},
        {"TalCard/TalCard.GetData", "794ff65e"},
        {"TalCard/TalCard.Disconnect", "2fa7fc78"},
        {"TalCard/Auth?UserName=User&Session=685420556", "cf29387f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex8(UrlSignature(key, "000008fa", c.signedText)), c.signature) << c.signedText;
    }
}

// Example B: a synthetic session, with the signatures of whole request targets.
TEST(SessionCrypto, SyntheticSessionOfSupervisorAndItsTargets) {
    const std::string hash = PasswordHashHexa("Tal#2024");
    EXPECT_EQ(hash, "eeeb78713a883cf9264140f0efe8212cfcd31ad47fd781c5ed5f69b1a2ffb1b5");
    // Nonces are hashes of fixed texts, which gives them the usual 64 hex digits and keeps the
    // proof below repeatable.
    const std::string serverNonce = Sha256Hex("example server nonce");
    const std::string clientNonce = Sha256Hex("example client nonce");
    EXPECT_EQ(PasswordProof("TalCard", serverNonce, clientNonce, "Supervisor", hash),
              "b7943d5a04dc20cef81ba409c69db1a9a208dccd5cf4ad0b10ad60becc7f5215");
    const std::uint32_t key = SessionKey(
        "1234567890+0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", hash);
    EXPECT_EQ(key, 0xd7be4374u);
    // The parameter is 24 hex digits in three groups of eight. In the first target 499602d2 is
    // session 1234567890, 0001e240 is timestamp 123456 and 55e91f51 is the signature.
    const char* targets[] = {
        "/TalCard/TalCard.GetStatus?session_signature=499602d20001e24055e91f51",
        "/TalCard/TalCard.GetData?id=5&session_signature=499602d20001e24121d13862",
        "/TalCard/TalCard.GetData?session_signature=499602d20001e2413301e9be",
        "/TalCard/Timestamp?session_signature=499602d20001e242ab2f21c0",
        ("/TalCard/Auth?UserName=Supervisor&Session=1234567890&session_signature="
         "499602d20001e25069fc3140"),
        "/TalCard/TalCard.GetData?session_signature=499602d20001e2413301e9be&id=13",
    };
    for (const char* target : targets) {
        const auto parts = FindSessionSignature(target);
        // ASSERT, since the lines after it dereference the result.
        ASSERT_TRUE(parts) << target;
        EXPECT_EQ(parts->SessionId, 1234567890u) << target;
        EXPECT_EQ(UrlSignature(key, parts->TimestampText, parts->SignedText), parts->Signature)
            << target;
    }
    // The last target has the same signature as the third although id=13 follows it: what comes
    // after the parameter is not signed.
    EXPECT_EQ(FindSessionSignature(targets[5])->SignedText, "TalCard/TalCard.GetData");
    // Negative vectors: the leading slash is not signed; the timestamp is hashed as sent.
    EXPECT_EQ(Hex8(UrlSignature(key, "0001e240", "/TalCard/TalCard.GetStatus")), "cb16b6c8");
    // Both spellings mean 123456, yet the upper-case one gives 8309031a instead of 55e91f51. Pass
    // on the timestamp text taken from the target; do not format the number anew.
    EXPECT_EQ(Hex8(UrlSignature(key, "0001E240", "TalCard/TalCard.GetStatus")), "8309031a");
    EXPECT_NE(UrlSignature(key, "0001E240", "TalCard/TalCard.GetStatus"), 0x55e91f51u);
    // Examples C and D: other clients' timestamps.
    EXPECT_EQ(Hex8(UrlSignature(key, "e9e5a359", "TalCard/TalCard.Connect")), "0f48786c");
    EXPECT_EQ(Hex8(UrlSignature(key, "4df73e7b", "TalCard/TalCard.Connect")), "e849ee30");
}

TEST(SessionCrypto, SignatureParameterIsFoundOnlyWhereTheProtocolPutsIt) {
    struct Case {
        const char* target;
        bool found;
    };
    // The parameter name matches in either case directly after the question mark, but the
    // upper-case form is refused after an ampersand. The value needs 24 hex digits of either case:
    // 23 digits or a g fail. The target must start with a slash.
    const Case cases[] = {
        {"/TalCard/TalCard.Connect?SESSION_SIGNATURE=499602d20001e24055e91f51", true},
        {"/TalCard/TalCard.Connect?x=1&SESSION_SIGNATURE=499602d20001e24055e91f51", false},
        {"/TalCard/TalCard.Connect?session_signature=499602d20001e24055e91f5", false},
        {"/TalCard/TalCard.Connect?session_signature=499602d20001e24055e91g51", false},
        {"/TalCard/TalCard.Connect", false},
        {"TalCard/TalCard.Connect?session_signature=499602d20001e24055e91f51", false},
        {"/TalCard/TalCard.Connect?session_signature=499602D20001E24055E91F51&foo=1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindSessionSignature(c.target).has_value(), c.found) << c.target;
    }
}

TEST(SessionCrypto, TimestampRuleToleratesTwentyUnitsAndWrapsLikeThePlatform) {
    struct Case {
        std::uint32_t last;
        std::uint32_t timestamp;
        bool accepted;
    };
    // The bound is last minus 20, so 1000 admits 980 and refuses 979. The two shortcut rows have
    // bounds that are negative as signed 32-bit numbers, and there even a much smaller timestamp
    // passes. In the final row the bound is 0x7FFFFFEB, still positive, so 0x10 is refused.
    const Case cases[] = {
        {0, 0, true},                     // the first request of a session
        {1000, 1100, true},               // newer
        {1000, 981, true},                // 19 older
        {1000, 980, true},                // 20 older
        {1000, 979, false},               // 21 older
        {1000, 1000, true},               // exact replay
        {10, 0, true},                    // bound below zero: shortcut
        {0xE9E5A359u, 0x00000001u, true}, // bound above 2^31: shortcut
        {0x7FFFFFFFu, 0x10u, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimestampAccepted(c.last, c.timestamp), c.accepted)
            << c.last << " " << c.timestamp;
    }
}

TEST(SessionCrypto, ContractHashAndChecksum) {
    // Lengths 1, 4 and 5 cover a tail alone, one full 4-byte word, and a word with a tail.
    EXPECT_EQ(Hash32("a"), 0x00610061u);
    EXPECT_EQ(Hash32("abcd"), 0xA0A16261u);
    EXPECT_EQ(Hash32("abcde"), 0xA14462C6u);
    EXPECT_EQ(Hash32(R"({"contract":"TalCard"})"), 0xF96E3DD3u);
    // Depends on the exact contract text, so an edit to the contract has to change this value too.
    EXPECT_EQ(ContractHash(TalCardContract()), "3FB4FF81F51A9FAA");
    // The CRC-32C check value of RFC 3720, and the empty text.
    EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(Crc32c(""), 0u);
}

TEST(SessionCrypto, TimeLogAndNonces) {
    // Fields are packed as bits: seconds, minutes from bit 6, hours from bit 12, day less one from
    // bit 17, month less one from bit 22, year from bit 26. Here 2024 gives 135828340736, the day
    // 131072, the hour 12288, the minutes 256 and the seconds 5.
    EXPECT_EQ(TimeLog(2024, 1, 2, 3, 4, 5), 135828484357);
    EXPECT_EQ(TimeLog(2026, 12, 15, 11, 26, 49), 136010577585);
    TNonceSource source;
    // The secret differs from source to source, so only the form and the stability of a nonce can
    // be checked, not its value.
    const std::string nonce = source.NonceForWindow(42);
    EXPECT_EQ(nonce.size(), 64u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(source.NonceForWindow(42), nonce) << "stable within a window";
    EXPECT_NE(source.NonceForWindow(43), nonce);
    EXPECT_NE(TNonceSource().NonceForWindow(42), nonce) << "secret per server start";
}

} // namespace
} // namespace tal::service::rest
