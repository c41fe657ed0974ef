/*
 * Renders a template written in an extended Mustache dialect against a JSON context, with
 * kainjow's engine doing the final rendering. TTranslator first rewrites the text as standard
 * Mustache: inline partials move into a map, and each helper call becomes a section with a
 * numbered name. RenderPlatformTemplate then converts the context, adds the partials and a lambda
 * per helper call under those prefixed names, and renders. Names are lower-cased both in the tags
 * and in the context, so lookups ignore ASCII case. A failure on the way ends the work with Error
 * filled; Ok is set as the very last step.
 */
#include "service/rest/PlatformTemplate.h"
#include "service/rest/StandaloneTags.h"

#include "core/Text.h"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;
namespace mustache = kainjow::mustache;

// Partials and helpers share one data object with the context's own members, so the prefixes keep
// a partial called "name" from replacing a member "name". The translator writes these prefixes
// into the tags and RenderPlatformTemplate sets the entries with them, so both must agree.
constexpr const char* PartialPrefix = "__partial_";
constexpr const char* HelperPrefix = "__helper_";
// Far more than the published templates need for this service's context.
constexpr int MaxPartialInclusions = 256;

using core::Trimmed;

// Thrown by a partial's callback to unwind the whole rendering at once, however deeply nested;
// RenderPlatformTemplate catches it and turns it into an error text.
struct TTooManyInclusions {};

// One argument of a helper call: a quoted text, or a name looked up where the call stands.
struct THelperArgument {
    bool Literal = false;
    std::string Text;
};

struct THelperCall {
    std::string Name; // lower case
    std::vector<THelperArgument> Arguments;
    bool Inverted = false; // {{^Helper ...}}
    bool Value = false;    // {{Helper ...}}: its text, not a section
    // Read for value calls alone; a section renders its body without looking at it.
    bool Escaped = true;
};

