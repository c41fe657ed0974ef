// The context the code-generation templates are rendered with, in the shape the service
// platform's generator gives it, so that the platform's published templates find every member
// they read: the model's tables ("orm"), the published service with its methods and, for each
// argument, its direction, its type in each target language and the separators between
// arguments ("soa"), and where the request came from (protocol, host with its port, port, uri).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace tal::service::rest {

// The platform's version, which the generators print in their output.
inline constexpr const char* PlatformVersion = "1.18";

struct TWrapperSettings {
    std::string Root = "TalCard";
    std::filesystem::path Folder = "templates"; // relative: against the current folder
    std::string ExeVersion;
    std::string ContractHash;
};

// host: the request's Host header; uri: the request's path without its leading '/' and without
// its query (the templates print "http://{{host}}/{{uri}}").
nlohmann::json WrapperContext(const TWrapperSettings& settings, const std::string& host,
                              const std::string& uri);

} // namespace tal::service::rest
