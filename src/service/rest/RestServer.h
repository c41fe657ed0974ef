// The REST layer of the web service, apart from any socket: routes a request (verb, raw target,
// headers, body) under the root "TalCard" to the time stamp, the login handshake, the session
// heart-beat and the ITalCard service, checks session signatures and group rights, and builds
// the answers — JSON bodies, error bodies, CORS headers and gzip — as the page's platform expects.
#pragma once

#include "service/InterfaceTalCard.h"
#include "service/rest/JsonText.h"
#include "service/rest/LoginThrottle.h"
#include "service/rest/SessionCrypto.h"
#include "service/rest/UserStore.h"
#include "service/rest/WrapperPages.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tal::service::rest {

struct TRestRequest {
    std::string Method;
    std::string Target; // raw, still percent-encoded, with the leading '/'
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The first header of that name, without regard to case; empty when absent.
    std::string Header(const std::string& name) const;
};

struct TRestResponse {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string ContentType; // empty: no Content-Type header
    std::string Body;
    // How long the transport holds the answer back (a refused login, to slow guessing down).
    std::chrono::milliseconds Delay{0};
};

struct TRestSettings {
    std::string Root = "TalCard";
    std::string ServerName = "taljscard";
    std::string Version;
    std::string TemplatesFolder = "templates";
    // What "_contract_" answers; clients compare it with the hash of their own copy of the
    // contract. Empty: the hash of the contract as published.
    std::string ContractHash;
    std::size_t MaxBodyBytes = 1 << 20;
    // Origins whose pages may call the service from the browser. Empty: any ("*"), as the
    // platform answers; otherwise only these (exact origins such as "https://fleet.example"),
    // and the pre-flight of any other is refused.
    std::vector<std::string> AllowedOrigins;
    // Open sessions at most: past it a login closes the expired ones first, then the least
    // recently used, so that logging in again and again cannot grow the table without end.
    std::size_t MaxSessions = 256;
    // The clock of the session deadlines; tests replace it to let sessions expire.
    std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
};

class TRestServer {
public:
    TRestServer(ITalCard& service, TUserStore& users, TRestSettings settings);

    // Safe to call from many threads at once.
    TRestResponse Handle(const TRestRequest& request);
    // Whether handling the request may wait on a file (a key file fetched through GetData, a
    // wrapper template): such requests go to worker threads; all others take microseconds and
    // touch memory only. Errs towards true.
    static bool MayWaitOnFiles(const TRestRequest& request);

    std::size_t SessionCount();

private:
    struct TSession {
        std::uint32_t Id = 0;
        std::string LogonName;
        std::int64_t GroupId = 0;
        bool MayCallServices = false;
        std::uint32_t Key = 0;
        std::uint32_t LastTimestamp = 0;
        std::chrono::minutes Timeout{60};
        std::chrono::steady_clock::time_point Deadline;
        std::uint64_t LastUse = 0; // order of use, for dropping the least recently used
    };

    TRestResponse Route(const TRestRequest& request);
    TRestResponse Preflight(const TRestRequest& request);
    TRestResponse Auth(const TRestRequest& request, const std::string& query);
    TRestResponse Wrapper(const TRestRequest& request, const std::string& rest);
    TRestResponse Service(const TRestRequest& request, const std::string& method,
                          const std::string& query);
    // The session of a correctly signed request, or none.
    std::optional<TSession> CheckSignature(const std::string& target);
    std::uint32_t NewSessionId(); // FSessionsLock held
    void PurgeExpiredSessions();  // FSessionsLock held, at most once a second
    void MakeRoomForASession();   // FSessionsLock held
    // The value of Access-Control-Allow-Origin for this request, or empty when it gets none.
    std::string AllowOriginFor(const TRestRequest& request) const;
    void Finish(const TRestRequest& request, TRestResponse& response);

    ITalCard& FService;
    TUserStore& FUsers;
    TRestSettings FSettings;
    TWrapperPages FWrapper;
    TNonceSource FNonces;
    std::mutex FSessionsLock;
    std::map<std::uint32_t, TSession> FSessions;
    std::uint32_t FSessionCounter = 0;
    std::chrono::steady_clock::time_point FLastPurge;
    std::uint64_t FUseCounter = 0;
    TLoginThrottle FLoginThrottle;
};

// Error answers: {CR LF "errorCode":n, CR LF "errorText":"…" CR LF}.
TRestResponse ErrorResponse(int status, const std::string& message);
std::string ReasonPhrase(int status);
std::string Base64(const std::vector<std::uint8_t>& bytes);
std::string UrlDecode(const std::string& text);
std::string Gzip(const std::string& data); // level 1

enum class TInflateResult { irDone, irTooLarge, irBroken };
// A gzip (or zlib) stream inflated a piece at a time, stopping as soon as more than `cap` bytes
// come out: never more than the cap is held.
TInflateResult InflateCapped(const std::string& compressed, std::size_t cap, std::string& out);

} // namespace tal::service::rest
