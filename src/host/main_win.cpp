// taljscard.exe: the resident program on Windows. Serves ITalCard over HTTP (port 8889, root
// "TalCard") for the web page, downloads every tachograph card inserted into a reader of the
// Windows smart-card service (winscard), collects the files of download keys plugged into
// removable drives, and logs what happens. It lives in the notification area and warns through
// the icon's balloons; with --headless, or where no window can be made, alerts go to the log and
// standard error.
#include "download/DarbSource1BCard.h"
#include "host/AlertLine.h"
#include "host/DownloadCheck.h"
#include "host/HeadlessView.h"
#include "host/Hub.h"
#include "host/LogFile.h"
#include "host/PasswordCommand.h"
#include "host/PcscDiagnosis.h"
#include "host/ProgramMutex_win.h"
#include "host/ProgramOptions.h"
#include "host/ProgramRestSettings.h"
#include "host/ServiceManager.h"
#include "host/TrayDesktop_win.h"
#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"
#include "service/rest/RestServer.h"
#include "service/rest/UserStore.h"

#include "core/RealTimeEventLoop.h"
#include "core/WideText.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
tachograph cards put into the smart-card readers and the files of download keys plugged in.
  --port N            the HTTP port (default 8889)
  --address A[,B]     the addresses served (default 127.0.0.1 and ::1: this machine only)
  --allow-origin O    the only origins whose pages may call the service (default: any)
  --allow-host NAME   host names a request may name besides localhost and addresses
  --store FILE        the user store (default: test.json in the current folder when there is
                      one, else in the program's data, Korvane\CardService under the machine's
                      program data)
  --log FILE          the log file (default: Logfile.log in the program's data)
  --settings FILE     the settings file (default: taljscard.conf in the program's data, read
                      when it exists): "Name = value" lines for Port, Addresses, AllowedOrigins,
                      AllowedHosts, Store, LogFile, RootCertificates; the command line wins
  --roots FOLDER      the root keys and certificates downloads are checked against (default:
                      the built-in European root, with the files of RootCertificates in the
                      program's data)
  --set-password USER give the account a new password (read twice from the console with echo
                      off, or once from standard input), then end; the program must not run
  --headless          no icon in the notification area and no window: alerts go to the log and
                      standard error
  --version, --help
Environment: TALJSCARD_SEED_PASSWORD, the initial password of the accounts seeded into a new
user store; TALJSCARD_CONTRACT_HASH, what "_contract_" answers.
Ctrl+C or closing the console quits, as the menu's "Quitter" does.
)";

// Set by the console's control handler (Ctrl+C, the console closed, the session ending), read
// by the loop.
std::atomic<bool> QuitAsked{false};

BOOL WINAPI OnConsoleControl(DWORD /*event*/) {
    QuitAsked = true;
    return TRUE; // the program ends itself, in order
}

int Run(const host::TProgramOptions& options, const std::string& initialPassword) {
    service::rest::TUserStore users;
    std::error_code ignored;
    std::filesystem::create_directories(
        std::filesystem::path(core::WideOf(options.Store)).parent_path(), ignored);
    users.Load(options.Store);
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
        http.Listen(options.Addresses, options.Port);
    } catch (const std::system_error& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
        return 1;
    }

    core::TRealTimeEventLoop loop;
    host::THeadlessView headlessView;
    // The tray unless told otherwise; "Quitter" ends the program as Ctrl+C does.
    std::unique_ptr<host::TTrayDesktop> desktop;
    if (!options.Headless) {
        desktop = std::make_unique<host::TTrayDesktop>(ProgramVersion, [] { QuitAsked = true; });
        if (!desktop->Active()) {
            std::cerr << "taljscard: no window can be made here: running headless" << std::endl;
            desktop.reset();
        }
    }
    host::IHubView& view = desktop ? static_cast<host::IHubView&>(*desktop) : headlessView;
    auto hub = std::make_unique<host::TTalJsCardHub>(
        loop, view, options.LogFile, [] { return host::ServiceIsRunning("CertPropSvc"); });
    headlessView.SetHub(hub.get());
    if (desktop) {
        desktop->SetLog([&hub](const std::string& line) { hub->Log(line); });
        hub->Source().SetReaderChoice(desktop->ReaderChoice());
    } else {
        host::TTalJsCardHub* logTo = hub.get();
        hub->Source().SetReaderChoice([logTo](const std::string&) {
            logTo->Log("Choix du lecteur demandé sans bureau : aucun lecteur choisi");
            return std::string();
        });
    }
    hub->StartDeviceWatch({});
    slot.Set(hub.get());
    http.Serve();
    std::cerr << "taljscard: serving on port " << http.Port() << std::endl;
    if (!rootsAlert.empty()) {
        view.ShowAlert(rootsAlert);
    }
    if (storeKept) {
        view.ShowAlert("Le fichier des comptes " + options.Store +
                       " contient des entrées que ce programme ne lit pas : il est gardé sous " +
                       *storeKept);
    }

    ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    while (!QuitAsked) {
        loop.RunUntil([] { return QuitAsked.load(); }, std::chrono::hours(24),
                      std::chrono::milliseconds(200));
    }

    cardService.StopWaitingForKeys(); // a fetch waiting on a stalled key lets its worker go
    http.Stop();
    int result = 0;
    if (!host::SaveUsersAtQuit(users, options.Store, *hub)) {
        result = 1;
    }
    // A reading blocked in a command for good is left behind: the accounts are written, the
    // log says why, and the program ends without waiting for that thread.
    if (!hub->EndReadingsForQuit(host::QuitWaitForReadings)) {
        std::_Exit(result);
    }
    slot.Set(nullptr);
    headlessView.SetHub(nullptr);
    if (desktop) {
        desktop->CloseMenuAndDialogs(); // a reading thread waiting for the dialog lets go
        desktop->SetLog({});
    }
    hub.reset();
    desktop.reset();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    // A program of the Windows subsystem (no console of its own at logon): started from a
    // console, it writes there.
    if (::AttachConsole(ATTACH_PARENT_PROCESS) != 0) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
    const std::optional<host::TProgramOptions> parsed =
        host::ParseProgramOptions(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
    if (!parsed) {
        return 2;
    }
    const host::TProgramOptions& options = *parsed;
    if (options.ShowHelp) {
        std::cout << Usage;
        return 0;
    }
    if (options.ShowVersion) {
        std::cout << "taljscard " << ProgramVersion << std::endl;
        return 0;
    }
    const char* seedPassword = std::getenv("TALJSCARD_SEED_PASSWORD");
    const std::string initialPassword = seedPassword != nullptr && *seedPassword != '\0'
                                            ? seedPassword
                                            : service::rest::TUserStore::StockSeedPassword;
    // A second copy for the same user would fight the first for the cards and the port; and the
    // running program writes its accounts back when it quits, over a password changed meanwhile.
    std::string reason;
    const std::optional<host::TProgramMutex> instance = host::TProgramMutex::Acquire(reason);
    if (!instance) {
        std::cerr << "taljscard: " << reason
                  << (options.SetPasswordUser.empty() ? ""
                                                      : ": quit it first, then change the password")
                  << std::endl;
        return 1;
    }
    if (!options.SetPasswordUser.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(
            std::filesystem::path(core::WideOf(options.Store)).parent_path(), ignored);
        return host::SetPasswordCommand(options.SetPasswordUser, options.Store, initialPassword,
                                        host::StandardInputSecretReader(), std::cerr);
    }
    try {
        return Run(options, initialPassword);
    } catch (const std::exception& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
        return 1;
    }
}
