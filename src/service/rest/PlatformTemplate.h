// Renders the code-generation templates published for the service platform (client units,
// API documents) with kainjow Mustache. Those templates are written for the platform's own
// Mustache engine, whose dialect goes beyond the standard; this is translated before kainjow
// sees the text:
//   {{<name}}...{{/name}}   an inline partial, defined where it stands and used as {{>name}}
//                           (also from within itself, for nested structures)
//   {{name}}, {{{name}}}    escaping inverted, as the platform renders code: {{name}} gives the
//                           text as it stands, {{{name}}} and {{&name}} escape it for HTML
//   names                   matched without regard to case ({{ArgsOutputCount}} finds
//                           "argsOutputCount")
//   {{-first}} {{-last}}    the position of an item within the list being iterated, for lists
//   {{-index}} {{-index0}}  of objects (1-based and 0-based index)
//   {{Helper a,b}}          the engine's helpers used by the published templates: Equals (as a
//   {{#Helper a,b}}         section, inverted or not), JSONQuote and EnumTrim (as values);
//                           an argument is a name of the context, '.' or a quoted text.
//                           Another helper renders nothing, as an unknown name does.
// Set-delimiter tags are not translated: a template using them is rendered as standard Mustache.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tal::service::rest {

struct TTemplateRendering {
    bool Ok = false;
    std::string Text;  // the rendered text when Ok
    std::string Error; // what kainjow or the translation reported otherwise
};

TTemplateRendering RenderPlatformTemplate(const std::string& text, const nlohmann::json& context);

} // namespace tal::service::rest
