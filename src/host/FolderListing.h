// A folder of a download key as the file system lists it, without following any link: each
// entry's name, what it is, and for a plain file its size and identity.
#pragma once

#include "core/FileIdentity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tal::host {

struct TListedEntry {
    enum class TKind { PlainFile, Folder, Other }; // Other: a link, a device, a pipe...
    std::string Name;
    TKind Kind = TKind::Other;
    std::int64_t Size = 0;          // plain files only
    core::TFileIdentity Identity{}; // plain files only
};

// In the order the file system gives them (with "." and ".." where it lists them); nothing when
// the folder cannot be listed.
std::optional<std::vector<TListedEntry>> ListFolder(const std::string& folder);

// folder and name joined by this system's separator (none added after a root such as "E:\").
std::string JoinedPath(const std::string& folder, const std::string& name);

} // namespace tal::host
