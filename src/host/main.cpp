// taljscard: the resident program. Serves ITalCard over HTTP (port 8889, root "TalCard") for the
// web page, downloads every tachograph card inserted into a PC/SC reader, and logs what happens.
// Without a desktop tray it runs headless: alerts go to the log and standard error.
#include "host/Hub.h"
#include "host/ProgramOptions.h"
#include "host/QtEventLoop.h"
#include "host/QuitSignals.h"
#include "host/ServiceManager.h"
#include "host/SingleInstance.h"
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
Serves the card service to the web page on http://localhost:8889/TalCard and downloads the
tachograph cards inserted into the PC/SC readers.
  --headless          no tray icon: alerts go to the log and standard error (the default for now)
  --port N            the HTTP port (default 8889)
  --address A[,B]     the addresses to listen on (default 127.0.0.1 and ::1: this machine only);
                      repeat or separate with commas; 0.0.0.0 or :: opens the service to the
                      network
  --allow-origin O    only pages of these origins (such as https://fleet.example) may call the
                      service from a browser (default: any); repeat or separate with commas
  --media-root DIR    a folder under which mounted filesystems count as download keys
                      (default /media and /run/media); repeat or separate with commas
  --store FILE        the user store (default test.json in the current folder)
  --log FILE          the log file (default $XDG_STATE_HOME/Korvane/CardService/Logfile.log)
  --settings FILE     the settings file (default $XDG_CONFIG_HOME/Korvane/CardService/
                      taljscard.conf, read when it exists): "Name = value" lines for Port,
                      Addresses, AllowedOrigins, MediaRoots, Store, LogFile; the command line
                      wins
  --version, --help
Environment: TALJSCARD_SEED_PASSWORD, the initial password of the accounts seeded into a new
user store (default: the platform's stock password, so that existing pages log in);
TALJSCARD_CONTRACT_HASH, what "_contract_" answers (default: the hash of the published contract).
The "wrapper" method serves the code-generation templates (*.mustache) of the folder "templates"
in the current folder.
SIGINT or SIGTERM quits, as the tray menu's "Quitter" does.
)";

using TOptions = host::TProgramOptions;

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

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

int Run(const TOptions& options, QCoreApplication& application) {
    const host::TQuitSignals quitSignals;
    // The users, the card service and the REST layer, then the HTTP server's sockets (a second
    // copy of the program fails here, before it touches a reader), then the hub; only then are
    // requests answered, so none meets a card service without its hub.
    service::rest::TUserStore users;
    users.Load(options.Store); // a store that exists but cannot be read ends start-up here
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
    settings.AllowedOrigins = options.AllowedOrigins;
    service::rest::TRestServer rest(cardService, users, settings);
    service::rest::THttpHost http(rest);
    http.Listen(options.Addresses, options.Port); // a port taken ends the start here

    host::TQtEventLoop loop;
    THeadlessView view;
    // The certificate propagation service is Windows's; the check asks the service manager all
    // the same, so that a unit of that name on this machine is seen.
    auto hub = std::make_unique<host::TTalJsCardHub>(
        loop, view, options.LogFile, [] { return host::ServiceIsRunning("CertPropSvc"); });
    view.SetHub(hub.get());
    host::TDeviceWatchOptions deviceWatch;
    deviceWatch.Rules.MediaRoots = options.MediaRoots;
    hub->StartDeviceWatch(deviceWatch);
    slot.Set(hub.get());
    http.Serve();
    std::cerr << "taljscard: serving on " << Joined(options.Addresses) << " port " << http.Port()
              << std::endl;
    if (!host::LoopbackOnly(options.Addresses)) {
        const auto stock = users.AccountsWithPassword(service::rest::TUserStore::StockSeedPassword);
        if (!stock.empty()) {
            const std::string warning =
                "Attention : le service est ouvert au réseau (" + Joined(options.Addresses) +
                ") et ces comptes ont encore le mot de passe d'origine : " + Joined(stock);
            hub->Log(warning);
            std::cerr << "taljscard: " << warning << std::endl;
        }
    }

    int result = application.exec();

    // Down in the reverse order: the HTTP server first, so no request meets what goes next.
    http.Stop();
    try {
        users.SaveIfModified(options.Store, [&hub](const std::string& notice) {
            hub->Log(notice);
            std::cerr << "taljscard: " << notice << std::endl;
        });
    } catch (const std::exception& e) {
        hub->Log(e.what());
        std::cerr << "taljscard: " << e.what() << std::endl;
        result = 1;
    }
    slot.Set(nullptr);
    view.SetHub(nullptr);
    hub.reset();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    host::BlockQuitSignals();

    const std::optional<TOptions> options =
        host::ParseProgramOptions(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
    if (!options) {
        return 2;
    }
    if (options->ShowHelp) {
        std::cout << Usage;
        return 0;
    }
    if (options->ShowVersion) {
        std::cout << "taljscard " << ProgramVersion << std::endl;
        return 0;
    }
    // A second copy for the same user would fight the first for the cards and the port.
    std::string reason;
    const std::optional<host::TSingleInstance> instance =
        host::TSingleInstance::Acquire(host::TSingleInstance::DefaultLockFileName(), reason);
    if (!instance) {
        std::cerr << "taljscard: " << reason << std::endl;
        return 1;
    }
    QCoreApplication application(argc, argv);
    try {
        return Run(*options, application);
    } catch (const std::exception& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
        return 1;
    }
}