// Splits at the first space, then at commas: "Equals Kind, 'Big'" gives the name "equals", the
// looked-up name "kind" and the literal "Big". Callers must have seen a space in the tag first,
// since the arguments are taken from the position after it.
THelperCall ParseHelperCall(const std::string& tagName) {
    THelperCall call;
    const std::size_t space = tagName.find(' ');
    call.Name = core::LowerAscii(tagName.substr(0, space));
    const std::string rest = tagName.substr(space + 1);
    std::size_t start = 0;
    // A trailing comma leaves start equal to the size, which is still a valid substr position;
    // that last round finds an empty argument, which is dropped.
    while (start <= rest.size()) {
        const std::size_t comma = rest.find(',', start);
        const std::string argument = Trimmed(
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!argument.empty()) {
            // The length check keeps a lone quote mark from counting as both its own opening and
            // closing one. A literal keeps its case, while a name is lower-cased to match the keys
            // that DataOf makes.
            const bool quoted = argument.size() >= 2 &&
                                (argument.front() == '\'' || argument.front() == '"') &&
                                argument.back() == argument.front();
            call.Arguments.push_back({quoted, quoted ? argument.substr(1, argument.size() - 2)
                                                     : core::LowerAscii(argument)});
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return call;
}

// The engine's helpers that the published templates use; an unknown one gives nothing.
std::string HelperValue(const std::string& name, const std::vector<std::string>& values) {
    if (values.empty()) {
        return {};
    }
    if (name == "jsonquote") {
        // The text comes back with its surrounding quotes and non-ASCII characters left as they
        // are. The replace handler matters because dump would otherwise throw on invalid UTF-8.
        return json(values[0]).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (name == "enumtrim") {
        // "sicShared" -> "Shared": the lower-case prefix of an enumeration's item goes.
        std::size_t first = 0;
        // A value with no lower-case start stays whole, and one that is all lower case gives an
        // empty text. The cast is needed because islower is undefined for negative char values.
        while (first < values[0].size() &&
               std::islower(static_cast<unsigned char>(values[0][first]))) {
            ++first;
        }
        return values[0].substr(first);
    }
    return {};
}

// Decides a helper used as a section. Equals compares its first two arguments exactly, case
// included, and fails with fewer than two; another helper holds when its value is not empty. An
// unknown helper therefore never holds, and its inverted section is the one rendered.
bool HelperHolds(const std::string& name, const std::vector<std::string>& values) {
    if (name == "equals") {
        return values.size() >= 2 && values[0] == values[1];
    }
    return !HelperValue(name, values).empty();
}

// The template with the engine's dialect turned into standard Mustache, the inline partials
// lifted out of it, and the helper calls to be answered by lambdas.
struct TTranslation {
    std::string Text;
    std::map<std::string, std::string> Partials;
    // A call's index here is the number in its section name, so the order must not change after
    // translation.
    std::vector<THelperCall> Helpers;
    std::string Error;
};

// Works with two stacks: frames, which collect the output of the template and of each inline
// partial being read, and the sections still open. Translate moves the result out, so one object
// serves one text.
class TTranslator {
public:
    TTranslation Translate(const std::string& text) {
        if (text.find("{{=") != std::string::npos) {
            FResult.Text = text; // other delimiters: left to kainjow as they stand
            return std::move(FResult);
        }
        // The bottom frame collects the template itself and has to exist before the first Emit,
        // which writes to the top frame.
        FFrames.push_back({});
        std::size_t position = 0;
        while (position < text.size()) {
            const std::size_t open = text.find("{{", position);
            if (open == std::string::npos) {
                Emit(text.substr(position));
                break;
            }
            Emit(text.substr(position, open - position));
            const bool triple = text.compare(open, 3, "{{{") == 0;
            const std::size_t close = text.find(triple ? "}}}" : "}}", open);
            if (close == std::string::npos) {
                Emit(text.substr(open)); // kainjow reports the unclosed tag
                break;
            }
            const std::size_t inner = open + (triple ? 3 : 2);
            position = close + (triple ? 3 : 2);
            std::string content = text.substr(inner, close - inner);
            // The third brace is put back as a sigil, so that Tag handles {{{name}}} and {{&name}}
            // by the same path.
            if (triple) {
                content = "{" + content;
            }
            // Tag may move the position further on, past the rest of the line, when an inline
            // partial's tag has a line to itself.
            position = Tag(content, text, open, position);
        }
        // A partial still open here has its text in its own frame and never reached the map, so
        // the result would lack it; the innermost one is named.
        if (FFrames.size() > 1) {
            FResult.Error = "Unclosed inline partial " + FFrames.back().Partial;
        }
        FResult.Text = std::move(FFrames.front().Out);
        return std::move(FResult);
    }

private:
    struct TFrame {
        std::string Out;
        std::string Partial; // empty for the template itself
        // Whether the opening tag had its line to itself; the closing tag's line end is swallowed
        // only if so.
        bool Standalone = false;
    };
    struct TOpenSection {
        std::string Key; // the name its closing tag gives
        // Differs from Key for helpers: {{/Equals}} in the template has to become {{/__helper_0}}.
        std::string Close;
        // Index of the frame the section was opened in, so that a tag in one partial cannot close
        // a section of another.
        std::size_t Frame;
    };

    void Emit(const std::string& text) { FFrames.back().Out += text; }

    // Whether only blanks stand between the line's start and the tag.
    static bool AloneBefore(const std::string& text, std::size_t open) {
        std::size_t i = open;
        while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
            --i;
        }
        return i == 0 || text[i - 1] == '\n';
    }
    // Where the line after a tag ends, when only blanks follow it; npos otherwise.
    static std::size_t AloneAfter(const std::string& text, std::size_t after) {
        std::size_t i = after;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) {
            ++i;
        }
        // The end of the text counts as the end of a line, so a tag on a last line without a
        // newline can still stand alone.
        if (i == text.size()) {
            return i;
        }
        return text[i] == '\n' ? i + 1 : std::string::npos;
    }
    // The indentation before a tag has already been emitted when the tag is examined, so it has to
    // be taken back out of the frame.
    static void DropTrailingBlanks(std::string& out) {
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
            out.pop_back();
        }
    }

    std::string Helper(THelperCall call) {
        // The name is built before the push, while the size is still the index the call is about
        // to get.
        const std::string name = HelperPrefix + std::to_string(FResult.Helpers.size());
        FResult.Helpers.push_back(std::move(call));
        return name;
    }

    // Translates one tag; returns where the text goes on after it.
    std::size_t Tag(const std::string& content, const std::string& text, std::size_t open,
                    std::size_t after) {
        const char sigil = content.empty() ? '\0' : content[0];
        const bool hasSigil =
            std::string("!#^/><&{").find(sigil) != std::string::npos && sigil != '\0';
        const std::string name = Trimmed(hasSigil ? content.substr(1) : content);
        const std::string lower = core::LowerAscii(name);
        // A space inside the trimmed name is what marks a helper call: {{Kind}} is a lookup,
        // {{EnumTrim Kind}} a call.
        const bool helper = name.find(' ') != std::string::npos;
        switch (hasSigil ? sigil : '\0') {
        case '!':
            Emit("{{" + content + "}}");
            return after;
        case '<': {
            const bool alone =
                AloneBefore(text, open) && AloneAfter(text, after) != std::string::npos;
            if (alone) {
                DropTrailingBlanks(FFrames.back().Out);
                after = AloneAfter(text, after);
            }
            // From here on Emit writes into the partial's own frame, so its body leaves no text
            // where it is defined.
            FFrames.push_back({{}, lower, alone});
            return after;
        }
        case '#':
        case '^': {
            std::string target = lower;
            if (helper) {
                THelperCall call = ParseHelperCall(name);
                call.Inverted = sigil == '^';
                const std::string key = call.Name;
                target = Helper(std::move(call));
                Emit("{{#" + target + "}}");
                // The key is the helper's name without arguments, because that is all the closing
                // tag repeats.
                FSections.push_back({key, "{{/" + target + "}}", FFrames.size() - 1});
                return after;
            }
            Emit(std::string("{{") + sigil + target + "}}");
            FSections.push_back({lower, "{{/" + target + "}}", FFrames.size() - 1});
            return after;
        }
        case '/': {
            // Sections are tried before partials, so in {{<x}}{{#x}}a{{/x}}{{/x}} the first
            // closing tag ends the section and the second the partial.
            if (!FSections.empty() && FSections.back().Frame == FFrames.size() - 1 &&
                FSections.back().Key == lower) {
                Emit(FSections.back().Close);
                FSections.pop_back();
                return after;
            }
            // A partial closes only when no section opened inside it is still open; otherwise the
            // tag is emitted as it stands and the frame stays open.
            if (FFrames.size() > 1 && FFrames.back().Partial == lower &&
                (FSections.empty() || FSections.back().Frame < FFrames.size() - 1)) {
                TFrame finished = std::move(FFrames.back());
                FFrames.pop_back();
                // A later definition of the same name replaces the earlier one.
                FResult.Partials[finished.Partial] = std::move(finished.Out);
                if (finished.Standalone) {
                    const std::size_t lineEnd = AloneAfter(text, after);
                    if (lineEnd != std::string::npos && AloneBefore(text, open)) {
                        return lineEnd;
                    }
                }
                return after;
            }
            Emit("{{/" + lower + "}}"); // kainjow names the section that was never opened
            return after;
        }
        case '>':
            // An inclusion may come before the definition, since the partials are all registered
            // before rendering starts.
            Emit("{{>" + std::string(PartialPrefix) + lower + "}}");
            return after;
        default: {
            // Code is not HTML: the platform renders its generators' templates with escaping
            // inverted, {{name}} as it stands and {{{name}}} (or {{&name}}) escaped.
            const bool escaped = hasSigil && (sigil == '&' || sigil == '{');
            if (helper) {
                THelperCall call = ParseHelperCall(name);
                call.Value = true;
                call.Escaped = escaped;
                const std::string target = Helper(std::move(call));
                // The section is empty because the lambda behind it ignores the body and returns
                // the helper's text.
                Emit("{{#" + target + "}}{{/" + target + "}}");
                return after;
            }
            Emit(escaped ? "{{" + lower + "}}" : "{{{" + lower + "}}}");
            return after;
        }
        }
    }

    TTranslation FResult;
    std::vector<TFrame> FFrames;
    std::vector<TOpenSection> FSections;
};

