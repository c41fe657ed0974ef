// The command line on Windows (CLI11; Qt's parser has no Windows build here), completed from the
// settings file as on Linux; the defaults lie in the program's data.
#include "host/ProgramOptions.h"

#include "core/WideText.h"
#include "host/LogFile.h"
#include "host/ProgramData_win.h"
#include "host/ProgramOptionsMerge.h"

#include <CLI/CLI.hpp>

#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <sstream>

namespace tal::host {

namespace {

std::filesystem::path ProgramDataFolder() {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                  folder))) {
        // Without the common data folder, the names are built on the directory the program was
        // started in.
        return std::filesystem::current_path();
    }
    return std::filesystem::path(folder) / L"Korvane" / L"CardService";
}

} // namespace

std::string InProgramData(const wchar_t* name) {
    return core::Utf8Of((ProgramDataFolder() / name).wstring());
}

std::string DefaultSettingsFileName() {
    return InProgramData(L"taljscard.conf");
}

// A test.json in the current directory wins over the one in the program's data. The error_code
// form keeps a failed look from throwing: it counts as no file.
std::string DefaultStoreFileName() {
    std::error_code absent;
    if (std::filesystem::is_regular_file("test.json", absent)) {
        return "test.json";
    }
    return InProgramData(L"test.json");
}

std::string DefaultRootsFolder() {
    return InProgramData(L"RootCertificates");
}

std::optional<TProgramOptions> ParseProgramOptions(const std::vector<std::string>& arguments,
                                                   std::ostream& errors) {
    TProgramOptions options;
    // Set before parsing because CompleteProgramOptions has no default of its own for the log; it
    // replaces this one only when --log or LogFile is given.
    options.LogFile = DefaultLogFileName();
    TGivenOptions given;
    // The parser writes into these locals; they reach the map below only when their option was
    // really given.
    std::string port;
    std::string store;
    std::string log;
    std::string settings;
    std::string roots;
    CLI::App app{"taljscard"};
    // Removes CLI11's built-in help flag, which would end the parse by an exception; -h then
    // becomes a plain flag that the caller reads in ShowHelp.
    app.set_help_flag();
    app.add_flag("-h,--help", options.ShowHelp);
    app.add_flag("--version", options.ShowVersion);
    app.add_flag("--headless", options.Headless);
    app.add_option("--address", given.Addresses)->delimiter(',');
    app.add_option("--allow-origin", given.Origins)->delimiter(',');
    app.add_option("--allow-host", given.Hosts)->delimiter(',');
    app.add_option("--port", port);
    app.add_option("--store", store);
    app.add_option("--log", log);
    app.add_option("--settings", settings);
    app.add_option("--roots", roots);
    app.add_option("--set-password", options.SetPasswordUser);
    // CLI11 takes a vector of arguments from its back, so the first argument has to be the last
    // element.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        errors << "taljscard: " << e.what() << " (see --help)\n";
        return std::nullopt;
    }
    // The pairs hold references to the locals above, so the loop sees the parsed values without
    // copying them.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"--port", port},
                                      {"--store", store},
                                      {"--log", log},
                                      {"--settings", settings},
                                      {"--roots", roots}}) {
        // CompleteProgramOptions takes a name's presence in the map as "given", so an absent
        // option must not be entered with an empty value.
        if (app.count(name) > 0) {
            given.Given[name] = value;
        }
    }
    // Origins as browsers send them, lists split as the settings file's are.
    std::vector<std::string> origins;
    // The parser has split at commas only; OriginsOf also splits at blanks and takes off trailing
    // slashes, so one item can become several.
    for (const std::string& item : given.Origins) {
        const auto split = OriginsOf(item);
        origins.insert(origins.end(), split.begin(), split.end());
    }
    given.Origins = origins;
    return CompleteProgramOptions(std::move(options), std::move(given), errors);
}

} // namespace tal::host
