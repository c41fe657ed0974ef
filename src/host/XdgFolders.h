// The per-user base folders of the XDG base directory rules: the folder an environment variable
// names when it holds an absolute path, else the usual one under the home folder.
#pragma once

#include <filesystem>

namespace tal::host {

// XdgBaseFolder("XDG_STATE_HOME", ".local/state"): $XDG_STATE_HOME, else ~/.local/state, else "/".
std::filesystem::path XdgBaseFolder(const char* variable, const char* underHome);

} // namespace tal::host