// The context with lower-case names, and the position markers on each object of a list.
mustache::data DataOf(const json& value) {
    switch (value.type()) {
    case json::value_t::object: {
        mustache::data object;
        for (const auto& [name, member] : value.items()) {
            // Members whose names differ only in ASCII case end up under one key.
            object.set(core::LowerAscii(name), DataOf(member));
        }
        return object;
    }
    case json::value_t::array: {
        mustache::data list(mustache::data::type::list);
        for (std::size_t i = 0; i < value.size(); ++i) {
            mustache::data item = DataOf(value[i]);
            if (item.is_object()) {
                // In a list of two objects the first gets -first true, -index "1" and -index0 "0",
                // the second -last true, "2" and "1". They are set after the conversion, so they
                // win over members with the same names; items that are not objects get none.
                item.set("-first", mustache::data(i == 0));
                item.set("-last", mustache::data(i + 1 == value.size()));
                item.set("-index", std::to_string(i + 1));
                item.set("-index0", std::to_string(i));
            }
            list.push_back(item);
        }
        return list;
    }
    case json::value_t::string:
        return {value.get<std::string>()};
    case json::value_t::boolean:
        return {value.get<bool>()};
    case json::value_t::null:
        // Null becomes false, so its section is skipped and its inverted section rendered.
        return {false};
    default:
        // Numbers become their JSON text, so 0 is the text "0" and not false.
        return {value.dump()};
    }
}

