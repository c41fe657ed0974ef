/*
 * Builds the final program options from three sources: the command line first, then the settings
 * file, then the defaults. CompleteProgramOptions reads the file into a map of names and values
 * and settles the options one after another; a value that fails its check ends the work with a
 * message on the error stream and no result. ListOf and OriginsOf cut one text into a list, for
 * the file's entries here and for the origins of the Windows command line. LoopbackOnly stands
 * apart: the start calls it to decide whether to look for stock passwords.
 */
#include "host/ProgramOptionsMerge.h"

#include "core/Text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tal::host {

namespace {

std::string Trimmed(const std::string& text) {
    // The '\r' goes too, so a file with Windows line ends reads the same on Linux.
    return core::Trimmed(text, " \t\r");
}

bool ParsePort(const std::string& text, int& port) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be the number: "80x" stops at the x and is refused. A number too large
    // for a long comes back as the largest one, so the range check refuses it too. port is left as
    // it was on false.
    if (text.empty() || *end != '\0' || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// Entries of a settings file by name; false (with the reason) when it exists but cannot be read.
bool ReadSettingsFile(const std::string& path, bool mustExist,
                      std::map<std::string, std::string>& entries, std::ostream& errors) {
    std::ifstream in(path);
    if (!in) {
        // errno from the failed open tells an absent file, which is fine for the default name,
        // from one that is there but cannot be opened.
        if (!mustExist && errno == ENOENT) {
            return true;
        }
        errors << "taljscard: cannot read the settings file " << path << ": "
               << std::strerror(errno) << "\n";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        line = Trimmed(line);
        // Section headings are skipped like comments, so entries of all sections share one map.
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        // Split at the first '=', so a value may hold others: "A=b=c" gives A the value "b=c". A
        // name given twice keeps its last value.
        entries[Trimmed(line.substr(0, equals))] = Trimmed(line.substr(equals + 1));
    }
    return true;
}

} // namespace

// Items separated by commas or blanks.
std::vector<std::string> ListOf(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    // The added comma closes the last item. With "a, b" the comma stores a, the blank finds
    // nothing gathered, and the added comma stores b.
    for (const char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) {
                items.push_back(item);
            }
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

// An origin as browsers send it: no trailing slash.
std::vector<std::string> OriginsOf(const std::string& text) {
    std::vector<std::string> origins = ListOf(text);
    for (std::string& origin : origins) {
        while (!origin.empty() && origin.back() == '/') {
            origin.pop_back();
        }
    }
    return origins;
}

std::optional<TProgramOptions> CompleteProgramOptions(TProgramOptions options,
                                                      TGivenOptions command, std::ostream& errors) {
    std::map<std::string, std::string>& given = command.Given;
    const std::vector<std::string>& addresses = command.Addresses;
    const std::vector<std::string>& origins = command.Origins;
    const std::vector<std::string>& hosts = command.Hosts;
    const std::vector<std::string>& mediaRoots = command.MediaRoots;
    // Answered before the file is read, so a broken settings file cannot keep the help or the
    // version from being shown.
    if (options.ShowHelp || options.ShowVersion) {
        return options;
    }
    // A file the user named must exist; the default one may be missing.
    const bool namedSettings = given.count("--settings") > 0;
    options.SettingsFile = namedSettings ? given["--settings"] : DefaultSettingsFileName();
    std::map<std::string, std::string> entries;
    if (!ReadSettingsFile(options.SettingsFile, namedSettings, entries, errors)) {
        return std::nullopt;
    }
    // Kept as text until the source is chosen, so one check serves both and a bad Port in the file
    // does no harm when --port is given. An empty text leaves options.Port as it came.
    std::string port = entries.count("Port") > 0 ? entries["Port"] : "";
    if (given.count("--port") > 0) {
        port = given["--port"];
    }
    if (!port.empty() && !ParsePort(port, options.Port)) {
        errors << "taljscard: the port takes a number from 1 to 65535, not \"" << port << "\"\n";
        return std::nullopt;
    }
    if (!addresses.empty()) {
        options.Addresses = addresses;
    } else if (entries.count("Addresses") > 0 && !ListOf(entries["Addresses"]).empty()) {
        options.Addresses = ListOf(entries["Addresses"]);
    }
    // Indexing a missing entry yields an empty text and so an empty list. Unlike Addresses and
    // MediaRoots, these two lists are replaced even then.
    options.AllowedOrigins = !origins.empty() ? origins : OriginsOf(entries["AllowedOrigins"]);
    options.AllowedHosts = !hosts.empty() ? hosts : ListOf(entries["AllowedHosts"]);
    if (!mediaRoots.empty()) {
        options.MediaRoots = mediaRoots;
    } else if (entries.count("MediaRoots") > 0 && !ListOf(entries["MediaRoots"]).empty()) {
        options.MediaRoots = ListOf(entries["MediaRoots"]);
    }
    if (given.count("--store") > 0) {
        options.Store = given["--store"];
    } else if (entries.count("Store") > 0) {
        options.Store = entries["Store"];
    } else {
        options.Store = DefaultStoreFileName();
    }
    // With neither source, LogFile keeps what the caller put there, such as the default set by the
    // Windows parser.
    if (given.count("--log") > 0) {
        options.LogFile = given["--log"];
    } else if (entries.count("LogFile") > 0) {
        options.LogFile = entries["LogFile"];
    }
    if (entries.count("FileList") > 0) {
        const auto files = download::FileSelectionByName(entries["FileList"]);
        if (!files) {
            errors << "taljscard: FileList takes whole or original, not \"" << entries["FileList"]
                   << "\"\n";
            return std::nullopt;
        }
        options.Files = *files;
    }
    if (entries.count("UpdateLastDownload") > 0) {
        const std::string& value = entries["UpdateLastDownload"];
        // Compared exactly: "True" or "1" is refused.
        if (value != "true" && value != "false") {
            errors << "taljscard: UpdateLastDownload takes true or false, not \"" << value
                   << "\"\n";
            return std::nullopt;
        }
        options.UpdateLastDownload = value == "true";
    }
    if (given.count("--roots") > 0) {
        options.RootCertificates = given["--roots"];
    } else if (entries.count("RootCertificates") > 0) {
        options.RootCertificates = entries["RootCertificates"];
    }
    return options;
}

// True when no address fails the test, so also for an empty list. The whole 127 range counts, by
// its prefix; the two names must match exactly, in lower case.
bool LoopbackOnly(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        const bool loopback =
            address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
        if (!loopback) {
            return false;
        }
    }
    return true;
}

} // namespace tal::host
