// Files for their owner alone (the user store's password hashes, the log's card numbers): on
// Linux the mode, on Windows a protected access list naming the user running the program and the
// system, nothing inherited from the folder.
#pragma once

#include <string>
#include <system_error>

namespace tal::core {

// Copies a file to a new one (never over an existing one: EEXIST) that is its owner's alone
// from its creation; 0, or the errno value of the failure.
int CopyOwnerOnly(const std::string& from, const std::string& to);

} // namespace tal::core
