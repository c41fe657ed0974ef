/*
 * Answers one service call by name: it reads the arguments, calls the service and writes the
 * results as a JSON text. CallTalCard first settles the pseudo-methods, which never reach the
 * service, then getdata, then the three calls without inputs. Arguments are checked before the
 * service is called, so a refused request has no effect on it. Parsing failures end inside the
 * helpers as an empty optional or false, which CallTalCard turns into the invalid-arguments
 * answer.
 */
#include "service/rest/TalCardEndpoint.h"

#include "core/Text.h"
#include "service/rest/HttpText.h"
#include "service/rest/JsonText.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;

// A JSON argument of a call: none of the contract's nests more than a few levels; a deeper one
// is refused before a parser spends memory on it.
constexpr int MaxArgumentDepth = 32;
// Thrown by ParseArgument beside the parser's own exceptions; it does not derive from them, so
// callers need a handler for both.
struct ETooDeep {};

json ParseArgument(const std::string& text) {
    if (NestedDeeperThan(text, MaxArgumentDepth)) {
        throw ETooDeep{};
    }
    return json::parse(text);
}

// The invalid-arguments answer of a service call.
TRestResponse BadArguments() {
    return ErrorResponse(406, "execution failed (probably due to bad input parameters)");
}

// The id argument of GetData from the body or the query; nothing when it cannot be read.
std::optional<std::int32_t> IdArgument(const std::string& body, const std::string& query) {
    // A number outside the 32-bit range is refused: wrapping it would name another block,
    // and converting an out-of-range float is undefined.
    auto fromJson = [](const json& value) -> std::optional<std::int32_t> {
        // std::in_range compares by value whatever the sign of the type, so one lambda serves both
        // 64-bit forms.
        const auto narrowed = [](auto number) -> std::optional<std::int32_t> {
            if (!std::in_range<std::int32_t>(number)) {
                return std::nullopt;
            }
            return static_cast<std::int32_t>(number);
        };
        // Asked before is_number_integer, which is true for unsigned numbers as well: a value
        // above the signed 64-bit range would otherwise change its sign on the way to the range
        // check.
        if (value.is_number_unsigned()) {
            return narrowed(value.get<std::uint64_t>());
        }
        if (value.is_number_integer()) {
            return narrowed(value.get<std::int64_t>());
        }
        if (value.is_number_float()) {
            // The fraction is dropped before the range check: 2.9 gives 2, and 2147483647.9 still
            // passes as 2147483647. A double holds both 32-bit limits exactly.
            const double number = std::trunc(value.get<double>());
            constexpr double lowest = std::numeric_limits<std::int32_t>::min();
            constexpr double highest = std::numeric_limits<std::int32_t>::max();
            if (number >= lowest && number <= highest) {
                return static_cast<std::int32_t>(number);
            }
        }
        return std::nullopt;
    };
    // Null and an object without an id both mean id 0, but an empty array is refused. Of an array
    // the first element alone is read, and a bare number or text is refused.
    auto fromDocument = [&](const json& document) -> std::optional<std::int32_t> {
        if (document.is_null()) {
            return 0;
        }
        if (document.is_array()) {
            return document.empty() ? std::nullopt : fromJson(document[0]);
        }
        if (document.is_object()) {
            // Members come in sorted order, not as sent, so with {"id":1,"ID":2} the upper-case
            // name is met first and gives 2.
            for (const auto& [name, value] : document.items()) {
                if (core::SameTextNoCase(name, "id")) {
                    return fromJson(value);
                }
            }
            return 0;
        }
        return std::nullopt;
    };
    try {
        // A body that is not empty decides alone; the query is not looked at even when the body is
        // refused.
        if (!body.empty()) {
            return fromDocument(ParseArgument(body));
        }
        const std::string decoded = UrlDecode(query);
        const std::size_t first = decoded.find_first_not_of(' ');
        // The query may be the JSON array itself, as in "[5]&session_signature=…". The signature
        // is cut off first, since the parser refuses text after the closing bracket; without one,
        // find answers npos and substr keeps the whole text.
        if (first != std::string::npos && decoded[first] == '[') {
            const std::size_t signature = decoded.find("&session_signature=");
            return fromDocument(ParseArgument(decoded.substr(0, signature)));
        }
        const auto pairs = QueryPairs(query);
        const auto id = pairs.find("id");
        if (id == pairs.end()) {
            return 0;
        }
        // The value is read as JSON too: "id=5" gives 5, while "id=" or "id=abc" fails to parse
        // and is refused.
        return fromJson(ParseArgument(id->second));
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const ETooDeep&) {
        return std::nullopt;
    }
}

// A body that a call without inputs accepts: empty, or a JSON array, object or null.
bool BodyWithoutInputsIsValid(const std::string& body) {
    if (body.empty()) {
        return true;
    }
    try {
        const json document = ParseArgument(body);
        return document.is_array() || document.is_object() || document.is_null();
    } catch (const json::exception&) {
        return false;
    } catch (const ETooDeep&) {
        return false;
    }
}

} // namespace

// CallTalCard reads its id through this function as well, so a caller that asks beforehand sees
// the same id the call will use.
std::optional<std::int32_t> GetDataId(const TRestRequest& request, const std::string& query) {
    return IdArgument(request.Body, query);
}

TRestResponse CallTalCard(ITalCard& service, const std::string& method, const TRestRequest& request,
                          const std::string& query, const std::string& contractHash) {
    if (method == "_contract_") {
        return JsonResponse("{\"result\":[" + JsonString(contractHash) + "]}");
    }
    if (method == "_signature_") {
        return ErrorResponse(400, "Not allowed to publish signature");
    }
    if (method == "_free_" || method == "_instance_") {
        return ErrorResponse(400, method + " is not compatible with sicShared");
    }
    if (method == "getdata") {
        const std::optional<std::int32_t> id = GetDataId(request, query);
        if (!id) {
            return BadArguments();
        }
        std::vector<std::uint8_t> data;
        const std::int32_t result = service.GetData(*id, data);
        // The block comes first and the call's result last: the bytes 1, 2, 3 with result 0 give
        // {"result":["AQID",0]}.
        return JsonResponse("{\"result\":[\"" + Base64(data) + "\"," + std::to_string(result) +
                            "]}");
    }
    // Unknown names are turned away before the body is judged, so they get 400 even with a
    // malformed body.
    if (method != "connect" && method != "disconnect" && method != "getstatus") {
        return ErrorResponse(400, "");
    }
    if (!BodyWithoutInputsIsValid(request.Body)) {
        return BadArguments();
    }
    if (method == "connect") {
        return JsonResponse("{\"result\":[" + std::to_string(service.Connect()) + "]}");
    }
    if (method == "disconnect") {
        return JsonResponse("{\"result\":[" + std::to_string(service.Disconnect()) + "]}");
    }
    // The names were narrowed above, so what remains here is getstatus. The fields go out in a
    // fixed order, since the array carries no names, with the result after them; the text goes
    // through JsonString for its quotes and escapes.
    TTalCardStatusAnswer status;
    const std::int32_t result = service.GetStatus(status);
    return JsonResponse("{\"result\":[" + std::to_string(status.Status) + "," +
                        std::to_string(status.Id) + "," + std::to_string(status.Size) + "," +
                        std::to_string(status.TotalSize) + "," + JsonString(status.SValue) + "," +
                        std::to_string(result) + "]}");
}

} // namespace tal::service::rest
