/*
 * Answers the "wrapper" requests. Each call to Answer lists the template folder afresh, and the
 * path then selects the HTML list, the JSON context, a raw template or a rendered one. For the
 * last two, the requested path is rebuilt into a file name and looked up in that listing. The
 * settings and the folder are set in the constructor and only read afterwards, so requests share
 * no changing state.
 */
#include "service/rest/WrapperPages.h"

#include "service/rest/HttpText.h"
#include "service/rest/PlatformTemplate.h"
#include "service/rest/RestTypes.h"
#include "service/rest/SessionCrypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;

constexpr const char* TemplateExtension = ".mustache";

// A template file "Name[-Saved].ext.mustache": Base is "Name[-Saved]", Saved the unit name its
// generated file gets ("mORMotClient" when the name has no '-').
struct TTemplateFile {
    std::string FileName;
    std::string Base;
    std::string Name;
    std::string Saved;
    std::string Ext;
};

// The requested extension ends up in the Content-Type of a rendered answer, so a dot, a space or a
// line break must fail here. The parameter is unsigned char because isalnum is undefined for
// negative values, which a plain char can hold for bytes above 7F.
bool IsPlainExtension(const std::string& ext) {
    return !ext.empty() && std::all_of(ext.begin(), ext.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
}

// "Unit-Saved.pas.mustache" gives Base "Unit-Saved", Ext "pas", Name "Unit" and Saved "Saved". The
// extension is cut at the last dot and the name at the first dash, so "A-B-C" gives Saved "B-C".
// Without a dash, find returns npos and Name is the whole Base.
std::optional<TTemplateFile> ParseTemplateName(const std::string& fileName) {
    const std::string extension = TemplateExtension;
    // The size test comes first so that the subtraction cannot wrap below zero; a file named just
    // ".mustache" is refused too.
    if (fileName.size() <= extension.size() ||
        fileName.compare(fileName.size() - extension.size(), std::string::npos, extension) != 0) {
        return std::nullopt;
    }
    const std::size_t suffix = fileName.size() - extension.size();
    const std::string stem = fileName.substr(0, suffix);
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0 || !IsPlainExtension(stem.substr(dot + 1))) {
        return std::nullopt;
    }
    TTemplateFile file;
    file.FileName = fileName;
    file.Base = stem.substr(0, dot);
    file.Ext = stem.substr(dot + 1);
    const std::size_t dash = file.Base.find('-');
    file.Name = file.Base.substr(0, dash);
    file.Saved = dash == std::string::npos ? "mORMotClient" : file.Base.substr(dash + 1);
    return file;
}

// The templates of the folder, by name (the folder's own order is not stable on Linux).
std::vector<TTemplateFile> ListTemplates(const std::filesystem::path& folder) {
    std::vector<TTemplateFile> templates;
    std::error_code failed;
    // The error_code overloads keep a missing or unreadable folder from throwing: the list stays
    // empty, which Answer reports as 400. An error while advancing ends the loop with the entries
    // gathered so far.
    for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
         entry.increment(failed)) {
        if (!entry->is_regular_file(failed)) {
            continue;
        }
        if (std::optional<TTemplateFile> file =
                ParseTemplateName(entry->path().filename().string())) {
            templates.push_back(std::move(*file));
        }
    }
    std::sort(
        templates.begin(), templates.end(),
        [](const TTemplateFile& a, const TTemplateFile& b) { return a.FileName < b.FileName; });
    return templates;
}

