// The REST layer of the web service, apart from any socket: routes a request (verb, raw target,
// headers, body) under the root "TalCard" to the time stamp, the login handshake, the session
// heart-beat, the wrapper pages and the ITalCard endpoint, checks group rights, and finishes
// every answer with the platform's headers (CORS) and gzip. The sessions, the endpoint and the
// text helpers live in files of their own.
#pragma once

#include "service/InterfaceTalCard.h"
#include "service/rest/HttpText.h"
#include "service/rest/JsonText.h"
#include "service/rest/LoginThrottle.h"
#include "service/rest/RestTypes.h"
#include "service/rest/ServerMonitor.h"
#include "service/rest/SessionCrypto.h"
#include "service/rest/SessionTable.h"
#include "service/rest/TableEndpoint.h"
#include "service/rest/UserStore.h"
#include "service/rest/WrapperPages.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tal::service::rest {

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
    // Host names a request may name in its Host header besides localhost and IP addresses
    // (those this service is opened on, or reached by through a name of its own); a request
    // naming another host is refused, so that a site whose name was made to point here (DNS
    // rebinding) is not served.
    std::vector<std::string> AllowedHosts;
    // Open sessions at most: past it a login closes the expired ones first, then the least
    // recently used, so that logging in again and again cannot grow the table without end.
    std::size_t MaxSessions = 256;
    // Whether GetData(id) reads a file; unset: any GetData may.
    std::function<bool(std::int32_t id)> GetDataReadsFile;
    // The JSON answer of the signed call "<root>/Diagnosis", outside the interface (whose
    // contract stays as published): the smart-card service's state, its readers, the last
    // alert. Unset: no such call.
    std::function<std::string()> Diagnosis;
    // The JSON answer of the signed call "<root>/Verify?id=N", outside the interface too: the
    // check of the card image offered under that id; nothing for an id it knows no check of.
    std::function<std::optional<std::string>(std::int32_t id)> Verification;
    // The JSON answer of the signed call "<root>/Card?id=N", outside the interface too: the card
    // report of the card image offered under that id; nothing for an id it knows no report of.
    std::function<std::optional<std::string>(std::int32_t id)> CardReport;
    // Writes the user store after a change of its tables over REST (throws when it cannot);
    // unset: the change is kept in memory only.
    std::function<void()> SaveUsers;
    // The clock of the session deadlines; tests replace it to let sessions expire.
    std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
};

class TRestServer {
public:
    TRestServer(ITalCard& service, TUserStore& users, TRestSettings settings);

    // Safe to call from many threads at once.
    TRestResponse Handle(const TRestRequest& request);
    // Whether handling the request may wait on a file (a key file fetched through GetData, a
    // wrapper template): such requests go to worker threads; all others (a card image fetched
    // among them) take microseconds and touch memory only. Errs towards true.
    bool MayWaitOnFiles(const TRestRequest& request) const;

    std::size_t SessionCount();

private:
    // call: filled with what the request turned out to be, for the statistics.
    TRestResponse Route(const TRestRequest& request, TCallOutcome& call);
    TRestResponse Stat(const std::string& lowerName, const std::string& query);
    TRestResponse Preflight(const TRestRequest& request);
    TRestResponse Auth(const TRestRequest& request, const std::string& query);
    TRestResponse Wrapper(const TRestRequest& request, const std::string& rest);
    // Whether the request names no host, or one this service is reached by.
    bool HostAccepted(const TRestRequest& request) const;
    // The value of Access-Control-Allow-Origin for this request, or empty when it gets none.
    std::string AllowOriginFor(const TRestRequest& request) const;
    void Finish(const TRestRequest& request, TRestResponse& response);

    ITalCard& FService;
    TUserStore& FUsers;
    // Logins read the store while a table request may change it.
    std::shared_mutex FUsersLock;
    TRestSettings FSettings;
    TWrapperPages FWrapper;
    TNonceSource FNonces;
    TLoginThrottle FLoginThrottle;
    TSessionTable FSessions;
    TTableEndpoint FTables;
    TServerMonitor FMonitor;
};

} // namespace tal::service::rest
