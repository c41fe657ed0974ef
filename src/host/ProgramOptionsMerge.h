// What both platforms' command lines hand on: the options given, to be completed from the
// settings file and the defaults the same way everywhere (a command-line value wins over the
// file's).
#pragma once

#include "host/ProgramOptions.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tal::host {

struct TGivenOptions {
    // The last value of each single-valued option given ("--port", "--store", "--log",
    // "--settings", "--roots").
    std::map<std::string, std::string> Given;
    std::vector<std::string> Addresses;
    std::vector<std::string> Origins;
    std::vector<std::string> Hosts;
    std::vector<std::string> MediaRoots;
};

// options: what the command line set directly (help, version, headless, the password's user).
std::optional<TProgramOptions> CompleteProgramOptions(TProgramOptions options,
                                                      TGivenOptions command, std::ostream& errors);

// Items separated by commas or blanks.
std::vector<std::string> ListOf(const std::string& text);
// The same, as origins as browsers send them: no trailing slash.
std::vector<std::string> OriginsOf(const std::string& text);

} // namespace tal::host