// Works character by character into a new string, so the '&' of an entity just written is not
// escaped again.
std::string HtmlText(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Binary mode keeps the template's line ends as they are on disk. An empty file gives an empty
// string, which Answer serves, while a file that cannot be opened gives nothing, which becomes a
// 404.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Line breaks inside string values are already escaped by dump, so the '\n' characters found here
// are layout only. The replace handler puts U+FFFD for invalid UTF-8, for instance from the Host
// header, where the default handler would throw.
std::string PrettyText(const json& value) {
    std::string text = value.dump(1, '\t', false, json::error_handler_t::replace);
    std::string withCrLf;
    for (char c : text) {
        if (c == '\n') {
            withCrLf += '\r';
        }
        withCrLf += c;
    }
    return withCrLf;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

// The body must read FSettings.Folder, since the parameter has been moved from by then.
// FSettings.Folder stays as configured; the methods read templates through FFolder.
TWrapperPages::TWrapperPages(TWrapperSettings settings) : FSettings(std::move(settings)) {
    std::error_code ignored;
    FFolder = std::filesystem::absolute(FSettings.Folder, ignored);
}

std::string TWrapperPages::ContextText(const std::string& host, const std::string& path) const {
    return PrettyText(WrapperContext(FSettings, host, FSettings.Root + "/wrapper" + path));
}

TRestResponse TWrapperPages::Answer(const std::string& path, const std::string& host) const {
    const std::vector<TTemplateFile> templates = ListTemplates(FFolder);
    // Checked before the path is looked at, so "/context" also answers 400 while the folder holds
    // no template.
    if (templates.empty()) {
        return ErrorResponse(400, "Please copy some .mustache files in the expected folder (e.g. " +
                                      FFolder.string() + ")");
    }
    TRestResponse response;
    if (path.empty() || path == "/") {
        const std::string base = "/" + FSettings.Root + "/wrapper/";
        std::string page = "<html><title>mORMot Wrappers</title><body "
                           "style=\"font-family:verdana;\"><h1>Generated Code/Doc "
                           "Wrappers</h1><hr><h2>Available Templates:</h2><ul>";
        for (const TTemplateFile& file : templates) {
            const std::string unit = HtmlText(file.Saved + "." + file.Ext);
            // The link carries Base and Ext, which together lead back to this file; Saved is only
            // the suggested unit name. With the default root, "Unit-Saved.pas.mustache" is linked
            // as "/TalCard/wrapper/Unit-Saved/Saved.pas".
            const std::string link = base + HtmlText(file.Base) + "/" + unit;
            page += "<li><b>" + HtmlText(file.Name) + "</b><br><i>" + unit +
                    "</i>  -  <a href=" + link + ">download as file</a>  -  <a href=" + link +
                    ".txt>see as text</a> - <a href=" + link +
                    ".mustache>see template</a></li><br>";
        }
        page += "</ul><p>You can also retrieve the corresponding <a href=" + base +
                "context>template context</a>.<hr><p>Generated by a <a "
                "href=http://mormot.net>Synopse <i>mORMot</i> " +
                std::string(PlatformVersion) + "</a> server.";
        response.ContentType = "text/html; charset=UTF-8";
        response.Body = std::move(page);
        return response;
    }
    if (path == "/context") {
        response.ContentType = "application/json; charset=UTF-8";
        response.Body = ContextText(host, path);
        // Two quotes, eight hex digits and the terminating zero take 11 of the 16 bytes. The body
        // includes the current time to the second, so the tag stands for one moment's context.
        char etag[16];
        std::snprintf(etag, sizeof etag, "\"%08X\"", Crc32c(response.Body));
        response.Headers.emplace_back("ETag", etag);
        return response;
    }

    // "/<Template>/<Unit>.<ext>", then ".txt" or ".mustache" for the other two views.
    const std::size_t slash = path.find('/', 1);
    // The path is split before decoding, so an encoded "%2F" stays inside its part. With no second
    // slash, slash - 1 is still a huge count and substr takes the rest; the unit and its extension
    // are then empty and the request ends as 404.
    const std::string templateBase = UrlDecode(path.substr(1, slash - 1));
    std::string unitFile = slash == std::string::npos ? "" : UrlDecode(path.substr(slash + 1));
    // "/Unit-Saved/Foo.pas.txt" sets asText and leaves "Foo.pas", so ext is "pas", wanted is
    // "Unit-Saved.pas.mustache" and the unit is "Foo". The caller may choose any unit name, as it
    // plays no part in finding the template.
    const bool asText = EndsWith(unitFile, ".txt");
    const bool asTemplate = EndsWith(unitFile, TemplateExtension);
    if (asText || asTemplate) {
        unitFile.resize(unitFile.size() - (asText ? 4 : std::string(TemplateExtension).size()));
    }
    const std::size_t dot = unitFile.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : unitFile.substr(dot + 1);
    const std::string wanted = templateBase + "." + ext + TemplateExtension;
    // Only a file of the listing is ever opened: nothing in the URL reaches another path.
    const auto found =
        std::find_if(templates.begin(), templates.end(), [&](const TTemplateFile& file) {
            return file.FileName == wanted && IsPlainExtension(ext);
        });
    std::optional<std::string> text;
    if (found != templates.end()) {
        text = ReadWholeFile(FFolder / found->FileName);
    }
    // Empty when no template matched and also when the file could not be opened, for instance
    // because it was removed after the listing. Past this point found is a valid entry.
    if (!text) {
        return ErrorResponse(404, wanted);
    }
    if (asTemplate) {
        response.ContentType = TextType;
        response.Body = std::move(*text);
        return response;
    }
    // The context's "uri" keeps the path as requested, still encoded and with any ".txt", while
    // fileName is decoded and stripped. The dot exists here, because an empty extension has
    // already failed the lookup.
    json context = WrapperContext(FSettings, host, FSettings.Root + "/wrapper" + path);
    context["templateName"] = found->FileName;
    context["fileName"] = unitFile.substr(0, dot);
    TTemplateRendering rendering = RenderPlatformTemplate(*text, context);
    if (!rendering.Ok) {
        return ErrorResponse(500, found->FileName + ": " + rendering.Error);
    }
    response.Body = std::move(rendering.Text);
    // Both views are rendered the same way and differ in content type: "application/pas" for a
    // "pas" template, plain text with ".txt".
    response.ContentType = asText ? TextType : "application/" + ext;
    return response;
}

} // namespace tal::service::rest
