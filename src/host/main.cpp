// taljscard: the resident program. Serves ITalCard over HTTP (port 8889, root "TalCard") for the
// web page, downloads every tachograph card inserted into a PC/SC reader, and logs what happens.
// Without a desktop tray it runs headless: alerts go to the log and standard error.
#include "host/Hub.h"
#include "host/QtEventLoop.h"
#include "host/QuitSignals.h"
#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"
#include "service/rest/RestServer.h"
#include "service/rest/UserStore.h"

#include <QCoreApplication>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

using namespace tal;

constexpr const char* ProgramVersion = "1.1.1";

const char* const Usage = R"(Usage: taljscard [options]
Serves the card service to the web page on http://<this machine>:8889/TalCard and downloads the
tachograph cards inserted into the PC/SC readers.
  --headless         no tray icon: alerts go to the log and standard error (the default for now)
  --port N           the HTTP port (default 8889)
  --address A        the address to listen on (default 0.0.0.0: all local addresses)
  --store FILE       the user store (default test.json in the current folder)
  --log FILE         the log file (default $XDG_STATE_HOME/Korvane/CardService/Logfile.log)
  --version, --help
Environment: TALJSCARD_SEED_PASSWORD, the initial password of the accounts seeded into a new
user store (default: the platform's stock password, so that existing pages log in);
TALJSCARD_CONTRACT_HASH, what "_contract_" answers (default: the hash of the published contract).
The "wrapper" method serves the code-generation templates (*.mustache) of the folder "templates"
in the current folder.
SIGINT or SIGTERM quits, as the tray menu's "Quitter" does.
)";

struct TOptions {
    int Port = service::rest::THttpHost::DefaultPort;
    std::string Address = "0.0.0.0";
    std::string Store = "test.json";
    std::string LogFile = host::DefaultLogFileName();
};

// Headless alerts: the log and standard error.
class THeadlessView final : public host::IHubView {
public:
    void SetHub(host::TTalJsCardHub* hub) { FHub = hub; }
    void ShowAlert(const std::string& message) override {
        std::cerr << "taljscard: Lecture de carte KORVANE: " << message << std::endl;
        if (FHub != nullptr) {
            FHub->Log("Alerte : " + message);
        }
    }

private:
    host::TTalJsCardHub* FHub = nullptr;
};

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--help" || option == "-h") {
            std::cout << Usage;
            std::exit(0);
        } else if (option == "--version") {
            std::cout << "taljscard " << ProgramVersion << std::endl;
            std::exit(0);
        } else if (option == "--headless") {
            // the only mode until the desktop tray exists
        } else if (option == "--port" && hasValue) {
            options.Port = std::atoi(argv[++i]);
        } else if (option == "--address" && hasValue) {
            options.Address = argv[++i];
        } else if (option == "--store" && hasValue) {
            options.Store = argv[++i];
        } else if (option == "--log" && hasValue) {
            options.LogFile = argv[++i];
        } else {
            std::cerr << "taljscard: unknown option or missing value: " << option << " (see --help)"
                      << std::endl;
            return std::nullopt;
        }
    }
    if (options.Port <= 0 || options.Port > 65535) {
        std::cerr << "taljscard: --port takes a number from 1 to 65535" << std::endl;
        return std::nullopt;
    }
    return options;
}

int Run(const TOptions& options, QCoreApplication& application) {
    const host::TQuitSignals quitSignals;
    // The users, the card service and the REST layer, then the HTTP server: requests may arrive
    // before the hub exists, and the service answers them itself.
    service::rest::TUserStore users;
    users.Load(options.Store);
    const char* seedPassword = std::getenv("TALJSCARD_SEED_PASSWORD");
    users.SeedIfEmpty(seedPassword != nullptr && *seedPassword != '\0'
                          ? seedPassword
                          : service::rest::TUserStore::StockSeedPassword);
    host::THubSlot slot;
    service::TTalCard cardService(slot);
    service::rest::TRestSettings settings;
    settings.ServerName = "taljscard";
    settings.Version = ProgramVersion;
    if (const char* contractHash = std::getenv("TALJSCARD_CONTRACT_HASH");
        contractHash != nullptr && *contractHash != '\0') {
        settings.ContractHash = contractHash;
    }
    service::rest::TRestServer rest(cardService, users, settings);
    service::rest::THttpHost http(rest);
    http.Start(options.Address, options.Port);

    host::TQtEventLoop loop;
    THeadlessView view;
    auto hub =
        std::make_unique<host::TTalJsCardHub>(loop, view, options.LogFile, [] { return false; });
    view.SetHub(hub.get());
    slot.Set(hub.get());
    std::cerr << "taljscard: serving on " << options.Address << ":" << http.Port() << std::endl;

    const int result = application.exec();

    // Down in the reverse order: the HTTP server first, so no request meets what goes next.
    http.Stop();
    users.SaveIfModified(options.Store);
    slot.Set(nullptr);
    view.SetHub(nullptr);
    hub.reset();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    host::BlockQuitSignals();

    const std::optional<TOptions> options = ParseOptions(argc, argv);
    if (!options) {
        return 2;
    }
    QCoreApplication application(argc, argv);
    try {
        return Run(*options, application);
    } catch (const std::exception& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
        return 1;
    }
}
