// The "wrapper" method: code generation for clients of the published contract. The templates are
// the "*.mustache" files of one folder; the method lists them as an HTML page, shows the context
// they are rendered with as JSON, and renders one of them for a unit name:
//   wrapper                          the list of templates
//   wrapper/context                  the template context
//   wrapper/<Template>/<Unit>.<ext>  <Template>.<ext>.mustache rendered (".txt" after it: as
//                                    plain text; ".mustache" after it: the template itself)
// No template is built into the program.
#pragma once

#include "service/rest/WrapperContext.h"

#include <filesystem>
#include <string>

namespace tal::service::rest {

struct TRestResponse;

class TWrapperPages {
public:
    // Resolves the folder against the current folder once, as the program starts.
    explicit TWrapperPages(TWrapperSettings settings);

    // path: what follows "wrapper" in the URL, with its leading '/', still percent-encoded;
    // host: the request's Host header (it goes into the context).
    TRestResponse Answer(const std::string& path, const std::string& host) const;

    // The context as the templates see it, pretty-printed with TABs and CR LF; path as for
    // Answer (it makes the context's "uri").
    std::string ContextText(const std::string& host, const std::string& path) const;

    const std::filesystem::path& Folder() const { return FFolder; }

private:
    TWrapperSettings FSettings;
    std::filesystem::path FFolder;
};

} // namespace tal::service::rest
