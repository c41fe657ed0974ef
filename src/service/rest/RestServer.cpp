#include "service/rest/RestServer.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;

constexpr const char* JsonType = "application/json; charset=UTF-8";
constexpr const char* TextType = "text/plain; charset=UTF-8";
constexpr std::size_t CompressFrom = 1024;

const char* const KnownVerbs[] = {
    "GET",        "POST",     "PUT",    "DELETE", "HEAD",    "BEGIN",    "END",
    "ABORT",      "LOCK",     "UNLOCK", "STATE",  "OPTIONS", "PROPFIND", "PROPPATCH",
    "TRACE",      "COPY",     "MKCOL",  "MOVE",   "PURGE",   "REPORT",   "MKACTIVITY",
    "MKCALENDAR", "CHECKOUT", "MERGE",  "NOTIFY", "PATCH",   "SEARCH",   "CONNECT"};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool SameNoCase(const std::string& a, const std::string& b) {
    return Lower(a) == Lower(b);
}

// name=value pairs of a query, names lower-cased, values URL-decoded.
std::multimap<std::string, std::string> QueryPairs(const std::string& query) {
    std::multimap<std::string, std::string> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            pairs.emplace(Lower(UrlDecode(item.substr(0, equals))),
                          equals == std::string::npos ? "" : UrlDecode(item.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

std::string First(const std::multimap<std::string, std::string>& pairs, const std::string& name) {
    const auto found = pairs.find(name);
    return found != pairs.end() ? found->second : std::string();
}

bool IsHex64(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string RandomUpperHex(std::size_t bytes) {
    std::vector<std::uint8_t> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error("no random bytes for a session key");
    }
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : random) {
        text += Digits[b >> 4];
        text += Digits[b & 0x0F];
    }
    return text;
}

TRestResponse JsonResponse(const std::string& body) {
    TRestResponse response;
    response.ContentType = JsonType;
    response.Body = body;
    return response;
}

// The invalid-arguments answer of a service call.
TRestResponse BadArguments() {
    return ErrorResponse(406, "execution failed (probably due to bad input parameters)");
}

// The id argument of GetData from the body or the query; nothing when it cannot be read.
std::optional<std::int32_t> IdArgument(const std::string& body, const std::string& query) {
    auto fromJson = [](const json& value) -> std::optional<std::int32_t> {
        if (value.is_number_integer()) {
            return static_cast<std::int32_t>(value.get<std::int64_t>());
        }
        if (value.is_number_float()) {
            return static_cast<std::int32_t>(std::trunc(value.get<double>()));
        }
        return std::nullopt;
    };
    auto fromDocument = [&](const json& document) -> std::optional<std::int32_t> {
        if (document.is_null()) {
            return 0;
        }
        if (document.is_array()) {
            return document.empty() ? std::nullopt : fromJson(document[0]);
        }
        if (document.is_object()) {
            for (const auto& [name, value] : document.items()) {
                if (SameNoCase(name, "id")) {
                    return fromJson(value);
                }
            }
            return 0;
        }
        return std::nullopt;
    };
    try {
        if (!body.empty()) {
            return fromDocument(json::parse(body));
        }
        const std::string decoded = UrlDecode(query);
        const std::size_t first = decoded.find_first_not_of(' ');
        if (first != std::string::npos && decoded[first] == '[') {
            const std::size_t signature = decoded.find("&session_signature=");
            return fromDocument(json::parse(decoded.substr(0, signature)));
        }
        const auto pairs = QueryPairs(query);
        const auto id = pairs.find("id");
        if (id == pairs.end()) {
            return 0;
        }
        return fromJson(json::parse(id->second));
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// A body that a call without inputs accepts: empty, or a JSON array, object or null.
bool BodyWithoutInputsIsValid(const std::string& body) {
    if (body.empty()) {
        return true;
    }
    try {
        const json document = json::parse(body);
        return document.is_array() || document.is_object() || document.is_null();
    } catch (const json::exception&) {
        return false;
    }
}

bool Compressible(const std::string& contentType) {
    const std::string type = Lower(contentType);
    for (const char* prefix : {"text/", "image/svg", "image/x-ico", "application/json",
                               "application/xml", "application/javascript"}) {
        if (type.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool AcceptsGzip(const std::string& acceptEncoding) {
    return Lower(acceptEncoding).find("gzip") != std::string::npos;
}

} // namespace

std::string TRestRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : Headers) {
        if (SameNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

std::string ReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

TRestResponse ErrorResponse(int status, const std::string& message) {
    TRestResponse response;
    response.Status = status;
    response.ContentType = JsonType;
    const std::string text = message.empty() ? ReasonPhrase(status) : message;
    response.Body = "{\r\n\"errorCode\":" + std::to_string(status) +
                    ",\r\n\"errorText\":" + JsonString(text) + "\r\n}";
    return response;
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return {};
    }
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string UrlDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

TInflateResult InflateCapped(const std::string& compressed, std::size_t cap, std::string& out) {
    out.clear();
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) { // 32: a gzip or a zlib header
        return TInflateResult::irBroken;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    char buffer[65536];
    int result = Z_OK;
    TInflateResult outcome = TInflateResult::irDone;
    while (result != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            outcome = TInflateResult::irBroken;
            break;
        }
        const std::size_t produced = sizeof buffer - stream.avail_out;
        if (out.size() + produced > cap) {
            outcome = TInflateResult::irTooLarge;
            break;
        }
        out.append(buffer, produced);
        if (result == Z_OK && produced == 0 && stream.avail_in == 0) {
            outcome = TInflateResult::irBroken; // the stream ends before its end mark
            break;
        }
    }
    inflateEnd(&stream);
    if (outcome != TInflateResult::irDone) {
        out.clear();
    }
    return outcome;
}

std::string Gzip(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: no compressor");
    }
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("gzip failed");
    }
    return out;
}

namespace {

TRestSettings Completed(TRestSettings settings) {
    if (settings.ContractHash.empty()) {
        settings.ContractHash = ContractHash(TalCardContract());
    }
    return settings;
}

TWrapperSettings WrapperSettingsOf(const TRestSettings& settings) {
    return {settings.Root, settings.TemplatesFolder, settings.Version, settings.ContractHash};
}

} // namespace

TRestServer::TRestServer(ITalCard& service, TUserStore& users, TRestSettings settings)
    : FService(service), FUsers(users), FSettings(Completed(std::move(settings))),
      FWrapper(WrapperSettingsOf(FSettings)), FLoginThrottle(FSettings.Now) {
    std::uint8_t random[4];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("no random bytes for session ids");
    }
    FSessionCounter =
        (static_cast<std::uint32_t>(random[0]) << 24 | static_cast<std::uint32_t>(random[1]) << 16 |
         static_cast<std::uint32_t>(random[2]) << 8 | random[3]) &
        0x3FFFFFFFu;
}

bool TRestServer::MayWaitOnFiles(const TRestRequest& request) {
    const std::string path = Lower(request.Target.substr(0, request.Target.find('?')));
    return path.find("getdata") != std::string::npos || path.find("wrapper") != std::string::npos ||
           path.find('%') != std::string::npos; // an encoded name could spell either
}

std::size_t TRestServer::SessionCount() {
    std::lock_guard lock(FSessionsLock);
    return FSessions.size();
}

TRestResponse TRestServer::Handle(const TRestRequest& request) {
    TRestResponse response;
    try {
        response = Route(request);
    } catch (const std::exception& e) {
        // An exception of the service: a JSON object named after its kind, under "error".
        response = ErrorResponse(500, "");
        response.Body = "{\r\n\"errorCode\":500,\r\n\"error\":\r\n{\"Exception\":{\r\n\t"
                        "\"ClassName\":\"Exception\",\r\n\t\"Message\": " +
                        JsonString(e.what()) + "\r\n}}\r\n}";
    }
    Finish(request, response);
    return response;
}

void TRestServer::Finish(const TRestRequest& request, TRestResponse& response) {
    const bool restLayer = response.ContentType != "" || response.Status < 400;
    if (request.Method == "OPTIONS") {
        return;
    }
    if (restLayer) {
        response.Headers.emplace_back("Server-InternalState", "1");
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
    return response;
}

TRestResponse TRestServer::Route(const TRestRequest& request) {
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
    if (url.size() < root.size() || !SameNoCase(url.substr(0, root.size()), root) ||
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
    const std::string name = Lower(rest);

    if (name == "timestamp" || name == "timestamp/info") {
        TRestResponse response;
        response.ContentType = TextType;
        response.Body = std::to_string(TimeLogNow());
        return response;
    }
    if (name == "auth") {
        return Auth(request, query);
    }
    if (name == "wrapper" || name.rfind("wrapper/", 0) == 0) {
        return Wrapper(request, rest);
    }

    const std::optional<TSession> session = CheckSignature(target);
    if (!session) {
        return ErrorResponse(403, "");
    }
    if (name == "cacheflush/_ping_") {
        return JsonResponse("{\"count\":0}");
    }
    if (name == "cacheflush") {
        return JsonResponse("");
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
        return Service(request, method, query);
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
        const std::optional<TSession> session = CheckSignature(request.Target);
        if (!session || session->Id != id || session->LogonName != userName) {
            return ErrorResponse(400, "");
        }
        std::lock_guard lock(FSessionsLock);
        FSessions.erase(id);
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
    const auto refused = [&] {
        TRestResponse response = ErrorResponse(403, "");
        response.Delay = FLoginThrottle.Failed(userName);
        return response;
    };
    const TAuthUser* user = FUsers.FindUser(userName);
    if (user == nullptr) {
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
            proven = proven || SameNoCase(expected, password);
        }
    }
    if (!proven || group == nullptr) {
        return refused();
    }
    FLoginThrottle.Succeeded(userName);
    TSession session;
    session.LogonName = user->LogonName;
    session.GroupId = group->RowID;
    session.MayCallServices = group->MayCallServices();
    session.Timeout = std::chrono::minutes(std::max(group->SessionTimeout, 1));
    std::string result;
    {
        std::lock_guard lock(FSessionsLock);
        session.Id = NewSessionId();
        result = std::to_string(session.Id) + "+" + RandomUpperHex(32);
        session.Key = SessionKey(result, user->PasswordHashHexa);
        session.Deadline = FSettings.Now() + session.Timeout;
        session.LastUse = ++FUseCounter;
        MakeRoomForASession();
        FSessions[session.Id] = session;
    }
    return JsonResponse("{\"result\":" + JsonString(result) +
                        ",\"logonid\":" + std::to_string(user->RowID) +
                        ",\"logonname\":" + JsonString(user->LogonName) +
                        ",\"logondisplay\":" + JsonString(user->DisplayName) +
                        ",\"logongroup\":" + std::to_string(group->RowID) +
                        ",\"server\":" + JsonString(FSettings.ServerName) +
                        ",\"version\":" + JsonString(FSettings.Version) + "}");
}

std::uint32_t TRestServer::NewSessionId() {
    for (;;) {
        FSessionCounter = FSessionCounter >= 0x7FFFFFFEu ? 10 : FSessionCounter + 1;
        if (FSessionCounter >= 2 && FSessions.count(FSessionCounter) == 0) {
            return FSessionCounter;
        }
    }
}

void TRestServer::PurgeExpiredSessions() {
    const auto now = FSettings.Now();
    if (now - FLastPurge < std::chrono::seconds(1)) {
        return;
    }
    FLastPurge = now;
    for (auto it = FSessions.begin(); it != FSessions.end();) {
        it = it->second.Deadline < now ? FSessions.erase(it) : std::next(it);
    }
}

void TRestServer::MakeRoomForASession() {
    if (FSessions.size() < FSettings.MaxSessions) {
        return;
    }
    const auto now = FSettings.Now();
    for (auto it = FSessions.begin(); it != FSessions.end();) {
        it = it->second.Deadline < now ? FSessions.erase(it) : std::next(it);
    }
    while (!FSessions.empty() && FSessions.size() >= FSettings.MaxSessions) {
        FSessions.erase(std::min_element(
            FSessions.begin(), FSessions.end(),
            [](const auto& a, const auto& b) { return a.second.LastUse < b.second.LastUse; }));
    }
}

std::optional<TRestServer::TSession> TRestServer::CheckSignature(const std::string& target) {
    const std::optional<TSessionSignature> signature = FindSessionSignature(target);
    std::lock_guard lock(FSessionsLock);
    PurgeExpiredSessions();
    if (!signature) {
        return std::nullopt;
    }
    const auto found = FSessions.find(signature->SessionId);
    if (found == FSessions.end()) {
        return std::nullopt;
    }
    TSession& session = found->second;
    session.Deadline = FSettings.Now() + session.Timeout;
    if (!TimestampAccepted(session.LastTimestamp, signature->Timestamp) ||
        UrlSignature(session.Key, signature->TimestampText, signature->SignedText) !=
            signature->Signature) {
        return std::nullopt;
    }
    session.LastTimestamp = std::max(session.LastTimestamp, signature->Timestamp);
    session.LastUse = ++FUseCounter;
    return session;
}

TRestResponse TRestServer::Wrapper(const TRestRequest& request, const std::string& rest) {
    if (request.Method != "GET") {
        return ErrorResponse(400, "");
    }
    return FWrapper.Answer(rest.substr(std::string("wrapper").size()), request.Header("Host"));
}

TRestResponse TRestServer::Service(const TRestRequest& request, const std::string& method,
                                   const std::string& query) {
    if (method == "_contract_") {
        return JsonResponse("{\"result\":[" + JsonString(FSettings.ContractHash) + "]}");
    }
    if (method == "_signature_") {
        return ErrorResponse(400, "Not allowed to publish signature");
    }
    if (method == "_free_" || method == "_instance_") {
        return ErrorResponse(400, method + " is not compatible with sicShared");
    }
    if (method == "getdata") {
        const std::optional<std::int32_t> id = IdArgument(request.Body, query);
        if (!id) {
            return BadArguments();
        }
        std::vector<std::uint8_t> data;
        const std::int32_t result = FService.GetData(*id, data);
        return JsonResponse("{\"result\":[\"" + Base64(data) + "\"," + std::to_string(result) +
                            "]}");
    }
    if (method != "connect" && method != "disconnect" && method != "getstatus") {
        return ErrorResponse(400, "");
    }
    if (!BodyWithoutInputsIsValid(request.Body)) {
        return BadArguments();
    }
    if (method == "connect") {
        return JsonResponse("{\"result\":[" + std::to_string(FService.Connect()) + "]}");
    }
    if (method == "disconnect") {
        return JsonResponse("{\"result\":[" + std::to_string(FService.Disconnect()) + "]}");
    }
    TTalCardStatusAnswer status;
    const std::int32_t result = FService.GetStatus(status);
    return JsonResponse("{\"result\":[" + std::to_string(status.Status) + "," +
                        std::to_string(status.Id) + "," + std::to_string(status.Size) + "," +
                        std::to_string(status.TotalSize) + "," + JsonString(status.SValue) + "," +
                        std::to_string(result) + "]}");
}

} // namespace tal::service::rest
