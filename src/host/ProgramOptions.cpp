#include "host/ProgramOptions.h"

#include "host/LogFile.h"
#include "host/XdgFolders.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace tal::host {

namespace {

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Items separated by commas or blanks.
std::vector<std::string> ListOf(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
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

bool ParsePort(const std::string& text, int& port) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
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
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        entries[Trimmed(line.substr(0, equals))] = Trimmed(line.substr(equals + 1));
    }
    return true;
}

// What the parser found wrong, in the words of this program's messages.
std::string ParseErrorText(const QCommandLineParser& parser) {
    if (!parser.unknownOptionNames().isEmpty()) {
        const QString name = parser.unknownOptionNames().first();
        return "unknown option or missing value: " + std::string(name.size() == 1 ? "-" : "--") +
               name.toStdString();
    }
    // Qt names the option whose value is missing between quotes: "Missing value after '--port'."
    const std::string text = parser.errorText().toStdString();
    const auto open = text.find('\'');
    const auto close = open == std::string::npos ? open : text.find('\'', open + 1);
    if (close != std::string::npos) {
        return "unknown option or missing value: " + text.substr(open + 1, close - open - 1);
    }
    return text;
}

} // namespace

std::string DefaultSettingsFileName() {
    return (XdgBaseFolder("XDG_CONFIG_HOME", ".config") / "Korvane" / "CardService" /
            "taljscard.conf")
        .string();
}

std::string DefaultStoreFileName() {
    std::error_code error;
    if (std::filesystem::exists("test.json", error)) {
        return "test.json";
    }
    return (XdgBaseFolder("XDG_CONFIG_HOME", ".config") / "Korvane" / "CardService" / "test.json")
        .string();
}

std::string DefaultRootsFolder() {
    return (XdgBaseFolder("XDG_DATA_HOME", ".local/share") / "Korvane" / "CardService" /
            "RootCertificates")
        .string();
}

std::optional<TProgramOptions> ParseProgramOptions(const std::vector<std::string>& arguments,
                                                   std::ostream& errors) {
    TProgramOptions options;
    options.LogFile = DefaultLogFileName();
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption version("version");
    const QCommandLineOption headless("headless");
    const QCommandLineOption addressOption("address", {}, "A[,B]");
    const QCommandLineOption originOption("allow-origin", {}, "O");
    const QCommandLineOption hostOption("allow-host", {}, "NAME");
    const QCommandLineOption portOption("port", {}, "N");
    const QCommandLineOption storeOption("store", {}, "FILE");
    const QCommandLineOption logOption("log", {}, "FILE");
    const QCommandLineOption settingsOption("settings", {}, "FILE");
    const QCommandLineOption mediaRootOption("media-root", {}, "FOLDER");
    const QCommandLineOption setPasswordOption("set-password", {}, "USER");
    const QCommandLineOption rootsOption("roots", {}, "FOLDER");
    parser.addOptions({help, version, headless, addressOption, originOption, hostOption, portOption,
                       storeOption, logOption, settingsOption, mediaRootOption, setPasswordOption,
                       rootsOption});
    QStringList line{"taljscard"};
    for (const std::string& argument : arguments) {
        line << QString::fromStdString(argument);
    }
    if (!parser.parse(line)) {
        errors << "taljscard: " << ParseErrorText(parser) << " (see --help)\n";
        return std::nullopt;
    }
    options.ShowHelp = parser.isSet(help);
    options.ShowVersion = parser.isSet(version);
    options.Headless = parser.isSet(headless);
    if (parser.isSet(setPasswordOption)) {
        options.SetPasswordUser = parser.values(setPasswordOption).last().toStdString();
    }
    if (!parser.positionalArguments().isEmpty()) {
        errors << "taljscard: unknown option or missing value: "
               << parser.positionalArguments().first().toStdString() << " (see --help)\n";
        return std::nullopt;
    }
    std::map<std::string, std::string> given; // the last command-line value of each option
    for (const QCommandLineOption* option :
         {&portOption, &storeOption, &logOption, &settingsOption, &rootsOption}) {
        if (parser.isSet(*option)) {
            given["--" + option->names().first().toStdString()] =
                parser.values(*option).last().toStdString();
        }
    }
    std::vector<std::string> addresses;
    for (const QString& value : parser.values(addressOption)) {
        const auto items = ListOf(value.toStdString());
        addresses.insert(addresses.end(), items.begin(), items.end());
    }
    std::vector<std::string> mediaRoots;
    for (const QString& value : parser.values(mediaRootOption)) {
        const auto items = ListOf(value.toStdString());
        mediaRoots.insert(mediaRoots.end(), items.begin(), items.end());
    }
    std::vector<std::string> hosts;
    for (const QString& value : parser.values(hostOption)) {
        const auto items = ListOf(value.toStdString());
        hosts.insert(hosts.end(), items.begin(), items.end());
    }
    std::vector<std::string> origins;
    for (const QString& value : parser.values(originOption)) {
        const auto items = OriginsOf(value.toStdString());
        origins.insert(origins.end(), items.begin(), items.end());
    }
    if (options.ShowHelp || options.ShowVersion) {
        return options;
    }
    const bool namedSettings = given.count("--settings") > 0;
    options.SettingsFile = namedSettings ? given["--settings"] : DefaultSettingsFileName();
    std::map<std::string, std::string> entries;
    if (!ReadSettingsFile(options.SettingsFile, namedSettings, entries, errors)) {
        return std::nullopt;
    }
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
    if (given.count("--log") > 0) {
        options.LogFile = given["--log"];
    } else if (entries.count("LogFile") > 0) {
        options.LogFile = entries["LogFile"];
    }
    if (given.count("--roots") > 0) {
        options.RootCertificates = given["--roots"];
    } else if (entries.count("RootCertificates") > 0) {
        options.RootCertificates = entries["RootCertificates"];
    }
    return options;
}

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
