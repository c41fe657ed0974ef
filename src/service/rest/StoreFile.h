// The user store's file as this system keeps it: read whole, and the file a save replaces.
#pragma once

#include <string>

namespace tal::service::rest {

// False when there is no file; throws std::runtime_error when there is one that cannot be read.
bool ReadStoreFile(const std::string& path, std::string& text);

// The file that a save replaces: the path itself, or the target of a symbolic link, so that a
// store kept elsewhere through a link stays there and the link stays a link.
std::string StoreTarget(const std::string& path);

// Renames from to to unless to exists; 0, or the errno value of the failure (EEXIST when to
// exists).
int RenameWithoutReplacing(const std::string& from, const std::string& to);

} // namespace tal::service::rest
