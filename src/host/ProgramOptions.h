// What the program is told to do: its command line, over the entries of its settings file
// ("Name = value" lines; '#' and ';' start comments), over the built-in defaults.
#pragma once

#include "download/ServiceFileList.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tal::host {

struct TProgramOptions {
    int Port = 8889;
    // Loopback only unless the user opens more: the page runs in this machine's browser.
    std::vector<std::string> Addresses = {"127.0.0.1", "::1"};
    // Empty: pages of any origin may call the service.
    std::vector<std::string> AllowedOrigins;
    // Host names a request may name besides localhost, IP addresses and the names given as
    // addresses: those by which the service is reached from elsewhere.
    std::vector<std::string> AllowedHosts;
    // Folders under which a mounted filesystem counts as a removable volume (a download key).
    std::vector<std::string> MediaRoots = {"/media", "/run/media"};
    // DefaultStoreFileName() unless told otherwise.
    std::string Store;
    // --set-password USER: give the account a new password in the store, then end.
    std::string SetPasswordUser;
    // The folder of root keys and certificates a card's download is checked against; empty:
    // the built-in European root, with the files of DefaultRootsFolder() when it exists.
    std::string RootCertificates;
    std::string LogFile;
    std::string SettingsFile;
    // Which files a card's download holds ("FileList = whole | original").
    download::TFileSelection Files = download::TFileSelection::fsWholeCard;
    // Whether a card learns it was downloaded, once its image is safe, as the regulation asks
    // ("UpdateLastDownload = true | false").
    bool UpdateLastDownload = true;
    // No tray icon and no window even where there is a display.
    bool Headless = false;
    bool ShowHelp = false;
    bool ShowVersion = false;
};

// "$XDG_CONFIG_HOME/Korvane/CardService/taljscard.conf" (else ~/.config/...).
std::string DefaultSettingsFileName();
// "test.json" when the current folder holds one (as the platform's programs keep it), else
// "test.json" in the program's configuration folder beside the settings file: a program started
// by the desktop session or the user's service manager runs in the home folder, which is no
// place for the accounts' password hashes.
std::string DefaultStoreFileName();
// "$XDG_DATA_HOME/Korvane/CardService/RootCertificates" (else ~/.local/share/...): where the
// second generation's root and link certificates are put as the Commission publishes them.
std::string DefaultRootsFolder();

// Reads the command line and the settings file it names (or the default one, when it exists);
// a command-line value wins over the file's. Writes what is wrong to `errors` and answers
// nothing for an unknown option, a missing value, a bad port or a settings file that cannot be
// read.
std::optional<TProgramOptions> ParseProgramOptions(const std::vector<std::string>& arguments,
                                                   std::ostream& errors);

// Whether every address is one that only this machine reaches.
bool LoopbackOnly(const std::vector<std::string>& addresses);

} // namespace tal::host
