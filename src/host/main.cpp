// taljscard: the resident program. Serves ITalCard over HTTP (port 8889, root "TalCard") for the
// web page, downloads every tachograph card inserted into a PC/SC reader, and logs what happens.
// On a desktop it shows an icon in the notification area and warns through desktop alerts;
// without a display (or with --headless) alerts go to the log and standard error.
#include "download/DarbSource1BCard.h"
#include "host/AlertLine.h"
#include "host/Desktop.h"
#include "host/DisplayProbe.h"
#include "host/DownloadCheck.h"
#include "host/HeadlessView.h"
#include "host/Hub.h"
#include "host/PasswordCommand.h"
#include "host/PcscDiagnosis.h"
#include "host/ProgramOptions.h"
#include "host/ProgramRestSettings.h"
#include "host/QtEventLoop.h"
#include "host/QuitSignals.h"
#include "host/ServiceManager.h"
#include "host/SingleInstance.h"
#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"
#include "service/rest/JsonText.h"
#include "service/rest/RestServer.h"
#include "service/rest/UserStore.h"

#include <QCoreApplication>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace {

using namespace tal;

constexpr const char* ProgramVersion = "1.1.1";

const char* const Usage = R"(Usage: taljscard [options]
Serves the card service to the web page on http://localhost:8889/TalCard and downloads the
tachograph cards inserted into the PC/SC readers.
  --headless          no tray icon and no window, even on a desktop: alerts go to the log and
                      standard error (the default where there is no display)
  --port N            the HTTP port (default 8889)
  --address A[,B]     the addresses to listen on (default 127.0.0.1 and ::1: this machine only);
                      repeat or separate with commas; 0.0.0.0 or :: opens the service to the
                      network
  --allow-origin O    only pages of these origins (such as https://fleet.example) may call the
                      service from a browser (default: any); repeat or separate with commas
  --allow-host NAME   a host name by which the service is reached from elsewhere; requests
                      naming another host than these, localhost, an IP address or a name given
                      to --address are refused (a site made to point here is not served)
  --media-root DIR    a folder under which mounted filesystems count as download keys
                      (default /media and /run/media); repeat or separate with commas
  --store FILE        the user store (default: test.json in the current folder when there is
                      one, else $XDG_CONFIG_HOME/Korvane/CardService/test.json)
  --set-password USER give the account USER a new password in the user store, then end: typed
                      twice on a terminal, else the first line of standard input; refused while
                      the program runs. The accounts Admin, Supervisor and User start with the
                      platform's stock password "synopse" (or TALJSCARD_SEED_PASSWORD): change it
                      before opening the service to other machines
  --roots FOLDER      the root keys and certificates each card's download is checked against,
                      as the European Commission publishes them (a 144-byte first-generation
                      root key, second-generation root and link certificates); it replaces the
                      built-in European root of the first generation (default: that root and
                      the files of $XDG_DATA_HOME/Korvane/CardService/RootCertificates)
  --log FILE          the log file (default $XDG_STATE_HOME/Korvane/CardService/Logfile.log)
  --settings FILE     the settings file (default $XDG_CONFIG_HOME/Korvane/CardService/
                      taljscard.conf, read when it exists): "Name = value" lines for Port,
                      Addresses, AllowedOrigins, AllowedHosts, MediaRoots, Store, LogFile,
                      RootCertificates; the
                      command line wins
  --version, --help
Environment: TALJSCARD_SEED_PASSWORD, the initial password of the accounts seeded into a new
user store (default: the platform's stock password, so that existing pages log in);
TALJSCARD_CONTRACT_HASH, what "_contract_" answers (default: the hash of the published contract).
The "wrapper" method serves the code-generation templates (*.mustache) of the folder "templates"
in the current folder.
SIGINT or SIGTERM quits, as the tray menu's "Quitter" does.
)";

using TOptions = host::TProgramOptions;

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// How long an alert given just before the program ends waits for the notification service.
constexpr int LastAlertWaitMs = 2000;

// An alert that has to be given before the program ends: on a desktop, the notification as
// well as standard error.
void FinalAlert(host::IDesktop* desktop, const std::string& message) {
    std::cerr << "taljscard: " << message << std::endl;
    if (desktop != nullptr) {
        desktop->AlertAndWait(message, LastAlertWaitMs);
    }
}

std::string PortTakenAlert(int port) {
    return "Le port " + std::to_string(port) +
           " est déjà utilisé par un autre programme : la page web ne peut pas joindre "
           "TalJsCard";
}

// desktop: the desktop module where there is a display, else null.
int Run(const TOptions& options, const std::string& initialPassword, QCoreApplication& application,
        host::IDesktop* desktop) {
    const host::TQuitSignals quitSignals;
    // The users, the card service and the REST layer, then the HTTP server's sockets (a second
    // copy of the program fails here, before it touches a reader), then the hub; only then are
    // requests answered, so none meets a card service without its hub.
    service::rest::TUserStore users;
    host::EnsureStoreFolder(options.Store); // the configuration folder, on a first start
    users.Load(options.Store); // a store that exists but cannot be read ends start-up here
    // A store holding entries this program does not load is kept aside now, so that it is said
    // at start (below) rather than found at quit.
    const std::optional<std::string> storeKept = users.KeepCopyIfPartial(options.Store);
    users.SeedIfEmpty(initialPassword);
    host::THubSlot slot;
    service::TTalCard cardService(slot);
    // Each card's download is checked before it is offered, against the roots it names.
    const std::string rootsAlert =
        host::CheckDownloadsAgainstRoots(cardService, options.RootCertificates);
    cardService.SetFileSelection(options.Files);
    cardService.SetCardDownloadUpdate(options.UpdateLastDownload);
    const service::rest::TRestSettings settings =
        host::ProgramRestSettings(options, ProgramVersion, slot, cardService, users);
    service::rest::TRestServer rest(cardService, users, settings);
    service::rest::THttpHost http(rest);
    try {
        http.Listen(options.Addresses, options.Port); // a port taken ends the start here
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::address_in_use) {
            throw;
        }
        std::cerr << "taljscard: " << e.what() << std::endl;
        FinalAlert(desktop, PortTakenAlert(options.Port));
        return 1;
    }

    host::TQtEventLoop loop;
    host::THeadlessView headlessView;
    std::unique_ptr<host::IDesktopFront> form;
    if (desktop != nullptr) {
        form = desktop->MakeFront(loop, ProgramVersion);
    }
    host::IHubView& view = form ? form->View() : headlessView;
    // The certificate propagation service is Windows's; the check asks the service manager all
    // the same, so that a unit of that name on this machine is seen.
    auto hub = std::make_unique<host::TTalJsCardHub>(
        loop, view, options.LogFile, [] { return host::ServiceIsRunning("CertPropSvc"); });
    headlessView.SetHub(hub.get());
    // A card component asked to choose its reader opens the reader dialog on a desktop;
    // headless nobody could answer it.
    if (form) {
        hub->Source().SetReaderChoice(form->ReaderChoice());
    } else {
        host::TTalJsCardHub* logTo = hub.get();
        hub->Source().SetReaderChoice([logTo](const std::string&) {
            logTo->Log("Choix du lecteur demandé sans bureau : aucun lecteur choisi");
            return std::string();
        });
    }
    if (form) {
        form->SetLog([&hub](const std::string& line) { hub->Log(line); });
        form->Show();
    }
    host::TDeviceWatchOptions deviceWatch;
    deviceWatch.Rules.MediaRoots = options.MediaRoots;
    hub->StartDeviceWatch(deviceWatch);
    slot.Set(hub.get());
    http.Serve();
    std::cerr << "taljscard: serving on " << Joined(options.Addresses) << " port " << http.Port()
              << std::endl;
    if (!rootsAlert.empty()) {
        view.ShowAlert(rootsAlert);
    }
    if (storeKept) {
        view.ShowAlert("Le fichier des comptes " + options.Store +
                       " contient des entrées que ce programme ne lit pas : il est gardé sous " +
                       *storeKept);
    }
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
    cardService.StopWaitingForKeys(); // a fetch waiting on a stalled key lets its worker go
    http.Stop();
    if (!host::SaveUsersAtQuit(users, options.Store, *hub)) {
        result = 1;
    }
    // A reading blocked in a command for good is left behind: the accounts are written, the
    // log says why, and the program ends without waiting for that thread.
    if (!hub->EndReadingsForQuit(host::QuitWaitForReadings)) {
        std::cerr << "taljscard: the card does not answer: its reading is left behind"
                  << std::endl;
        std::_Exit(result);
    }
    slot.Set(nullptr);
    headlessView.SetHub(nullptr);
    if (form) {
        form->CloseDialogs(); // a reading thread waiting for the dialog lets go
        form->SetLog({});
    }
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
    const char* seedPassword = std::getenv("TALJSCARD_SEED_PASSWORD");
    const std::string initialPassword = seedPassword != nullptr && *seedPassword != '\0'
                                            ? seedPassword
                                            : service::rest::TUserStore::StockSeedPassword;
    if (!options->SetPasswordUser.empty()) {
        // The running program writes its accounts back when it quits, over this change.
        std::string reason;
        const std::optional<host::TSingleInstance> instance =
            host::TSingleInstance::Acquire(host::TSingleInstance::DefaultLockFileName(), reason);
        if (!instance) {
            std::cerr << "taljscard: " << reason << ": quit it first, then change the password"
                      << std::endl;
            return 1;
        }
        return host::SetPasswordCommand(options->SetPasswordUser, options->Store, initialPassword,
                                        host::StandardInputSecretReader(), std::cerr);
    }
    // The tray where there is a display, unless told otherwise.
    std::optional<host::TDesktopModule> desktopModule;
    if (!options->Headless) {
        const std::string noDisplay = host::ProbeDisplay();
        std::string reason;
        if (!noDisplay.empty()) {
            std::cerr << "taljscard: " << noDisplay << ": running headless" << std::endl;
        } else if (desktopModule = host::TDesktopModule::Load(reason); !desktopModule) {
            std::cerr << "taljscard: " << reason << ": running headless" << std::endl;
        }
    }
    host::IDesktop* desktop = desktopModule ? &desktopModule->Desktop() : nullptr;
    std::unique_ptr<QCoreApplication> application =
        desktop != nullptr ? desktop->MakeApplication(argc, argv)
                           : std::make_unique<QCoreApplication>(argc, argv);
    // A second copy for the same user would fight the first for the cards and the port.
    std::string reason;
    const std::optional<host::TSingleInstance> instance =
        host::TSingleInstance::Acquire(host::TSingleInstance::DefaultLockFileName(), reason);
    if (!instance) {
        FinalAlert(desktop, reason);
        return 1;
    }
    try {
        return Run(*options, initialPassword, *application, desktop);
    } catch (const std::exception& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
        return 1;
    }
}
