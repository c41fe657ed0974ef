// The log's file as this system keeps it: where it lies by default, and created for its owner
// alone (it holds drivers' names and card numbers).
#pragma once

#include <string>

namespace tal::host {

// Makes the folders and the file when missing, for their owner only; a file left open to others
// by an earlier version is closed to them. Failures are ignored: the log must never stop the
// program.
void CreateOwnerOnly(const std::string& fileName);

// Creates the file anew (after the full one was renamed), for its owner only; nothing when a
// file or link of that name exists.
void CreateNewOwnerOnly(const std::string& fileName);

} // namespace tal::host
