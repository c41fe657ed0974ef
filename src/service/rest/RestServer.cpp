#include "service/rest/RestServer.h"

#include "core/Text.h"
#include "service/rest/HttpText.h"
#include "service/rest/JsonText.h"
#include "service/rest/TalCardEndpoint.h"

#include <algorithm>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <cctype>

namespace tal::service::rest {

namespace {

// A signed call answering about the card image offered under an id.
using TImageCall = std::function<std::optional<std::string>(std::int32_t id)>;

// "TalCard.GetStatus" for a call of one of the interface's methods, as the statistics name it;
// empty for the pseudo-methods ("_contract_"...) and unknown names.
std::string InterfaceMethodName(const std::string& root, const std::string& lowerMethod) {
    for (const char* name : {"Connect", "Disconnect", "GetStatus", "GetData"}) {
        if (core::LowerAscii(name) == lowerMethod) {
            return root + "." + name;
        }
    }
    return {};
}

// Answers smaller than this are sent as they are, as the platform does.
constexpr std::size_t CompressFrom = 1024;

const char* const KnownVerbs[] = {
    "GET",        "POST",     "PUT",    "DELETE", "HEAD",    "BEGIN",    "END",
    "ABORT",      "LOCK",     "UNLOCK", "STATE",  "OPTIONS", "PROPFIND", "PROPPATCH",
    "TRACE",      "COPY",     "MKCOL",  "MOVE",   "PURGE",   "REPORT",   "MKACTIVITY",
    "MKCALENDAR", "CHECKOUT", "MERGE",  "NOTIFY", "PATCH",   "SEARCH",   "CONNECT"};

bool IsHex64(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

TRestSettings Completed(TRestSettings settings) {
    if (settings.ContractHash.empty()) {
        settings.ContractHash = ContractHash(TalCardContract());
    }
    for (std::string& host : settings.AllowedHosts) {
        host = core::LowerAscii(host);
    }
    return settings;
}

// The host part of a Host header ("name", "name:port", "1.2.3.4:port", "[v6]:port"), in lower
// case; empty when it is malformed.
std::string HostPart(const std::string& header) {
    if (!header.empty() && header.front() == '[') {
        const std::size_t close = header.find(']');
        if (close == std::string::npos || (close + 1 < header.size() && header[close + 1] != ':')) {
            return {};
        }
        return core::LowerAscii(header.substr(0, close + 1));
    }
    return core::LowerAscii(header.substr(0, header.find(':')));
}

// An IP address written out: no name a DNS answer could point elsewhere.
bool IsAddressLiteral(const std::string& host) {
    unsigned char address[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
    }
    return inet_pton(AF_INET, host.c_str(), address) == 1;
}

TWrapperSettings WrapperSettingsOf(const TRestSettings& settings) {
    return {settings.Root, settings.TemplatesFolder, settings.Version, settings.ContractHash};
}

} // namespace

TRestServer::TRestServer(ITalCard& service, TUserStore& users, TRestSettings settings)
    : FService(service), FUsers(users), FSettings(Completed(std::move(settings))),
      FWrapper(WrapperSettingsOf(FSettings)), FLoginThrottle(FSettings.Now),
      FSessions(FSettings.Now, FSettings.MaxSessions),
      FTables(FUsers, FUsersLock, FSettings.Root, FSettings.SaveUsers),
      FMonitor({TTableEndpoint::TableName(0), TTableEndpoint::TableName(1)}) {}

bool TRestServer::MayWaitOnFiles(const TRestRequest& request) const {
    const std::size_t queryStart = request.Target.find('?');
    const std::string path = core::LowerAscii(request.Target.substr(0, queryStart));
    if (path.find("wrapper") != std::string::npos || path.find('%') != std::string::npos ||
        path.find("diagnosis") != std::string::npos ||
        path.find("/authuser") != std::string::npos ||
        path.find("/authgroup") != std::string::npos) {
        // An encoded name could spell any; the diagnosis asks the smart-card service; a table
        // request may write the user store and waits for a login's table lock.
        return true;
    }
    if (path.find("getdata") == std::string::npos) {
        return false;
    }
    // A GetData call, plainly named, of a block held in memory takes no file.
    const bool plainCall = path.ends_with("/talcard.getdata") || path.ends_with("/talcard/getdata");
    if (!plainCall || !FSettings.GetDataReadsFile) {
        return true;
    }
    const std::optional<std::int32_t> id =
        GetDataId(request, queryStart == std::string::npos ? std::string()
                                                           : request.Target.substr(queryStart + 1));
    return !id || FSettings.GetDataReadsFile(*id);
}

std::size_t TRestServer::SessionCount() {
    return FSessions.Count();
}

bool TRestServer::HostAccepted(const TRestRequest& request) const {
    const std::string header = request.Header("Host");
    if (header.empty()) {
        return true; // an HTTP/1.0 client; a browser always names the host
    }
    const std::string host = HostPart(header);
    const auto& allowed = FSettings.AllowedHosts;
    return host == "localhost" || IsAddressLiteral(host) ||
           (!host.empty() && std::find(allowed.begin(), allowed.end(), host) != allowed.end());
}

TRestResponse TRestServer::Handle(const TRestRequest& request) {
    // The verb is matched without regard to case, as the platform does ("get", "Post").
    if (std::any_of(request.Method.begin(), request.Method.end(),
                    [](char c) { return c >= 'a' && c <= 'z'; })) {
        TRestRequest upper = request;
        upper.Method = core::UpperAscii(request.Method);
        return Handle(upper);
    }
    const auto started = std::chrono::steady_clock::now();
    TCallOutcome call;
    TRestResponse response;
    try {
        response = HostAccepted(request) ? Route(request, call) : ErrorResponse(403, "");
    } catch (const std::exception& e) {
        // An exception of the service: a JSON object named after its kind, under "error".
        response = ErrorResponse(500, "");
        response.Body = "{\r\n\"errorCode\":500,\r\n\"error\":\r\n{\"Exception\":{\r\n\t"
                        "\"ClassName\":\"Exception\",\r\n\t\"Message\": " +
                        JsonString(e.what()) + "\r\n}}\r\n}";
    }
    Finish(request, response);
    call.Status = response.Status;
    call.InputBytes = request.Target.size() + request.Method.size() + request.Body.size();
    call.OutputBytes = response.Body.size();
    call.Duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    FMonitor.Record(call);
    return response;
}

void TRestServer::Finish(const TRestRequest& request, TRestResponse& response) {
    const bool restLayer = response.ContentType != "" || response.Status < 400;
    if (request.Method == "OPTIONS") {
        return;
    }
    if (restLayer) {
        // A counter of the tables' changes, from 1: a client that cached a table reads it
        // again when the number moves.
        response.Headers.emplace_back("Server-InternalState",
                                      std::to_string(1 + FTables.Changes()));
        if (const std::string allowed = AllowOriginFor(request); !allowed.empty()) {
            response.Headers.emplace_back("Access-Control-Allow-Methods",
                                          "POST, PUT, GET, DELETE, LOCK, OPTIONS");
            response.Headers.emplace_back("Access-Control-Max-Age", "1728000");
            response.Headers.emplace_back("Access-Control-Expose-Headers",
                                          "content-length,location,server-internalstate");
            response.Headers.emplace_back("Access-Control-Allow-Origin", allowed);
            if (!FSettings.AllowedOrigins.empty()) {
                response.Headers.emplace_back("Vary", "Origin");
            }
        }
    }
    if (response.Body.size() >= CompressFrom && Compressible(response.ContentType) &&
        AcceptsGzip(request.Header("Accept-Encoding"))) {
        response.Body = Gzip(response.Body);
        response.Headers.emplace_back("Content-Encoding", "gzip");
    }
}

std::string TRestServer::AllowOriginFor(const TRestRequest& request) const {
    const std::string origin = request.Header("Origin");
    if (FSettings.AllowedOrigins.empty()) {
        return origin.empty() ? std::string() : "*";
    }
    const auto& allowed = FSettings.AllowedOrigins;
    return !origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end()
               ? origin
               : std::string();
}

TRestResponse TRestServer::Preflight(const TRestRequest& request) {
    std::string allowed = AllowOriginFor(request);
    if (FSettings.AllowedOrigins.empty()) {
        allowed = "*"; // the platform answers every pre-flight
    } else if (allowed.empty()) {
        return ErrorResponse(403, "");
    }
    TRestResponse response;
    response.Status = 200;
    response.Headers = {
        {"Access-Control-Allow-Headers", request.Header("Access-Control-Request-Headers")},
        {"Access-Control-Allow-Methods", "POST, PUT, GET, DELETE, LOCK, OPTIONS"},
        {"Access-Control-Max-Age", "1728000"},
        {"Access-Control-Expose-Headers", "content-length,location,server-internalstate"},
        {"Access-Control-Allow-Origin", allowed}};
    if (!FSettings.AllowedOrigins.empty()) {
        response.Headers.emplace_back("Vary", "Origin");
    }
    // Chrome asks a public page's leave to call a service on this machine (Private Network
    // Access); the service is there to be called by such pages, so the pre-flight grants it.
    if (core::SameTextNoCase(request.Header("Access-Control-Request-Private-Network"), "true")) {
        response.Headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
    return response;
}

TRestResponse TRestServer::Route(const TRestRequest& request, TCallOutcome& call) {
    if (request.Method == "OPTIONS") {
        return Preflight(request);
    }
    const std::string& target = request.Target;
    if (target.empty() || target == "/") {
        TRestResponse bare; // the HTTP layer's own answer: no body, no type
        bare.Status = 400;
        return bare;
    }
    if (std::find(std::begin(KnownVerbs), std::end(KnownVerbs), request.Method) ==
        std::end(KnownVerbs)) {
        return ErrorResponse(400, "Unknown VERB");
    }
    if (request.Body.size() > FSettings.MaxBodyBytes) {
        return ErrorResponse(413, "");
    }
    // "/TalCard" followed by '/', '?' or the end, without regard to case.
    const std::string& root = FSettings.Root;
    const std::string url = target.substr(1);
    if (url.size() < root.size() || !core::SameTextNoCase(url.substr(0, root.size()), root) ||
        (url.size() > root.size() && url[root.size()] != '/' && url[root.size()] != '?')) {
        return ErrorResponse(404, "Invalid Root");
    }
    std::string rest = url.substr(root.size());
    std::string query;
    if (const std::size_t question = rest.find('?'); question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.resize(question);
    }
    if (!rest.empty() && rest.front() == '/') {
        rest.erase(0, 1);
    }
    const std::string name = core::LowerAscii(rest);

    // The platform's timestamp service answers whatever follows its name.
    using TKind = TCallOutcome::TKind;
    const auto asMethod = [&call](const char* methodName) {
        call.Kind = TKind::Method;
        call.Name = methodName;
    };
    if (name == "timestamp" || name.rfind("timestamp/", 0) == 0) {
        asMethod("TimeStamp");
        TRestResponse response;
        response.ContentType = TextType;
        response.Body = std::to_string(TimeLogNow());
        return response;
    }
    if (name == "auth") {
        asMethod("Auth");
        return Auth(request, query);
    }
    if (name == "wrapper" || name.rfind("wrapper/", 0) == 0) {
        asMethod("Wrapper");
        return Wrapper(request, rest);
    }

    const std::optional<TWebSession> session = FSessions.CheckSignature(target);
    if (!session) {
        return ErrorResponse(403, "");
    }
    // The platform's statistics method; what follows its name chooses the layout.
    if (name == "stat" || name.rfind("stat/", 0) == 0) {
        asMethod("Stat");
        return Stat(name, query);
    }
    if (name.rfind("cacheflush", 0) == 0) {
        asMethod("CacheFlush");
    }
    if (name == "cacheflush/_ping_") {
        return JsonResponse("{\"count\":0}");
    }
    if (name == "cacheflush") {
        return JsonResponse("");
    }
    // The calls about a card image offered under an id: its check, its card report.
    if (const auto& byId = name == "verify" ? FSettings.Verification
                           : name == "card" ? FSettings.CardReport
                                            : TImageCall{};
        byId) {
        if (!session->MayCallServices) {
            return ErrorResponse(403, "");
        }
        const std::optional<std::int32_t> id = GetDataId(request, query);
        const std::optional<std::string> answer = id ? byId(*id) : std::optional<std::string>();
        return answer ? JsonResponse(*answer) : ErrorResponse(404, "");
    }
    if (name == "diagnosis" && FSettings.Diagnosis) {
        if (!session->MayCallServices) {
            return ErrorResponse(403, "");
        }
        return JsonResponse(FSettings.Diagnosis());
    }
    // The server's state, which the platform's clients ask for with this verb: it is the
    // Server-InternalState header every answer carries.
    if (request.Method == "STATE" && (name.empty() || TTableEndpoint::TableOf(name))) {
        call.Kind = TKind::TableRead;
        TRestResponse state;
        state.Status = 200;
        return state;
    }
    // A list asked by the statement in the body of a GET of the root.
    if (name.empty() && request.Method == "GET" && !request.Body.empty()) {
        call.Kind = TKind::TableRead;
        return FTables.AnswerStatement(request.Body, session->GroupId);
    }
    if (const std::optional<std::size_t> table = TTableEndpoint::TableOf(name)) {
        call.Name = TTableEndpoint::TableName(*table);
        call.Kind = request.Method == "POST"     ? TKind::TableCreate
                    : request.Method == "PUT"    ? TKind::TableUpdate
                    : request.Method == "DELETE" ? TKind::TableDelete
                                                 : TKind::TableRead;
        return FTables.Answer(request, name, query, session->GroupId);
    }
    // "TalCard.<Method>" or "TalCard/<Method>", an optional "/<id>" after it.
    const std::string service = "talcard";
    if (name.rfind(service, 0) == 0 && name.size() > service.size() &&
        (name[service.size()] == '.' || name[service.size()] == '/')) {
        std::string method = name.substr(service.size() + 1);
        if (const std::size_t slash = method.find('/'); slash != std::string::npos) {
            method.resize(slash);
        }
        if (!session->MayCallServices) {
            return ErrorResponse(403, "");
        }
        call.Kind = TKind::Interface;
        call.Name = InterfaceMethodName(FSettings.Root, method);
        return CallTalCard(FService, method, request, query, FSettings.ContractHash);
    }
    return ErrorResponse(400, "");
}

TRestResponse TRestServer::Auth(const TRestRequest& request, const std::string& query) {
    const auto pairs = QueryPairs(query);
    const std::string userName = First(pairs, "username");
    if (userName.empty()) {
        return ErrorResponse(400, "");
    }
    // Logout: a signed call naming its own session.
    if (pairs.count("session") > 0 || pairs.count("sessionhex") > 0) {
        std::uint32_t id = 0;
        try {
            id = pairs.count("session") > 0
                     ? static_cast<std::uint32_t>(std::stoul(First(pairs, "session")))
                     : static_cast<std::uint32_t>(
                           std::stoul(First(pairs, "sessionhex"), nullptr, 16));
        } catch (const std::exception&) {
            return ErrorResponse(400, "");
        }
        const std::optional<TWebSession> session = FSessions.CheckSignature(request.Target);
        if (!session || session->Id != id || session->LogonName != userName) {
            return ErrorResponse(400, "");
        }
        FSessions.Close(id);
        return JsonResponse("");
    }
    const std::string password = First(pairs, "password");
    const std::string clientNonce = First(pairs, "clientnonce");
    if (clientNonce.size() <= 32 || password.empty()) {
        // Step 1: the server nonce, the same for any user name.
        return JsonResponse(
            "{\"result\":" + JsonString(FNonces.NonceForWindow(TNonceSource::CurrentWindow())) +
            "}");
    }
    // The account the login names: a known one by its row (it also answers to "3", "03"...),
    // an unknown name by itself.
    const std::shared_lock usersLock(FUsersLock);
    const TAuthUser* user = FUsers.FindUser(userName);
    TLoginThrottle::TAttempt attempt;
    attempt.Origin = request.Header("Origin");
    attempt.Known = user != nullptr;
    attempt.Account =
        user != nullptr ? "#" + std::to_string(user->RowID) : "?" + core::LowerAscii(userName);
    if (!FLoginThrottle.BeginCheck(attempt)) {
        return ErrorResponse(403, "");
    }
    const auto refused = [&] {
        FLoginThrottle.Failed(attempt);
        return ErrorResponse(403, "");
    };
    // An account without a password's hash opens to nobody: its proof would be known to all.
    if (user == nullptr || user->PasswordHashHexa.empty()) {
        return refused();
    }
    const TAuthGroup* group = FUsers.FindGroup(user->GroupRights);
    bool proven = false;
    if (IsHex64(password)) {
        const std::int64_t window = TNonceSource::CurrentWindow();
        for (std::int64_t w : {window, window - 1}) {
            const std::string expected =
                PasswordProof(FSettings.Root, FNonces.NonceForWindow(w), clientNonce,
                              user->LogonName, user->PasswordHashHexa);
            proven = proven || core::SameTextNoCase(expected, password);
        }
    }
    if (!proven || group == nullptr) {
        return refused();
    }
    FLoginThrottle.Succeeded(attempt);
    TWebSession session;
    session.LogonName = user->LogonName;
    session.GroupId = group->RowID;
    session.MayCallServices = group->MayCallServices();
    session.Timeout = std::chrono::minutes(std::max(group->SessionTimeout, 1));
    // No room but by dropping a session in use: refused, as when no session can be opened.
    const std::optional<std::string> result = FSessions.Open(session, user->PasswordHashHexa);
    if (!result) {
        return ErrorResponse(403, "");
    }
    FMonitor.ClientConnected(FSessions.Count());
    return JsonResponse("{\"result\":" + JsonString(*result) +
                        ",\"logonid\":" + std::to_string(user->RowID) +
                        ",\"logonname\":" + JsonString(user->LogonName) +
                        ",\"logondisplay\":" + JsonString(user->DisplayName) +
                        ",\"logongroup\":" + std::to_string(group->RowID) +
                        // The platform's clients ping within it; without it they assume 60.
                        ",\"timeout\":" + std::to_string(session.Timeout.count()) +
                        ",\"server\":" + JsonString(FSettings.ServerName) +
                        ",\"version\":" + JsonString(FSettings.Version) + "}");
}

TRestResponse TRestServer::Stat(const std::string& lowerName, const std::string& query) {
    const auto pairs = QueryPairs(query);
    const bool all = pairs.count("withall") > 0;
    TStatOptions options;
    options.WithTables = all || pairs.count("withtables") > 0;
    options.WithMethods = all || pairs.count("withmethods") > 0;
    options.WithInterfaces = all || pairs.count("withinterfaces") > 0;
    options.Indented = pairs.count("format") > 0 || lowerName == "stat/json";
    return JsonResponse(FMonitor.Json(options, FSessions.Count()));
}

TRestResponse TRestServer::Wrapper(const TRestRequest& request, const std::string& rest) {
    if (request.Method != "GET") {
        return ErrorResponse(400, "");
    }
    return FWrapper.Answer(rest.substr(std::string("wrapper").size()), request.Header("Host"));
}

} // namespace tal::service::rest
