/*
 * Turns the command line into program options with Qt's parser, and works out the default paths of
 * the settings, the store and the root certificates. Flags and the account for a password change
 * go straight into the options. The other values are collected as text, then passed with the
 * options to CompleteProgramOptions, whose answer is returned. Errors found here are written to
 * the caller's stream and end the parse with no value.
 */
#include "host/ProgramOptions.h"

#include "host/LogFile.h"
#include "host/ProgramOptionsMerge.h"
#include "host/XdgFolders.h"

#include <QCommandLineParser>
#include <QStringList>

#include <filesystem>
#include <map>

namespace tal::host {

namespace {

// What the parser found wrong, in the words of this program's messages.
std::string ParseErrorText(const QCommandLineParser& parser) {
    // Qt gives the names without dashes, so they are put back by length: x becomes -x, prot
    // becomes --prot.
    if (!parser.unknownOptionNames().isEmpty()) {
        const QString name = parser.unknownOptionNames().first();
        return "unknown option or missing value: " + std::string(name.size() == 1 ? "-" : "--") +
               name.toStdString();
    }
    // Qt names the option whose value is missing between quotes: "Missing value after '--port'."
    const std::string text = parser.errorText().toStdString();
    const auto open = text.find('\'');
    // In the message above the quotes are at 20 and 27, so 27 - 20 - 1 = 6 characters are taken:
    // --port. Without an opening quote, close stays npos and Qt's text is returned unchanged.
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
    // With the error code, a failed check counts as no file instead of throwing. The name returned
    // is relative, so it holds only while the current folder stays the same.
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
    // Makes -port mean --port; Qt's default would read it as the separate letters p, o, r and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption version("version");
    const QCommandLineOption headless("headless");
    // The third argument, the value's name, is what makes an option take a value; the options
    // above have none and are plain flags.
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
    // Qt takes the first item for the program's name and skips it, so without this the first real
    // argument would be lost.
    QStringList line{"taljscard"};
    for (const std::string& argument : arguments) {
        line << QString::fromStdString(argument);
    }
    // Unlike process(), parse() only reports a failure and does not end the program, which leaves
    // the message and the exit to this code.
    if (!parser.parse(line)) {
        errors << "taljscard: " << ParseErrorText(parser) << " (see --help)\n";
        return std::nullopt;
    }
    options.ShowHelp = parser.isSet(help);
    options.ShowVersion = parser.isSet(version);
    options.Headless = parser.isSet(headless);
    if (parser.isSet(setPasswordOption)) {
        // When the option is repeated, the last user named wins.
        options.SetPasswordUser = parser.values(setPasswordOption).last().toStdString();
    }
    // The program takes no bare arguments; one left over, such as the 8890 in --headless 8890, is
    // refused rather than ignored.
    if (!parser.positionalArguments().isEmpty()) {
        errors << "taljscard: unknown option or missing value: "
               << parser.positionalArguments().first().toStdString() << " (see --help)\n";
        return std::nullopt;
    }
    std::map<std::string, std::string> given; // the last command-line value of each option
    // Only options really given enter the map, so a missing key means that the command line said
    // nothing about it. The keys carry their dashes, as in --port.
    for (const QCommandLineOption* option :
         {&portOption, &storeOption, &logOption, &settingsOption, &rootsOption}) {
        if (parser.isSet(*option)) {
            given["--" + option->names().first().toStdString()] =
                parser.values(*option).last().toStdString();
        }
    }
    std::vector<std::string> addresses;
    // List options add up when repeated, in command-line order, whereas for the single values
    // above the last one wins. Media roots, hosts and origins are gathered the same way.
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
    // The four lists have the same type, so the compiler would not notice two of them swapped:
    // their order here must follow the fields of the structure being filled. The options are moved
    // from and must not be used afterwards.
    return CompleteProgramOptions(std::move(options),
                                  {given, addresses, origins, hosts, mediaRoots}, errors);
}

} // namespace tal::host
