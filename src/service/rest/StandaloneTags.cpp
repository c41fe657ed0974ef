#include "service/rest/StandaloneTags.h"

#include <string>

namespace tal::service::rest {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The kinds of tag the rule applies to, by the character after the opening braces. A partial's
// tag ('>') is not among them: the platform keeps its line's blanks and line end, so that a
// one-line partial on an indented line of its own gives an indented line.
bool StandsAlone(char kind) {
    return kind == '#' || kind == '^' || kind == '/' || kind == '!' || kind == '<' || kind == '=';
}

// Copies template text, each line end marked.
void AppendMarked(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            if (!out.empty() && out.back() == '\r') {
                out.back() = LineMark;
                out += "\r\n";
                continue;
            }
            out += LineMark;
        }
        out += text[i];
    }
}

} // namespace

void RemoveLineMarks(std::string& rendered) {
    std::erase(rendered, LineMark);
}

std::string WithoutStandaloneTagLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0; // the next byte of text not yet copied
    std::size_t search = 0;
    for (;;) {
        const std::size_t open = text.find("{{", search);
        if (open == std::string_view::npos || open + 2 >= text.size()) {
            break;
        }
        const std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            break; // the renderer reports the unclosed tag
        }
        const char kind = text[open + 2];
        std::size_t end = close + 2;
        if (kind == '{' && end < text.size() && text[end] == '}') {
            ++end; // {{{name}}}: a value, never standalone
        }
        search = end;
        if (!StandsAlone(kind)) {
            continue;
        }
        // Blanks alone between the line's start and the tag, and between the tag and the line's
        // end (a line end, or the end of the text).
        std::size_t lineStart = open;
        while (lineStart > at && IsBlank(text[lineStart - 1])) {
            --lineStart;
        }
        const bool aloneBefore = lineStart == 0 || text[lineStart - 1] == '\n';
        std::size_t lineEnd = end;
        while (lineEnd < text.size() && IsBlank(text[lineEnd])) {
            ++lineEnd;
        }
        std::size_t next = lineEnd;
        if (next < text.size() && text[next] == '\r' && next + 1 < text.size() &&
            text[next + 1] == '\n') {
            next += 2;
        } else if (next < text.size() && text[next] == '\n') {
            next += 1;
        } else if (next != text.size()) {
            next = std::string_view::npos;
        }
        if (aloneBefore && lineStart >= at && next != std::string_view::npos) {
            AppendMarked(out, text.substr(at, lineStart - at));
            out.append(text.substr(open, end - open));
            at = next;
            search = next;
        }
        if (kind == '=') {
            break; // other delimiters from here on
        }
    }
    AppendMarked(out, text.substr(at));
    return out;
}

} // namespace tal::service::rest
