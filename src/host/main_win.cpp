// taljscard.exe: the resident program on Windows. Serves ITalCard over HTTP (port 8889, root
// "TalCard") for the web page, downloads every tachograph card inserted into a reader of the
// Windows smart-card service (winscard), collects the files of download keys plugged into
// removable drives, and logs what happens. It lives in the notification area and warns through
// the icon's balloons; with --headless, or where no window can be made, alerts go to the log and
// standard error.
#include "host/AlertLine.h"
#include "host/LogFile.h"
#include "host/PasswordCommand.h"
#include "host/ProgramMutex_win.h"
#include "host/ProgramOptions.h"
#include "host/ProgramRun.h"
#include "host/TrayDesktop_win.h"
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

// An alert given as the program ends, before or without a tray: on standard error, and in a
// message box, which a program started at logon (without a console) still shows.
void FinalAlert(bool headless, const std::string& message) {
    std::cerr << "taljscard: " << message << std::endl;
    if (!headless) {
        ::MessageBoxW(nullptr, core::WideOf(message).c_str(), L"TalJsCard", MB_OK | MB_ICONWARNING);
    }
}

// The tray as the program's desktop front: the hub's view, the reader dialog, its log.
class TTrayFront final : public host::IDesktopFront {
public:
    explicit TTrayFront(host::TTrayDesktop& tray) : FTray(tray) {}
    host::IHubView& View() override { return FTray; }
    void SetLog(std::function<void(const std::string& line)> log) override {
        FTray.SetLog(std::move(log));
    }
    std::function<std::string(const std::string&)> ReaderChoice() override {
        return FTray.ReaderChoice();
    }
    void Show() override {} // the tray has no window to show at start
    void CloseDialogs() override { FTray.CloseMenuAndDialogs(); }

private:
    host::TTrayDesktop& FTray;
};

// Windows around the program: a real-time loop on the main thread, the tray unless headless,
// quit by the tray's "Quitter", Ctrl+C or the console closed.
class TWindowsShell final : public host::IProgramShell {
public:
    explicit TWindowsShell(bool headless) : FHeadless(headless) {}

    core::IEventLoop& Loop() override { return FLoop; }
    std::unique_ptr<host::IDesktopFront> MakeFront() override {
        if (FHeadless) {
            return nullptr;
        }
        FTray = std::make_unique<host::TTrayDesktop>(ProgramVersion, [] { QuitAsked = true; });
        if (!FTray->Active()) {
            std::cerr << "taljscard: no window can be made here: running headless" << std::endl;
            FTray.reset();
            return nullptr;
        }
        return std::make_unique<TTrayFront>(*FTray);
    }
    // No tray exists yet when the start fails.
    void FinalAlert(const std::string& message) override { ::FinalAlert(FHeadless, message); }
    void RunUntilQuit() override {
        ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
        while (!QuitAsked) {
            FLoop.RunUntil([] { return QuitAsked.load(); }, std::chrono::hours(24),
                           std::chrono::milliseconds(200));
        }
    }

private:
    bool FHeadless;
    core::TRealTimeEventLoop FLoop;
    // After the loop: the hub, which posts to the loop, is gone before the tray.
    std::unique_ptr<host::TTrayDesktop> FTray;
};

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
        if (!options.SetPasswordUser.empty()) {
            std::cerr << host::RunningProgramRefusal(reason) << std::endl;
            return 1;
        }
        host::AppendLogLine(options.LogFile, "Démarrage refusé : " + reason);
        FinalAlert(options.Headless, reason);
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
        TWindowsShell shell(options.Headless);
        return host::RunProgram(options, ProgramVersion, initialPassword, shell, std::cerr);
    } catch (const std::exception& e) {
        host::AppendLogLine(options.LogFile, std::string("Arrêt sur erreur : ") + e.what());
        FinalAlert(options.Headless, host::StoppedOnErrorAlert(e.what()));
        return 1;
    }
}
