// taljscard --set-password USER: gives an account of the user store a new password and writes
// the store as the program does (whole, replaced atomically, readable by its owner only). The
// password is read twice from a terminal with echo off, or once from standard input when that is
// not a terminal (a script's pipe).
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace tal::host {

// Reads the new password; nothing, with the reason, when none could be had (end of input, two
// entries that differ).
using TSecretReader = std::function<std::optional<std::string>(std::string& reason)>;

// This process's standard input: twice with echo off on a terminal (the prompts go to standard
// error), else its first line.
TSecretReader StandardInputSecretReader();

// The store's folder, made (owner-only) when it is missing, so that the store can be written in
// a configuration folder that does not exist yet. Throws std::filesystem::filesystem_error, or
// std::runtime_error when the store lies where another user could have written it or swapped
// a folder on its way.
void EnsureStoreFolder(const std::string& storePath);

// A store that does not exist yet gets the stock accounts first (with seedPassword), so that a
// fresh installation can be given its password before the program first runs. Answers the exit
// status: 0 when the store was written, 1 otherwise (the reason on `out`).
int SetPasswordCommand(const std::string& user, const std::string& storePath,
                       const std::string& seedPassword, const TSecretReader& readPassword,
                       std::ostream& out);

// What is said when the program runs (it writes its accounts back when it quits, over the
// change): reason is why the program's lock could not be had.
std::string RunningProgramRefusal(const std::string& reason);

} // namespace tal::host
