// taljscard: the resident program. Serves ITalCard over HTTP (port 8889, root "TalCard") for the
// web page, downloads every tachograph card inserted into a PC/SC reader, and logs what happens.
// On a desktop it shows an icon in the notification area and warns through desktop alerts;
// without a display (or with --headless) alerts go to the log and standard error.
#include "host/AlertLine.h"
#include "host/Desktop.h"
#include "host/DisplayProbe.h"
#include "host/LogFile.h"
#include "host/PasswordCommand.h"
#include "host/ProgramOptions.h"
#include "host/ProgramRun.h"
#include "host/QtEventLoop.h"
#include "host/QuitSignals.h"
#include "host/SingleInstance.h"
#include "service/rest/UserStore.h"

#include <QCoreApplication>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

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

// Linux around the program: Qt's event loop, the desktop module's front where there is a
// display, quit on SIGTERM, SIGINT or SIGHUP (or the tray's menu).
class TLinuxShell final : public host::IProgramShell {
public:
    // desktop: the desktop module where there is a display, else null.
    TLinuxShell(QCoreApplication& application, host::IDesktop* desktop)
        : FApplication(application), FDesktop(desktop) {}

    core::IEventLoop& Loop() override { return FLoop; }
    std::unique_ptr<host::IDesktopFront> MakeFront() override {
        return FDesktop != nullptr ? FDesktop->MakeFront(FLoop, ProgramVersion) : nullptr;
    }
    void FinalAlert(const std::string& message) override { ::FinalAlert(FDesktop, message); }
    void RunUntilQuit() override { FApplication.exec(); }

private:
    QCoreApplication& FApplication;
    host::IDesktop* FDesktop;
    const host::TQuitSignals FQuitSignals;
    host::TQtEventLoop FLoop;
};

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
            std::cerr << host::RunningProgramRefusal(reason) << std::endl;
            return 1;
        }
        host::UnblockQuitSignals(); // Ctrl+C at the prompt ends the command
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
        host::AppendLogLine(options->LogFile, "Démarrage refusé : " + reason);
        FinalAlert(desktop, reason);
        return 1;
    }
    try {
        TLinuxShell shell(*application, desktop);
        return host::RunProgram(*options, ProgramVersion, initialPassword, shell, std::cerr);
    } catch (const std::exception& e) {
        host::AppendLogLine(options->LogFile, std::string("Arrêt sur erreur : ") + e.what());
        FinalAlert(desktop, host::StoppedOnErrorAlert(e.what()));
        return 1;
    }
}
