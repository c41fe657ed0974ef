// The text helpers of the HTTP answers and requests: reason phrases, the platform's error and
// JSON answers, URL decoding and query pairs, Base64, gzip both ways, case-insensitive compare.
#pragma once

#include "service/rest/RestTypes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tal::service::rest {

inline constexpr const char* JsonType = "application/json; charset=UTF-8";
inline constexpr const char* TextType = "text/plain; charset=UTF-8";

std::string ReasonPhrase(int status);
// Error answers: {CR LF "errorCode":n, CR LF "errorText":"…" CR LF}; an empty message is the
// status's reason phrase.
TRestResponse ErrorResponse(int status, const std::string& message);
TRestResponse JsonResponse(const std::string& body);

std::string UrlDecode(const std::string& text);
// name=value pairs of a query, names lower-cased, values URL-decoded.
std::multimap<std::string, std::string> QueryPairs(const std::string& query);
// The first value of a name; empty when absent.
std::string First(const std::multimap<std::string, std::string>& pairs, const std::string& name);

std::string Base64(const std::vector<std::uint8_t>& bytes);

std::string Gzip(const std::string& data); // level 1
// Whether an answer of this type is worth compressing, and whether the client takes gzip.
bool Compressible(const std::string& contentType);
bool AcceptsGzip(const std::string& acceptEncoding);

enum class TInflateResult { irDone, irTooLarge, irBroken };
// A gzip (or zlib) stream inflated a piece at a time, stopping as soon as more than `cap` bytes
// come out: never more than the cap is held.
TInflateResult InflateCapped(const std::string& compressed, std::size_t cap, std::string& out);

} // namespace tal::service::rest
