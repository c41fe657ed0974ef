/*
 * Accepts the variable only when its value starts with a slash, then tries a non-empty HOME, and
 * otherwise settles for the root.
 */
#include "host/XdgFolders.h"

#include <cstdlib>

namespace tal::host {

std::filesystem::path XdgBaseFolder(const char* variable, const char* underHome) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        return value;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / underHome;
    }
    return "/";
}

} // namespace tal::host
