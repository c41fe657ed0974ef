// Mustache's "standalone" rule, as the platform's renderer applies it: a line that holds nothing
// but one section, inverted-section, closing, comment or partial-definition tag (and blanks)
// leaves nothing in the output, neither its blanks nor its line end. A partial's own tag is not
// one of them. kainjow applies a
// rule of its own instead, when the text is rendered: it drops every output line that saw a
// section tag and holds only blanks (so a blank line of the template that follows a section's
// tag goes too), and keeps the lines of comments and of sections that render nothing. So the
// template is prepared here: such a tag keeps its place while its line's blanks and line end go,
// and every other line end of the template's text is preceded by LineMark, which keeps kainjow's
// rule from ever applying; the renderer's output is then stripped of LineMark.
#pragma once

#include <string>
#include <string_view>

namespace tal::service::rest {

inline constexpr char LineMark = '\x01'; // never part of a template's text

// Left as they stand after a set-delimiter tag: the tags that follow are not recognised here.
std::string WithoutStandaloneTagLines(std::string_view text);

// The rendered text without the marks.
void RemoveLineMarks(std::string& rendered);

} // namespace tal::service::rest
