// The platform's Mustache dialect rendered through kainjow: inline partials (recursive ones
// too), names in any case, list positions, helpers, and the errors of a broken template.
#include "service/rest/PlatformTemplate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tal::service::rest {
namespace {

using json = nlohmann::json;

// A record with a nested record, as the generators describe records: "fields" within "fields",
// each nested level closed by a null member of its own name, so that a lookup from within it
// does not climb to the level above and include the partial again.
const json NestedRecord = json::parse(R"({"records":[{"name":"TPoint","fields":[
    {"propName":"X","typeDelphi":"Integer"},
    {"propName":"Inner","nestedRecord":{"nestedRecord":null,
     "fields":[{"propName":"Y","typeDelphi":"Double"}]}}]}]})");

TEST(PlatformTemplate, RendersTheDialect) {
    struct Case {
        const char* what;
        const char* text;
        json context;
        const char* expected;
    };
    const Case cases[] = {
        {"an inline partial used twice",
         "{{<greet}}hi {{name}}{{/greet}}{{>greet}}/{{>greet}}",
         {{"name", "Ann"}},
         "hi Ann/hi Ann"},
        {"a standalone partial definition leaves no line",
         "a\n{{<p}}\n[{{x}}]\n{{/p}}\n{{>p}}b\n",
         {{"x", 1}},
         "a\n[1]\nb\n"},
        {"a partial that calls itself for nested records",
         "{{<rec}}{{#fields}}{{propName}}:{{typeDelphi}}{{#nestedRecord}}({{>rec}}){{/"
         "nestedRecord}} "
         "{{/fields}}{{/rec}}{{#records}}{{name}}={{>rec}}{{/records}}",
         NestedRecord, "TPoint=X:Integer Inner:(Y:Double ) "},
        {"names without regard to case",
         "{{#Soa.Services}}{{InterfaceName}}{{/soa.services}}",
         {{"soa", {{"services", json::array({{{"interfaceName", "ITalCard"}}})}}}},
         "ITalCard"},
        {"list positions",
         "{{#m}}{{-index}}{{#-first}}<{{/-first}}{{n}}{{^-last}},{{/-last}}{{/m}}",
         {{"m", json::array({{{"n", "a"}}, {{"n", "b"}}, {{"n", "c"}}})}},
         "1<a,2b,3c"},
        {"Equals with a name and a quoted text, inverted too",
         "{{#v}}{{#Equals t,'Integer'}}i{{/Equals}}{{^Equals t,'Integer'}}s{{/Equals}}{{/v}}",
         {{"v", json::array({{{"t", "Integer"}}, {{"t", "RawUTF8"}}})}},
         "is"},
        {"Equals of two names", "{{#Equals a,b}}same{{/Equals}}", {{"a", "x"}, {"b", "x"}}, "same"},
        {"escaping inverted, as for code",
         "{{s}} {{{s}}} {{&s}}",
         {{"s", "a<b"}},
         "a<b a&lt;b a&lt;b"},
        {"JSONQuote as it stands and escaped",
         "{{JSONQuote s}} {{{jsonQuote s}}}",
         {{"s", "a\"b"}},
         "\"a\\\"b\" &quot;a\\&quot;b&quot;"},
        {"EnumTrim on the current item",
         "{{#values}}{{EnumTrim .}} {{/values}}",
         {{"values", {"sicShared", "sicSingle"}}},
         "Shared Single "},
        {"an unknown helper renders nothing",
         "[{{Frobnicate x}}]{{^Frobnicate x}}no{{/Frobnicate}}",
         {{"x", 1}},
         "[]no"},
        {"other delimiters: standard Mustache", "{{=<% %>=}}<%name%>", {{"name", "Ann"}}, "Ann"},
    };
    for (const Case& c : cases) {
        const TTemplateRendering rendering = RenderPlatformTemplate(c.text, c.context);
        EXPECT_TRUE(rendering.Ok) << c.what << ": " << rendering.Error;
        EXPECT_EQ(rendering.Text, c.expected) << c.what;
    }
}

