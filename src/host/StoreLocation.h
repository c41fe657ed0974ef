// Whether the user store may be trusted where it lies: its accounts say who may use the service,
// so a store another user could have written, or a folder another user could swap, is refused
// rather than loaded. The file itself may be a symbolic link (a store kept elsewhere on purpose);
// the folders on its way may not.
#pragma once

#include <optional>
#include <string>

namespace tal::host {

// Nothing when the store (which need not exist yet) is safe to load and write; else why not, in
// words that name the file or folder. The folders are checked from the store's own up to the
// user's home or configuration folder (not included), or up to the root: each must be a real
// folder (not a link), owned by the user or by the system, and writable by nobody else unless
// it is a shared folder with the sticky bit (/tmp). An existing store must be the user's own and
// writable by nobody else.
std::optional<std::string> UnsafeStoreLocation(const std::string& storePath);

// Makes the store's folder on a first start (owner-only where the platform has such modes);
// throws std::runtime_error for a location refused above.
void PrepareStoreFolder(const std::string& storePath);

} // namespace tal::host
