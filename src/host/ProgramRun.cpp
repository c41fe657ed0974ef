#include "host/ProgramRun.h"

#include "download/DarbSource1BCard.h"
#include "host/DownloadCheck.h"
#include "host/HeadlessView.h"
#include "host/Hub.h"
#include "host/LogFile.h"
#include "host/ProgramRestSettings.h"
#include "host/ServiceManager.h"
#include "host/StoreLocation.h"
#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"
#include "service/rest/RestServer.h"
#include "service/rest/UserStore.h"

#include <cstdlib>
#include <optional>

namespace tal::host {

namespace {

std::string Joined(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        joined += (joined.empty() ? "" : ", ") + item;
    }
    return joined;
}

} // namespace

bool PortTaken(const std::error_code& code) {
    return code == std::errc::address_in_use || code == std::errc::permission_denied;
}

std::string PortTakenAlert(int port) {
    return "Le port " + std::to_string(port) +
           " est déjà utilisé par un autre programme : la page web ne peut pas joindre "
           "TalJsCard";
}

std::string StoppedOnErrorAlert(const std::string& error) {
    return "TalJsCard s'est arrêté sur une erreur : " + error;
}

int RunProgram(const TProgramOptions& options, const std::string& version,
               const std::string& initialPassword, IProgramShell& shell, std::ostream& err) {
    // The users, the card service and the REST layer, then the HTTP server's sockets (a second
    // copy of the program fails here, before it touches a reader), then the hub; only then are
    // requests answered, so none meets a card service without its hub.
    service::rest::TUserStore users;
    PrepareStoreFolder(options.Store); // the configuration folder, on a first start
    users.Load(options.Store); // a store that exists but cannot be read ends start-up here
    // A store holding entries this program does not load is kept aside now, so that it is said
    // at start (below) rather than found at quit.
    const std::optional<std::string> storeKept = users.KeepCopyIfPartial(options.Store);
    users.SeedIfEmpty(initialPassword);
    THubSlot slot;
    service::TTalCard cardService(slot);
    // Each card's download is checked before it is offered, against the roots it names.
    const std::string rootsAlert = CheckDownloadsAgainstRoots(cardService, options.RootCertificates);
    cardService.SetFileSelection(options.Files);
    cardService.SetCardDownloadUpdate(options.UpdateLastDownload);
    const service::rest::TRestSettings settings =
        ProgramRestSettings(options, version, slot, cardService, users);
    service::rest::TRestServer rest(cardService, users, settings);
    service::rest::THttpHost http(rest);
    try {
        http.Listen(options.Addresses, options.Port); // a port taken ends the start here
    } catch (const std::system_error& e) {
        err << "taljscard: " << e.what() << std::endl;
        if (!PortTaken(e.code())) {
            throw;
        }
        AppendLogLine(options.LogFile, "Démarrage impossible : " + PortTakenAlert(options.Port) +
                                           " (" + e.what() + ")");
        shell.FinalAlert(PortTakenAlert(options.Port));
        return 1;
    }

    THeadlessView headlessView;
    std::unique_ptr<IDesktopFront> front = shell.MakeFront();
    IHubView& view = front ? front->View() : headlessView;
    // The certificate propagation service is Windows's; on Linux the check asks the service
    // manager all the same, so that a unit of that name on this machine is seen.
    auto hub = std::make_unique<TTalJsCardHub>(shell.Loop(), view, options.LogFile,
                                               [] { return ServiceIsRunning("CertPropSvc"); });
    headlessView.SetHub(hub.get());
    // A card component asked to choose its reader opens the reader dialog on a desktop;
    // headless nobody could answer it.
    if (front) {
        hub->Source().SetReaderChoice(front->ReaderChoice());
        front->SetLog([&hub](const std::string& line) { hub->Log(line); });
        front->Show();
    } else {
        TTalJsCardHub* logTo = hub.get();
        hub->Source().SetReaderChoice([logTo](const std::string&) {
            logTo->Log("Choix du lecteur demandé sans bureau : aucun lecteur choisi");
            return std::string();
        });
    }
    TDeviceWatchOptions deviceWatch;
    deviceWatch.Rules.MediaRoots = options.MediaRoots;
    hub->StartDeviceWatch(deviceWatch);
    slot.Set(hub.get());
    http.Serve();
    err << "taljscard: serving on " << Joined(options.Addresses) << " port " << http.Port()
        << std::endl;
    hub->Log("TalJsCard " + version + " démarré : service sur " + Joined(options.Addresses) +
             " port " + std::to_string(http.Port()));
    if (!rootsAlert.empty()) {
        view.ShowAlert(rootsAlert);
    }
    if (storeKept) {
        view.ShowAlert("Le fichier des comptes " + options.Store +
                       " contient des entrées que ce programme ne lit pas : il est gardé sous " +
                       *storeKept);
    }
    if (!LoopbackOnly(options.Addresses)) {
        const auto stock = users.AccountsWithPassword(service::rest::TUserStore::StockSeedPassword);
        if (!stock.empty()) {
            const std::string warning =
                "Attention : le service est ouvert au réseau (" + Joined(options.Addresses) +
                ") et ces comptes ont encore le mot de passe d'origine : " + Joined(stock);
            hub->Log(warning);
            err << "taljscard: " << warning << std::endl;
        }
    }

    shell.RunUntilQuit();

    // Down in the reverse order: the HTTP server first, so no request meets what goes next.
    int result = 0;
    cardService.StopWaitingForKeys(); // a fetch waiting on a stalled key lets its worker go
    http.Stop();
    if (!SaveUsersAtQuit(users, options.Store, *hub)) {
        result = 1;
    }
    // A reading blocked in a command for good is left behind: the accounts are written, the
    // log says why, and the program ends without waiting for that thread.
    if (!hub->EndReadingsForQuit(QuitWaitForReadings)) {
        err << "taljscard: the card does not answer: its reading is left behind" << std::endl;
        std::_Exit(result);
    }
    slot.Set(nullptr);
    headlessView.SetHub(nullptr);
    if (front) {
        front->CloseDialogs(); // a reading thread waiting for the dialog lets go
        front->SetLog({});
    }
    hub->LogNow("TalJsCard arrêté");
    hub.reset();
    return result;
}

} // namespace tal::host