// Mustache's standalone lines (the standard's own cases for comments, sections and inverted
// sections, and the platform's own tags): a line holding one such tag and blanks
// leaves nothing, whether the section renders or not; a tag sharing its line keeps the line.
TEST(PlatformTemplate, StandaloneTagLinesLeaveNothing) {
    const json context = {
        {"yes", true}, {"no", false}, {"items", {{{"name", "a"}}, {{"name", "b"}}}}};
    const struct {
        const char* what;
        const char* text;
        const char* expected;
    } cases[] = {
        {"a comment", "Begin.\n{{! Comment Block! }}\nEnd.\n", "Begin.\nEnd.\n"},
        {"an indented comment", "Begin.\n  {{! Indented }}\nEnd.\n", "Begin.\nEnd.\n"},
        {"a comment, CR LF", "|\r\n{{! Standalone }}\r\n|", "|\r\n|"},
        {"a comment on the first line", "  {{! Still standalone }}\n!", "!"},
        {"a comment on the last line", "!\n  {{! Still standalone }}", "!\n"},
        {"a comment over lines", "Begin.\n{{!\nSomething\n}}\nEnd.\n", "Begin.\nEnd.\n"},
        {"a section that renders", "| This\n  {{#yes}}\n|\n  {{/yes}}\n| Line\n",
         "| This\n|\n| Line\n"},
        {"a section that renders nothing", "a\n{{#no}}\nx\n{{/no}}\nb\n", "a\nb\n"},
        {"an inverted section", "a\n{{^no}}\nx\n{{/no}}\nb\n", "a\nx\nb\n"},
        {"a list", "[\n{{#items}}\n  {{name}}\n{{/items}}\n]\n", "[\n  a\n  b\n]\n"},
        {"a helper section", "a\n{{#Equals yes,yes}}\nx\n{{/Equals}}\nb\n", "a\nx\nb\n"},
        // A partial's tag is not one of the standalone kinds for the platform: its line keeps its
        // blanks and line end (the stock Delphi template writes each method so, through a
        // one-line partial on an indented line of its own).
        {"an inline partial", "a\n{{<p}}\n<{{name}}>\n{{/p}}\n{{#items}}\n{{>p}}\n{{/items}}\nb\n",
         "a\n<a>\n\n<b>\n\nb\n"},
        {"a one-line partial on an indented line",
         "type\r\n{{<m}}{{name}}();{{/m}}\r\n{{#items}}\r\n    {{>m}}\r\n{{/items}}\r\nend",
         "type\r\n\r\n    a();\r\n    b();\r\nend"},
        {"tags sharing a line", " | {{#yes}} {{! Important }}\n {{/yes}} | \n", " |  \n  | \n"},
        {"a value alone on its line", "a\n{{name}}\nb\n", "a\n\nb\n"},
        {"blank lines between sections that render nothing",
         "a\n\n{{#no}}\nx\n\n{{/no}}\n\n{{#none}}\ny\n{{/none}}\n\nb", "a\n\n\n\nb"},
        {"the same, CR LF",
         "a\r\n\r\n{{#no}}\r\nx\r\n\r\n{{/no}}\r\n\r\n{{#none}}\r\ny\r\n{{/none}}\r\n\r\nb",
         "a\r\n\r\n\r\n\r\nb"},
    };
    for (const auto& c : cases) {
        const TTemplateRendering rendering = RenderPlatformTemplate(c.text, context);
        ASSERT_TRUE(rendering.Ok) << c.what << ": " << rendering.Error;
        EXPECT_EQ(rendering.Text, c.expected) << c.what;
    }
}

TEST(PlatformTemplate, ABrokenTemplateIsAnErrorNotAText) {
    const char* const broken[] = {
        "{{<open}}never closed",    "{{#section}}unclosed",
        "text{{/neveropened}}",     "{{<p}}{{#s}}{{/p}}{{/s}}",
        "{{<p}}{{>p}}{{/p}}{{>p}}", // a partial that includes itself without end
    };
    for (const char* text : broken) {
        const TTemplateRendering rendering = RenderPlatformTemplate(text, json::object());
        EXPECT_FALSE(rendering.Ok) << text;
        EXPECT_FALSE(rendering.Error.empty()) << text;
        EXPECT_TRUE(rendering.Text.empty()) << text;
    }
}

} // namespace
} // namespace tal::service::rest