mustache::lambda2 HelperLambda(const THelperCall& call) {
    // The call is captured by copy, so the lambda does not depend on the translation's list.
    return [call](const std::string& body, const mustache::renderer& render) -> std::string {
        std::vector<std::string> values;
        for (const THelperArgument& argument : call.Arguments) {
            // A name is resolved by rendering a small tag where the call stands, so inside a list
            // it sees the current item. Triple braces give the value without HTML escaping, which
            // would otherwise upset comparisons. A missing name gives an empty text, so Equals
            // note, '' holds when note is absent.
            values.push_back(argument.Literal ? argument.Text
                                              : render("{{{" + argument.Text + "}}}"));
        }
        if (call.Value) {
            const std::string text = HelperValue(call.Name, values);
            return call.Escaped ? mustache::html_escape(text) : text;
        }
        // The comparison flips the outcome for inverted sections: a condition that fails gives
        // false != true, and the body is rendered. A body that is not chosen is never rendered,
        // which is how a condition can end a partial's recursion.
        return HelperHolds(call.Name, values) != call.Inverted ? render(body) : std::string();
    };
}

} // namespace

TTemplateRendering RenderPlatformTemplate(const std::string& text, const json& context) {
    TTemplateRendering rendering;
    TTranslation translation = TTranslator().Translate(WithoutStandaloneTagLines(text));
    if (!translation.Error.empty()) {
        rendering.Error = translation.Error;
        return rendering;
    }
    mustache::mustache renderer(translation.Text);
    if (!renderer.is_valid()) {
        rendering.Error = renderer.error_message();
        return rendering;
    }
    mustache::data data = DataOf(context);
    // The partials and helpers below are set as members, which needs an object; a context that is
    // a list or a plain value is replaced by an empty one.
    if (!data.is_object()) {
        data = mustache::data(mustache::data::type::object);
    }
    // A partial that includes itself ends only where the data runs out: the platform's
    // generators stop each nested level with a false member of the same name. A template that
    // fails to would recurse until the stack ran out, so inclusions are counted.
    auto inclusions = std::make_shared<int>(0);
    for (const auto& [name, body] : translation.Partials) {
        data.set(PartialPrefix + name, mustache::partial([body = body, inclusions] {
                     // The counter is shared by all partials of one rendering and counts
                     // inclusions, not depth: the 256th still passes and the 257th throws, even if
                     // they come from a flat list.
                     if (++*inclusions > MaxPartialInclusions) {
                         throw TTooManyInclusions();
                     }
                     return body;
                 }));
    }
    for (std::size_t i = 0; i < translation.Helpers.size(); ++i) {
        data.set(HelperPrefix + std::to_string(i), HelperLambda(translation.Helpers[i]));
    }
    try {
        rendering.Text = renderer.render(data);
    } catch (const TTooManyInclusions&) {
        rendering.Error = "Partials included more than " + std::to_string(MaxPartialInclusions) +
                          " times: one that includes itself without end?";
        return rendering;
    }
    // Checked a second time because a partial's body reaches the engine only when it is included,
    // so its syntax errors appear during rendering. Whatever was rendered by then is dropped.
    if (!renderer.is_valid()) {
        rendering.Error = renderer.error_message();
        rendering.Text.clear();
        return rendering;
    }
    RemoveLineMarks(rendering.Text);
    rendering.Ok = true;
    return rendering;
}

} // namespace tal::service::rest
