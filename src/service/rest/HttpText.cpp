/*
 * Turns raw request text into values the REST layer can use and builds the small responses and
 * encodings it sends back. On the way in, a query is split into decoded pairs, headers are looked
 * up without regard to case, and a compressed body is inflated under a size cap. On the way out,
 * bodies become JSON or error responses, bytes become Base64, and text can be packed as gzip once
 * its content type and the client's accepted encodings have been checked. The functions share no
 * mutable state, so their order is up to the caller.
 */
#include "service/rest/HttpText.h"

#include "service/rest/JsonText.h"

#include "core/Text.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tal::service::rest {

// Splits on the separators before decoding, so an escaped %26 or %3D stays part of its name or
// value. Names are lowered, values keep their case, and repeated names are all kept: "A=1&&b"
// gives a with "1" and b with an empty value, the empty item between being skipped.
std::multimap<std::string, std::string> QueryPairs(const std::string& query) {
    std::multimap<std::string, std::string> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            pairs.emplace(core::LowerAscii(UrlDecode(item.substr(0, equals))),
                          equals == std::string::npos ? "" : UrlDecode(item.substr(equals + 1)));
        }
        // With no further separator, end is the query's size, so start passes it and the loop
        // ends; an empty query stops after one pass.
        start = end + 1;
    }
    return pairs;
}

// The lookup is case-sensitive, so a name sought among pairs from QueryPairs must be in lower
// case. A missing name and an empty value look the same to the caller.
std::string First(const std::multimap<std::string, std::string>& pairs, const std::string& name) {
    const auto found = pairs.find(name);
    return found != pairs.end() ? found->second : std::string();
}

// The earliest matching header wins when a name is repeated; an absent one reads as empty.
std::string TRestRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : Headers) {
        if (core::SameTextNoCase(key, name)) {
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
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// An empty message falls back to the status's reason phrase, so errorText is never blank.
TRestResponse ErrorResponse(int status, const std::string& message) {
    TRestResponse response;
    response.Status = status;
    response.ContentType = JsonType;
    const std::string text = message.empty() ? ReasonPhrase(status) : message;
    response.Body = "{\r\n\"errorCode\":" + std::to_string(status) +
                    ",\r\n\"errorText\":" + JsonString(text) + "\r\n}";
    return response;
}

// Each three bytes make a 24-bit group, cut into four 6-bit indexes. One byte left over gives two
// characters and two pad signs: 0x4D becomes "TQ==".
std::string Base64(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return {};
    }
    // RFC 4648's alphabet, padded, on one line.
    static constexpr char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups: 4 bytes need 2 groups, thus 8 characters.
    text.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += Alphabet[group >> 18];
        text += Alphabet[(group >> 12) & 63];
        text += Alphabet[(group >> 6) & 63];
        text += Alphabet[group & 63];
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        text += Alphabet[group >> 18];
        text += Alphabet[(group >> 12) & 63];
        text += left == 2 ? Alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// An escape that is cut short or not hexadecimal is kept as it stands, so stoi only ever sees two
// hex digits and cannot throw. A plus sign becomes a space; a literal one must come as %2B.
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

// Inflates piece by piece, so a small body that expands enormously is stopped at the cap rather
// than filling memory first. Unless the result is irDone, out is left empty.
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
        // Empty input ends here too: zlib reports a buffer error when it can make no progress.
        if (result != Z_OK && result != Z_STREAM_END) {
            outcome = TInflateResult::irBroken;
            break;
        }
        const std::size_t produced = sizeof buffer - stream.avail_out;
        // Checked before appending, so out never grows past cap; output of exactly cap bytes still
        // passes.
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
    // Level 1 favours speed over size; adding 16 to the window bits asks for a gzip wrapper.
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: no compressor");
    }
    // The bound covers the worst case, which lets a single deflate call with Z_FINISH complete the
    // stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Cuts the buffer to the bytes really written; the compressor is then released before a
    // failure can throw.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("gzip failed");
    }
    return out;
}

// The body must already be JSON text, as nothing is escaped here.
TRestResponse JsonResponse(const std::string& body) {
    TRestResponse response;
    response.ContentType = JsonType;
    response.Body = body;
    return response;
}

// Matches by prefix, so parameters do no harm: "Text/HTML; charset=utf-8" counts as text.
bool Compressible(const std::string& contentType) {
    const std::string type = core::LowerAscii(contentType);
    for (const char* prefix : {"text/", "image/svg", "image/x-ico", "application/json",
                               "application/xml", "application/javascript"}) {
        if (type.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool AcceptsGzip(const std::string& acceptEncoding) {
    return core::LowerAscii(acceptEncoding).find("gzip") != std::string::npos;
}

} // namespace tal::service::rest
